// The directory watch against real changes made by this process: every kind
// of change shows by name in the next take(), nothing shows twice, and the
// end of the directory shows as "everything".
#include "base/dir_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Copies the names out so EXPECT_EQ can compare them with a vector directly.
std::vector<std::string> names(const DirectoryWatch::Changes& c) { return c.names; }

TEST(DirectoryWatch, EveryKindOfChangeShowsByNameOnce) {
  TempDir dir;
  testing::spit(dir / "kept", "1");
  testing::spit(dir / "renamed", "2");
  testing::spit(dir / "removed", "3");
  testing::spit(dir / "attr", "4");
  auto watch = DirectoryWatch::open(dir.path());
  if (!watch.active()) GTEST_SKIP() << "no inotify instance available to this user";
  // Files written before open raise no event, so the first take is empty.
  EXPECT_TRUE(watch.take().names.empty()) << "what was there before the watch is not a change";

  // After each change exactly one take must give the expected names in sorted order, which is why
  // a rename shows as "moved" before "renamed".
  const struct {
    const char* why;
    std::function<void()> change;
    std::vector<std::string> want;
  } kCases[] = {
      {"created", [&] { testing::spit(dir / "new", "x"); }, {"new"}},
      {"rewritten in place", [&] { std::ofstream(dir / "kept", std::ios::app) << "more"; }, {"kept"}},
      {"renamed within", [&] { fs::rename(dir / "renamed", dir / "moved"); }, {"moved", "renamed"}},
      {"removed", [&] { fs::remove(dir / "removed"); }, {"removed"}},
      {"mode changed", [&] { ::chmod((dir / "attr").c_str(), 0600); }, {"attr"}},
      {"replaced by a rename from elsewhere",
       [&] {
         // The file is written beside the watched directory and then renamed in, so only the
         // destination name shows, the source being outside the watch.
         testing::spit(dir.path().parent_path() / (dir.path().filename().string() + "-side"), "y");
         fs::rename(dir.path().parent_path() / (dir.path().filename().string() + "-side"), dir / "kept");
       },
       {"kept"}},
      {"nothing", [] {}, {}},
  };
  for (const auto& c : kCases) {
    c.change();
    const auto changed = watch.take();
    EXPECT_EQ(names(changed), c.want) << c.why;
    EXPECT_FALSE(changed.everything) << c.why;
    // A second take right after must be empty, proving names are not reported twice.
    EXPECT_TRUE(watch.take().names.empty()) << c.why << ": reported twice";
  }
  EXPECT_TRUE(watch.active());
}

TEST(DirectoryWatch, TheDirectoryGoingEndsTheWatchWithEverything) {
  TempDir parent;
  const fs::path dir = parent / "watched";
  fs::create_directories(dir);
  auto watch = DirectoryWatch::open(dir);
  if (!watch.active()) GTEST_SKIP() << "no inotify instance available to this user";
  // Removing the directory itself must end the watch and set `everything`.
  fs::remove_all(dir);
  const auto changed = watch.take();
  EXPECT_TRUE(changed.everything);
  EXPECT_FALSE(watch.active());
  // A new directory at the same path is a different directory, so the ended watch sees nothing in
  // it.
  fs::create_directories(dir);
  testing::spit(dir / "later", "z");
  EXPECT_TRUE(watch.take().names.empty()) << "an ended watch reports nothing more";
}

// inotify_add_watch fails on a path that does not exist, leaving the watch inactive with empty
// changes.
TEST(DirectoryWatch, AMissingDirectoryGivesAnInactiveWatch) {
  TempDir parent;
  auto watch = DirectoryWatch::open(parent / "absent");
  EXPECT_FALSE(watch.active());
  const auto changed = watch.take();
  EXPECT_TRUE(changed.names.empty());
  EXPECT_FALSE(changed.everything);
}

}  // namespace
}  // namespace velquin
