/*
 * Implements the shared helpers: a wall-clock reading, hex conversion, escape writers, secure
 * random bytes, version-4 UUIDs with their format check, and wiping. One lower-case digit table
 * feeds hex_encode and both escape writers, so all their output is lower case. Randomness comes
 * from OpenSSL's RAND_bytes through fill_random, which random_bytes and uuid_v4 call, and a
 * failure there ends the process.
 */
#include "base/utils.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velquin {

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Checked before the cast, because a negative count converted to unsigned would wrap to a huge
  // time.
  if (secs < 0) {
    std::fputs("system time should be after unix epoch\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(secs);
}

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

void append_byte_escape(std::string& out, std::uint8_t byte) {
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

void append_code_point_escape(std::string& out, char32_t code_point) {
  char digits[8];  // a char32_t has at most eight
  std::size_t n = 0;
  auto rest = static_cast<std::uint32_t>(code_point);
  do {
    digits[n++] = kDigits[rest & 0x0f];
    rest >>= 4;
  } while (rest != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unlike hex_decode, this accepts only lower-case digits.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // An odd length cannot form whole bytes. The empty string passes and gives empty Bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  fill_random(b);
  // Byte 6's high nibble becomes the version 4, which lands at text index 14 after the hyphens.
  // Byte 8's top two bits become 10, so index 19 is one of 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

void wipe(std::span<std::uint8_t> buf) {
  // OPENSSL_cleanse is used because the compiler may remove a plain write to memory that is never
  // read again.
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

}  // namespace velquin
