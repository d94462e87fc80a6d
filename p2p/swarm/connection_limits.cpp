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

std::size_t count_of(const std::map<std::vector<std::uint8_t>, std::size_t>& counts,
                     const std::vector<std::uint8_t>& ip) {
  auto it = counts.find(ip);
  return it == counts.end() ? 0 : it->second;
}

// The better victim so far, by rank (lower goes first), then by the larger
// `age` (longer stalled or idle), then by the older start.
struct Victim {
  ConnectionId id = 0;
  int rank = 0;
  Duration age{};
  TimePoint since{};
  bool found = false;

  void offer(ConnectionId cid, int r, Duration a, TimePoint s) {
    if (found && (r > rank || (r == rank && (a < age || (a == age && s >= since))))) return;
    *this = Victim{cid, r, a, s, true};
  }
};
}  // namespace

NetResult<void> ConnectionLimits::handle_pending_inbound(ConnectionId id, const Multiaddr&, const Multiaddr& send_back,
                                                         TimePoint now) {
  Ip ip = ip_of(send_back);
  if (!ip.empty() && count_of(pending_per_ip_, ip) >= cfg_.max_pending_incoming_per_ip && !evict_pending_of(ip, now))
    return denied("pending incoming connections from one IP address", cfg_.max_pending_incoming_per_ip);
  if (pending_in_.size() >= cfg_.max_pending_incoming && !evict_pending(ip, now))
    return denied("pending incoming connections", cfg_.max_pending_incoming);
  ++pending_per_ip_[ip];
  pending_in_.emplace(id, Pending{std::move(ip), now});
  return {};
}

bool ConnectionLimits::evict_pending_of(const Ip& ip, TimePoint now) {
  if (!ctx_) return false;
  Victim v;
  for (const auto& [id, p] : pending_in_) {
    if (p.ip != ip) continue;
    const auto age = std::chrono::duration_cast<Duration>(now - p.since);
    if (!ctx_->pending_heard(id)) v.offer(id, 0, age, p.since);
    else if (age >= cfg_.eviction_grace) v.offer(id, 1, age, p.since);
  }
  if (!v.found || !ctx_->drop_pending(v.id)) return false;
  forget(v.id);
  return true;
}

bool ConnectionLimits::evict_pending(const Ip& ip, TimePoint now) {
  if (!ctx_) return false;
  const std::size_t mine = count_of(pending_per_ip_, ip);
  // Among the addresses that may give way, the busiest; within it, silent
  // set-ups first, then the oldest.
  std::size_t busiest = 0;
  Victim v;
  for (const auto& [id, p] : pending_in_) {
    const std::size_t n = count_of(pending_per_ip_, p.ip);
    if (n < mine + 2 || n < busiest) continue;
    const auto age = std::chrono::duration_cast<Duration>(now - p.since);
    const bool silent = !ctx_->pending_heard(id);
    if (!silent && age < cfg_.eviction_grace) continue;
    if (n > busiest) v = Victim{};
    busiest = n;
    v.offer(id, silent ? 0 : 1, age, p.since);
  }
  if (!v.found || !ctx_->drop_pending(v.id)) return false;
  forget(v.id);
  return true;
}

bool ConnectionLimits::evict_established(const std::optional<Ip>& ip, std::size_t mine, TimePoint now) {
  if (!ctx_) return false;
  Victim v;
  for (const auto& [id, e] : established_) {
    if (ip && (!e.inbound || e.ip != *ip)) continue;
    // Our own dials are not pushed out before they have had their say.
    if (e.inbound && !ctx_->has_run_protocol(id)) {
      v.offer(id, 0, std::chrono::duration_cast<Duration>(now - e.since), e.since);
    } else if (auto idle = ctx_->idle_for(id); idle && *idle >= cfg_.eviction_grace) {
      v.offer(id, 1, *idle, e.since);
    }
  }
  if (!v.found && !ip) {
    // Everyone is busy: the address holding the most incoming connections
    // gives way to a quieter one, with its newest connection.
    std::size_t busiest = 0;
    for (const auto& [id, e] : established_) {
      if (!e.inbound || e.ip.empty()) continue;
      const std::size_t n = count_of(established_per_ip_, e.ip);
      if (n < mine + 2 || n < busiest) continue;
      if (n > busiest) v = Victim{};
      busiest = n;
      if (!v.found || e.since > v.since) v = Victim{id, 2, {}, e.since, true};
    }
  }
  if (!v.found) return false;
  ctx_->close_connection(v.id);
  forget(v.id);
  return true;
}

NetResult<void> ConnectionLimits::handle_pending_outbound(ConnectionId id, const std::optional<PeerId>&,
                                                          const std::vector<Multiaddr>&, TimePoint) {
  if (pending_out_.size() >= cfg_.max_pending_outgoing)
    return denied("pending outgoing connections", cfg_.max_pending_outgoing);
  pending_out_.insert(id);
  return {};
}

NetResult<void> ConnectionLimits::handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr&,
                                                             const Multiaddr& send_back, TimePoint now) {
  if (auto it = pending_in_.find(id); it != pending_in_.end()) {
    count_down(pending_per_ip_, it->second.ip);
    pending_in_.erase(it);
  }
  return establish(id, peer, ip_of(send_back), now);
}

NetResult<void> ConnectionLimits::handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr&,
                                                              TimePoint now) {
  pending_out_.erase(id);
  return establish(id, peer, std::nullopt, now);
}

NetResult<void> ConnectionLimits::establish(ConnectionId id, const PeerId& peer, std::optional<Ip> ip, TimePoint now) {
  if (auto it = per_peer_.find(peer); it != per_peer_.end() && it->second >= cfg_.max_established_per_peer)
    return denied("established connections per peer", cfg_.max_established_per_peer);
  if (ip && !ip->empty() && count_of(established_per_ip_, *ip) >= cfg_.max_established_incoming_per_ip &&
      !evict_established(*ip, 0, now))
    return denied("established incoming connections from one IP address", cfg_.max_established_incoming_per_ip);
  const std::size_t mine = ip && !ip->empty() ? count_of(established_per_ip_, *ip) : 0;
  if (established_.size() >= cfg_.max_established_total && !evict_established(std::nullopt, mine, now))
    return denied("established connections", cfg_.max_established_total);
  ++per_peer_[peer];
  if (ip) ++established_per_ip_[*ip];
  established_.emplace(id, Established{peer, ip.has_value(), ip.value_or(Ip{}), now});
  return {};
}

void ConnectionLimits::forget(ConnectionId id) {
  if (auto it = pending_in_.find(id); it != pending_in_.end()) {
    count_down(pending_per_ip_, it->second.ip);
    pending_in_.erase(it);
  }
  pending_out_.erase(id);
  auto it = established_.find(id);
  if (it == established_.end()) return;
  if (it->second.inbound) count_down(established_per_ip_, it->second.ip);
  if (auto p = per_peer_.find(it->second.peer); p != per_peer_.end() && --p->second == 0) per_peer_.erase(p);
  established_.erase(it);
}

void ConnectionLimits::on_swarm_event(const FromSwarm& event, TimePoint) {
  // A connection refused by a later sub-behaviour ends as a dial or listen
  // failure: its slot is given back like that of a closed connection.
  if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) forget(c->id);
  else if (auto* d = std::get_if<FromSwarmDialFailure>(&event)) forget(d->id);
  else if (auto* l = std::get_if<FromSwarmListenFailure>(&event)) forget(l->id);
}

}  // namespace p2p
