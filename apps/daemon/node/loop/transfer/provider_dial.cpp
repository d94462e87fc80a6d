/*
 * Turns provider records into address lists per provider, and dials a provider both directly and
 * through relays. record_addrs_of parses the addresses that each found peer announced.
 * dial_provider first clears the circuits remembered for that provider, then starts one direct
 * dial, then starts relayed dials. The relayed dials come from the record's own circuits and then
 * from the loop's relay candidates. Each circuit dialled is recorded in s.dialed_circuits, so that
 * within one call it is dialled at most once and the capped count is not spent twice on the same
 * circuit.
 */
#include "apps/daemon/node/loop/transfer/provider_dial.hpp"

#include <algorithm>

#include "apps/daemon/node/loop/loop_state.hpp"
#include "base/log.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {

namespace {

// `addr` (relayed) as a dial address of `provider` through the relay it
// names: everything up to its /p2p-circuit, then /p2p/<provider>. Nothing
// when no relay is named before the /p2p-circuit, or the relay is the
// provider itself or this node.
std::optional<Multiaddr> circuit_to(const Multiaddr& addr, const PeerId& provider, const PeerId& self) {
  const auto& cs = addr.components();
  auto circuit = std::find_if(cs.begin(), cs.end(),
                              [](const p2p::MultiaddrComponent& c) { return c.protocol == p2p::Protocol::P2pCircuit; });
  if (circuit == cs.begin() || circuit == cs.end()) return std::nullopt;
  const auto& named = *(circuit - 1);
  if (named.protocol != p2p::Protocol::P2p) return std::nullopt;
  auto relay = PeerId::from_bytes(named.value);
  if (!relay || *relay == provider || *relay == self) return std::nullopt;
  // Keeps the components up to and including /p2p-circuit and drops whatever follows, such as the
  // provider's own /p2p. with_p2p then appends `provider`.
  Multiaddr out(std::vector<p2p::MultiaddrComponent>(cs.begin(), circuit + 1));
  return out.with_p2p(provider);
}

}  // namespace

RecordAddrs record_addrs_of(const std::vector<p2p::KadPeer>& found) {
  RecordAddrs out;
  for (const auto& p : found) {
    // Indexing creates the peer's entry before any address is parsed, so a peer whose addresses
    // all fail to parse still appears, with an empty list.
    auto& addrs = out[p.id];
    for (const auto& b : p.addrs) {
      auto a = Multiaddr::from_bytes(b);
      // Addresses that are unparsable, empty or repeated are skipped; the rest keep the order of
      // their first appearance.
      if (a && !a->empty() && std::find(addrs.begin(), addrs.end(), *a) == addrs.end()) addrs.push_back(std::move(*a));
    }
  }
  return out;
}

std::size_t dial_provider(SwarmNode& node, LoopState& s, const PeerId& provider, const std::vector<Multiaddr>& record,
                          TimePoint now, std::string* direct_error) {
  // Forgetting these first lets a redial go through the same circuits again; otherwise the insert
  // in dial_circuit would refuse every one of them.
  forget_dialed_circuits(s.dialed_circuits, provider);
  std::size_t started = 0;

  std::vector<Multiaddr> direct;
  for (const auto& a : record)
    if (!a.has(p2p::Protocol::P2pCircuit)) direct.push_back(a.without_p2p());
  auto d = direct.empty() ? node.dial_peer(provider) : node.dial_peer_at(provider, std::move(direct));
  if (d) ++started;
  else if (direct_error) *direct_error = d.error().what();

  std::size_t relayed = 0;
  const auto dial_circuit = [&](const Multiaddr& target) {
    // The cap counts only dials that started. Once it is reached, later targets are skipped and
    // left unrecorded, so a later call may still try them.
    if (relayed >= kMaxRelayedProviderDials || !s.dialed_circuits.insert(target.to_string()).second) return;
    // A dial refused at once is not started (its address stays remembered).
    if (auto r = node.dial(target); r) {
      ++relayed;
    } else {
      VQ_LOG(Warn, kSwarmLoopTarget, "provider_relay_dial_failed", {"peer", provider.to_base58()},
             {"address", target.to_string()}, {"error", r.error().what()});
    }
  };
  for (const auto& a : record) {
    if (!a.has(p2p::Protocol::P2pCircuit)) continue;
    if (auto target = circuit_to(a, provider, node.local_peer_id())) dial_circuit(*target);
  }
  for (const auto& [relay, addr] : s.relay_candidates) {
    if (relay == provider) continue;
    auto target = relay_target_addr(addr, relay, provider);
    // The candidate circuit is also given to the node as an address of the provider, so later
    // plain dials of the provider can use it.
    node.add_peer_address(provider, target, now);
    dial_circuit(target);
  }
  // At most one dial is direct, so the result is at most 1 + kMaxRelayedProviderDials.
  return started + relayed;
}

}  // namespace velquin::daemon
