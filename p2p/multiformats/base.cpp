/*
 * Converts byte strings to and from base58btc and lowercase, unpadded base32 text. The base58 pair
 * treats the input as one big number. For each input digit, the number held so far is multiplied
 * by the source base and the digit is added. Leading zero bytes map one for one to '1' characters
 * and back. The base32 pair packs bits through a small shift buffer, five bits per character. Both
 * decoders return nullopt for any character outside their alphabet.
 */
#include "p2p/multiformats/base.hpp"

#include <algorithm>

namespace p2p {

namespace {
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

std::string base58btc_encode(std::span<const std::uint8_t> bytes) {
  // Leading zero bytes would vanish in the numeric conversion, so they are counted here and each
  // becomes a '1'.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) ~ 1.366
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // digits holds the number big-endian in base 58, and len is how many trailing digits are in
    // use; each step multiplies by 256 and adds the byte. Example: {0x01, 0x00} is 256 = 4*58 +
    // 24, giving digits 4 and 24, which print as "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  // Skips the unused zero digits at the front of the buffer, keeping only the last len digits.
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - len);
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kBase58[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) ~ 0.733
  std::vector<std::uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    // The search stops before the array's terminating NUL, so a '\0' in the text is refused rather
    // than read as a digit.
    const char* p = std::find(std::begin(kBase58), std::end(kBase58) - 1, text[i]);
    if (p == std::end(kBase58) - 1) return std::nullopt;
    unsigned carry = static_cast<unsigned>(p - kBase58);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    len = j;
  }
  std::vector<std::uint8_t> out(zeros, 0);
  // The result is the leading zero bytes followed by only the significant tail of b256.
  out.insert(out.end(), b256.end() - static_cast<std::ptrdiff_t>(len), b256.end());
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This reserves ceil(8n/5) characters, the exact output length.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // The buffer keeps shifting left, but bits stays below 13, so only low bits that are still
    // held are ever read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // A final partial group is padded with zero bits on the right. Example: the single byte 0xff
  // gives 11111 -> '7', then 111 padded to 11100 -> '4', for "74".
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Each character adds only 5 bits, so at most one byte is completed per character.
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits: fewer than 5, all zero; a length that leaves 5 or more is impossible.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace p2p
