// The road's part of the swarm loop's event handling (handle_swarm_event_inner
// calls these): what connections, Identify and mDNS mean for downloads and
// fetches, Kademlia results, Bitswap blocks and the manifest protocol's
// messages.
//
// Only on_bitswap_event and on_manifest_rpc_message suspend: to take the
// runtime lock (serving a manifest request, storing a received chunk); the
// chunk's decryption and write run on the blocking pool, off the loop and
// with the lock released.
//
// Thread: the swarm task. Cancel: a cancelled lock wait ends the handler; a
// chunk write on the pool finishes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apps/daemon/node/road.hpp"

namespace velquin::daemon {

// ---- the road's steps of handle_swarm_event_inner (loop_events.cpp)
// `peer` connected: downloads it serves may run again, their deadlines moved
// later by what is left (at most kMaxDownloadDeadlineSecs from now).
void on_provider_connected(LoopState& s, const PeerId& peer, TimePoint now);
// The last connection to `peer` closed (after its tags were ended): the
// wants of downloads it served go back to their queues and are cancelled,
// the provider is redialed (local network, relays) or given up, and every
// download left without a provider looks for one; fetches waiting for the
// peer move on.
void on_provider_disconnected(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now);
// Identify: a peer of this system (fetches waiting for it send their
// request), or one refused (fetches waiting for it move on).
void on_peer_identified(SwarmNode& node, LoopState& s, const PeerId& peer);
void on_peer_refused(SwarmNode& node, LoopState& s, const PeerId& peer);
// mDNS: a peer found on (or gone from) the local network at `addr`.
void on_mdns_discovered(SwarmNode& node, LoopState& s, const PeerId& peer, const p2p::Multiaddr& addr);
void on_mdns_expired(LoopState& s, const PeerId& peer, const p2p::Multiaddr& addr);
// A dial to `peer` failed on every address: fetches waiting for it move on,
// and a failed local-network redial of a provider counts (on_lan_dial_failed).
void on_outgoing_connection_error(SwarmNode& node, LoopState& s, const std::optional<PeerId>& peer,
                                  const std::string& error, TimePoint now);

void on_kad_query_result(SwarmNode& node, LoopState& s, p2p::KadQueryId query, const p2p::KadQueryResult& result,
                         TimePoint now);
boost::asio::awaitable<void> on_bitswap_event(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                              p2p::BitswapEvent event);
boost::asio::awaitable<void> on_manifest_rpc_message(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                                     ManifestEvent event);

}  // namespace velquin::daemon
