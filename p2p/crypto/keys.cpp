#include "p2p/crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include <openssl/rand.h>

#include <cstdlib>
#include "base/openssl.hpp"
#include "p2p/multiformats/base.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {

namespace {

using velquin::EvpMdCtx;
using velquin::EvpPkey;

// Encodes { 1: type, 2: data } in protobuf wire form.
std::vector<std::uint8_t> key_protobuf(KeyType type, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out{0x08};
  varint_append(out, static_cast<std::uint64_t>(type));
  out.push_back(0x12);
  varint_append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Decodes { 1: type, 2: data }; both fields are required, unknown fields skipped.
Result<std::pair<KeyType, std::vector<std::uint8_t>>> parse_key_protobuf(std::span<const std::uint8_t> pb) {
  std::optional<std::uint64_t> type;
  std::optional<std::vector<std::uint8_t>> data;
  while (!pb.empty()) {
    auto tag = varint_decode(pb);
    if (!tag) return velquin::fail("invalid key protobuf: bad field tag");
    pb = pb.subspan(tag->length);
    const auto field = tag->value >> 3;
    const auto wire = tag->value & 7;
    if (wire == 0) {
      auto v = varint_decode(pb);
      if (!v) return velquin::fail("invalid key protobuf: bad varint");
      pb = pb.subspan(v->length);
      if (field == 1) type = v->value;
    } else if (wire == 2) {
      auto len = varint_decode(pb);
      if (!len || len->value > pb.size() - len->length) return velquin::fail("invalid key protobuf: truncated field");
      auto body = pb.subspan(len->length, static_cast<std::size_t>(len->value));
      pb = pb.subspan(len->length + body.size());
      if (field == 2) data.emplace(body.begin(), body.end());
    } else {
      return velquin::fail("invalid key protobuf: unsupported wire type");
    }
  }
  if (!type) return velquin::fail("invalid key protobuf: missing key type");
  if (!data) return velquin::fail("invalid key protobuf: missing key data");
  return std::pair{static_cast<KeyType>(*type), std::move(*data)};
}

}  // namespace

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto mh = Multihash::from_bytes(multihash);
  if (!mh || (mh->code != static_cast<std::uint64_t>(MultihashCode::Identity) &&
              mh->code != static_cast<std::uint64_t>(MultihashCode::Sha2_256))) {
    return velquin::fail("invalid peer id: not an identity or sha2-256 multihash");
  }
  if (mh->code == static_cast<std::uint64_t>(MultihashCode::Identity)) {
    // Keys whose protobuf is longer than 42 bytes are hashed, never inlined.
    if (mh->digest.size() > 42) return velquin::fail("invalid peer id: identity multihash longer than 42 bytes");
    if (!PublicKey::from_protobuf(mh->digest)) return velquin::fail("invalid peer id: identity multihash holds no public key");
  }
  PeerId id;
  id.bytes_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (!text.empty() && text[0] == 'b') {
    auto cid = Cid::parse(text);
    if (!cid || cid->codec != static_cast<std::uint64_t>(Multicodec::Libp2pKey)) {
      return velquin::fail("invalid peer id: not a libp2p-key CID");
    }
    return from_bytes(cid->hash.to_bytes());
  }
  auto bytes = base58btc_decode(text);
  if (!bytes) return velquin::fail("invalid peer id: not base58btc");
  return from_bytes(*bytes);
}

std::optional<PublicKey> PeerId::public_key() const {
  auto mh = Multihash::from_bytes(bytes_);
  if (!mh || mh->code != static_cast<std::uint64_t>(MultihashCode::Identity)) return std::nullopt;
  auto key = PublicKey::from_protobuf(mh->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

PeerId PeerId::from_public_key_protobuf(std::span<const std::uint8_t> pb) {
  PeerId id;
  id.bytes_ = (pb.size() <= 42 ? Multihash::identity(pb) : Multihash::sha2_256(pb)).to_bytes();
  return id;
}

std::string PeerId::to_base58() const { return base58btc_encode(bytes_); }

std::vector<std::uint8_t> PublicKey::to_protobuf() const { return key_protobuf(type, data); }

Result<PublicKey> PublicKey::from_protobuf(std::span<const std::uint8_t> pb) {
  auto parsed = parse_key_protobuf(pb);
  if (!parsed) return std::unexpected(parsed.error());
  return PublicKey{parsed->first, std::move(parsed->second)};
}

PeerId PublicKey::peer_id() const { return PeerId::from_public_key_protobuf(to_protobuf()); }

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (type != KeyType::Ed25519 || data.size() != 32 || signature.size() != 64) return false;
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Ed25519Keypair::~Ed25519Keypair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Ed25519Keypair Ed25519Keypair::generate() {
  std::array<std::uint8_t, 32> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();  // no unfilled key, ever
  auto kp = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return std::move(*kp);
}

Result<Ed25519Keypair> Ed25519Keypair::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return velquin::fail("invalid ed25519 seed: expected 32 bytes");
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return velquin::fail("invalid ed25519 seed");
  Ed25519Keypair kp;
  std::copy(seed.begin(), seed.end(), kp.seed_.begin());
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_.data(), &len) != 1 || len != 32) {
    return velquin::fail("failed to derive ed25519 public key");
  }
  return kp;
}

Result<Ed25519Keypair> Ed25519Keypair::from_protobuf(std::span<const std::uint8_t> pb) {
  auto parsed = parse_key_protobuf(pb);
  if (!parsed) return std::unexpected(parsed.error());
  auto& [type, data] = *parsed;
  if (type != KeyType::Ed25519) return velquin::fail("unsupported private key type: expected ed25519");
  if (data.size() != 64) {
    OPENSSL_cleanse(data.data(), data.size());
    return velquin::fail("invalid ed25519 private key: expected 64 bytes, got " + std::to_string(data.size()));
  }
  auto kp = from_seed(std::span(data).first(32));
  const bool match = kp && std::equal(kp->public_.begin(), kp->public_.end(), data.begin() + 32);
  OPENSSL_cleanse(data.data(), data.size());
  if (!kp) return kp;
  if (!match) return velquin::fail("invalid ed25519 private key: public half does not match the seed");
  return kp;
}

std::vector<std::uint8_t> Ed25519Keypair::to_protobuf() const {
  std::array<std::uint8_t, 64> both;
  std::copy(seed_.begin(), seed_.end(), both.begin());
  std::copy(public_.begin(), public_.end(), both.begin() + 32);
  auto out = key_protobuf(KeyType::Ed25519, both);
  OPENSSL_cleanse(both.data(), both.size());
  return out;
}

std::array<std::uint8_t, 64> Ed25519Keypair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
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
