#include "p2p/swarm/connection_limits.hpp"

namespace p2p {

namespace {
std::unexpected<NetError> denied(std::string what, std::size_t limit) {
  return net_fail(Errc::Denied, "connection limit exceeded: " + what + " (limit " + std::to_string(limit) + ")");
}
}  // namespace

NetResult<void> ConnectionLimits::handle_pending_inbound(ConnectionId id, const Multiaddr&, const Multiaddr&) {
  if (pending_in_.size() >= cfg_.max_pending_incoming) return denied("pending incoming connections", cfg_.max_pending_incoming);
  pending_in_.insert(id);
  return {};
}

NetResult<void> ConnectionLimits::handle_pending_outbound(ConnectionId id, const std::optional<PeerId>&,
                                                          const std::vector<Multiaddr>&) {
  if (pending_out_.size() >= cfg_.max_pending_outgoing) return denied("pending outgoing connections", cfg_.max_pending_outgoing);
  pending_out_.insert(id);
  return {};
}

NetResult<void> ConnectionLimits::handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr&,
                                                             const Multiaddr&) {
  pending_in_.erase(id);
  return establish(id, peer);
}

NetResult<void> ConnectionLimits::handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr&) {
  pending_out_.erase(id);
  return establish(id, peer);
}

NetResult<void> ConnectionLimits::establish(ConnectionId id, const PeerId& peer) {
  if (total_ >= cfg_.max_established_total) return denied("established connections", cfg_.max_established_total);
  auto& mine = established_[peer];
  if (mine.size() >= cfg_.max_established_per_peer) {
    if (mine.empty()) established_.erase(peer);
    return denied("established connections per peer", cfg_.max_established_per_peer);
  }
  mine.insert(id);
  peer_of_[id] = peer;
  ++total_;
  return {};
}

void ConnectionLimits::forget(ConnectionId id) {
  pending_in_.erase(id);
  pending_out_.erase(id);
  auto it = peer_of_.find(id);
  if (it == peer_of_.end()) return;
  auto set = established_.find(it->second);
  if (set != established_.end()) {
    set->second.erase(id);
    if (set->second.empty()) established_.erase(set);
  }
  peer_of_.erase(it);
  --total_;
}

void ConnectionLimits::on_swarm_event(const FromSwarm& event, TimePoint) {
  // A connection refused by a later sub-behaviour ends as a dial or listen
  // failure: its slot is given back like that of a closed connection.
  if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) forget(c->id);
  else if (auto* d = std::get_if<FromSwarmDialFailure>(&event)) forget(d->id);
  else if (auto* l = std::get_if<FromSwarmListenFailure>(&event)) forget(l->id);
}

}  // namespace p2p
