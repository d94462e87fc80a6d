// Dialling a provider where its provider record says it is.
//
// A provider record names the provider's addresses as the provider
// announced them: its own (it may have moved since the loop last met it)
// and the relayed ones of the relays that hold its reservations (relays the
// loop may never have met). The loop dials those, not only what its own
// tables remember of the peer.
//
// Thread: the swarm task.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/daemon/node/loop_state.hpp"

namespace velquin::daemon {

// The addresses of `found` that parse, by provider.
RecordAddrs record_addrs_of(const std::vector<p2p::KadPeer>& found);

// Dials `provider` at `addrs` (a record's): every relayed address through
// the relay it names, each its own dial (the relay transport connects to the
// relay first when it must), skipping those already in `dialed_circuits`
// (each one dialled goes in); the direct addresses together in one dial,
// in the record's order, or, when the record holds none, the addresses the
// node knows of the provider. Returns the number of dials started; each
// ends in a connection or an outgoing connection error naming the provider.
// `direct_error`, when given, gets the error of a direct dial that could not start.
std::size_t dial_provider_at_record(SwarmNode& node, const PeerId& provider, const std::vector<Multiaddr>& addrs,
                                    std::set<std::string>& dialed_circuits, std::string* direct_error = nullptr);

}  // namespace velquin::daemon
