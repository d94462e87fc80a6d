// The connection-limits sub-behaviour: bounds the numbers of pending
// incoming, pending outgoing, established per peer and established
// connections in all, and the numbers of pending and established incoming
// connections from one IP address. A refused dial fails with Errc::Denied; a
// refused incoming connection is closed. It emits no events.
//
// Full limits make room where they can rather than refuse a newcomer, so
// that a peer that sets its connection up promptly and speaks gets in even
// when an attacker shares its address (peers behind one NAT) or fills the
// node's places from many:
//   * a set-up gives way when it has stalled: at once while the remote has
//     sent nothing at all (a dialer speaks first), or once it has run for
//     `eviction_grace`. When an address holds its quota of set-ups, its
//     oldest stalled one is dropped for its newcomer. When the pending set
//     is full, the oldest stalled set-up of the address holding the most
//     pending slots is dropped, provided that address holds at least two more
//     slots than the newcomer's does (so a busy address gives way to a quiet
//     one, and addresses never push out each other's last slots);
//   * an established connection gives way when it runs no protocol: at once
//     while none of its streams has ever agreed on one nor waits for our
//     answer to the peer's request for one (the peer only holds the
//     connection open), or once it has been idle (no stream that counts
//     as use, no sub-behaviour keeping it alive) for `eviction_grace`. When
//     an address holds its quota of incoming connections, or the node its
//     total, the oldest connection that never ran a protocol, or else the
//     longest idle one, is closed for the newcomer (of that address, or of
//     any incoming connection when the total is full; idle ones of either
//     direction). When the total is full of busy connections, the address
//     holding the most incoming ones gives way to a quieter newcomer (two
//     connections fewer at least, or one of our own dials): its newest
//     connection is closed, so that a crowd of busy peers on a few addresses
//     cannot keep everyone else out.
// Otherwise a connection that is busy, or young and speaking, is never
// pushed out: the newcomer is refused instead.
//
// The per-IP limits count incoming connections only: the node's own dials
// are its own choice. Relayed connections count under no IP address (their
// addresses begin with the relay's).
//
// Time is what the swarm passes in (`now` of each question): the limits read
// no clock.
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
  // Incoming connections not yet upgraded from one IP address. Default 32,
  // the whole pending total: a newcomer drops the oldest set-up of its
  // address that has sent nothing, so the more places the address has, the
  // longer a newcomer has to send its first bytes while stalled set-ups at
  // its address are dropped and come back (other addresses still take the
  // busiest address's places).
  std::size_t max_pending_incoming_per_ip = 32;
  // Established incoming connections from one IP address. Default 32 (a
  // third of the total): many nodes behind one NAT share an address, and an
  // attacker at that address gains nothing from its share, since connections
  // that run no protocol give way to newcomers.
  std::size_t max_established_incoming_per_ip = 32;
  // How long a set-up that has heard from its remote may run, or an
  // established connection that has run a protocol stay idle, before it may
  // give its place to a newcomer. Default 1 s.
  Duration eviction_grace{1000};
};

// Never emitted; the variant of the composed behaviour's event has a place for it.
struct ConnectionLimitsEvent {};

class ConnectionLimits final : public SubBehaviour {
 public:
  explicit ConnectionLimits(ConnectionLimitsConfig config = {}) : cfg_(config) {}

  void attach(SwarmContext& swarm) override { ctx_ = &swarm; }
  void detach() override { ctx_ = nullptr; }
  NetResult<void> handle_pending_inbound(ConnectionId id, const Multiaddr& local_addr, const Multiaddr& send_back_addr,
                                         TimePoint now) override;
  NetResult<void> handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr& local_addr,
                                             const Multiaddr& send_back_addr, TimePoint now) override;
  NetResult<void> handle_pending_outbound(ConnectionId id, const std::optional<PeerId>& peer,
                                          const std::vector<Multiaddr>& addrs, TimePoint now) override;
  NetResult<void> handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr& addr,
                                              TimePoint now) override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;

  std::optional<ConnectionLimitsEvent> poll_event(TimePoint) { return std::nullopt; }

  const ConnectionLimitsConfig& config() const { return cfg_; }
  std::size_t pending_incoming() const { return pending_in_.size(); }
  std::size_t pending_outgoing() const { return pending_out_.size(); }
  std::size_t established_total() const { return established_.size(); }

 private:
  using Ip = std::vector<std::uint8_t>;  // the address's bytes; empty when it has none
  struct Pending {
    Ip ip;
    TimePoint since;
  };
  struct Established {
    PeerId peer;
    bool inbound;
    Ip ip;  // incoming only
    TimePoint since;
  };

  // The per-peer, per-IP (incoming: `ip`) and total checks, making room
  // where a connection may give way; books the connection when it passes.
  NetResult<void> establish(ConnectionId id, const PeerId& peer, std::optional<Ip> ip, TimePoint now);
  // Drops a stalled set-up from `ip` for a newcomer from there; false when none may go.
  bool evict_pending_of(const Ip& ip, TimePoint now);
  // Drops a stalled set-up of the busiest address for a newcomer from `ip`; false when none may go.
  bool evict_pending(const Ip& ip, TimePoint now);
  // Closes a connection that runs no protocol, among the incoming ones from
  // `ip`, or any (when nullopt; then, if all are busy, the newest of the
  // busiest address, holding two more than `mine`, the newcomer's address);
  // false when none may go.
  bool evict_established(const std::optional<Ip>& ip, std::size_t mine, TimePoint now);
  void forget(ConnectionId id);

  ConnectionLimitsConfig cfg_;
  SwarmContext* ctx_ = nullptr;
  std::map<ConnectionId, Pending> pending_in_;
  std::map<Ip, std::size_t> pending_per_ip_;
  std::set<ConnectionId> pending_out_;
  std::map<ConnectionId, Established> established_;
  std::map<PeerId, std::size_t> per_peer_;
  std::map<Ip, std::size_t> established_per_ip_;  // incoming connections
};

}  // namespace p2p
