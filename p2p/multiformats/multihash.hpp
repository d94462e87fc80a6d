// Multihash: <varint code><varint digest length><digest>.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p {

enum class MultihashCode : std::uint64_t { Identity = 0x00, Sha2_256 = 0x12 };

struct Multihash {
  std::uint64_t code = 0;
  std::vector<std::uint8_t> digest;

  static Multihash sha2_256(std::span<const std::uint8_t> data);
  static Multihash identity(std::span<const std::uint8_t> data);

  std::vector<std::uint8_t> to_bytes() const;
  // The whole of `in` must be one multihash.
  static std::optional<Multihash> from_bytes(std::span<const std::uint8_t> in);
  // Reads one multihash from the front of `in`; `consumed` gets its length.
  static std::optional<Multihash> read(std::span<const std::uint8_t> in, std::size_t& consumed);

  // True when `data` hashes to this multihash (sha2-256 and identity only).
  bool matches(std::span<const std::uint8_t> data) const;

  friend bool operator==(const Multihash&, const Multihash&) = default;
};

}  // namespace p2p
