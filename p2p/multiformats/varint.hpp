// Unsigned varint (LEB128 as multiformats uses it): at most 9 bytes, minimal encoding required.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p {

void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> varint_encode(std::uint64_t value);

struct VarintRead {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};
// Reads one varint from the front of `in`. nullopt when it is truncated, longer
// than 9 bytes, or not minimally encoded (a trailing 0x00 continuation byte).
std::optional<VarintRead> varint_decode(std::span<const std::uint8_t> in);

}  // namespace p2p
