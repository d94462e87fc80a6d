// The connection-limits sub-behaviour: refuses connection attempts past the
// configured numbers of pending incoming, pending outgoing, established per
// peer and established connections in all. A refused dial fails with
// Errc::Denied; a refused incoming connection is closed. It emits no events.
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
};

// Never emitted; the variant of the composed behaviour's event has a place for it.
struct ConnectionLimitsEvent {};

class ConnectionLimits final : public SubBehaviour {
 public:
  explicit ConnectionLimits(ConnectionLimitsConfig config = {}) : cfg_(config) {}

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
  NetResult<void> establish(ConnectionId id, const PeerId& peer);
  void forget(ConnectionId id);

  ConnectionLimitsConfig cfg_;
  std::set<ConnectionId> pending_in_;
  std::set<ConnectionId> pending_out_;
  std::map<PeerId, std::set<ConnectionId>> established_;
  std::map<ConnectionId, PeerId> peer_of_;
  std::size_t total_ = 0;
};

}  // namespace p2p
