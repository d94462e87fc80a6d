/*
 * Forwards each SwarmEventNode operation to the swarm's Bitswap, Kademlia or manifest behaviour,
 * or to the swarm itself, and returns the id that behaviour gives so that later events can be
 * matched to it. The block store is touched only to drop a received block.
 */
#include "apps/daemon/node/swarm_road_node.hpp"

namespace velquin::daemon {

p2p::BitswapQueryId SwarmRoadNode::bitswap_get(const p2p::Cid& cid) { return swarm_.behaviour().bitswap.get(cid); }

void SwarmRoadNode::bitswap_cancel(p2p::BitswapQueryId id) { swarm_.behaviour().bitswap.cancel(id); }

p2p::KadQueryId SwarmRoadNode::get_providers(const std::string& cid) {
  // The record key is the UTF-8 bytes of the cid text.
  const p2p::KadBytes key(cid.begin(), cid.end());
  // Each lookup is stamped with the current clock time.
  return swarm_.behaviour().kademlia.get_providers(key, p2p::Clock::now());
}

p2p::OutboundRequestId SwarmRoadNode::send_manifest_request(const PeerId& peer, const std::string& cid,
                                                            const std::string& password_hash) {
  const GetManifest request{cid, password_hash};
  return swarm_.behaviour().manifest.send_request(peer, request);
}

// The outcome of adding the address is discarded, so the caller learns nothing from it.
void SwarmRoadNode::add_peer_address(const PeerId& peer, const p2p::Multiaddr& addr) {
  (void)swarm_.behaviour().kademlia.add_peer_address(peer, addr, p2p::Clock::now());
}

Result<void> SwarmRoadNode::dial(const p2p::Multiaddr& addr) {
  auto r = swarm_.dial(addr);
  // Only the inner `error` of the swarm's dial failure is passed on; the rest of it is dropped.
  if (!r) return std::unexpected(r.error().error);
  return {};
}

Result<void> SwarmRoadNode::dial_peer(const PeerId& peer) {
  auto r = swarm_.dial_peer(peer);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

// The removal's result is ignored, so a block already gone is not a failure.
void SwarmRoadNode::forget_received_block(const p2p::Cid& cid) { (void)store_->remove(cid); }

Result<void> SwarmRoadNode::disconnect_peer(const PeerId& peer) {
  // Connection state is read before disconnecting because the disconnect's own result is
  // discarded: failure is reported only when the peer was not connected to begin with.
  const bool had = swarm_.is_connected(peer);
  (void)swarm_.disconnect_peer_id(peer);
  if (!had) return fail("failed to disconnect peer " + peer.to_base58());
  return {};
}

Result<void> SwarmRoadNode::send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& response) {
  return swarm_.behaviour().manifest.send_response(channel, response);
}

}  // namespace velquin::daemon
