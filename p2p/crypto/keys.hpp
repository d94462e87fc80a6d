// Ed25519 identities as libp2p encodes them.
//
// Public key protobuf:  { 1: KeyType = Ed25519 (1), 2: 32-byte key }
// Private key protobuf: { 1: KeyType = Ed25519 (1), 2: 32-byte seed || 32-byte public key }
// Peer id: the identity multihash of the public key protobuf (36 bytes for
// Ed25519), written as base58btc ("12D3KooW…", 52 characters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace p2p {

using velquin::ContextError;
using velquin::Result;

enum class KeyType : std::uint64_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

struct PublicKey;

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
  // The public key inlined in an identity peer id; nullopt for sha2-256 ids.
  std::optional<PublicKey> public_key() const;
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A remote peer's public key: any type may be carried, only Ed25519 verifies.
struct PublicKey {
  KeyType type = KeyType::Ed25519;
  std::vector<std::uint8_t> data;

  std::vector<std::uint8_t> to_protobuf() const;
  static Result<PublicKey> from_protobuf(std::span<const std::uint8_t> pb);
  PeerId peer_id() const;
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
