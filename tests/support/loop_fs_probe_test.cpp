// The probe sees what the tests rely on it to see: file-system calls made on
// a watched thread by our own code, by std::filesystem and by SQLite, each
// with its path, and nothing from a thread it does not watch.
#include "tests/support/loop_fs_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/store/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::testing {
namespace {

namespace fs = std::filesystem;

// Exact match: the whole recorded string, verb and path, must equal `call`.
bool seen(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Prefix match, for entries whose tail the test does not pin down exactly.
bool seen_prefix(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); });
}

TEST(LoopFsProbe, SeesEveryLayerOnTheWatchedThreadOnly) {
  TempDir dir;
  const fs::path sub = dir / "sub", file = dir / "file", moved = dir / "moved";
  const std::string db_path = (dir / "probe.db").string();
  // Clear before watching, so records from earlier tests in the same program cannot satisfy the
  // expectations below.
  LoopFsProbe::clear();
  LoopFsProbe::watch_this_thread();
  // Everything between watch and unwatch runs on this thread, one layer at a time:
  // std::filesystem, a stream, a direct open and fsync, statvfs, SQLite, and removal.
  fs::create_directories(sub);
  { std::ofstream(file) << "x"; }
  const bool there = fs::exists(file);
  fs::rename(file, moved);
  const int fd = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor number is kept, so the record can be checked for "fsync fd <fd>" after it is
  // closed.
  const int synced = ::fsync(fd);
  ::close(fd);
  struct statvfs vfs {};
  const int measured = ::statvfs(dir.path().c_str(), &vfs);
  {
    auto db = SqliteConnection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db) << db.error().full();
    // synchronous = FULL makes SQLite sync at commit, which the fsync/fdatasync count below relies
    // on.
    ASSERT_TRUE(db->exec("PRAGMA synchronous = FULL; CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  }
  fs::remove_all(sub);
  fs::remove(moved);
  LoopFsProbe::unwatch_this_thread();
  // Runs after unwatching and on a fresh thread. That thread's stat of "elsewhere" must not appear
  // in the record.
  std::thread([&] { EXPECT_FALSE(fs::exists(dir / "elsewhere")); }).join();
  const auto calls = LoopFsProbe::calls();
  // Leaves the record empty for whichever test runs next.
  LoopFsProbe::clear();

  EXPECT_TRUE(there);
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(measured, 0);
  // Each entry names the exact symbol the test expects that layer to reach, such as fopen64 for
  // the stream and stat64 for SQLite.
  const struct {
    const char* why;
    std::string call;
  } kSeen[] = {
      {"std::filesystem makes directories", "mkdir " + sub.string()},
      {"a stream opens its file", "fopen64 " + file.string()},
      {"std::filesystem looks at a file", "stat " + file.string()},
      {"std::filesystem renames", "rename " + file.string()},
      {"our own open", "open " + moved.string()},
      {"statvfs", "statvfs " + dir.path().string()},
      {"SQLite opens its database", "open64 " + db_path},
      {"SQLite looks for its log", "stat64 " + db_path + "-wal"},
      {"std::filesystem removes", "remove " + moved.string()},
  };
  for (const auto& c : kSeen) EXPECT_TRUE(seen(calls, c.call)) << c.why << ": " << c.call;
  EXPECT_TRUE(seen_prefix(calls, "fsync fd " + std::to_string(fd))) << "our own sync";
  // At least two syncs: one is the test's own fsync, the rest come from SQLite's commit.
  EXPECT_GE(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.starts_with("fsync") || c.starts_with("fdatasync"); }),
            2)
      << "SQLite's commit at full sync";
  EXPECT_FALSE(seen_prefix(calls, "stat " + (dir / "elsewhere").string())) << "a thread not watched is not recorded";
}

}  // namespace
}  // namespace velquin::testing
