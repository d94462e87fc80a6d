// CIDv1: <varint 1><varint codec><multihash>; text form multibase base32 lower case ("b" prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiformats/multihash.hpp"

namespace p2p {

enum class Multicodec : std::uint64_t { Raw = 0x55, DagPb = 0x70, Libp2pKey = 0x72 };

struct Cid {
  std::uint64_t codec = static_cast<std::uint64_t>(Multicodec::Raw);
  Multihash hash;

  // A raw-codec CIDv1 over the SHA2-256 multihash of `block`.
  static Cid raw_sha256(std::span<const std::uint8_t> block);

  std::vector<std::uint8_t> to_bytes() const;
  std::string to_string() const;  // "b" + base32
  // Binary CIDv1 only (CIDv0 and other versions refused); the whole input must be used.
  static std::optional<Cid> from_bytes(std::span<const std::uint8_t> in);
  // Text CIDv1 in base32 lower case with the "b" prefix.
  static std::optional<Cid> parse(std::string_view text);

  friend bool operator==(const Cid&, const Cid&) = default;
};

}  // namespace p2p
