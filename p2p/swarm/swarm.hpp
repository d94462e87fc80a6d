// Swarm<B>: the node's connections and listeners over its composed behaviour B.
//
// It listens and dials TCP (upgraded to Noise and Yamux within the set-up
// time-out), asks the sub-behaviours the connection set-up questions (the
// connection limits refuse past their numbers), keeps the book of established
// connections per peer, closes connections that stay unused for the idle
// time-out, and reports to its owner through one ordered event queue:
//
//   Swarm<MyBehaviour> swarm(ex, key, std::make_unique<MyBehaviour>(cfg));
//   auto listener = swarm.listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/4311"));
//   swarm.dial(addr);                       // or swarm.dial_peer(peer_id)
//   while (auto e = co_await swarm.next_event()) handle(*e);
//
// The composed behaviour B (concept SwarmBehaviour) names its sub-behaviours
// in field order (for_each) and hands out its events (poll), one alternative
// per sub-behaviour; ComposedBehaviour (composed_behaviour.hpp) builds one
// from a list of sub-behaviours. Every notification, set-up question and poll
// goes to the sub-behaviours in field order.
//
// Events. Connection and listener events are queued as they happen; events
// of the sub-behaviours are taken from them (in field order) while the queue
// holds fewer than `event_queue_capacity` entries. While the owner lets it
// fill up, listeners stop accepting (new connections wait in the kernel's
// backlog) and the sub-behaviours keep their events; established connections
// go on serving their streams (ping, identify answers) all the same, since no
// stream waits on the owner.
//
// Idle time-out. A connection is in use while it carries a stream that counts
// (Stream::ignore_for_keep_alive exempts ping and identify) or a
// sub-behaviour's keep_alive() says so; after `idle_connection_timeout`
// without use it is closed (cause Errc::Timeout).
//
// The connection book, the loop and the dial/upgrade path are one
// non-template SwarmBase (swarm.cpp); Swarm<B> adds only the typed
// behaviour and its typed events.
//
// Thread: one executor (single-threaded io_context); every member runs there.
// Cancel: stop() (also the destructor) detaches the sub-behaviours, closes
// listeners and connections, cancels its own tasks (the run loop, accept
// loops, connection set-ups under way) and ends next_event() with nullopt.
// A set-up task that ends by an exception is reported as that attempt's
// OutgoingConnectionError or IncomingConnectionError (Errc::Io).
#pragma once

#include <chrono>
#include <concepts>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

class DnsaddrResolver;

struct SwarmConfig {
  // Dialling plus Noise and Yamux negotiation, per address tried. Default 10 s.
  Duration setup_timeout{10000};
  ConnectionConfig connection;
  // A connection unused this long is closed. Default 300 s.
  std::chrono::milliseconds idle_connection_timeout = std::chrono::seconds{300};
  // Events the queue holds before the swarm stops taking more from the
  // sub-behaviours and stops accepting. Default 256.
  std::size_t event_queue_capacity = 256;
  // Ordinary dials leave from the port of a listener of the same family
  // (see tcp_dial), so that peers observe the listening port. Hole-punch
  // dials always do. Default off.
  bool port_reuse = false;
  // Resolves /dnsaddr addresses before they are dialled (p2p/transport/dns.hpp).
  // Default none: a /dnsaddr address fails to dial.
  std::shared_ptr<DnsaddrResolver> dnsaddr;
  // Runs on the swarm's executor `release_delay` after a connection closed,
  // when what the closed connections held has been freed, and again each
  // delay while more of them close (once per delay at most): the program
  // hands memory back to the system there (release_freed_memory,
  // p2p/protocols/bitswap/block_bytes.hpp). It must not block; heavy work
  // goes to a pool. Default none.
  std::function<void()> release_memory;
  Duration release_delay{1000};
};

// ---- events for the owner, in the order they happen
struct SwarmConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::size_t num_established;  // established connections to `peer`, this one included
};
struct SwarmConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::size_t num_established;  // established connections to `peer` that remain
  NetError cause;
};
// A socket was accepted and is being upgraded.
struct IncomingConnection {
  ConnectionId connection;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
};
// An accepted connection failed to upgrade or was refused.
struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  NetError error;
};
// A dial failed on every address, or the established connection was refused.
struct OutgoingConnectionError {
  ConnectionId connection;
  std::optional<PeerId> peer;
  NetError error;
};
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
// An event of the composed behaviour: `E` is its event type (one alternative per sub-behaviour).
template <class E>
struct BehaviourEvent {
  E event;
};
template <class E>
using SwarmEvent =
    std::variant<SwarmConnectionEstablished, SwarmConnectionClosed, IncomingConnection, IncomingConnectionError,
                 OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ExternalAddrConfirmed, BehaviourEvent<E>>;

// What the swarm needs of its composed behaviour: the sub-behaviours in field
// order (for_each calls f(SubBehaviour&) for each, the same set every time)
// and the first pending event, asking them in field order (poll).
template <class B>
concept SwarmBehaviour = requires(B& b, TimePoint now, void (*f)(SubBehaviour&)) {
  typename B::Event;
  b.for_each(f);
  { b.poll(now) } -> std::same_as<std::optional<typename B::Event>>;
};

namespace detail {

// The composed behaviour as the non-template swarm sees it: its
// sub-behaviours in field order, and poll() that moves the behaviour's next
// event into the typed queue the owner's Swarm<B> reads.
class BehaviourPort {
 public:
  virtual ~BehaviourPort() = default;
  // True when an event was taken; the swarm then queues a BehaviourEventTaken in its place.
  virtual bool poll(TimePoint now) = 0;

  template <class F>
  void for_each(F&& f) {
    for (auto* s : subs) f(*s);
  }

 protected:
  std::vector<SubBehaviour*> subs;  // fixed at construction
};

// Stands in the swarm's queue for the behaviour event the port holds.
struct BehaviourEventTaken {};
using QueuedEvent = SwarmEvent<BehaviourEventTaken>;

}  // namespace detail

// The swarm without its behaviour's types; see Swarm<B>.
class SwarmBase {
 public:
  ~SwarmBase();
  SwarmBase(const SwarmBase&) = delete;
  SwarmBase& operator=(const SwarmBase&) = delete;

  const PeerId& local_peer_id() const;
  const SwarmConfig& config() const;

  // Serves inbound streams of `protocol` on every connection (and announces it
  // through Identify). Replaces an earlier handler of the same protocol.
  void set_stream_handler(std::string protocol, StreamHandler handler);
  std::vector<std::string> supported_protocols() const;

  // Starts a listener; a NewListenAddr event follows for each of its
  // addresses (one per interface for an unspecified host, the real port for
  // port 0). Errors: InvalidAddress, Io.
  NetResult<ListenerId> listen_on(const Multiaddr& addr);
  // Closes the listener (ExpiredListenAddr events); false when unknown.
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addrs() const;
  // The addresses of one listener (none when unknown).
  std::vector<Multiaddr> listen_addrs(ListenerId id) const;

  // Starts a dial; its outcome is a SwarmConnectionEstablished or an
  // OutgoingConnectionError event. A /p2p component names the peer the remote
  // must prove. Errors (nothing started): Denied (a sub-behaviour refused,
  // e.g. the pending-outgoing limit), InvalidAddress (the local peer), Closed (stopped).
  NetResult<ConnectionId> dial(const Multiaddr& addr);
  // Dials `peer` at the addresses the sub-behaviours know for it, gathered
  // in field order (Identify's cache first) and tried one after another.
  // Errors: as dial(); InvalidAddress when no address is known.
  NetResult<ConnectionId> dial_peer(const PeerId& peer);
  // Dials `peer` at `addrs`, tried in the given order until one connects to
  // that very peer (an address that reaches another peer fails and the next
  // is tried). Errors: as dial(); InvalidAddress when no address names it.
  NetResult<ConnectionId> dial_peer_at(const PeerId& peer, std::vector<Multiaddr> addrs);

  // Closes every connection to `peer`. Errors: Closed when none is established.
  NetResult<void> disconnect_peer_id(const PeerId& peer);
  // Closes one connection; false when unknown.
  bool close_connection(ConnectionId id);

  // Confirms an external address: every sub-behaviour is told, then the
  // swarm's set gets it and an ExternalAddrConfirmed event follows.
  void add_external_address(const Multiaddr& addr);
  std::vector<Multiaddr> external_addrs() const;

  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::size_t num_established(const PeerId& peer) const;
  std::size_t num_established() const;
  std::shared_ptr<Connection> connection(ConnectionId id) const;

  void stop();

  struct State;

 protected:
  // Requires: `port` is not null. Attaches every sub-behaviour.
  SwarmBase(Executor ex, Ed25519Keypair key, std::unique_ptr<detail::BehaviourPort> port, SwarmConfig config);
  std::optional<detail::QueuedEvent> poll_queued();
  awaitable<std::optional<detail::QueuedEvent>> next_queued();
  // Keeps the state (and the behaviour port it owns) alive, for a wait that
  // may end after this object is gone.
  std::shared_ptr<const void> state_ref() const;

 private:
  std::shared_ptr<State> st_;
};

template <SwarmBehaviour B>
class Swarm : public SwarmBase {
 public:
  using Behaviour = B;
  using Event = SwarmEvent<typename B::Event>;

  // Requires: `behaviour` is not null. Attaches every sub-behaviour.
  Swarm(Executor ex, Ed25519Keypair key, std::unique_ptr<B> behaviour, SwarmConfig config = {})
      : Swarm(std::move(ex), std::move(key), new Port(std::move(behaviour)), std::move(config)) {}

  B& behaviour() { return *port_->behaviour; }

  // The next event, if one is queued.
  std::optional<Event> poll_event() { return typed(*port_, poll_queued()); }
  // Waits for the next event; nullopt once the swarm is stopped and drained.
  // Requires: one waiter at a time.
  awaitable<std::optional<Event>> next_event() {
    const auto keep = state_ref();
    Port* port = port_;
    auto q = co_await next_queued();
    co_return typed(*port, std::move(q));
  }

 private:
  struct Port final : detail::BehaviourPort {
    explicit Port(std::unique_ptr<B> b) : behaviour(std::move(b)) {
      behaviour->for_each([this](SubBehaviour& s) { subs.push_back(&s); });
    }
    bool poll(TimePoint now) override {
      auto e = behaviour->poll(now);
      if (!e) return false;
      events.push_back(std::move(*e));
      return true;
    }
    std::unique_ptr<B> behaviour;
    std::deque<typename B::Event> events;  // one per BehaviourEventTaken in the swarm's queue, same order
  };

  // Takes ownership of `port` (handed to the base at once).
  Swarm(Executor ex, Ed25519Keypair key, Port* port, SwarmConfig config)
      : SwarmBase(std::move(ex), std::move(key), std::unique_ptr<detail::BehaviourPort>(port), std::move(config)),
        port_(port) {}

  static std::optional<Event> typed(Port& port, std::optional<detail::QueuedEvent> q) {
    if (!q) return std::nullopt;
    return std::visit(
        [&port]<class T>(T&& e) -> Event {
          if constexpr (std::same_as<std::decay_t<T>, BehaviourEvent<detail::BehaviourEventTaken>>) {
            auto ev = std::move(port.events.front());
            port.events.pop_front();
            return BehaviourEvent<typename B::Event>{std::move(ev)};
          } else {
            return Event(std::forward<T>(e));
          }
        },
        std::move(*q));
  }

  Port* port_;  // owned by the swarm's state
};

}  // namespace p2p
