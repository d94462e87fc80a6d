/*
 * Decodes UTF-8 one sequence at a time with decode_utf8, which checks the lead byte and the
 * allowed range of the second byte. Each step reports a code point, an ill-formed part or a
 * cut-off end. find_utf8_error skips ASCII runs eight bytes at a time and calls decode_utf8 only
 * at non-ASCII bytes. utf8_lossy and the trimming code use the same step, so they agree with it on
 * where a fault starts and how long it is.
 */
#include "base/utf8.hpp"

#include <cstring>

namespace velquin {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Bytes from `p` that are all ASCII, eight at a time where it can.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  // memcpy reads the eight bytes without alignment or aliasing trouble; any set top bit stops the
  // word loop, and the byte loop below finds the exact spot.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Unicode White_Space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

Utf8Step decode_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Reads the first byte unchecked, hence the non-empty precondition.
  const unsigned char c = s[0];
  if (c < 0x80) return {c, 1, Utf8Step::Kind::CodePoint};

  // The lead byte fixes the width and the range of the second byte (Unicode
  // Table 3-7); the ranges leave out over-long forms, surrogates and
  // everything past U+10FFFF.
  std::uint8_t width;
  unsigned char lo = 0x80, hi = 0xbf;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    width = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    width = 3, cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    width = 4, cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    // Continuation bytes 0x80..0xBF as a lead, the over-long leads 0xC0 and 0xC1, and 0xF5..0xFF
    // each give one byte, Invalid.
    return {kReplacementCharacter, 1, Utf8Step::Kind::Invalid};
  }
  for (std::uint8_t k = 1; k < width; ++k) {
    // The text ended after k good bytes, so "\xe2\x82" gives Truncated with length 2.
    if (k == n) return {kReplacementCharacter, k, Utf8Step::Kind::Truncated};
    const unsigned char b = s[k];
    const bool fits = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The bad byte is not counted: "\xe2\x82(" stops at k=2 and gives Invalid with length 2, the
    // maximal subpart.
    if (!fits) return {kReplacementCharacter, k, Utf8Step::Kind::Invalid};
    // Each continuation byte adds six payload bits, so C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, width, Utf8Step::Kind::CodePoint};
}

std::optional<Utf8Error> find_utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    i += ascii_prefix(s + i, text.size() - i);
    if (i == text.size()) break;
    const Utf8Step step = decode_utf8(text.substr(i));
    switch (step.kind) {
      case Utf8Step::Kind::CodePoint: i += step.length; break;
      case Utf8Step::Kind::Invalid: return Utf8Error{i, step.length};
      case Utf8Step::Kind::Truncated: return Utf8Error{i, std::nullopt};
    }
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_error(text); }

std::string utf8_lossy(std::string_view text) {
  auto fault = find_utf8_error(text);
  if (!fault) return std::string(text);
  std::string out(text.substr(0, fault->valid_up_to));
  out.reserve(text.size() + 8);
  // A Truncated step's length reaches the end of the text, so a cut-off tail becomes one U+FFFD.
  for (std::size_t i = fault->valid_up_to; i < text.size();) {
    const Utf8Step step = decode_utf8(text.substr(i));
    if (step.kind == Utf8Step::Kind::CodePoint) {
      out.append(text.substr(i, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // text[max_bytes] is the first byte left out, and while it continues a sequence the cut moves
  // back. For "\xc3\xa9" with max 1, text[1] is 0xA9, so the prefix is 0 bytes.
  std::size_t n = max_bytes;
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
  return n;
}

std::string trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = decode_utf8(s.substr(begin));
    if (step.kind != Utf8Step::Kind::CodePoint || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The first byte of the sequence that holds the last byte.
    const std::string_view rest = s.substr(begin, end - begin);
    // The cut before the last byte, moved back over continuation bytes, gives where the final
    // sequence starts; for a trailing U+3000 (E3 80 80) that is three bytes back.
    const std::size_t start = begin + utf8_prefix_length(rest, rest.size() - 1);
    const Utf8Step step = decode_utf8(s.substr(start, end - start));
    // A stray continuation byte or an ill-formed tail decodes to a step that does not end exactly
    // at `end` or is not a code point, and trimming stops there.
    if (start + step.length != end || step.kind != Utf8Step::Kind::CodePoint || !is_white_space(step.code_point)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace velquin
