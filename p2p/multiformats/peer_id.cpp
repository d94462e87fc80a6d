/*
 * Validates and builds peer ids, which are stored as the raw bytes of their multihash. parse
 * routes both text forms through from_bytes, and from_public_key_protobuf applies the same 42-byte
 * rule that from_bytes checks. Because varint_decode accepts only minimal encodings, the stored
 * bytes are the canonical encoding, so comparing bytes compares ids.
 */
#include "p2p/multiformats/peer_id.hpp"

#include "p2p/multiformats/base.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/key_protobuf.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto mh = Multihash::from_bytes(multihash);
  if (!mh || (mh->code != static_cast<std::uint64_t>(MultihashCode::Identity) &&
              mh->code != static_cast<std::uint64_t>(MultihashCode::Sha2_256))) {
    return velquin::fail("invalid peer id: not an identity or sha2-256 multihash");
  }
  if (mh->code == static_cast<std::uint64_t>(MultihashCode::Identity)) {
    // Keys whose protobuf is longer than 42 bytes are hashed, never inlined.
    if (mh->digest.size() > 42) return velquin::fail("invalid peer id: identity multihash longer than 42 bytes");
    if (!detail::parse_key_protobuf<detail::pb::PublicKey>(mh->digest))
      return velquin::fail("invalid peer id: identity multihash holds no public key");
  }
  PeerId id;
  id.bytes_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  // Text starting with 'b' is tried only as a CID; everything else is decoded as base58btc.
  if (!text.empty() && text[0] == 'b') {
    auto cid = Cid::parse(text);
    if (!cid || cid->codec != static_cast<std::uint64_t>(Multicodec::Libp2pKey)) {
      return velquin::fail("invalid peer id: not a libp2p-key CID");
    }
    // The CID's hash is re-encoded and then validated like any other multihash.
    return from_bytes(cid->hash.to_bytes());
  }
  auto bytes = base58btc_decode(text);
  if (!bytes) return velquin::fail("invalid peer id: not base58btc");
  return from_bytes(*bytes);
}

PeerId PeerId::from_public_key_protobuf(std::span<const std::uint8_t> pb) {
  PeerId id;
  // A 36-byte Ed25519 protobuf becomes 38 bytes: 0x00, 0x24, then the protobuf.
  id.bytes_ = (pb.size() <= 42 ? Multihash::identity(pb) : Multihash::sha2_256(pb)).to_bytes();
  return id;
}

std::string PeerId::to_base58() const { return base58btc_encode(bytes_); }

}  // namespace p2p
