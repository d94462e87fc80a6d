// The connection-limits sub-behaviour: refuses connection attempts past the
// configured numbers of pending incoming, pending outgoing, established per
// peer and established connections in all, and past the numbers of pending
// and established incoming connections from one IP address. A refused dial
// fails with Errc::Denied; a refused incoming connection is closed. It emits
// no events.
//
// Full limits make room where they can rather than refuse a newcomer:
//   * pending incoming: a set-up that has run for `eviction_grace` counts as
//     stalled; when the pending set is full, the oldest stalled set-up of the
//     IP address holding the most pending slots is dropped for the new one,
//     provided that address holds at least two more slots than the
//     newcomer's does (so that one address's connections never push out each
//     other, and a busy address gives way to a quiet one);
//   * established in all: the connection that has run no protocol for the
//     longest (at least `eviction_grace`: no stream that counts as use, no
//     sub-behaviour keeping it alive) is closed for the new one.
// The per-IP limits count incoming connections only: the node's own dials
// are its own choice. Relayed connections count under no IP address (their
// addresses begin with the relay's).
//
// Thread: the swarm's executor. Cancel: never suspends.
#pragma once

#include <map>
#include <set>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct ConnectionLimitsConfig {
  // Incoming connections accepted and not yet upgraded. Default 32.
  std::size_t max_pending_incoming = 32;
  // Dials under way. Default 32.
  std::size_t max_pending_outgoing = 32;
  // Established connections to one peer, both directions. Default 4.
  std::size_t max_established_per_peer = 4;
  // Established connections in all. Default 96.
  std::size_t max_established_total = 96;
  // Incoming connections not yet upgraded from one IP address. Default 8.
  std::size_t max_pending_incoming_per_ip = 8;
  // Established incoming connections from one IP address. Default 8.
  std::size_t max_established_incoming_per_ip = 8;
  // How long a pending incoming connection must have been set up, or an
  // established one have run no protocol, before it may give its place to a
  // newcomer when the limits are full. Default 1 s.
  Duration eviction_grace{1000};
};

// Never emitted; the variant of the composed behaviour's event has a place for it.
struct ConnectionLimitsEvent {};

class ConnectionLimits final : public SubBehaviour {
 public:
  explicit ConnectionLimits(ConnectionLimitsConfig config = {}) : cfg_(config) {}

  void attach(SwarmContext& swarm) override { ctx_ = &swarm; }
  void detach() override { ctx_ = nullptr; }
  NetResult<void> handle_pending_inbound(ConnectionId id, const Multiaddr& local_addr,
                                         const Multiaddr& send_back_addr) override;
  NetResult<void> handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr& local_addr,
                                             const Multiaddr& send_back_addr) override;
  NetResult<void> handle_pending_outbound(ConnectionId id, const std::optional<PeerId>& peer,
                                          const std::vector<Multiaddr>& addrs) override;
  NetResult<void> handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr& addr) override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;

  std::optional<ConnectionLimitsEvent> poll_event(TimePoint) { return std::nullopt; }

  const ConnectionLimitsConfig& config() const { return cfg_; }
  std::size_t pending_incoming() const { return pending_in_.size(); }
  std::size_t pending_outgoing() const { return pending_out_.size(); }
  std::size_t established_total() const { return total_; }

 private:
  using Ip = std::vector<std::uint8_t>;  // the address's bytes; empty when it has none
  struct Pending {
    Ip ip;
    Clock::time_point since;
  };

  NetResult<void> establish(ConnectionId id, const PeerId& peer);
  // Drops a stalled pending incoming connection for a newcomer from `ip`; false when none may go.
  bool evict_pending(const Ip& ip);
  // Closes the longest idle established connection; false when none is idle long enough.
  bool evict_idle();
  void forget(ConnectionId id);

  ConnectionLimitsConfig cfg_;
  SwarmContext* ctx_ = nullptr;
  std::map<ConnectionId, Pending> pending_in_;
  std::map<Ip, std::size_t> pending_per_ip_;
  std::set<ConnectionId> pending_out_;
  std::map<PeerId, std::set<ConnectionId>> established_;
  std::map<ConnectionId, PeerId> peer_of_;
  std::map<ConnectionId, Ip> inbound_ip_;  // established incoming connections
  std::map<Ip, std::size_t> established_per_ip_;
  std::size_t total_ = 0;
};

}  // namespace p2p
