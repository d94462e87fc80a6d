// libFuzzer entry: a Bitswap stream's bytes, read as length-prefixed frames
// under the 8 MiB limit, decoded, and handed to a client and server core.
// The whole input is also decoded by our codec and by protobuf's generated
// parser, which must agree on whether it is a message and on every field;
// what we encode must be what protobuf encodes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include <cstdlib>
#include <cstdio>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/proto/bitswap.pb.h"
#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/length_prefixed.hpp"

namespace {

class FuzzStore : public p2p::BlockStore {
 public:
  velquin::Result<std::optional<p2p::BlockBytes>> get(const p2p::Cid& cid) override {
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::optional<p2p::BlockBytes>{};
    return std::optional<p2p::BlockBytes>(it->second);
  }
  velquin::Result<void> put_many(std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> in) override {
    for (auto& [cid, data] : in) blocks_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }

 private:
  std::map<std::vector<std::uint8_t>, p2p::BlockBytes> blocks_;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::span<const std::uint8_t> current;  // the input under test, shown on a disagreement

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bitswap codec disagrees with protobuf: %s; input:", what);
  for (std::size_t i = 0; i < current.size() && i < 512; ++i) std::fprintf(stderr, " %02x", current[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Our decoder against protobuf's on the same bytes.
void differential(std::span<const std::uint8_t> in) {
  namespace pb = p2p::bitswap_pb;
  current = in;
  pb::Message ref;
  const bool ref_ok = in.size() <= INT32_MAX && ref.ParseFromArray(in.data(), static_cast<int>(in.size()));
  auto ours = p2p::decode_bitswap_message(in);
  if (!ref_ok) {
    check(!ours, "accepted what protobuf refuses");
    return;
  }
  bool types_ok = true;
  for (const auto& e : ref.wantlist().entries()) types_ok &= e.wanttype() == 0 || e.wanttype() == 1;
  for (const auto& p : ref.blockpresences()) types_ok &= p.type() == 0 || p.type() == 1;
  check(static_cast<bool>(ours) == types_ok, "refused a message protobuf reads");
  if (!ours) return;
  const auto& m = *ours;
  check(m.full == ref.wantlist().full(), "full");
  check(m.wantlist.size() == static_cast<std::size_t>(ref.wantlist().entries_size()), "entry count");
  for (std::size_t i = 0; i < m.wantlist.size(); ++i) {
    const auto& a = m.wantlist[i];
    const auto& b = ref.wantlist().entries(static_cast<int>(i));
    check(a.cid == bytes_of(b.block()) && a.priority == b.priority() && a.cancel == b.cancel() &&
              static_cast<int>(a.want_type) == b.wanttype() && a.send_dont_have == b.senddonthave(),
          "entry");
  }
  check(m.payload.size() == static_cast<std::size_t>(ref.payload_size()), "block count");
  for (std::size_t i = 0; i < m.payload.size(); ++i) {
    const auto& b = ref.payload(static_cast<int>(i));
    check(m.payload[i].prefix == bytes_of(b.prefix()) && m.payload[i].data == bytes_of(b.data()), "block");
  }
  check(m.block_presences.size() == static_cast<std::size_t>(ref.blockpresences_size()), "presence count");
  for (std::size_t i = 0; i < m.block_presences.size(); ++i) {
    const auto& p = ref.blockpresences(static_cast<int>(i));
    check(m.block_presences[i].cid == bytes_of(p.cid()) && static_cast<int>(m.block_presences[i].type) == p.type(),
          "presence");
  }
  check(m.pending_bytes == ref.pendingbytes(), "pending bytes");

  // Encoding what we read gives protobuf's bytes for the same message (we keep
  // no unknown fields, and no wantlist that says nothing).
  ref.DiscardUnknownFields();
  if (ref.has_wantlist() && ref.wantlist().entries_size() == 0 && !ref.wantlist().full()) ref.clear_wantlist();
  std::string ref_bytes;
  check(ref.SerializeToString(&ref_bytes), "protobuf serialise");
  check(p2p::encode_bitswap_message(m) == bytes_of(ref_bytes), "encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p;
  static const PeerId remote = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{2}).to_bytes()).value();
  const std::span<const std::uint8_t> in(data, size);

  differential(in);

  FuzzStore store;
  Bitswap bitswap(store);
  bitswap.on_peer_connected(remote);
  LengthPrefixedReader reader(kBitswapMaxMessageBytes);
  if (!reader.on_bytes(in)) return 0;
  while (auto frame = reader.next_frame()) {
    auto msg = decode_bitswap_message(*frame);
    if (!msg) continue;
    // Ask for whatever the message names so its blocks and presences are looked at.
    for (const auto& p : msg->block_presences) {
      if (auto cid = Cid::from_bytes(p.cid)) (void)bitswap.get(*cid);
    }
    for (const auto& b : msg->payload) {
      if (auto cid = cid_from_prefix(b.prefix, b.data)) (void)bitswap.get(*cid);
    }
    bitswap.on_message(remote, std::move(*msg));
    while (auto out = bitswap.next_outbound()) (void)frame_bitswap_message(out->second);
    while (bitswap.next_event()) {
    }
  }
  return 0;
}
