/*
 * Tests for the shared helpers and for the error-context and file helpers used with them. They
 * cover hex round trips, escape text, UUID generation and checking, random filling, atomic file
 * replacement and the order of an error's context chain. Expected values are written as literals.
 * The random tests judge only by outcomes too unlikely to happen by chance.
 */
#include "base/fd.hpp"
#include "base/utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

// Each context() adds one chain entry, so a root plus two contexts gives three. code() comes from
// the OS error at the root. A ContextError built from the root's text alone has no code, so a code
// is never read back out of a message.
TEST(ErrorTest, TheRootCauseKeepsItsCodeThroughEveryContext) {
  const ContextError e = os_error(ENOENT).context("failed to open x").context("failed to load y");
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(os_error(std::make_error_code(std::errc::file_exists)).code(), std::errc::file_exists);
  // A text is only a text, whatever it says.
  EXPECT_FALSE(ContextError(os_error(EEXIST).root()).code());
  EXPECT_NE(ContextError(os_error(EEXIST).root()).code(), std::errc::file_exists);
}

TEST(UtilsTest, HexRoundTripAndRefusals) {
  const Bytes data{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(data), "0001abff");
  EXPECT_EQ(hex_decode("0001ABff"), data);
  EXPECT_FALSE(hex_decode("abc")) << "odd length";
  EXPECT_FALSE(hex_decode("zz")) << "not a digit";
  EXPECT_EQ(hex_decode(""), Bytes{});
}

// Expected texts written by hand: the digits of each value in lower-case hex.
TEST(UtilsTest, EscapesAppendLowerCaseHex) {
  const struct {
    const char* why;
    std::uint8_t byte;
    std::string want;
  } kBytes[] = {
      {"NUL keeps both digits", 0x00, "\\x00"},
      {"a one-digit value gets its leading zero", 0x0a, "\\x0a"},
      {"DEL", 0x7f, "\\x7f"},
      {"the highest byte", 0xff, "\\xff"},
  };
  for (const auto& c : kBytes) {
    // Starting from a non-empty string checks that the escape is appended and does not overwrite
    // out.
    std::string out = "a";
    append_byte_escape(out, c.byte);
    EXPECT_EQ(out, "a" + c.want) << c.why;
  }
  const struct {
    const char* why;
    char32_t code_point;
    std::string want;
  } kCodePoints[] = {
      {"NUL is one digit", 0x0, "\\u{0}"},
      {"no leading zero", 0x1f, "\\u{1f}"},
      {"DEL", 0x7f, "\\u{7f}"},
      {"a C1 control", 0x85, "\\u{85}"},
      {"the line separator, four digits", 0x2028, "\\u{2028}"},
      {"the last code point, six digits", 0x10ffff, "\\u{10ffff}"},
      {"every digit of the widest value", 0xffffffff, "\\u{ffffffff}"},
  };
  for (const auto& c : kCodePoints) {
    std::string out = "a";
    append_code_point_escape(out, c.code_point);
    EXPECT_EQ(out, "a" + c.want) << c.why;
  }
}

TEST(UtilsTest, UuidV4IsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  // 200 ids go into a set, so any duplicate would leave its size below 200. Index 14 holds the
  // version digit and index 19 the variant digit.
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilsTest, CanonicalUuidRefusals) {
  const struct {
    const char* why;
    const char* text;
  } kRefused[] = {
      {"empty", ""},
      {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"path traversal", "../../../../etc/passwd-aaaaaaaaaaaaaaa"},
      {"hyphen misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e"},
      {"too long", "0f8fad5b-d9cb-469f-a165-70867728950e0"},
      {"slash inside", "0f8fad5b-d9cb-469f-a165-7086772895/e"},
  };
  for (const auto& c : kRefused) EXPECT_FALSE(is_canonical_uuid(c.text)) << c.why;
  EXPECT_TRUE(is_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(UtilsTest, RandomBytesAreFilled) {
  // 64 random bytes all zero has probability 2^-512: a zero buffer means nothing was filled.
  const Bytes a = random_bytes(64), b = random_bytes(64);
  EXPECT_NE(a, Bytes(64, 0));
  // A second call giving different bytes shows that calls do not hand back the same buffer
  // contents.
  EXPECT_NE(a, b);
}

TEST(UtilsTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  testing::TempDir tmp;
  const auto file = tmp / "f.bin";
  // The first text is longer than the second. So reading back exactly "second" shows the file was
  // replaced, with no leftover tail.
  ASSERT_TRUE(write_file_atomic(file, as_bytes("first version, longer")));
  ASSERT_TRUE(write_file_atomic(file, as_bytes("second")));
  EXPECT_EQ(*read_file(file), "second");
  // Exactly one entry in the directory means no temporary file stayed behind after either write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  auto missing_dir = write_file_atomic(tmp / "nope/f.bin", as_bytes("x"));
  ASSERT_FALSE(missing_dir);
  // The error for a missing directory carries the OS error number, ENOENT's 2, in its message.
  EXPECT_NE(missing_dir.error().what().find("os error 2"), std::string::npos) << missing_dir.error().what();
}

TEST(UtilsTest, ContextChainOutermostFirst) {
  // what() is the outermost context and root() the innermost text. full() joins all of them
  // outermost first with ": ".
  ContextError e = ContextError("root cause").context("middle").context("outer");
  EXPECT_EQ(e.what(), "outer");
  EXPECT_EQ(e.root(), "root cause");
  EXPECT_EQ(e.full(), "outer: middle: root cause");
}

}  // namespace
}  // namespace velquin
