#include "core/store/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.hpp"
#include "base/log.hpp"

namespace velquin {

namespace fs = std::filesystem;

HomeLayout HomeLayout::make(const fs::path& home) {
  return HomeLayout{
      .root = home,
      .config_dir = home / "config",
      .db_path = home / "data/app.db",
      .downloads_tmp_dir = home / "downloads/tmp",
      .downloads_final_dir = home / "downloads/final",
      .logs_dir = home / "logs",
      .shares_dir = home / "shares",
      .chunks_dir = home / "chunks",
  };
}

Result<void> HomeLayout::ensure() const {
  for (const fs::path* dir :
       {&root, &config_dir, &db_path, &downloads_tmp_dir, &downloads_final_dir, &logs_dir, &shares_dir, &chunks_dir}) {
    const fs::path target = dir == &db_path ? db_path.parent_path() : *dir;
    if (target.empty()) continue;
    // The home holds the node's key, token and files: its new directories
    // are the owner's alone whatever the umask.
    VQ_TRY(create_directories_with_mode(target, kPrivateDirectoryMode));
  }
  return {};
}

const char* const kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS app_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_identity (
    peer_id TEXT PRIMARY KEY,
    private_key BLOB,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    share_id TEXT NOT NULL UNIQUE,
    cid TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    chunk_size INTEGER NOT NULL,
    manifest_version INTEGER NOT NULL,
    source_path TEXT NOT NULL DEFAULT '',
    last_error TEXT,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_secrets (
    share_id TEXT PRIMARY KEY,
    file_key BLOB NOT NULL,
    auth_tag TEXT NOT NULL DEFAULT '',
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS download_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cid TEXT NOT NULL,
    status TEXT NOT NULL,
    manifest_digest TEXT NOT NULL,
    target_directory TEXT NOT NULL,
    temp_file_path TEXT NOT NULL,
    final_file_path TEXT NOT NULL,
    last_error TEXT,
    source_peer_id TEXT NOT NULL DEFAULT '',
    created_at_unix INTEGER NOT NULL DEFAULT 0,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS download_chunks (
    task_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    updated_at_unix INTEGER NOT NULL,
    PRIMARY KEY (task_id, chunk_index)
);
CREATE TABLE IF NOT EXISTS download_secrets (
    task_id INTEGER PRIMARY KEY,
    file_key BLOB NOT NULL,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cached_manifests (
    cid TEXT PRIMARY KEY,
    share_id TEXT NOT NULL,
    manifest_digest TEXT NOT NULL,
    manifest_path TEXT NOT NULL,
    source TEXT NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    share_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    download_count INTEGER NOT NULL DEFAULT 1,
    first_seen_unix INTEGER NOT NULL,
    last_seen_unix INTEGER NOT NULL,
    UNIQUE(share_id, peer_id)
);
)sql";

const SchemaMigration kMigrations[5] = {
    {"local_identity", "private_key", "ALTER TABLE local_identity ADD COLUMN private_key BLOB"},
    {"share_secrets", "auth_tag", "ALTER TABLE share_secrets ADD COLUMN auth_tag TEXT NOT NULL DEFAULT ''"},
    {"shares", "last_error", "ALTER TABLE shares ADD COLUMN last_error TEXT"},
    {"download_tasks", "source_peer_id",
     "ALTER TABLE download_tasks ADD COLUMN source_peer_id TEXT NOT NULL DEFAULT ''"},
    {"download_tasks", "created_at_unix",
     "ALTER TABLE download_tasks ADD COLUMN created_at_unix INTEGER NOT NULL DEFAULT 0"},
};

namespace {

// Whether `table` has a column named `column`; SQLite compares column names
// without regard to ASCII case, and so does this.
Result<bool> has_column(const SqliteConnection& db, std::string_view table, std::string_view column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(table, column));
  return st->step();
}

// Creates `path` with mode 0600 when absent and narrows it to 0600 when present.
Result<void> restrict_file(const fs::path& path, bool create) {
  if (create) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    ::close(fd);
  }
  if (::chmod(path.c_str(), 0600) != 0 && !(errno == ENOENT && !create)) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

Result<Database> Database::open(const HomeLayout& layout) {
  const std::string path = layout.db_path.string();
  if (path.find('\0') != std::string::npos) return fail("path contains a nul byte: " + path);
  // SQLite gives its -wal and -shm files the database file's permissions, so
  // the main file is made 0600 before SQLite first opens it.
  VQ_TRY(restrict_file(layout.db_path, true));

  auto conn =
      SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  if (sqlite3_busy_timeout(conn->handle(), 5000) != SQLITE_OK) return std::unexpected(conn->last_error());

  auto mode = conn->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (!*mode || **mode != "wal") {
    return fail("failed to enable WAL journal mode: journal_mode is " + (*mode ? **mode : std::string("unknown")));
  }
  // A commit appends to the log and returns; the log is synced to disk only
  // when it is copied into the database (a checkpoint). A crash of the
  // machine may lose the last commits, never the database's consistency, and
  // nothing is lost to a crash of the process.
  VQ_TRY(conn->exec("PRAGMA synchronous = NORMAL"));
  VQ_TRY(conn->exec("PRAGMA foreign_keys = ON"));

  for (const char* suffix : {"-wal", "-shm"}) VQ_TRY(restrict_file(path + suffix, false));
  return Database(std::move(*conn));
}

// The checkpoints of one database run elsewhere: the log's length as the
// last commit left it, and the connection the jobs copy through.
struct Database::Checkpoints : std::enable_shared_from_this<Database::Checkpoints> {
  std::string path;
  CheckpointScheduler schedule;
  int pages = 1000;
  std::atomic<bool> running{false};
  std::optional<SqliteConnection> copier;  // touched by the running job only

  void run() {
    if (!copier) {
      auto c = SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
      if (c && c->exec("PRAGMA synchronous = NORMAL")) copier.emplace(std::move(*c));
    }
    if (copier) {
      int log_pages = 0, copied = 0;
      // A failure (busy, the disk) leaves the log as it was: the next long log asks again.
      if (sqlite3_wal_checkpoint_v2(copier->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied) !=
          SQLITE_OK) {
        VQ_LOG(Warn, "velquin_core::store", "log_checkpoint_failed", {"error", copier->last_error().what()});
      }
    }
    running = false;
  }
};

namespace {

int on_commit(void* arg, sqlite3*, const char*, int log_pages) {
  auto* self = static_cast<Database::Checkpoints*>(arg);
  if (log_pages < self->pages || self->running.exchange(true)) return SQLITE_OK;
  // The job keeps the state alive: it may run after the Database is gone.
  self->schedule([keep = self->shared_from_this()] { keep->run(); });
  return SQLITE_OK;
}

}  // namespace

void Database::checkpoint_elsewhere(CheckpointScheduler schedule, int pages) {
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  checkpoints_ = std::make_shared<Checkpoints>();
  checkpoints_->path = file ? file : "";
  checkpoints_->schedule = std::move(schedule);
  checkpoints_->pages = pages;
  // Replaces SQLite's automatic checkpoint (which is itself a log hook).
  sqlite3_wal_hook(connection.handle(), &on_commit, checkpoints_.get());
}

Result<void> Database::start_log() const {
  auto version = connection.query_text("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  const std::string value = *version ? **version : "0";
  VQ_TRY(connection.exec("PRAGMA user_version = " + std::to_string(std::stoll(value))));
  return {};
}

Result<void> Database::initialize_schema() const {
  VQ_TRY(connection.exec(kSchemaSql));
  for (const auto& m : kMigrations) {
    const std::string context = std::string("failed to migrate database: ") + m.sql;
    auto present = has_column(connection, m.table, m.column);
    if (!present) return std::unexpected(std::move(present.error()).context(context));
    if (*present) continue;
    if (auto r = connection.exec(m.sql); !r) return std::unexpected(std::move(r.error()).context(context));
  }
  return {};
}

}  // namespace velquin
