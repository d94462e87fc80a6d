// The transfers' part of the swarm loop's event handling (handle_swarm_event
// calls these): what connections, Identify and mDNS mean for downloads and
// fetches, Kademlia results, Bitswap blocks and the manifest protocol's
// messages.
//
// Only on_manifest_rpc_message suspends, to take the runtime lock while it
// serves a manifest request. A received chunk is stored by a task of the
// loop's ChunkWrites (its decryption and write on the blocking pool, off the
// loop and with the lock released), several at a time; on_chunk_stored
// carries its download on.
//
// Thread: the swarm task. Cancel: a cancelled lock wait ends the handler; a
// chunk write on the pool finishes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apps/daemon/node/loop/transfer/transfer_limits.hpp"

namespace velquin::daemon {

// ---- the transfers' steps of handle_swarm_event (loop_events.cpp)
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
void on_peer_refused(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now);
// mDNS: peers found on the local network, (peer, address) pairs of one
// announcement. Every address is recorded first; then each peer that is
// neither connected nor being dialed is dialed once, at all its recorded
// addresses, loopback ones last (lan_dial_order), until one reaches it.
void on_mdns_discovered(SwarmNode& node, LoopState& s, const std::vector<std::pair<PeerId, p2p::Multiaddr>>& found,
                        TimePoint now);
// The order a local-network peer's addresses are dialed in: the given order,
// loopback addresses (which reach another host's peer only when it runs on
// this host: anyone else there answers with the wrong peer id) moved last.
std::vector<p2p::Multiaddr> lan_dial_order(const std::vector<p2p::Multiaddr>& addrs);
// mDNS: a peer gone from the local network at `addr`.
void on_mdns_expired(LoopState& s, const PeerId& peer, const p2p::Multiaddr& addr);
// A dial to `peer` failed on every address: fetches waiting for it move on,
// and a failed local-network redial of a provider counts (on_lan_dial_failed).
void on_outgoing_connection_error(SwarmNode& node, LoopState& s, const std::optional<PeerId>& peer,
                                  const std::string& error, TimePoint now);

void on_kad_query_result(SwarmNode& node, LoopState& s, p2p::KadQueryId query, const p2p::KadQueryResult& result,
                         TimePoint now);
// A failed want, a block nobody wanted, or a block for a want: its chunk's
// store starts as a task of the loop's ChunkWrites (counted in the want
// window until on_chunk_stored).
void on_bitswap_event(SwarmNode& node, LoopState& s, p2p::BitswapEvent event, TimePoint now);
// A chunk store started by on_bitswap_event has ended: the download counts
// the chunk and asks for more (completing when nothing is pending, wanted or
// being stored), or ends with the store's error.
void on_chunk_stored(SwarmNode& node, LoopState& s, StoredChunk stored, TimePoint now);
boost::asio::awaitable<void> on_manifest_rpc_message(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                                     ManifestEvent event, TimePoint now);

}  // namespace velquin::daemon
