// Removing what a committed change orphaned, on real files: trees and files,
// paths already gone, a link in a directory's place, the failure texts, and
// a stop that ends a tree's removal part way.
#include "base/file_remove.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "base/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Both forms remove the same things: the one that stops at a failure and the
// one that lists what stayed.
TEST(RemoveFiles, TreesFilesAndWhatIsAlreadyGone) {
  // Both forms run over the same fresh tree, so they are checked against the same outcome.
  const struct {
    const char* why;
    std::function<bool(std::span<const FileRemoval>)> remove;  // true when nothing stayed
  } kForms[] = {
      {"remove_files", [](std::span<const FileRemoval> r) { return remove_files(r).has_value(); }},
      {"remove_files_listing_failures",
       [](std::span<const FileRemoval> r) { return remove_files_listing_failures(r).empty(); }},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.why);
    TempDir dir;
    // Twenty chunk files plus a nested pair of directories make remove_tree iterate many entries
    // and recurse.
    for (int i = 0; i < 20; ++i) testing::spit(dir / ("chunks/" + std::to_string(i) + ".bin"), "c");
    testing::spit(dir / "chunks/nested/deeper/x", "n");
    testing::spit(dir / "manifest", "m");
    testing::spit(dir / "kept/inside", "k");
    // A symlink to a directory: removing it as a tree must delete only the link.
    fs::create_directory_symlink(dir / "kept", dir / "link-to-kept");

    // Two entries never existed, one as a file and one as a tree; being already gone, they must
    // not fail even though failure texts are set.
    const std::vector<FileRemoval> removals = {
        {dir / "manifest", false, "failed to remove manifest"},
        {dir / "chunks", true, "failed to remove chunks"},
        {dir / "never-there", false, "failed to remove nothing"},
        {dir / "never-there-either", true, "failed to remove no tree"},
        {dir / "link-to-kept", true, "failed to remove the link"},
    };
    ASSERT_TRUE(form.remove(removals));
    EXPECT_FALSE(fs::exists(dir / "manifest"));
    EXPECT_FALSE(fs::exists(dir / "chunks"));
    // symlink_status looks at the link itself; exists on the link would follow it to kept, which
    // still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-kept")));
    EXPECT_EQ(testing::slurp(dir / "kept/inside"), "k") << "a link in a tree's place is removed, never followed";
  }
}

TEST(RemoveFiles, AFailureWithATextEndsItAndOneWithoutIsIgnored) {
  TempDir dir;
  // A path under a file cannot be looked at, whoever asks: ENOTDIR.
  testing::spit(dir / "plain", "x");
  // A path under a regular file fails with ENOTDIR, not ENOENT, so it is not taken as already
  // gone.
  const fs::path unreachable = dir / "plain" / "child";
  testing::spit(dir / "after", "y");

  // An empty failure text drops the error, and the next removal still runs.
  const std::vector<FileRemoval> ignored = {{unreachable, false, {}}, {dir / "after", false, {}}};
  ASSERT_TRUE(remove_files(ignored));
  EXPECT_FALSE(fs::exists(dir / "after")) << "an ignored failure does not stop the rest";

  testing::spit(dir / "after", "y");
  const std::vector<FileRemoval> reported = {{unreachable, false, "failed to remove the file"},
                                             {dir / "after", false, {}}};
  auto r = remove_files(reported);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "failed to remove the file");
  // code() keeps ENOTDIR through both with_kind and the added context.
  EXPECT_EQ(r.error().code(), std::errc::not_a_directory);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << "the node's own file, whatever the request was";
  EXPECT_TRUE(fs::exists(dir / "after")) << "the first reported failure ends the removal";
  // The listing form pairs the path with the same text os_error gives for ENOTDIR.
  EXPECT_EQ(remove_files_listing_failures(reported),
            std::vector<std::string>{unreachable.string() + ": " + os_error(ENOTDIR).what()});
  EXPECT_FALSE(fs::exists(dir / "after")) << "the listing form goes on past a failure";

  // As a tree, lstat fails, so remove_tree runs; its directory iterator fails with ENOTDIR, which
  // is reported under the tree's text.
  const std::vector<FileRemoval> tree = {{unreachable, true, "failed to remove the tree"}};
  auto t = remove_files(tree);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().what(), "failed to remove the tree");
}

TEST(RemoveFiles, AStopEndsATreeBetweenEntries) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) testing::spit(dir / ("chunks/" + std::to_string(i) + ".bin"), "c");
  std::stop_source stop;
  // The stop is requested before the call, so remove_tree is cancelled at the first entry before
  // removing anything.
  stop.request_stop();
  const std::vector<FileRemoval> removals = {{dir / "chunks", true, "failed to remove chunks"}};
  auto r = remove_files(removals, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "removal cancelled");
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(fs::is_directory(dir / "chunks")) << "what is left stays";
  // A second run with the same token is cancelled the same way and lists the tree rather than
  // failing outright.
  EXPECT_EQ(remove_files_listing_failures(removals, stop.get_token()),
            std::vector<std::string>{(dir / "chunks").string() + ": removal cancelled"});
  EXPECT_TRUE(fs::is_directory(dir / "chunks")) << "what is left stays";
}

}  // namespace
}  // namespace velquin
