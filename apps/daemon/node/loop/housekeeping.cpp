// Connection trimming and relay reservations.
#include <algorithm>
#include <chrono>

#include "apps/daemon/node/loop/loop_steps.hpp"
#include "base/log.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {

namespace {

// One connected peer as ranked for trimming: its tag count and how long it has been connected at
// `now`.
struct TrimCandidate {
  PeerId peer;
  std::size_t tag_count;
  TimePoint::duration connected;
};

bool has_tag(const LoopState& s, const PeerId& peer, PeerTag tag) {
  auto it = s.peer_tags.find(peer);
  return it != s.peer_tags.end() && it->second.contains(tag);
}

// Counts peers carrying the Relay tag, which are the reservations already accepted.
std::size_t active_relays(const LoopState& s) {
  return static_cast<std::size_t>(std::count_if(s.peer_tags.begin(), s.peer_tags.end(),
                                                [](const auto& kv) { return kv.second.contains(PeerTag::Relay); }));
}

// A request is expired once kRelayReservationTimeout has passed since it was made, including the
// exact instant it is reached.
bool expired(const PendingRelayReservation& r, TimePoint now) { return now - r.requested >= kRelayReservationTimeout; }

}  // namespace

void trim_connections(SwarmNode& node, LoopState& s, TimePoint now) {
  if (now < s.startup_grace_until) return;
  const std::size_t n = s.connected_peers.size();
  if (n <= s.max_connections) return;
  // For example, 97 peers with trim_target 64 gives 33 to disconnect.
  const std::size_t to_trim = n - s.trim_target;

  std::vector<TrimCandidate> candidates;
  candidates.reserve(n);
  for (const auto& [peer, since] : s.connected_peers) {
    auto tags = s.peer_tags.find(peer);
    // A connection time later than `now` counts as zero, so the duration never goes negative.
    candidates.push_back({peer, tags == s.peer_tags.end() ? 0 : tags->second.size(),
                          now > since ? now - since : TimePoint::duration::zero()});
  }
  // Fewest tags first; among equals the longest connected first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const TrimCandidate& a, const TrimCandidate& b) {
    if (a.tag_count != b.tag_count) return a.tag_count < b.tag_count;
    return a.connected > b.connected;
  });

  std::size_t trimmed = 0;
  for (const auto& c : candidates) {
    if (trimmed >= to_trim) break;
    // Providers are skipped and do not count toward to_trim, so fewer may go. With 90 providers
    // among 97 peers, only the 7 others are trimmed.
    if (has_tag(s, c.peer, PeerTag::DownloadProvider)) continue;
    // Tagged peers are reached only after every untagged one, because of the sort order.
    if (c.tag_count > 0) {
      VQ_LOG(Warn, kSwarmLoopTarget, "conn_trim_tagged", {"peer_id", c.peer.to_base58()},
             {"tag_count", std::to_string(c.tag_count)});
    } else {
      VQ_LOG(Debug, kSwarmLoopTarget, "conn_trim", {"peer_id", c.peer.to_base58()});
    }
    ignore_outcome(node.disconnect_peer(c.peer));  // the entries go whatever the outcome
    s.connected_peers.erase(c.peer);
    s.peer_tags.erase(c.peer);
    ++trimmed;
  }
  if (trimmed > 0)
    VQ_LOG(Info, kSwarmLoopTarget, "conn_trimmed", {"trimmed", std::to_string(trimmed)},
           {"remaining", std::to_string(s.connected_peers.size())});
}

// Asks for just enough new reservations to bring accepted plus still-waiting requests up to
// kRelayTarget.
void maybe_request_relay_reservations(SwarmNode& node, LoopState& s, TimePoint now) {
  const std::size_t active = active_relays(s);
  std::size_t outstanding = 0;
  // Requests that have expired or are already tagged Relay are not counted as waiting.
  for (const auto& [peer, r] : s.pending_relay_reservations)
    if (!expired(r, now) && !has_tag(s, peer, PeerTag::Relay)) ++outstanding;
  if (active + outstanding >= kRelayTarget) return;
  // With one active relay and none outstanding, this gives kRelayTarget - 1.
  const std::size_t wanted = kRelayTarget - active - outstanding;

  std::vector<std::pair<PeerId, Multiaddr>> picked;
  for (const auto& [peer, addr] : s.relay_candidates) {
    if (picked.size() >= wanted) break;
    // Any peer asked before is never asked again, whatever its outcome.
    if (s.requested_relays.contains(peer)) continue;
    picked.emplace_back(peer, addr);
  }
  for (const auto& [peer, addr] : picked) {
    // The peer is marked before the listen, so a failed listen is not retried and does not count
    // as outstanding.
    s.requested_relays.insert(peer);
    const Multiaddr reservation = relay_reservation_addr(addr, peer);
    auto listener = node.listen_on(reservation);
    if (!listener) {
      VQ_LOG(Warn, kSwarmLoopTarget, "relay_reservation_failed", {"peer_id", peer.to_base58()},
             {"error", listener.error().what()});
      continue;
    }
    // Keeps the listener and the request time, so that expire_relay_reservations can remove the
    // listener later.
    s.pending_relay_reservations.insert_or_assign(peer, PendingRelayReservation{*listener, now});
    VQ_LOG(Info, kSwarmLoopTarget, "relay_reservation_requested", {"peer_id", peer.to_base58()},
           {"addr", reservation.to_string()}, {"active_relays", std::to_string(active)});
  }
}

// Drops every expired request and removes its listener, then refills the freed places from
// candidates not yet asked.
void expire_relay_reservations(SwarmNode& node, LoopState& s, TimePoint now) {
  bool gave_up = false;
  for (auto it = s.pending_relay_reservations.begin(); it != s.pending_relay_reservations.end();) {
    if (!expired(it->second, now)) {
      ++it;
      continue;
    }
    // The peer stays in requested_relays: it is not asked again before it
    // has disconnected and been identified anew.
    const bool removed = node.remove_listener(it->second.listener);
    VQ_LOG(Warn, kSwarmLoopTarget, "relay_reservation_timed_out", {"peer_id", it->first.to_base58()},
           {"removed", removed ? "true" : "false"});
    it = s.pending_relay_reservations.erase(it);
    gave_up = true;
  }
  if (gave_up) maybe_request_relay_reservations(node, s, now);
}

void on_relay_reservation_accepted(LoopState& s, const PeerId& relay, bool renewal) {
  VQ_LOG(Info, kSwarmLoopTarget, "relay_reservation_accepted", {"relay_peer_id", relay.to_base58()},
         {"renewal", renewal ? "true" : "false"});
  add_peer_tag(s, relay, PeerTag::Relay);
  // Erasing the pending entry keeps the accepted reservation from expiring and losing its
  // listener. For a peer with nothing pending, the erase does nothing.
  s.pending_relay_reservations.erase(relay);
}

// Removes every dialed circuit whose address names `peer` in any /p2p part, whether as the relay
// or as the target.
void forget_dialed_circuits(std::set<std::string>& dialed_circuits, const PeerId& peer) {
  std::erase_if(dialed_circuits, [&peer](const std::string& text) {
    auto addr = Multiaddr::parse(text);
    // Texts that do not parse are kept.
    if (!addr) return false;
    const auto& cs = addr->components();
    return std::any_of(cs.begin(), cs.end(), [&peer](const p2p::MultiaddrComponent& c) {
      return c.protocol == p2p::Protocol::P2p && c.value == peer.bytes();
    });
  });
}

}  // namespace velquin::daemon
