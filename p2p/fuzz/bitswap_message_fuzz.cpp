// libFuzzer entry: a Bitswap stream's bytes, read as length-prefixed frames
// under the 8 MiB limit, decoded, and handed to a client and server core.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/length_prefixed.hpp"

namespace {

// A map-backed BlockStore keyed by the CID's byte encoding. For an unknown CID, get returns an
// empty optional, not an error.
class FuzzStore : public p2p::BlockStore {
 public:
  velquin::Result<std::optional<std::vector<std::uint8_t>>> get(const p2p::Cid& cid) override {
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }
  velquin::Result<void> put_many(std::vector<std::pair<p2p::Cid, std::vector<std::uint8_t>>> in) override {
    // try_emplace keeps the first data stored for a CID, so a later put of the same CID is
    // dropped.
    for (auto& [cid, data] : in) blocks_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }

 private:
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> blocks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p;
  // A function-local static, so it is built once for all runs. A sha2-256 multihash of one fixed
  // byte makes the peer id, and value() is used without a check.
  static const PeerId remote = PeerId::from_bytes(Multihash::sha2_256(std::vector<std::uint8_t>{2}).to_bytes()).value();
  const std::span<const std::uint8_t> in(data, size);

  (void)decode_bitswap_message(in);

  FuzzStore store;
  Bitswap bitswap(store);
  bitswap.on_peer_connected(remote);
  LengthPrefixedReader reader(kBitswapMaxMessageBytes);
  // If the reader refuses the input bytes, no frame is processed.
  if (!reader.on_bytes(in)) return 0;
  while (auto frame = reader.next_frame()) {
    auto msg = decode_bitswap_message(*frame);
    if (!msg) continue;
    // Ask for whatever the message names so its blocks and presences are looked at.
    for (const auto& p : msg->block_presences) {
      if (auto cid = Cid::from_bytes(p.cid)) (void)bitswap.get(*cid);
    }
    for (const auto& b : msg->payload) {
      // The CID is built from the block's prefix together with its data; a block whose prefix
      // gives no CID is not asked for.
      if (auto cid = cid_from_prefix(b.prefix, b.data)) (void)bitswap.get(*cid);
    }
    bitswap.on_message(remote, std::move(*msg));
    while (auto out = bitswap.next_outbound()) (void)frame_bitswap_message(out->second);
    while (bitswap.next_event()) {
    }
  }
  return 0;
}
