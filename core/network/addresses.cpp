/*
 * Judges multiaddresses by their first host component and builds relay addresses from them.
 * direct_score walks the components to the first DNS, IPv4 or IPv6 one and scores it, using
 * ip4_is_global and ip6_is_global for IP values. relay_candidate_score, the two advertisability
 * checks and preferred_relay_candidate_addr all build on that score; the relayed check first cuts
 * the address at its first /p2p-circuit. The relay builders only append components an address
 * lacks. The bootstrap list comes from host names fixed at build time.
 */
#include "core/network/addresses.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/records/manifest.hpp"

namespace velquin {

namespace {

using p2p::Multiaddr;
using p2p::Protocol;

bool ip4_is_global(const std::vector<std::uint8_t>& v) {
  if (v.size() != 4) return false;
  const std::uint32_t a = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
  if (a == 0) return false;
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kNotGlobal[] = {
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC0000000, 24},  // 192.0.0.0/24
      {0xC0000200, 24},  // 192.0.2.0/24
      {0xC6336400, 24},  // 198.51.100.0/24
      {0xCB007100, 24},  // 203.0.113.0/24
      {0xC6120000, 15},  // 198.18.0.0/15
      {0x64400000, 10},  // 100.64.0.0/10
      {0xE0000000, 4},   // 224.0.0.0/4
      {0xF0000000, 4},   // 240.0.0.0/4
  };
  for (const auto& n : kNotGlobal) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return true;
}

bool ip6_is_global(const std::vector<std::uint8_t>& v) {
  if (v.size() != 16) return false;
  // With bytes 0 to 14 all zero, the last byte alone decides :: or ::1. IPv4-mapped and other
  // embedded forms are not looked into.
  const bool zero_prefix = std::all_of(v.begin(), v.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (v[15] == 0 || v[15] == 1)) return false;                     // :: and ::1
  if (v[0] == 0xFF) return false;                                                  // ff00::/8
  if ((v[0] & 0xFE) == 0xFC) return false;                                         // fc00::/7
  if (v[0] == 0xFE && (v[1] & 0xC0) == 0x80) return false;                         // fe80::/10
  if (v[0] == 0x20 && v[1] == 0x01 && v[2] == 0x0D && v[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

// The score of an address known to hold no /p2p-circuit.
std::uint8_t direct_score(const Multiaddr& addr) {
  // Components before the first host one, such as /p2p, are skipped. The first DNS or IP component
  // returns at once, so later ones never count.
  for (const auto& c : addr.components()) {
    switch (c.protocol) {
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
      case Protocol::Dnsaddr: return 3;
      case Protocol::Ip4: return ip4_is_global(c.value) ? 2 : 1;
      case Protocol::Ip6: return ip6_is_global(c.value) ? 2 : 1;
      default: break;
    }
  }
  // An address with no host component, such as a bare /p2p, scores 0.
  return 0;
}

}  // namespace

bool is_relayed_addr(const Multiaddr& addr) { return addr.has(Protocol::P2pCircuit); }

std::optional<std::uint8_t> relay_candidate_score(const Multiaddr& addr) {
  if (is_relayed_addr(addr)) return std::nullopt;
  return direct_score(addr);
}

bool is_publicly_advertisable_addr(const Multiaddr& addr) {
  const auto s = relay_candidate_score(addr);
  // A relayed address gives nullopt and so is never advertisable here, whatever its relay.
  return s && *s >= 2;
}

bool is_publicly_advertisable_relayed_addr(const Multiaddr& addr) {
  const auto& cs = addr.components();
  const auto circuit =
      std::find_if(cs.begin(), cs.end(), [](const auto& c) { return c.protocol == Protocol::P2pCircuit; });
  if (circuit == cs.end()) return false;
  // Only the part before the first /p2p-circuit is scored, as the relay's own address. With
  // nothing before it, the empty address scores 0.
  return direct_score(Multiaddr(std::vector(cs.begin(), circuit))) >= 2;
}

std::optional<Multiaddr> preferred_relay_candidate_addr(std::span<const Multiaddr> addrs) {
  const Multiaddr* best = nullptr;
  std::uint8_t best_score = 0;
  for (const auto& a : addrs) {
    const auto s = relay_candidate_score(a);
    if (!s) continue;
    // !best lets the first score-0 address be taken even though best_score starts at 0. The >=
    // makes the later of two equal scores win.
    if (!best || *s >= best_score) {
      best = &a;
      best_score = *s;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

Multiaddr relay_reservation_addr(const Multiaddr& relay_addr, const p2p::PeerId& relay) {
  Multiaddr out = relay_addr;
  // Any /p2p component counts, even another peer's; in that case only /p2p-circuit is added.
  if (!out.has(Protocol::P2p)) out.push(p2p::MultiaddrComponent::p2p(relay));
  if (!out.has(Protocol::P2pCircuit)) out.push({Protocol::P2pCircuit, {}});
  return out;
}

Multiaddr relay_target_addr(const Multiaddr& relay_addr, const p2p::PeerId& relay, const p2p::PeerId& target) {
  return relay_reservation_addr(relay_addr, relay).push(p2p::MultiaddrComponent::p2p(target));
}

bool is_velquin_peer_info(const p2p::IdentifyInfo& info) {
  if (!info.protocol_version.starts_with("/velquin/")) return false;
  // The version needs the trailing slash, and the manifest protocol must equal one list entry
  // exactly.
  return std::find(info.protocols.begin(), info.protocols.end(), kManifestProtocol) != info.protocols.end();
}

std::vector<Multiaddr> bootstrap_dial_addrs(std::span<const std::string_view> hosts) {
  std::vector<Multiaddr> out;
  for (const auto host : hosts) {
    const std::string text = "/dns4/" + std::string(host) + "/tcp/" + std::to_string(kBootstrapPort);
    // A name that does not parse, such as an empty one or one holding '/', is dropped silently.
    if (auto a = Multiaddr::parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

std::vector<std::string_view> builtin_bootstrap_hosts() {
  // From the build: the cache variable VELQUIN_BOOTSTRAP_HOSTS, its names joined by commas.
  static constexpr std::string_view kHosts = VELQUIN_BOOTSTRAP_HOSTS;
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The <= lets the piece after the last comma be read, and empty pieces are skipped. For "a,,b":
  // start 0 gives "a", start 2 meets a comma at once, start 3 gives "b", and start 5 ends the
  // loop. An empty setting yields no hosts.
  while (start <= kHosts.size()) {
    const std::size_t end = std::min(kHosts.find(',', start), kHosts.size());
    if (end > start) out.push_back(kHosts.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<Multiaddr> default_bootstrap_dial_addrs() {
  const auto hosts = builtin_bootstrap_hosts();
  return bootstrap_dial_addrs(hosts);
}

}  // namespace velquin
