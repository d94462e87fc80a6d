#include "core/store/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tests/support/loop_fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::spit;
using testing::TempDir;

// Keeps only the permission bits, so a regular file with mode 0100600 compares equal to 0600. A
// failed stat is reported against the path, and the zeroed struct then yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> columns(const Database& db, const std::string& table) {
  auto st = db.connection.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind(1, table));
  // Each step result is dereferenced, and a row is read for as long as it is true.
  std::vector<std::string> out;
  while (*st->step()) out.push_back(*st->get_text(0));
  return out;
}

TEST(StorageTest, FreshHomeGetsEveryDirectoryTableAndPragma) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp / "home");
  ASSERT_TRUE(layout.ensure());
  // The nested entries such as downloads/tmp mean ensure must also create the parent directories.
  for (const char* rel : {"config", "data", "downloads/tmp", "downloads/final", "logs", "shares", "chunks"}) {
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "home" / rel)) << rel;
  }
  EXPECT_FALSE(std::filesystem::exists(layout.db_path)) << "ensure creates the data folder, not the file";

  ::umask(022);
  // Under umask 022 a file created with the default mode would come out 0644, so the 0600 checks
  // below show that the database code sets the mode itself.
  auto db = Database::open(layout);
  ASSERT_TRUE(db) << db.error().full();
  ASSERT_TRUE(db->initialize_schema());
  EXPECT_EQ(**db->connection.query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(**db->connection.query_text("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(**db->connection.query_text("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(**db->connection.query_text("PRAGMA synchronous"), "1") << "NORMAL: a commit syncs nothing";

  // sqlite_sequence is left out because SQLite makes it for AUTOINCREMENT tables. Ordering by
  // rowid means the expected list also fixes the order in which the tables appear.
  auto st = db->connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid");
  std::vector<std::string> tables;
  while (*st->step()) tables.push_back(*st->get_text(0));
  EXPECT_EQ(tables,
            (std::vector<std::string>{"app_config", "local_identity", "shares", "share_secrets", "download_tasks",
                                      "download_chunks", "download_secrets", "cached_manifests", "share_downloads"}));
  EXPECT_EQ(columns(*db, "download_tasks"),
            (std::vector<std::string>{"id", "cid", "status", "manifest_digest", "target_directory", "temp_file_path",
                                      "final_file_path", "last_error", "source_peer_id", "created_at_unix",
                                      "updated_at_unix"}));

  // A committed write makes SQLite use the log, so all three files exist to be checked for 0600.
  ASSERT_TRUE(db->connection.execute("INSERT INTO app_config (key, value) VALUES (?1, ?2)", "k", "v"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto p = std::filesystem::path(layout.db_path.string() + suffix);
    EXPECT_EQ(mode_of(p), 0600) << p;
  }
}

TEST(StorageTest, ExistingWiderDatabaseFilesAreNarrowed) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp.path());
  ASSERT_TRUE(layout.ensure());
  {
    auto db = Database::open(layout);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->initialize_schema());
  }
  ::chmod(layout.db_path.c_str(), 0644);
  // The first connection is closed and the file widened to 0644. Reopening must bring it back to
  // 0600, so open narrows files that already exist, not only new ones.
  auto db = Database::open(layout);
  ASSERT_TRUE(db);
  EXPECT_EQ(mode_of(layout.db_path), 0600);
}

TEST(StorageTest, OldSchemaGainsItsColumnsAndSecondRunChangesNothing) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp.path());
  ASSERT_TRUE(layout.ensure());
  {
    auto old = SqliteConnection::open(layout.db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(R"sql(
      CREATE TABLE local_identity (peer_id TEXT PRIMARY KEY, created_at_unix INTEGER NOT NULL);
      CREATE TABLE share_secrets (share_id TEXT PRIMARY KEY, file_key BLOB NOT NULL, created_at_unix INTEGER NOT NULL);
      CREATE TABLE shares (id INTEGER PRIMARY KEY AUTOINCREMENT, share_id TEXT NOT NULL UNIQUE, cid TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL, file_size INTEGER NOT NULL, chunk_size INTEGER NOT NULL, manifest_version INTEGER NOT NULL,
        source_path TEXT NOT NULL DEFAULT '', created_at_unix INTEGER NOT NULL);
      CREATE TABLE download_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, cid TEXT NOT NULL, status TEXT NOT NULL,
        manifest_digest TEXT NOT NULL, target_directory TEXT NOT NULL, temp_file_path TEXT NOT NULL,
        final_file_path TEXT NOT NULL, last_error TEXT, updated_at_unix INTEGER NOT NULL);
      INSERT INTO local_identity VALUES ('12D3KooWold', 1);
      INSERT INTO share_secrets VALUES ('s', x'00', 1);
      INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, created_at_unix)
        VALUES ('s', 'c', 'active', 1, 4194304, 1, 1);
      INSERT INTO download_tasks (cid, status, manifest_digest, target_directory, temp_file_path, final_file_path, updated_at_unix)
        VALUES ('c', 'paused', 'd', 't', 'tmp', 'fin', 5);
    )sql"));
  }
  auto db = Database::open(layout);
  ASSERT_TRUE(db);
  // Migration must add the missing columns without losing the existing rows.
  ASSERT_TRUE(db->initialize_schema());
  // The added columns take their defaults on existing rows: '' and 0 here, NULL for private_key
  // and last_error, and '' for auth_tag.
  auto st = db->connection.prepare("SELECT source_peer_id, created_at_unix FROM download_tasks");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_text(0), "");
  EXPECT_EQ(*st->get_int(1), 0);
  auto id = db->connection.prepare("SELECT private_key FROM local_identity");
  ASSERT_TRUE(*id->step());
  EXPECT_EQ(id->column_type(0), SQLITE_NULL);
  auto sec = db->connection.prepare("SELECT auth_tag FROM share_secrets");
  ASSERT_TRUE(*sec->step());
  EXPECT_EQ(*sec->get_text(0), "");
  auto sh = db->connection.prepare("SELECT last_error FROM shares");
  ASSERT_TRUE(*sh->step());
  EXPECT_EQ(sh->column_type(0), SQLITE_NULL);

  // A second run over the migrated schema must leave the column list exactly as it was, with
  // nothing added twice.
  const auto before = columns(*db, "download_tasks");
  ASSERT_TRUE(db->initialize_schema());
  EXPECT_EQ(columns(*db, "download_tasks"), before);
}

TEST(StorageTest, UpToDateSchemaRunsNoAlter) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp.path());
  ASSERT_TRUE(layout.ensure());
  auto db = Database::open(layout);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->initialize_schema());
  // Every column is there, so a second run alters nothing: an authorizer that
  // refuses ALTER TABLE makes any ALTER that gets as far as running fail.
  int alters = 0;
  // SQLite consults the authorizer while preparing each statement. It counts every ALTER TABLE and
  // denies it, so alters stays 0 only if initialize_schema issues no ALTER at all.
  const auto refuse_alter = [](void* count, int action, const char*, const char*, const char*, const char*) {
    if (action != SQLITE_ALTER_TABLE) return SQLITE_OK;
    ++*static_cast<int*>(count);
    return SQLITE_DENY;
  };
  ASSERT_EQ(sqlite3_set_authorizer(db->connection.handle(), refuse_alter, &alters), SQLITE_OK);
  auto r = db->initialize_schema();
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_EQ(alters, 0);
  // A column spelt in another case is the same column to SQLite.
  ASSERT_EQ(sqlite3_set_authorizer(db->connection.handle(), nullptr, nullptr), SQLITE_OK);
  // The new shares table has last_error only in upper case. A zero count afterwards shows that
  // this column is taken as already present.
  ASSERT_TRUE(db->connection.exec("DROP TABLE shares; CREATE TABLE shares (id INTEGER PRIMARY KEY, LAST_ERROR TEXT)"));
  ASSERT_EQ(sqlite3_set_authorizer(db->connection.handle(), refuse_alter, &alters), SQLITE_OK);
  r = db->initialize_schema();
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_EQ(alters, 0);
}

TEST(StorageTest, MigrationFailureOtherThanDuplicateColumnIsReported) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp.path());
  ASSERT_TRUE(layout.ensure());
  auto db = Database::open(layout);
  ASSERT_TRUE(db);
  // A view in place of a table: CREATE TABLE IF NOT EXISTS passes over it, the ALTER cannot.
  ASSERT_TRUE(db->connection.exec("CREATE VIEW local_identity AS SELECT 1 AS peer_id"));
  // An ALTER that fails for any reason other than a duplicate column is returned as an error, not
  // passed over.
  auto r = db->initialize_schema();
  ASSERT_FALSE(r);
  // The full error chain names the failing statement, and its root is SQLite's own message, which
  // mentions the view.
  EXPECT_NE(r.error().full().find("ALTER TABLE local_identity ADD COLUMN private_key BLOB"), std::string::npos);
  EXPECT_NE(r.error().root().find("view"), std::string::npos) << r.error().full();
}

TEST(StorageTest, FileInPlaceOfDirectoryStopsEnsureAfterTheOnesBefore) {
  TempDir tmp;
  // A plain file takes the place of chunks, the last directory in the order. Every directory
  // before it must already exist when ensure fails, so creation stops at the first failure without
  // undoing the earlier ones.
  spit(tmp / "chunks", "not a directory");
  auto r = HomeLayout::make(tmp.path()).ensure();
  ASSERT_FALSE(r);
  // The error text comes from os_error, whose form contains "os error" followed by the number.
  EXPECT_NE(r.error().what().find("os error"), std::string::npos) << r.error().full();
  for (const char* rel : {"config", "data", "downloads/tmp", "downloads/final", "logs", "shares"}) {
    EXPECT_TRUE(std::filesystem::is_directory(tmp / rel)) << rel;
  }
}

TEST(StorageTest, NotADatabaseIsRefused) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp.path());
  ASSERT_TRUE(layout.ensure());
  // 4096 bytes of 'x' carry no SQLite header, so Database::open itself is refused with SQLite's
  // message rather than succeeding until a later query.
  spit(layout.db_path, std::string(4096, 'x'));
  auto db = Database::open(layout);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().what().find("not a database"), std::string::npos) << db.error().full();
}

// Where the log's copy into the database (and its syncs) happens: by
// default on the thread whose commit makes the log long; once moved
// elsewhere, the committing thread only appends (it syncs nothing at all),
// one job at a time goes where it is scheduled, and the log starts over
// after that job has copied it.
TEST(StorageTest, LogCheckpointsRunWhereTheyAreScheduled) {
  // The log size, in pages, at which a checkpoint is asked for. Both SQLite's wal_autocheckpoint
  // and checkpoint_elsewhere get this value.
  constexpr int kPages = 8;
  // Counts both fsync and fdatasync entries in the probe's record, since either one may be the
  // sync SQLite issues.
  const auto syncs = [](const std::vector<std::string>& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("fsync") || c.starts_with("fdatasync"); });
  };
  // Each insert commits on its own with a 3000-byte value, so 40 commits append over 40 × 3000 =
  // 120000 bytes of values to the log.
  const auto commit_many = [](const Database& db, int n, int from) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db.connection.execute("INSERT INTO app_config (key, value) VALUES (?1, ?2)",
                                        "key" + std::to_string(from + i), std::string(3000, 'v')));
    }
  };
  const auto log_size = [](const std::filesystem::path& db_path) {
    return std::filesystem::file_size(db_path.string() + "-wal");
  };

  // SQLite's own: the committing thread copies the log and syncs.
  {
    TempDir tmp;
    const auto layout = HomeLayout::make(tmp / "home");
    ASSERT_TRUE(layout.ensure());
    auto db = Database::open(layout);
    ASSERT_TRUE(db && db->initialize_schema());
    // A small threshold, so that the 40 commits below cross it while this thread is being watched.
    ASSERT_TRUE(db->connection.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kPages)));
    testing::LoopFsProbe::clear();
    testing::LoopFsProbe::watch_this_thread();
    commit_many(*db, 40, 0);
    testing::LoopFsProbe::unwatch_this_thread();
    EXPECT_GT(syncs(testing::LoopFsProbe::calls()), 0) << "the automatic checkpoint syncs on the committing thread";
  }

  TempDir tmp;
  const auto layout = HomeLayout::make(tmp / "home");
  ASSERT_TRUE(layout.ensure());
  {
    auto first = Database::open(layout);
    // When the last connection closes, it checkpoints and removes the -wal file. The next open
    // therefore starts with no log, and start_log can be seen creating one.
    ASSERT_TRUE(first && first->initialize_schema());
  }
  ASSERT_FALSE(std::filesystem::exists(layout.db_path.string() + "-wal")) << "the last connection removed the log";
  auto db = Database::open(layout);
  ASSERT_TRUE(db);
  testing::LoopFsProbe::clear();
  testing::LoopFsProbe::watch_this_thread();
  // start_log's syncs are watched on their own, so the commit phase below can require exactly
  // zero.
  ASSERT_TRUE(db->start_log());
  testing::LoopFsProbe::unwatch_this_thread();
  EXPECT_GT(syncs(testing::LoopFsProbe::calls()), 0) << "the log's creation is synced when it is started";
  std::vector<std::function<void()>> jobs;
  // The scheduler only stores the job, so every commit below runs while the checkpoint is still
  // pending.
  db->checkpoint_elsewhere([&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); }, kPages);
  testing::LoopFsProbe::clear();
  testing::LoopFsProbe::watch_this_thread();
  commit_many(*db, 40, 0);
  testing::LoopFsProbe::unwatch_this_thread();
  EXPECT_EQ(syncs(testing::LoopFsProbe::calls()), 0) << "the committing thread syncs nothing, the first commit neither";
  // While a job is pending, further commits past the mark do not schedule a second one.
  ASSERT_EQ(jobs.size(), 1u) << "one job, however many commits pass the mark while it waits";
  const auto long_log = log_size(layout.db_path);
  // Larger than the 120000 bytes of values alone, which means nothing was copied back and the log
  // never started over.
  EXPECT_GT(long_log, 40u * 3000) << "the commits only appended";

  // The job runs on another thread and is joined, as a scheduler would do. The stored job is then
  // dropped so that any new request can be counted.
  std::thread elsewhere(std::move(jobs.front()));
  elsewhere.join();
  jobs.clear();
  testing::LoopFsProbe::clear();
  testing::LoopFsProbe::watch_this_thread();
  commit_many(*db, 1, 40);  // a few pages
  testing::LoopFsProbe::unwatch_this_thread();
  // SQLite syncs the first page of a log it starts over (at any setting but
  // OFF): one small sync, of a file whose size does not change.
  EXPECT_LE(syncs(testing::LoopFsProbe::calls()), 1) << "only the restarted log's header is synced";
  EXPECT_EQ(jobs.size(), 0u) << "the log started over: nowhere near the mark";
  // Keys run from 41 to 80, so none collides with keys 0 to 40 already written.
  commit_many(*db, 40, 41);
  EXPECT_EQ(jobs.size(), 1u) << "the next long log asks again";
  // As many commits again: appended, the log would have doubled.
  EXPECT_LT(log_size(layout.db_path), long_log + long_log / 2) << "the log was reused from its start";

  auto st = db->connection.prepare("SELECT COUNT(*) FROM app_config");
  ASSERT_TRUE(st && *st->step());
  // 40 + 1 + 40 = 81 rows: no commit was lost to the moved checkpoint or to the restarted log.
  EXPECT_EQ(*st->get_int(0), 81);
  // The probe's record is shared, so it is cleared to leave nothing behind for later tests.
  testing::LoopFsProbe::clear();
}

}  // namespace
}  // namespace velquin
