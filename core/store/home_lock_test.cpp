// The home lock against a second process, as a second node service would take it.
#include "core/store/home_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::TempDir;

// Runs HomeLock::acquire in a child process and returns its outcome: "" when
// the child got the lock, else the error's outermost text.
std::string acquire_in_child(const HomeLayout& layout) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto lock = HomeLock::acquire(layout);
    const std::string out = lock ? "" : lock.error().what();
    const bool ok = write_all(fds[1], as_bytes(out)).has_value();
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(HomeLockTest, OneNodeServicePerHome) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp / "home");
  ASSERT_TRUE(layout.ensure());
  const std::string busy = "another velquin node service is already running on home " + layout.root.string();

  std::optional<Result<HomeLock>> first = HomeLock::acquire(layout);
  ASSERT_TRUE(*first) << (*first).error().full();
  EXPECT_EQ((**first).path(), layout.root / kHomeLockFileName);

  EXPECT_EQ(acquire_in_child(layout), busy) << "a second process is refused at once";
  EXPECT_EQ(acquire_in_child(layout), busy) << "and the first still holds it";
  auto same_process = HomeLock::acquire(layout);
  ASSERT_FALSE(same_process);
  EXPECT_EQ(same_process.error().what(), busy);

  // Moving the lock keeps it held.
  HomeLock moved = std::move(**first);
  first.reset();
  EXPECT_EQ(acquire_in_child(layout), busy);

  // Released: the next service gets it, and a lock file left behind means nothing.
  { HomeLock gone = std::move(moved); }
  EXPECT_EQ(acquire_in_child(layout), "");
  auto again = HomeLock::acquire(layout);
  EXPECT_TRUE(again) << again.error().full();
}

TEST(HomeLockTest, MissingHomeIsAnOrdinaryError) {
  TempDir tmp;
  const auto layout = HomeLayout::make(tmp / "never-made");
  auto lock = HomeLock::acquire(layout);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().what(), "failed to lock home " + layout.root.string());
  EXPECT_EQ(lock.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velquin
