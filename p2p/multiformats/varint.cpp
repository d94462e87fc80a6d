/*
 * Encodes and decodes unsigned LEB128 varints: seven value bits per byte, least significant group
 * first, with the high bit marking that another byte follows.
 */
#include "p2p/multiformats/varint.hpp"

namespace p2p {

void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Example: 300 becomes 0xAC 0x02, which is 0x2C with the continuation bit, then 300 >> 7 = 2.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> varint_encode(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  varint_append(out, value);
  return out;
}

std::optional<VarintRead> varint_decode(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  // Nine bytes carry at most 63 value bits, so the shift never reaches 64.
  for (std::size_t i = 0; i < in.size() && i < 9; ++i) {
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return std::nullopt;  // not minimal
      return VarintRead{value, i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace p2p
