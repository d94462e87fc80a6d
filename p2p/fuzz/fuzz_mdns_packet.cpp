// libFuzzer: the mDNS packet decoder (packets from anyone on the link).
// Whatever a packet names must fit the bounds, and an answer made of the
// decoded pairs must decode to the same pairs.
#include <cstdint>
#include <cstdlib>

#include "p2p/protocols/mdns/mdns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = p2p::decode_mdns_packet(std::span<const std::uint8_t>(data, size));
  if (!p) return 0;
  if (p->peers.size() > p2p::kMdnsMaxAddrsPerPacket) std::abort();
  for (const auto& x : p->peers) {
    std::vector<p2p::Multiaddr> one{x.addr.with_p2p(x.peer)};
    auto again = p2p::decode_mdns_packet(p2p::encode_mdns_response("fuzz", one, x.ttl_secs));
    if (!again) std::abort();
    if (again->peers.size() > 1) std::abort();
    if (again->peers.size() == 1 && (again->peers[0].peer != x.peer || again->peers[0].addr != x.addr)) std::abort();
  }
  return 0;
}
