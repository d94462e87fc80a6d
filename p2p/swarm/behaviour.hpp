// The interface between the swarm and the protocols that plug into it.
//
// A sub-behaviour (Identify, Ping, connection limits, later Kademlia, Bitswap,
// request-response...) is told about the swarm through `SwarmContext` once,
// when the swarm adopts it (attach), and from then on:
//   * answers the connection set-up questions (handle_pending_* before a
//     connection is upgraded, handle_established_* once the peer is known);
//     an error refuses the connection;
//   * hears every swarm notification (`FromSwarm`): connections established
//     and closed with their counts, dial and listen failures, listen and
//     external addresses;
//   * names the addresses it knows for a peer (dial by peer id);
//   * says whether it keeps a connection alive (idle time-out);
//   * runs its own timers through next_deadline()/on_deadline(now);
//   * hands its events to the composed behaviour through its own
//     `poll_event(now)` (typed per sub-behaviour; see composed_behaviour.hpp).
//
// A sub-behaviour does its stream I/O on coroutines it spawns on
// `SwarmContext::executor()` through a TaskGroup of its own
// (p2p/transport/spawn.hpp), which detach() stops; opening streams with
// `SwarmContext::connection(id)->open_stream(...)` and serving inbound streams
// through handlers it registers with set_stream_handler(). When it has a new
// event or a new deadline it calls SwarmContext::wake(); the swarm then polls
// all sub-behaviours again, in field order.
//
// A sans-I/O core (KademliaCore, Bitswap, RequestResponse) plugs in through a
// thin sub-behaviour: its outbound actions become streams on the context's
// connections, its events become the sub-behaviour's events, and its
// next_deadline() is the sub-behaviour's.
//
// Thread: everything runs on the swarm's executor. Cancel: detach() is the
// last call; a sub-behaviour's coroutines must not touch the context after it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/swarm/connection.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

// Identifier of one connection or connection attempt, unique per swarm, from 1.
using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// How a connection came about.
struct ConnectedPoint {
  Direction direction = Direction::Outbound;
  Multiaddr remote_addr;  // the address dialled, or the remote end of an accepted socket
  Multiaddr local_addr;   // the listening address an inbound connection came to (empty for outbound)
};

// ---- notifications from the swarm
struct FromSwarmConnectionEstablished {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
  std::size_t other_established;  // established connections to `peer` besides this one
};
struct FromSwarmConnectionClosed {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
  std::size_t remaining_established;  // established connections to `peer` still open
};
// An outbound attempt ended without an established connection (also when a
// set-up question refused it).
struct FromSwarmDialFailure {
  ConnectionId id;
  std::optional<PeerId> peer;
  NetError error;
};
// An inbound attempt ended without an established connection.
struct FromSwarmListenFailure {
  ConnectionId id;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  NetError error;
};
struct FromSwarmNewListenAddr {
  ListenerId listener;
  Multiaddr addr;
};
struct FromSwarmExpiredListenAddr {
  ListenerId listener;
  Multiaddr addr;
};
struct FromSwarmExternalAddrConfirmed {
  Multiaddr addr;
};
using FromSwarm = std::variant<FromSwarmConnectionEstablished, FromSwarmConnectionClosed, FromSwarmDialFailure,
                               FromSwarmListenFailure, FromSwarmNewListenAddr, FromSwarmExpiredListenAddr,
                               FromSwarmExternalAddrConfirmed>;

// A transport that a sub-behaviour supplies (the relay client): the swarm
// dials and listens on the addresses it claims through it instead of TCP,
// and upgrades its byte streams with Noise and Yamux like TCP sockets.
class BehaviourTransport {
 public:
  virtual ~BehaviourTransport() = default;
  virtual bool handles(const Multiaddr& addr) const = 0;
  // Opens a byte stream to `addr`. The swarm's set-up time-out bounds it.
  virtual awaitable<NetResult<ByteSocket>> dial(Multiaddr addr) = 0;
  // Starts listener `id` at `addr`. Its addresses and its inbound byte
  // streams come later through SwarmContext::listener_*. Errors: InvalidAddress.
  virtual NetResult<void> listen(ListenerId id, const Multiaddr& addr) = 0;
  // The swarm removed listener `id`; nothing more is reported for it.
  virtual void close_listener(ListenerId id) = 0;
};

// What a sub-behaviour may ask of the swarm.
class SwarmContext {
 public:
  virtual ~SwarmContext() = default;
  virtual Executor executor() const = 0;
  virtual const Ed25519Keypair& local_key() const = 0;
  virtual const PeerId& local_peer_id() const = 0;
  // Registers the inbound handler of `protocol` on every connection, present and future.
  virtual void set_stream_handler(std::string protocol, StreamHandler handler) = 0;
  // Every protocol with an inbound handler, sorted.
  virtual std::vector<std::string> supported_protocols() const = 0;
  virtual std::vector<Multiaddr> listen_addrs() const = 0;
  virtual std::vector<Multiaddr> external_addrs() const = 0;
  // The established connection `id`, or nullptr when it is gone.
  virtual std::shared_ptr<Connection> connection(ConnectionId id) const = 0;
  // The established connections to `peer`, oldest first.
  virtual std::vector<ConnectionId> connections_to(const PeerId& peer) const = 0;
  // Dials `peer` at `addrs` and then at the addresses the sub-behaviours know
  // for it (as Swarm::dial_peer). The outcome arrives as FromSwarm events.
  // Errors: as Swarm::dial_peer.
  virtual NetResult<ConnectionId> dial_peer(const PeerId& peer, std::vector<Multiaddr> addrs) = 0;
  // Dials `peer` at exactly `addrs`, one after another, and nowhere else (a
  // dial-back that must not reach beyond what was checked). Errors: as
  // Swarm::dial_peer; Denied where the swarm offers no such dial.
  virtual NetResult<ConnectionId> dial_addrs(const PeerId& peer, std::vector<Multiaddr> addrs) {
    (void)peer, (void)addrs;
    return net_fail(Errc::Denied, "dialling given addresses only is not supported");
  }
  // Dials `peer` at exactly `addrs` (TCP ones), all at once (see
  // tcp_dial_first), from the port of a listener (see tcp_dial), for a hole
  // punch, and sets the first connection up in the given `role`: Inbound
  // makes this side the responder of the security and muxer negotiation
  // although it dialled (the remote's dial met ours in a TCP simultaneous
  // open, and one side must act as the server). The connection is booked as
  // outbound. Errors: as dial_addrs.
  virtual NetResult<ConnectionId> dial_hole_punch(const PeerId& peer, std::vector<Multiaddr> addrs, Direction role) {
    (void)peer, (void)addrs, (void)role;
    return net_fail(Errc::Denied, "hole punching is not supported");
  }
  virtual void close_connection(ConnectionId id) = 0;
  // How long established connection `id` has run no protocol: no stream that
  // counts as use (see Stream::ignore_for_keep_alive) and no sub-behaviour
  // keeping it alive. Nullopt while it is in use, closing or unknown.
  virtual std::optional<Duration> idle_for(ConnectionId id) const {
    (void)id;
    return std::nullopt;
  }
  // Whether established connection `id` has run a protocol: a stream of it
  // agreed on one, in either direction. True when unknown.
  virtual bool has_run_protocol(ConnectionId id) const {
    (void)id;
    return true;
  }
  // Drops incoming connection `id` while it is still being set up; it ends
  // as a listen failure (Errc::Denied). False when no such set-up runs.
  virtual bool drop_pending(ConnectionId id) {
    (void)id;
    return false;
  }
  // Whether incoming connection `id`, still being set up, has sent anything
  // yet (a dialer speaks first; one that stays silent is stalled). True
  // when unknown.
  virtual bool pending_heard(ConnectionId id) const {
    (void)id;
    return true;
  }
  // Asks the swarm to poll the sub-behaviours and re-read their deadlines.
  virtual void wake() = 0;

  // ---- for a BehaviourTransport's listeners
  // Listener `id` gained (`added`) or lost an address: NewListenAddr or ExpiredListenAddr.
  virtual void listener_addr(ListenerId id, const Multiaddr& addr, bool added) { (void)id, (void)addr, (void)added; }
  // A byte stream arrived at listener `id`: it is set up like an accepted socket.
  virtual void listener_incoming(ListenerId id, ByteSocket sock, Multiaddr local_addr, Multiaddr send_back_addr) {
    (void)id, (void)local_addr, (void)send_back_addr;
    boost::system::error_code ignore;
    sock.close(ignore);
  }
  // Listener `id` ended on its own (its addresses expire) with `why`.
  virtual void listener_closed(ListenerId id, const NetError& why) { (void)id, (void)why; }
};

class SubBehaviour {
 public:
  virtual ~SubBehaviour() = default;

  // Called once by the swarm before anything else. Requires: `swarm` outlives
  // every use until detach().
  virtual void attach(SwarmContext& swarm) { (void)swarm; }
  // The swarm is shutting down: stop every task; no further calls follow.
  virtual void detach() {}

  // ---- connection set-up questions; an error refuses the connection.
  // `now` is the swarm's clock as it asks.
  virtual NetResult<void> handle_pending_inbound(ConnectionId id, const Multiaddr& local_addr,
                                                 const Multiaddr& send_back_addr, TimePoint now) {
    (void)id, (void)local_addr, (void)send_back_addr, (void)now;
    return {};
  }
  virtual NetResult<void> handle_established_inbound(ConnectionId id, const PeerId& peer, const Multiaddr& local_addr,
                                                     const Multiaddr& send_back_addr, TimePoint now) {
    (void)id, (void)peer, (void)local_addr, (void)send_back_addr, (void)now;
    return {};
  }
  virtual NetResult<void> handle_pending_outbound(ConnectionId id, const std::optional<PeerId>& peer,
                                                  const std::vector<Multiaddr>& addrs, TimePoint now) {
    (void)id, (void)peer, (void)addrs, (void)now;
    return {};
  }
  virtual NetResult<void> handle_established_outbound(ConnectionId id, const PeerId& peer, const Multiaddr& addr,
                                                      TimePoint now) {
    (void)id, (void)peer, (void)addr, (void)now;
    return {};
  }

  // True when an accepted connection from `send_back_addr` is to be set up
  // as if this side had dialled it (the initiator of the security and
  // muxer negotiation): a hole punch whose remote dialled before this side
  // did, while this side is to act as the client.
  virtual bool set_up_inbound_as_dialer(const Multiaddr& send_back_addr) const {
    (void)send_back_addr;
    return false;
  }

  // Addresses this sub-behaviour knows for `peer`, best first (dial by peer id).
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }

  virtual void on_swarm_event(const FromSwarm& event, TimePoint now) { (void)event, (void)now; }

  // True while this sub-behaviour needs connection `id` open (a query, a
  // want, a reservation in progress); the idle time-out then waits.
  virtual bool keep_alive(ConnectionId id) const {
    (void)id;
    return false;
  }

  virtual std::optional<TimePoint> next_deadline() const { return std::nullopt; }
  virtual void on_deadline(TimePoint now) { (void)now; }

  // The transport this sub-behaviour supplies, if any.
  virtual BehaviourTransport* transport() { return nullptr; }
};

}  // namespace p2p
