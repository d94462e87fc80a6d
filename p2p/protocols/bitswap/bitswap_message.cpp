#include "p2p/protocols/bitswap/bitswap_message.hpp"

#include <string>

#include "p2p/multiformats/varint.hpp"
#include "p2p/proto/bitswap.pb.h"
#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {

namespace {

std::vector<std::uint8_t> to_bytes(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return std::vector<std::uint8_t>(p, p + s.size());
}

}  // namespace

using velquin::fail;
using velquin::Result;

std::vector<std::uint8_t> encode_bitswap_message(const BitswapMessage& msg) {
  bitswap_pb::Message pb;
  if (!msg.wantlist.empty() || msg.full) {
    auto* wl = pb.mutable_wantlist();
    wl->set_full(msg.full);
    for (const auto& e : msg.wantlist) {
      auto* out = wl->add_entries();
      out->set_block(e.cid.data(), e.cid.size());
      out->set_priority(e.priority);
      out->set_cancel(e.cancel);
      out->set_wanttype(static_cast<bitswap_pb::Message::Wantlist::WantType>(e.want_type));
      out->set_senddonthave(e.send_dont_have);
    }
  }
  for (const auto& b : msg.payload) {
    auto* out = pb.add_payload();
    out->set_prefix(b.prefix.data(), b.prefix.size());
    out->set_data(b.data.data(), b.data.size());
  }
  for (const auto& p : msg.block_presences) {
    auto* out = pb.add_blockpresences();
    out->set_cid(p.cid.data(), p.cid.size());
    out->set_type(static_cast<bitswap_pb::Message::BlockPresenceType>(p.type));
  }
  pb.set_pendingbytes(msg.pending_bytes);
  std::vector<std::uint8_t> out(pb.ByteSizeLong());
  pb.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Result<BitswapMessage> decode_bitswap_message(std::span<const std::uint8_t> in) {
  bitswap_pb::Message pb;
  if (in.size() > static_cast<std::size_t>(INT32_MAX) || !pb.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
    return fail("invalid bitswap message");
  }
  BitswapMessage msg;
  if (pb.has_wantlist()) {
    msg.full = pb.wantlist().full();
    msg.wantlist.reserve(static_cast<std::size_t>(pb.wantlist().entries_size()));
    for (const auto& e : pb.wantlist().entries()) {
      const int t = e.wanttype();
      if (t != 0 && t != 1) return fail("unknown want type " + std::to_string(t));
      msg.wantlist.push_back(WantlistEntry{to_bytes(e.block()), e.priority(), e.cancel(),
                                           static_cast<WantType>(t), e.senddonthave()});
    }
  }
  msg.payload.reserve(static_cast<std::size_t>(pb.payload_size()));
  for (const auto& b : pb.payload()) msg.payload.push_back(BitswapBlock{to_bytes(b.prefix()), to_bytes(b.data())});
  for (const auto& p : pb.blockpresences()) {
    const int t = p.type();
    if (t != 0 && t != 1) return fail("unknown block presence type " + std::to_string(t));
    msg.block_presences.push_back(BlockPresence{to_bytes(p.cid()), static_cast<BlockPresenceType>(t)});
  }
  msg.pending_bytes = pb.pendingbytes();
  return msg;
}

std::vector<std::uint8_t> frame_bitswap_message(const BitswapMessage& msg) {
  const auto body = encode_bitswap_message(msg);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 5);
  append_length_prefixed(out, body);
  return out;
}

std::vector<std::uint8_t> cid_prefix(const Cid& cid) {
  std::vector<std::uint8_t> out;
  varint_append(out, 1);
  varint_append(out, cid.codec);
  varint_append(out, cid.hash.code);
  varint_append(out, cid.hash.digest.size());
  return out;
}

Result<Cid> cid_from_prefix(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data) {
  std::uint64_t fields[4];
  for (auto& f : fields) {
    auto v = varint_decode(prefix);
    if (!v) return fail("invalid cid prefix");
    f = v->value;
    prefix = prefix.subspan(v->length);
  }
  if (!prefix.empty()) return fail("invalid cid prefix");
  const auto [version, codec, code, length] = fields;
  if (version != 1) return fail("unsupported cid version " + std::to_string(version));
  Cid cid;
  cid.codec = codec;
  switch (static_cast<MultihashCode>(code)) {
    case MultihashCode::Sha2_256:
      if (length != 32) return fail("invalid digest length " + std::to_string(length));
      cid.hash = Multihash::sha2_256(data);
      return cid;
    case MultihashCode::Identity:
      if (length != data.size() || length > kBitswapMaxDigestBytes) {
        return fail("invalid digest length " + std::to_string(length));
      }
      cid.hash = Multihash::identity(data);
      return cid;
  }
  return fail("unsupported multihash code " + std::to_string(code));
}

}  // namespace p2p
