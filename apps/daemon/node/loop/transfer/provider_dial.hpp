// Dialling a provider: the one way the loop reaches the provider of a
// manifest fetch or of a chunk download (dial_provider).
//
// A provider record names the provider's addresses as the provider
// announced them: its own (it may have moved since the loop last met it)
// and the relayed ones of the relays that hold its reservations (relays the
// loop may never have met). The loop dials those, not only what its own
// tables remember of the peer, and through the relays it knows itself.
//
// Thread: the swarm task.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/daemon/node/loop/loop_state.hpp"
#include "apps/daemon/node/loop/loop_steps.hpp"

namespace velquin::daemon {

// The addresses of `found` that parse, by provider.
RecordAddrs record_addrs_of(const std::vector<p2p::KadPeer>& found);

// Relayed dials one dial_provider starts at most. Every dial holds one of
// the swarm's 32 pending-outgoing places until it connects or fails (the
// set-up times out after 10 s), and whatever else the loop dials meanwhile
// (other providers, relays, the bootstrap redial) needs places too. A
// provider of this system keeps reservations at kRelayTarget relays, which
// its record names; one more leaves room for a relay of this node's own.
inline constexpr std::size_t kMaxRelayedProviderDials = kRelayTarget + 1;

// Dials `provider` wherever it may be reached, after forgetting the circuits
// dialled to it before (a redial goes through them again):
//   1. directly, in one dial: `record`'s direct addresses in their order, or,
//      when it holds none, the addresses the node knows of the provider;
//   2. through relays, each circuit its own dial (the relay transport
//      connects to the relay first when it must): those `record` names (the
//      relays that hold the provider's reservations), then the loop's relay
//      candidates, at most kMaxRelayedProviderDials started, each circuit
//      once (it goes in s.dialed_circuits).
// The direct dial goes first so that relayed ones cannot take the pending
// places it needs. Returns the number of dials started; each ends in a
// connection or an outgoing connection error naming the provider.
// `direct_error`, when given, gets the error of a direct dial that could not start.
std::size_t dial_provider(SwarmNode& node, LoopState& s, const PeerId& provider, const std::vector<Multiaddr>& record,
                          TimePoint now, std::string* direct_error = nullptr);

}  // namespace velquin::daemon
