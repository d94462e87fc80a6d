#include "p2p/swarm/connection_limits.hpp"

namespace p2p {

namespace {
std::unexpected<NetError> denied(std::string what, std::size_t limit) {
  return net_fail(Errc::Denied, "connection limit exceeded: " + what + " (limit " + std::to_string(limit) + ")");
}

// The IP address of a /ip4 or /ip6 multiaddress (its first component), as
// bytes. A relayed connection has none: its address starts with the relay's,
// which stands for every peer that reaches this node through that relay (the
// relay bounds those circuits itself).
std::vector<std::uint8_t> ip_of(const Multiaddr& addr) {
  if (addr.has(Protocol::P2pCircuit)) return {};
  const auto& c = addr.components();
  if (c.empty() || (c.front().protocol != Protocol::Ip4 && c.front().protocol != Protocol::Ip6)) return {};
  return c.front().value;
}

void count_down(std::map<std::vector<std::uint8_t>, std::size_t>& counts, const std::vector<std::uint8_t>& ip) {
  auto it = counts.find(ip);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::map<std::vector<std::uint8_t>, std::size_t>& counts, const std::vector<std::uint8_t>& ip) {
  auto it = counts.find(ip);
  return it == counts.end() ? 0 : it->second;
}
}  // namespace

NetResult<void> ConnectionLimits::handle_pending_inbound(ConnectionId id, const Multiaddr&, const Multiaddr& send_back) {
  Ip ip = ip_of(send_back);
  if (!ip.empty() && count_of(pending_per_ip_, ip) >= cfg_.max_pending_incoming_per_ip)
    return denied("pending incoming connections from one IP address", cfg_.max_pending_incoming_per_ip);
  if (pending_in_.size() >= cfg_.max_pending_incoming && !evict_pending(ip))
    return denied("pending incoming connections", cfg_.max_pending_incoming);
  ++pending_per_ip_[ip];
  pending_in_.emplace(id, Pending{std::move(ip), Clock::now()});
  return {};
}

bool ConnectionLimits::evict_pending(const Ip& ip) {
  if (!ctx_) return false;
  const auto now = Clock::now();
  const std::size_t mine = count_of(pending_per_ip_, ip);
  std::optional<ConnectionId> victim;
  std::size_t victim_count = 0;
  Clock::time_point victim_since{};
  for (const auto& [id, p] : pending_in_) {
    if (now - p.since < cfg_.eviction_grace) continue;
    const std::size_t n = count_of(pending_per_ip_, p.ip);
    if (n < mine + 2) continue;
    if (!victim || n > victim_count || (n == victim_count && p.since < victim_since)) {
      victim = id;
      victim_count = n;
      victim_since = p.since;
    }
  }
  if (!victim || !ctx_->drop_pending(*victim)) return false;
  forget(*victim);
  return true;
}

bool ConnectionLimits::evict_idle() {
  if (!ctx_) return false;
  std::optional<ConnectionId> victim;
  Duration longest{};
  for (const auto& [id, _] : peer_of_) {
    const auto idle = ctx_->idle_for(id);
    if (!idle || *idle < cfg_.eviction_grace) continue;
    if (!victim || *idle > longest) {
      victim = id;
      longest = *idle;
    }
  }
  if (!victim) return false;
  ctx_->close_connection(*victim);
  forget(*victim);
  return true;
}

NetResult<void> ConnectionLimits::handle_pending_outbound(ConnectionId id, const std::optional<PeerId>&,
                                                          const std::vector<Multiaddr>&) {
  if (pending_out_.size() >= cfg_.max_pending_outgoing) return denied("pending outgoing connections", cfg_.max_pending_outgoing);
  pending_out_.insert(id);
  return {};
}

NetResult<void> ConnectionLimits::handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr&,
                                                             const Multiaddr& send_back) {
  if (auto it = pending_in_.find(id); it != pending_in_.end()) {
    count_down(pending_per_ip_, it->second.ip);
    pending_in_.erase(it);
  }
  Ip ip = ip_of(send_back);
  if (!ip.empty() && count_of(established_per_ip_, ip) >= cfg_.max_established_incoming_per_ip)
    return denied("established incoming connections from one IP address", cfg_.max_established_incoming_per_ip);
  VQ_TRY(establish(id, peer));
  ++established_per_ip_[ip];
  inbound_ip_.emplace(id, std::move(ip));
  return {};
}

NetResult<void> ConnectionLimits::handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr&) {
  pending_out_.erase(id);
  return establish(id, peer);
}

NetResult<void> ConnectionLimits::establish(ConnectionId id, const PeerId& peer) {
  if (auto mine = established_.find(peer);
      mine != established_.end() && mine->second.size() >= cfg_.max_established_per_peer) {
    return denied("established connections per peer", cfg_.max_established_per_peer);
  }
  if (total_ >= cfg_.max_established_total && !evict_idle())
    return denied("established connections", cfg_.max_established_total);
  established_[peer].insert(id);
  peer_of_[id] = peer;
  ++total_;
  return {};
}

void ConnectionLimits::forget(ConnectionId id) {
  if (auto it = pending_in_.find(id); it != pending_in_.end()) {
    count_down(pending_per_ip_, it->second.ip);
    pending_in_.erase(it);
  }
  pending_out_.erase(id);
  if (auto it = inbound_ip_.find(id); it != inbound_ip_.end()) {
    count_down(established_per_ip_, it->second);
    inbound_ip_.erase(it);
  }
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
