/*
 * Ed25519 keys on OpenSSL's EVP interface, with the protobuf key encoding. PublicKey converts to
 * and from protobuf and peer ids, and verifies signatures. Ed25519Keypair holds a 32-byte seed and
 * the 32-byte public key derived from it. It is built from a seed, freshly generated, or read from
 * a 64-byte protobuf, and it signs messages. Temporary copies of the seed are cleansed once used,
 * and the destructor cleanses the stored one.
 */
#include "p2p/crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include <openssl/rand.h>

#include <cstdlib>
#include "base/openssl.hpp"
#include "p2p/multiformats/key_protobuf.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {

namespace {

using velquin::EvpMdCtx;
using velquin::EvpPkey;

using detail::key_protobuf;
using detail::parse_key_protobuf;
namespace pb = detail::pb;

}  // namespace

std::vector<std::uint8_t> PublicKey::to_protobuf() const { return key_protobuf<pb::PublicKey>(type, data); }

Result<PublicKey> PublicKey::from_protobuf(std::span<const std::uint8_t> wire) {
  auto parsed = parse_key_protobuf<pb::PublicKey>(wire);
  if (!parsed) return std::unexpected(parsed.error());
  return PublicKey{parsed->first, std::move(parsed->second)};
}

std::optional<PublicKey> PublicKey::from_peer_id(const PeerId& id) {
  auto mh = Multihash::from_bytes(id.bytes());
  // A key is recovered only from an identity multihash, whose digest is the key protobuf itself.
  // Any other hash code gives nullopt.
  if (!mh || mh->code != static_cast<std::uint64_t>(MultihashCode::Identity)) return std::nullopt;
  auto key = PublicKey::from_protobuf(mh->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

PeerId PublicKey::peer_id() const { return PeerId::from_public_key_protobuf(to_protobuf()); }

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // Anything other than an Ed25519 key of 32 bytes with a 64-byte signature returns false, not an
  // error.
  if (type != KeyType::Ed25519 || data.size() != 32 || signature.size() != 64) return false;
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no digest, so the md argument is null and DigestVerify checks the whole message
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Ed25519Keypair::~Ed25519Keypair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Ed25519Keypair Ed25519Keypair::generate() {
  std::array<std::uint8_t, 32> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();  // no unfilled key, ever
  auto kp = from_seed(seed);
  // from_seed has already copied the seed into the keypair, so the local copy can be cleansed.
  OPENSSL_cleanse(seed.data(), seed.size());
  return std::move(*kp);
}

Result<Ed25519Keypair> Ed25519Keypair::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return velquin::fail("invalid ed25519 seed: expected 32 bytes");
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return velquin::fail("invalid ed25519 seed");
  Ed25519Keypair kp;
  std::copy(seed.begin(), seed.end(), kp.seed_.begin());
  // len goes in as the buffer size and comes back as the length OpenSSL wrote, which must be
  // exactly 32.
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_.data(), &len) != 1 || len != 32) {
    return velquin::fail("failed to derive ed25519 public key");
  }
  return kp;
}

Result<Ed25519Keypair> Ed25519Keypair::from_protobuf(std::span<const std::uint8_t> wire) {
  auto parsed = parse_key_protobuf<pb::PrivateKey>(wire);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [type, data] = *parsed;
  if (type != KeyType::Ed25519) return velquin::fail("unsupported private key type: expected ed25519");
  // The 64 bytes hold the seed followed by the public half. Data of any other length is cleansed
  // before the error is returned.
  if (data.size() != 64) {
    OPENSSL_cleanse(data.data(), data.size());
    return velquin::fail("invalid ed25519 private key: expected 64 bytes, got " + std::to_string(data.size()));
  }
  auto kp = from_seed(std::span(data).first(32));
  // The stored public half must equal the key derived from the seed.
  const bool match = kp && std::equal(kp->public_.begin(), kp->public_.end(), data.begin() + 32);
  // The cleanse runs before any return, so no parsed copy of the seed outlives this call.
  OPENSSL_cleanse(data.data(), data.size());
  if (!kp) return kp;
  if (!match) return velquin::fail("invalid ed25519 private key: public half does not match the seed");
  return kp;
}

std::vector<std::uint8_t> Ed25519Keypair::to_protobuf() const {
  // Laid out as seed then public key, the same order from_protobuf expects.
  std::array<std::uint8_t, 64> both;
  std::copy(seed_.begin(), seed_.end(), both.begin());
  std::copy(public_.begin(), public_.end(), both.begin() + 32);
  auto out = key_protobuf<pb::PrivateKey>(KeyType::Ed25519, both);
  OPENSSL_cleanse(both.data(), both.size());
  return out;
}

std::array<std::uint8_t, 64> Ed25519Keypair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  // The private key is rebuilt from the seed on every call.
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    std::abort();  // signing with a valid in-memory key cannot fail short of memory exhaustion
  }
  return sig;
}

}  // namespace p2p
