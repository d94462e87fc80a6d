// Ed25519 identities as libp2p encodes them.
//
// Public key protobuf:  { 1: KeyType = Ed25519 (1), 2: 32-byte key }
// Private key protobuf: { 1: KeyType = Ed25519 (1), 2: 32-byte seed || 32-byte public key }
// Peer id (multiformats/peer_id.hpp): the identity multihash of the public
// key protobuf (36 bytes for Ed25519), written as base58btc ("12D3KooW…",
// 52 characters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p {

using velquin::ContextError;
using velquin::Result;

// A remote peer's public key: any type may be carried, only Ed25519 verifies.
struct PublicKey {
  KeyType type = KeyType::Ed25519;
  std::vector<std::uint8_t> data;

  std::vector<std::uint8_t> to_protobuf() const;
  static Result<PublicKey> from_protobuf(std::span<const std::uint8_t> pb);
  PeerId peer_id() const;
  // The public key inlined in an identity peer id; nullopt for sha2-256 ids.
  static std::optional<PublicKey> from_peer_id(const PeerId& id);
  // False for unsupported key types and bad signatures.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
};

class Ed25519Keypair {
 public:
  static Ed25519Keypair generate();
  // Errors: a seed that is not 32 bytes.
  static Result<Ed25519Keypair> from_seed(std::span<const std::uint8_t> seed);
  // Decodes the private key protobuf; checks the type, the 64-byte length and
  // that the stored public half belongs to the seed.
  static Result<Ed25519Keypair> from_protobuf(std::span<const std::uint8_t> pb);

  std::vector<std::uint8_t> to_protobuf() const;  // 68 bytes
  const std::array<std::uint8_t, 32>& public_bytes() const { return public_; }
  PublicKey public_key() const { return {KeyType::Ed25519, {public_.begin(), public_.end()}}; }
  PeerId peer_id() const { return public_key().peer_id(); }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  Ed25519Keypair(const Ed25519Keypair&) = default;
  Ed25519Keypair& operator=(const Ed25519Keypair&) = default;
  ~Ed25519Keypair();

 private:
  Ed25519Keypair() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace p2p
