/*
 * Converts Kademlia messages between the protobuf-free KadMessage structs and kad_pb::Message wire
 * bytes. The encoder copies the type, key, optional record and both peer lists into the protobuf.
 * The decoder parses the bytes, checks the type, and rebuilds each peer through from_pb. Framing
 * puts a varint length in front of the encoded body.
 */
#include "p2p/protocols/kad/kad_message.hpp"

#include <string>

#include "p2p/proto/kad.pb.h"
#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {

using velquin::fail;
using velquin::Result;

namespace {

void to_pb(const KadPeer& p, kad_pb::Message::Peer* out) {
  out->set_id(p.id.bytes().data(), p.id.bytes().size());
  for (const auto& a : p.addrs) out->add_addrs(a.data(), a.size());
  // The connection enum is cast directly, so both enums must keep the same numbering (0 to 3).
  out->set_connection(static_cast<kad_pb::Message::ConnectionType>(p.connection));
}

Result<KadPeer> from_pb(const kad_pb::Message::Peer& p) {
  const auto& id = p.id();
  auto peer = PeerId::from_bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
  if (!peer) return fail("invalid peer id in kademlia message");
  KadPeer out;
  out.id = std::move(*peer);
  out.addrs.reserve(static_cast<std::size_t>(p.addrs_size()));
  for (const auto& a : p.addrs()) out.addrs.emplace_back(a.begin(), a.end());
  const int c = p.connection();
  // Out-of-range connection values from a peer become NOT_CONNECTED instead of failing the decode.
  out.connection = (c >= 0 && c <= 3) ? static_cast<KadConnectionType>(c) : KadConnectionType::NOT_CONNECTED;
  return out;
}

}  // namespace

KadBytes encode_kad_message(const KadMessage& msg) {
  kad_pb::Message pb;
  pb.set_type(static_cast<kad_pb::Message::MessageType>(msg.type));
  pb.set_key(msg.key.data(), msg.key.size());
  if (msg.record) {
    pb.mutable_record()->set_key(msg.record->key.data(), msg.record->key.size());
    pb.mutable_record()->set_value(msg.record->value.data(), msg.record->value.size());
  }
  for (const auto& p : msg.closer_peers) to_pb(p, pb.add_closerpeers());
  for (const auto& p : msg.provider_peers) to_pb(p, pb.add_providerpeers());
  // ByteSizeLong must come first: it caches the sizes that SerializeWithCachedSizesToArray then
  // relies on.
  KadBytes out(pb.ByteSizeLong());
  pb.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<KadMessage> decode_kad_message(std::span<const std::uint8_t> in) {
  kad_pb::Message pb;
  if (!pb.ParseFromArray(in.data(), static_cast<int>(in.size()))) return fail("invalid kademlia message");
  const int type = pb.type();
  // An absent type field reads as 0, which is PUT_VALUE, so an empty input decodes as PUT_VALUE.
  if (type < 0 || type > 5) return fail("unknown kademlia message type " + std::to_string(type));
  KadMessage msg;
  msg.type = static_cast<KadMessageType>(type);
  msg.key.assign(pb.key().begin(), pb.key().end());
  if (pb.has_record()) {
    msg.record = KadRecord{{pb.record().key().begin(), pb.record().key().end()},
                           {pb.record().value().begin(), pb.record().value().end()}};
  }
  for (const auto& p : pb.closerpeers()) {
    auto peer = from_pb(p);
    // A single peer with a bad id fails the whole message.
    if (!peer) return std::unexpected(peer.error());
    msg.closer_peers.push_back(std::move(*peer));
  }
  for (const auto& p : pb.providerpeers()) {
    auto peer = from_pb(p);
    if (!peer) return std::unexpected(peer.error());
    msg.provider_peers.push_back(std::move(*peer));
  }
  return msg;
}

KadBytes frame_kad_message(const KadMessage& msg) {
  const KadBytes body = encode_kad_message(msg);
  KadBytes out;
  // Three bytes hold the varint of any body under 2^21 bytes. For example, 16384 encodes as 80 80
  // 01.
  out.reserve(body.size() + 3);
  append_length_prefixed(out, body);
  return out;
}

}  // namespace p2p
