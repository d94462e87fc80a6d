// The swarm loop's reaction to what the node reports: connections, listen
// addresses, Identify (the gate that keeps peers of other systems out),
// Kademlia results, Bitswap blocks and the manifest protocol's messages.
//
// handle_swarm_event runs one event to its end; it suspends only to take the
// runtime lock (serving a manifest request, storing a received chunk), and
// the chunk's decryption and write run on the blocking pool, off the loop and
// with the lock released. As its last step (unless it left early) it runs
// try_start_bitswap_queries.
//
// The per-peer bookkeeping of a closed connection (connected_peers, tags,
// wants, relay entries) runs only when no connection to that peer remains.
//
// Thread: the swarm task. Cancel: a cancelled lock wait ends the handler; a
// chunk write on the pool finishes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apps/daemon/node/road_state.hpp"
#include "core/app/shared_runtime.hpp"
#include "core/network/velquin_behaviour.hpp"

namespace velquin::daemon {

// The node as the event handling uses it: the road's operations plus the
// answers and disconnections only events call for.
class SwarmEventNode : public RoadNode {
 public:
  [[nodiscard]] virtual Result<void> disconnect_peer(const PeerId& peer) = 0;
  [[nodiscard]] virtual Result<void> send_manifest_response(p2p::InboundRequestId channel,
                                                            const ManifestResponse& response) = 0;
};

boost::asio::awaitable<void> handle_swarm_event(SwarmEventNode& node, SharedRuntime& runtime, RoadState& s,
                                                VelquinSwarmEvent event);

// ---- the steps, each usable on its own (tests, the loop's other sources)
void on_connection_established(RoadNode& node, RoadState& s, const PeerId& peer, TimePoint now);
void on_connection_closed(RoadNode& node, RoadState& s, const PeerId& peer, std::size_t remaining, TimePoint now);
// False when the peer was refused (not of this system) and disconnected.
bool on_identify_received(SwarmEventNode& node, RoadState& s, const PeerId& peer, const p2p::IdentifyInfo& info);
// mDNS: a peer found on (or gone from) the local network at `addr`.
void on_mdns_discovered(RoadNode& node, RoadState& s, const PeerId& peer, const p2p::Multiaddr& addr);
void on_mdns_expired(RoadState& s, const PeerId& peer, const p2p::Multiaddr& addr);
// A relay accepted (or renewed) our reservation.
void on_relay_reservation_accepted(RoadState& s, const PeerId& relay, bool renewal);
// A dial to `peer` failed on every address.
void on_outgoing_connection_error(SwarmEventNode& node, RoadState& s, const std::optional<PeerId>& peer,
                                  const std::string& error);

void on_kad_query_result(RoadNode& node, RoadState& s, p2p::KadQueryId query, const p2p::KadQueryResult& result,
                         TimePoint now);
boost::asio::awaitable<void> on_bitswap_event(RoadNode& node, SharedRuntime& runtime, RoadState& s,
                                              p2p::BitswapEvent event);
boost::asio::awaitable<void> on_manifest_rpc_message(SwarmEventNode& node, SharedRuntime& runtime, RoadState& s,
                                                     ManifestEvent event);

}  // namespace velquin::daemon
