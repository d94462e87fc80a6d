// The control interface's token file: fresh at each start, owner-only, and
// read back strictly.
#include "core/store/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::TempDir;

// The umask is set to 0 while the file is created: a mode inherited from the umask would then be
// wider than 0600. It is set to 022 afterwards.
TEST(ApiToken, EachStartWritesAFreshOwnerOnlyTokenThatReadsBack) {
  TempDir dir;
  const auto layout = HomeLayout::make(dir.path());
  ASSERT_TRUE(layout.ensure());
  ::umask(0);  // the file's own mode must not depend on the caller's umask
  auto first = create_api_token(layout);
  ::umask(022);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(api_token_path(layout).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = read_api_token(layout);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, *first);

  // A second start yields a different token that replaces the first one in the file.
  auto second = create_api_token(layout);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*read_api_token(layout), *second);
}

TEST(ApiToken, MissingOrMalformedFilesAreErrors) {
  TempDir dir;
  const auto layout = HomeLayout::make(dir.path());
  ASSERT_TRUE(layout.ensure());
  const std::string path = api_token_path(layout).string();
  auto missing = read_api_token(layout);
  ASSERT_FALSE(missing);
  // Only the headline is compared; the file-system error is attached beneath it as the cause.
  EXPECT_EQ(missing.error().what(), "failed to read API token " + path);

  // Rejected inputs: empty, too short, upper-case non-hex 'G's, 63 digits followed by two newlines
  // (stripping leaves 63), and 64 digits followed by " x".
  for (const std::string& bad : {std::string(), std::string("abc\n"), std::string(64, 'G'),
                                 std::string(63, 'a') + "\n\n", std::string(64, 'a') + " x"}) {
    ASSERT_TRUE(write_file_atomic(api_token_path(layout), as_bytes(bad)));
    auto r = read_api_token(layout);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "API token " + path + " is malformed");
  }
}

TEST(ApiToken, MatchingIsExact) {
  const std::string t(64, 'a');
  EXPECT_TRUE(api_token_matches(t, t));
  // A length mismatch is refused before any comparison; the next case has equal lengths and
  // differs only in the last byte.
  EXPECT_FALSE(api_token_matches(t, t.substr(1)));
  EXPECT_FALSE(api_token_matches(t, std::string(63, 'a') + "b"));
  EXPECT_FALSE(api_token_matches(t, ""));
}

}  // namespace
}  // namespace velquin
