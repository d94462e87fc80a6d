/*
 * Table-driven tests of the UTF-8 helpers. Validation, fault finding and lossy decoding are
 * checked against one shared table of inputs. Single-step decoding, encoding, white-space trimming
 * and prefix cutting are each checked against their own cases. Every expected value is literal, so
 * the tests fix exact offsets, lengths and replacement counts, not just pass or fail. The encoder
 * test feeds append_utf8's output back into decode_utf8, so each is checked against the other at
 * the width boundaries.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquin {
namespace {

// The three-byte UTF-8 form of U+FFFD, which the lossy column expects in place of each faulty
// part.
constexpr std::string_view kFffd = "\xef\xbf\xbd";

// n copies of kFffd, and empty for n = 0. The lossy column counts replacements with it: the
// five-byte form row expects r(5) because each of its five bytes is replaced on its own.
std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

// Each row: the first fault (nullopt for well-formed text) and the lossy text.
// The lossy column and the faults' positions were produced by Python 3's
// decoder (bytes.decode("utf-8", "replace") and the start/end of its
// UnicodeDecodeError), which replaces maximal subparts as Unicode §3.9 says.
struct Row {
  // Names the case in failure messages, through the << after each expectation.
  const char* why;
  // A std::string rather than a const char*, so that a row may hold a NUL byte, as the
  // embedded-nul row does by giving the length 3 explicitly.
  std::string in;
  // The first fault as a start offset and a byte length. The length is nullopt when the input ends
  // inside a sequence, and the whole value is nullopt for well-formed input.
  std::optional<Utf8Error> fault;
  // Expected utf8_lossy output, which the test also requires to be valid UTF-8.
  std::string lossy;
};

// Traced example: in the broken-sequence row, byte 0 is ASCII and bytes 1 and 2 begin a three-byte
// sequence that byte 3 does not continue. So the fault is {1, 2}, those two bytes become one
// replacement, and the complete sequence after them is kept. The over-long rows instead expect one
// replacement per byte, since no prefix of theirs is well-formed.
const Row kRows[] = {
    {"ascii", "abc", std::nullopt, "abc"},
    {"embedded nul", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
    {"two, three and four byte forms", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt,
     "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"last before the surrogates", "\xed\x9f\xbf", std::nullopt, "\xed\x9f\xbf"},
    {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", std::nullopt, "\xf4\x8f\xbf\xbf"},
    {"long ascii run before a fault", "abcdefgh\xffijklmnop", Utf8Error{8, 1}, "abcdefgh" + r(1) + "ijklmnop"},

    // Bytes that never start a sequence.
    {"lone continuation", "\x80", Utf8Error{0, 1}, r(1)},
    {"two continuations", "\xbf\x80", Utf8Error{0, 1}, r(2)},
    {"0xff", "\xff", Utf8Error{0, 1}, r(1)},
    {"five-byte form", "\xf8\x88\x80\x80\x80", Utf8Error{0, 1}, r(5)},

    // Over-long forms: every byte is its own fault.
    {"over-long slash, two bytes", "\xc0\xaf", Utf8Error{0, 1}, r(2)},
    {"over-long U+007F", "\xc1\xbf", Utf8Error{0, 1}, r(2)},
    {"over-long three bytes", "\xe0\x80\xaf", Utf8Error{0, 1}, r(3)},
    {"over-long U+07FF in three bytes", "\xe0\x9f\xbf", Utf8Error{0, 1}, r(3)},
    {"over-long four bytes", "\xf0\x80\x80\xaf", Utf8Error{0, 1}, r(4)},
    {"over-long U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", Utf8Error{0, 1}, r(4)},

    // Surrogates, alone or paired as CESU-8 writes them.
    {"high surrogate U+D800", "\xed\xa0\x80", Utf8Error{0, 1}, r(3)},
    {"low surrogate U+DFFF", "\xed\xbf\xbf", Utf8Error{0, 1}, r(3)},
    {"surrogate pair", "\xed\xa0\x80\xed\xb0\x80", Utf8Error{0, 1}, r(6)},

    // Past U+10FFFF.
    {"U+110000", "\xf4\x90\x80\x80", Utf8Error{0, 1}, r(4)},
    {"lead byte 0xf5", "\xf5\x80\x80\x80", Utf8Error{0, 1}, r(4)},

    // A sequence broken off by a byte that does not continue it: one fault
    // for the part that was well-formed so far.
    {"two-byte lead, then ascii", "ab\xc3(", Utf8Error{2, 1}, "ab" + r(1) + "("},
    {"three-byte lead and one, then ascii", "ok\xe2\x82(", Utf8Error{2, 2}, "ok" + r(1) + "("},
    {"four-byte lead and two, then ascii", "\xf0\x9f\x98(", Utf8Error{0, 3}, r(1) + "("},
    {"broken sequence before a good one", "x\xe2\x82\xe2\x82\xac", Utf8Error{1, 2}, "x" + r(1) + "\xe2\x82\xac"},
    {"ascii inside a sequence", "\xe2(\xa1", Utf8Error{0, 1}, r(1) + "(" + r(1)},
    {"fault between good sequences", "\xc3\xa9\xff\xc3\xa9", Utf8Error{2, 1}, "\xc3\xa9" + r(1) + "\xc3\xa9"},

    // Cut off at the end: a fault without a length, one U+FFFD.
    {"truncated three-byte", "ab\xe2\x82", Utf8Error{2, std::nullopt}, "ab" + r(1)},
    {"lone four-byte lead at the end", "\xf0", Utf8Error{0, std::nullopt}, r(1)},
    {"four-byte sequence missing its last byte", "\xf0\x9f\x98", Utf8Error{0, std::nullopt}, r(1)},
};

// Checks four properties per row, so the fault finder, the validator and the lossy decoder must
// agree on the same input. The last check requires lossy output to be valid even for rows made
// only of replacements.
TEST(Utf8, FaultsAndLossyText) {
  for (const auto& row : kRows) {
    EXPECT_EQ(find_utf8_error(row.in), row.fault) << row.why;
    EXPECT_EQ(is_valid_utf8(row.in), !row.fault) << row.why;
    EXPECT_EQ(utf8_lossy(row.in), row.lossy) << row.why;
    EXPECT_TRUE(is_valid_utf8(row.lossy)) << row.why;
  }
}

// decode_utf8 reads only the sequence at the start of its input and reports the bytes it consumed.
// On a fault it gives kReplacementCharacter. The last two rows differ only in a trailing space,
// which turns Truncated into Invalid with the same length of 2.
TEST(Utf8, StepsDecodeCodePointsAndNameTheFault) {
  const struct {
    const char* why;
    std::string in;
    Utf8Step want;
  } kSteps[] = {
      {"ascii", "A", {U'A', 1, Utf8Step::Kind::CodePoint}},
      {"two bytes", "\xc3\xbc", {U'\u00fc', 2, Utf8Step::Kind::CodePoint}},
      {"no-break space", "\xc2\xa0", {0xa0, 2, Utf8Step::Kind::CodePoint}},
      {"ideographic space", "\xe3\x80\x80", {0x3000, 3, Utf8Step::Kind::CodePoint}},
      {"four bytes", "\xf0\x9f\x98\x80", {0x1f600, 4, Utf8Step::Kind::CodePoint}},
      {"only the first sequence counts", "\xc3\xbcz", {U'\u00fc', 2, Utf8Step::Kind::CodePoint}},
      {"over-long space is no space", "\xc0\xa0", {kReplacementCharacter, 1, Utf8Step::Kind::Invalid}},
      {"broken after two bytes", "\xe3\x80 ", {kReplacementCharacter, 2, Utf8Step::Kind::Invalid}},
      {"cut off after two bytes", "\xe3\x80", {kReplacementCharacter, 2, Utf8Step::Kind::Truncated}},
  };
  for (const auto& c : kSteps) {
    const Utf8Step got = decode_utf8(c.in);
    EXPECT_EQ(got.code_point, c.want.code_point) << c.why;
    EXPECT_EQ(got.length, c.want.length) << c.why;
    EXPECT_EQ(got.kind, c.want.kind) << c.why;
  }
}

// Encodes each code point alone and decodes it back. A length equal to text.size() shows that
// append_utf8 wrote exactly one sequence. The list leaves out U+D800 to U+DFFF, which the table
// above treats as faults.
TEST(Utf8, EncoderWritesWhatTheDecoderReads) {
  // The boundaries of each width, and the code points around the surrogates.
  for (char32_t cp : {0x0, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0xffff, 0x10000, 0x10ffff}) {
    std::string text;
    append_utf8(text, cp);
    const Utf8Step step = decode_utf8(text);
    EXPECT_EQ(step.kind, Utf8Step::Kind::CodePoint) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(step.code_point, cp);
    EXPECT_EQ(step.length, text.size());
  }
}

// Expected results show trimming by whole decoded characters from each end, stopping at the first
// one that is not white space or does not decode. So a stray 0x80 or a cut-off sequence stays, and
// an over-long form of a blank is no blank.
TEST(Utf8, TrimTakesWhiteSpaceOffBothEndsAndStopsAtAFault) {
  const std::string a = "abc";
  const struct {
    const char* why;
    std::string in, want;
  } kRows[] = {
      {"nothing to trim", a, a},
      {"blanks and a line break around", " \t" + a + "\r\n", a},
      {"no-break space and ideographic space (U+00A0, U+3000)", "\xc2\xa0" + a + "\xe3\x80\x80", a},
      {"U+0085 and U+2029 at the end", a + "\xc2\x85\xe2\x80\xa9", a},
      {"inner blank kept", "a b", "a b"},
      {"zero-width space is not white space (U+200B)", "\xe2\x80\x8b" + a + "\xe2\x80\x8b",
       "\xe2\x80\x8b" + a + "\xe2\x80\x8b"},
      {"only blanks", " \n\xe3\x80\x80 ", ""},
      {"a stray continuation byte ends the trim", a + "\x80 ", a + "\x80"},
      {"a continuation byte after a no-break space is no white space", "\xc2\xa0\x80", "\x80"},
      {"a cut-off ideographic space at the end is kept", a + " \xe3\x80", a + " \xe3\x80"},
      {"an over-long blank (C0 A0) is no white space", "\xc0\xa0" + a, "\xc0\xa0" + a},
      {"empty", "", ""},
  };
  for (const auto& c : kRows) EXPECT_EQ(trim_unicode_white_space(c.in), c.want) << c.why;
}

// utf8_prefix_length gives the longest prefix of at most max bytes that ends on a character
// boundary. Example: in the four-byte row, max 3 ends inside the character starting at offset 0,
// so the answer is 0. In the two-byte row, 3 would split the é at offsets 2 and 3, so the answer
// falls back to 2.
TEST(Utf8, PrefixLengthNeverSplitsACharacter) {
  // "é" is C3 A9, "€" is E2 82 AC, "😀" is F0 9F 98 80.
  const struct {
    const char* why;
    std::string in;
    std::size_t max, want;
  } kRows[] = {
      {"shorter than the bound: whole", "abc", 8, 3},
      {"ASCII cut anywhere", "abcdef", 4, 4},
      {"cut before a two-byte character's second byte", "ab\xc3\xa9", 3, 2},
      {"cut right after a character", "ab\xc3\xa9z", 4, 4},
      {"cut inside a three-byte character", "a\xe2\x82\xac", 3, 1},
      {"cut inside a four-byte character", "\xf0\x9f\x98\x80!", 3, 0},
      {"bound zero", "abc", 0, 0},
  };
  for (const auto& c : kRows) EXPECT_EQ(utf8_prefix_length(c.in, c.max), c.want) << c.why;
}

}  // namespace
}  // namespace velquin
