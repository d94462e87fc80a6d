/*
 * Table tests for the NUL refusal and its message form and for last_path_component, plus probe
 * runs against a fresh temporary directory and a missing one.
 */
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace velquin {
namespace {

TEST(PathText, ANulAnywhereIsRefusedAndShownAsEscape) {
  using namespace std::string_literals;
  const struct {
    const char* why;
    std::string text;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"plain path", "/x/one.bin", nullptr},
      {"line break and blanks are names the file system keeps", "/x/a b\nc", nullptr},
      {"empty (its own checks follow)", "", nullptr},
      {"NUL inside: the file system would stop there", "/x/one.bin\0/x"s,
       "path must not contain a NUL byte: /x/one.bin\\0/x"},
      {"NUL at the end", "/x/dl\0"s, "path must not contain a NUL byte: /x/dl\\0"},
      {"only a NUL", "\0"s, "path must not contain a NUL byte: \\0"},
  };
  for (const auto& c : kCases) {
    auto r = check_path_text("path", c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.why << ": " << r.error().what();
    } else {
      ASSERT_FALSE(r) << c.why;
      // The message spells the NUL as a backslash and 0, which is what the escaped \\0 in the
      // expected string stands for.
      EXPECT_EQ(r.error().what(), c.error) << c.why;
    }
  }
}

TEST(PathText, LastComponentSkipsEmptyAndDotSegments) {
  const struct {
    const char* why;
    std::string_view path, want;
  } kRows[] = {
      {"a bare name", "report.pdf", "report.pdf"},
      {"the segment after the last slash", "a/b/report.pdf", "report.pdf"},
      {"a trailing slash is skipped", "a/b/", "b"},
      {"\".\" segments are skipped", "a/./.", "a"},
      {"\"..\" is a segment", "a/..", ".."},
      {"doubled slashes", "a//b//", "b"},
      {"only slashes and dots: none", "/./", ""},
      {"empty", "", ""},
  };
  // "/./" gives the segments "", "." and "", all of them skipped, so the result is empty.
  for (const auto& c : kRows) EXPECT_EQ(last_path_component(c.path), c.want) << c.why;
}

TEST(PathText, AFolderAcceptsFilesWhenANewOneCanBeMadeThere) {
  char tmpl[] = "/tmp/path_text_test_XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory, so `tmpl` then holds its name.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  EXPECT_TRUE(check_directory_accepts_files(dir));
  // An empty directory afterwards shows the probe file was unlinked.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the probe file is removed again";
  auto missing = check_directory_accepts_files(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing directory makes the open fail with ENOENT, reported in os_error's text.
  EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velquin
