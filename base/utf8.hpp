// UTF-8, decoded in one place for the whole node.
//
// Well-formed UTF-8 has no over-long forms, no surrogates (U+D800..U+DFFF),
// nothing past U+10FFFF and no sequence cut short. Where a text is not
// well-formed, each fault is one "maximal subpart" (Unicode §3.9): the longest
// start of a well-formed sequence found at that point, or else one byte. Its
// length is 1 to 3 bytes.
//
//   is_valid_utf8(text)      the strict check (JSON, CBOR, multistream, options)
//   find_utf8_error(text)    where the first fault is and how long it is
//   utf8_lossy(text)         every fault replaced by one U+FFFD, as WHATWG's
//                            decoder and browsers do: "a\xe2\x82(" becomes "a\uFFFD("
//   decode_utf8(text)        one step, for walking a text code point by code point
//   append_utf8(out, cp)     the encoder
//   utf8_prefix_length(text, max)     where to cut a text without splitting a character
//   trim_unicode_white_space(text)    Unicode White_Space taken off both ends
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquin {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoding step at the start of a text.
struct Utf8Step {
  enum class Kind : std::uint8_t {
    CodePoint,  // a well-formed sequence of `length` 1..4 bytes
    Invalid,    // an ill-formed part of `length` 1..3 bytes
    Truncated,  // the text ends inside a sequence that was well-formed so far (`length` 1..3 bytes)
  };
  char32_t code_point = kReplacementCharacter;  // U+FFFD unless Kind::CodePoint
  std::uint8_t length = 1;
  Kind kind = Kind::CodePoint;
};

// Requires: !text.empty().
Utf8Step decode_utf8(std::string_view text);

// The first fault of a text.
struct Utf8Error {
  std::size_t valid_up_to = 0;        // bytes before it, all well-formed
  std::optional<std::size_t> length;  // its bytes (1..3); nullopt when the text ends inside a sequence
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// nullopt for well-formed text.
std::optional<Utf8Error> find_utf8_error(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with each fault replaced by U+FFFD (a cut-off sequence at the end is
// one fault too); well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 bytes of `cp`. Requires: `cp` is a Unicode scalar value
// (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// The length of the longest prefix of `text` of at most `max_bytes` bytes
// that ends on a character boundary: a cut that falls on a continuation byte
// (10xxxxxx) moves back to the first byte of its sequence. A text of at most
// `max_bytes` bytes is kept whole.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

// `text` without the Unicode White_Space code points (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) at either end. A byte that is not part of a well-formed sequence is
// no white space: trimming stops there.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace velquin
