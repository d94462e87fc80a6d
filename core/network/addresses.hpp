// How the node judges and builds multiaddresses: relayed or not, how good an
// address is as a relay or as an external address, the addresses of a relay
// reservation and of a dial through a relay, whether an identified peer runs
// this system, and the built-in fallback dial list.
//
// Relay candidate score: nullopt for a relayed address (any /p2p-circuit);
// else the first /dns*, /ip4 or /ip6 component decides: 3 for a DNS name,
// 2 for a globally routable IP address, 1 for any other IP address; 0 when
// there is none. An address is publicly advertisable when it scores 2 or 3.
//
// All functions are pure; none fails (an address that cannot be judged scores 0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/protocols/identify/identify.hpp"

namespace velquin {

// Port of the built-in bootstrap endpoints.
inline constexpr std::uint16_t kBootstrapPort = 4311;
// The relay hop protocol a relay server offers.
inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";

bool is_relayed_addr(const p2p::Multiaddr& addr);
std::optional<std::uint8_t> relay_candidate_score(const p2p::Multiaddr& addr);
bool is_publicly_advertisable_addr(const p2p::Multiaddr& addr);
// True when `addr` has a /p2p-circuit component and the part before the first
// one scores 2 or 3.
bool is_publicly_advertisable_relayed_addr(const p2p::Multiaddr& addr);
// The best-scoring address that is not relayed; on equal scores the later one.
std::optional<p2p::Multiaddr> preferred_relay_candidate_addr(std::span<const p2p::Multiaddr> addrs);
// `relay_addr`, with /p2p/<relay> appended unless it has a /p2p component,
// then /p2p-circuit unless it has one.
p2p::Multiaddr relay_reservation_addr(const p2p::Multiaddr& relay_addr, const p2p::PeerId& relay);
// relay_reservation_addr followed by /p2p/<target>, always.
p2p::Multiaddr relay_target_addr(const p2p::Multiaddr& relay_addr, const p2p::PeerId& relay, const p2p::PeerId& target);
// True when the protocol version starts with "/velquin/" and the protocol list
// holds "/velquin/manifest/1" exactly.
bool is_velquin_peer_info(const p2p::IdentifyInfo& info);

// "/dns4/{host}/tcp/4311" for each host name, in order; a name that does not
// make an address is dropped.
std::vector<p2p::Multiaddr> bootstrap_dial_addrs(std::span<const std::string_view> hosts);
// bootstrap_dial_addrs of the built-in host names (the build's
// VELQUIN_BOOTSTRAP_HOSTS setting).
std::vector<p2p::Multiaddr> default_bootstrap_dial_addrs();
// The built-in host names, in their fixed order.
std::vector<std::string_view> builtin_bootstrap_hosts();

}  // namespace velquin
