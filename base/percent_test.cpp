// Percent-encoding both ways. Expected values written by hand from RFC 3986
// §2.1 (upper-case hexadecimal on output, either case on input).
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velquin {
namespace {

// Encoding keeps only the ASCII letters, the digits and the keep set. Every other byte, NUL and
// UTF-8 bytes included, becomes %XX in upper-case hex, so "\xc3\xa9" turns into %C3%A9.
TEST(Percent, EncodeKeepsLettersDigitsAndTheCallersSet) {
  const struct {
    const char* why;
    std::string_view text, keep, want;
  } kCases[] = {
      {"letters and digits stay", "AZaz09", "", "AZaz09"},
      {"everything else is escaped", "a b/c%", "", "a%20b%2Fc%25"},
      {"the keep set stays, the rest does not", "a-b.c/d", "-/", "a-b%2Ec/d"},
      {"bytes past ASCII are escaped byte by byte", "\xc3\xa9", "", "%C3%A9"},
      {"a NUL is escaped", std::string_view("a\0b", 3), "", "a%00b"},
      {"empty", "", "-", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(percent_encode(c.text, c.keep), c.want) << c.why;
}

// Each input runs through both decoders. Strict gives nullopt at the first broken escape and
// lenient keeps it, so "%zz-%41" is refused strictly and becomes "%zz-A" leniently.
TEST(Percent, StrictAndLenientDecoding) {
  const struct {
    const char* why;
    std::string_view text;
    // nullopt where the strict decoder must refuse the text.
    std::optional<std::string> strict;
    std::string lenient;
  } kCases[] = {
      {"plain text", "abc", "abc", "abc"},
      {"upper and lower hex digits", "%2f%2F%e9", "//\xe9", "//\xe9"},
      {"an escaped percent sign is not decoded twice", "%2541", "%41", "%41"},
      {"'%' at the end", "a%", std::nullopt, "a%"},
      {"one digit at the end", "a%4", std::nullopt, "a%4"},
      {"not a hex digit", "%zz-%41", std::nullopt, "%zz-A"},
      {"a NUL byte is decoded", "a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", "", ""},
  };
  // An empty input gives an empty string from both decoders, not nullopt.
  for (const auto& c : kCases) {
    EXPECT_EQ(percent_decode(c.text), c.strict) << c.why;
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.why;
  }
}

}  // namespace
}  // namespace velquin
