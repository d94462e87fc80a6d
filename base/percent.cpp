/*
 * Percent-encodes every byte outside the ASCII letters, the digits and a caller's keep set. It
 * decodes %XX escapes either strictly or leniently through one shared loop, and the two modes
 * differ only in what a broken escape does.
 */
#include "base/percent.hpp"

#include "base/utils.hpp"

namespace velquin {

namespace {

// Decodes `text` into `out`; false at the first broken escape when `strict`.
bool decode_into(std::string_view text, bool strict, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check `i + 2 < size` ensures both digits exist: in "a%4" at i=1, 3 < 3 fails, so the '%'
    // is a broken escape.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoded bytes are not rescanned, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    if (text[i] == '%' && strict) return false;
    out.push_back(text[i]);
  }
  return true;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The byte is treated as unsigned, so a byte such as 0xE9 indexes kHex with 0xE and 0x9.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  if (!decode_into(text, true, out)) return std::nullopt;
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  decode_into(text, false, out);  // never refuses when not strict
  return out;
}

}  // namespace velquin
