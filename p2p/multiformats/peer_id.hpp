// Peer ids as libp2p writes them: the identity multihash of a public key
// protobuf when that is at most 42 bytes (36 bytes for Ed25519), else its
// sha2-256 multihash; in text base58btc ("12D3KooW…", 52 characters), or a
// CIDv1 with the libp2p-key codec. The key protobuf of a peer id (the keys
// themselves: crypto/keys.hpp):
//   { 1: KeyType, 2: the key's bytes }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace p2p {

using velquin::ContextError;
using velquin::Result;

enum class KeyType : std::uint64_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

class PeerId {
 public:
  PeerId() = default;
  // Accepts a sha2-256 multihash, or an identity multihash of at most 42 bytes
  // that holds a public key protobuf. Errors: anything else.
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // Accepts the base58btc form ("12D3KooW…", "Qm…") and the CIDv1 form with the
  // libp2p-key codec ("b…" base32).
  static Result<PeerId> parse(std::string_view text);
  // From a public key protobuf: identity multihash when it is at most 42 bytes, else sha2-256.
  static PeerId from_public_key_protobuf(std::span<const std::uint8_t> pb);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string to_base58() const;
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p
