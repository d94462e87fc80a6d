/*
 * Runs a libp2p-style swarm: State keeps the listeners, the established connections, the inbound
 * set-ups under way and the named outgoing dials, and reports to two audiences, the sub-behaviours
 * through notify() and the owner through the event queue that emit() fills and pop() drains.
 * Accept loops and dial tasks get sockets, upgrade them within the set-up time-out and hand each
 * result to established(), which records the connection and gives it a close callback that leads
 * to closed(). The run loop fires sub-behaviour deadlines, polls the behaviours while the queue
 * has room and closes idle connections. SwarmBase forwards to State; it attaches the behaviours
 * before starting the loop, and stop() detaches them before anything closes.
 */
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/dns.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <map>

#include "base/log.hpp"
#include "p2p/swarm/upgrade.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {

namespace {

// Component name shared by every log line in this file.
constexpr std::string_view kLog = "p2p::swarm";

// A task whose failure leaves nothing to report but the log.
void log_task_failure(const std::string& what) {
  // The TaskGroup's default failure sink, and the fallback in the spawn handlers once State is
  // gone or stopped.
  VQ_LOG(Error, kLog, "swarm_task_failed", {"error", velquin::log_debug(what)});
}

// `a` naming `target` as the peer to reach: a relayed address keeps its
// relay's /p2p and gets the target after its /p2p-circuit.
Multiaddr for_target(const Multiaddr& a, const PeerId& target) {
  if (!a.has(Protocol::P2pCircuit)) return a.without_p2p().with_p2p(target);
  auto comps = a.components();
  if (!comps.empty() && comps.back().protocol == Protocol::P2p) comps.pop_back();
  Multiaddr out(std::move(comps));
  return out.with_p2p(target);
}

// The idle check runs ten times per time-out, at least every second.
std::chrono::milliseconds idle_check_interval(std::chrono::milliseconds timeout) {
  // Examples: a 30 s time-out gives 3000 ms, clamped to 1000; 5 s gives 500 ms; 50 ms gives 5 ms,
  // raised to 10.
  return std::clamp(timeout / 10, std::chrono::milliseconds{10}, std::chrono::milliseconds{1000});
}

// How a dial leaves and sets its connection up.
struct DialMode {
  // Set only for hole punches: dial from a listener's port and dial all addresses in one set-up.
  bool from_listen_port = false;
  // The direction the upgrade runs in, which a hole punch may set to Inbound even though this side
  // dialled.
  Direction role = Direction::Outbound;
};

}  // namespace

// Owned through shared_ptr: each coroutine holds `self` so State outlives it, while connection
// callbacks and spawn failure handlers hold only weak pointers.
struct SwarmBase::State final : SwarmContext, std::enable_shared_from_this<SwarmBase::State> {
  struct Listener {
    // Exactly one of `listener` and `transport` is set: a TCP listener, or the sub-behaviour
    // transport that listens under this id.
    std::shared_ptr<TcpListener> listener;  // null for a sub-behaviour's transport
    std::vector<Multiaddr> addrs;
    BehaviourTransport* transport = nullptr;
  };
  struct Entry {
    std::shared_ptr<Connection> conn;
    PeerId peer;
    ConnectedPoint endpoint;
    TimePoint idle_since;
    // Set by the idle check or the interface rescan before they close; closed() reports it in
    // place of the connection's own reason, and idle_for and check_idle skip the entry once it is
    // set.
    std::optional<NetError> close_cause;  // why the swarm closed it
    // The local interface address of a TCP connection: when it leaves the
    // interfaces, the connection is dead (see rescan_interfaces).
    std::optional<asio::ip::address> local_ip;
  };

  Executor ex;
  Ed25519Keypair key;
  PeerId peer;
  SwarmConfig cfg;
  std::unique_ptr<detail::BehaviourPort> behaviour;
  // Shared with every upgrade, so handlers set later still serve streams negotiated after that.
  std::shared_ptr<ProtocolRegistry> registry = std::make_shared<ProtocolRegistry>();
  std::map<ListenerId, Listener> listeners;
  // Only established connections; set-ups under way live in pending_in or dialing.
  std::map<ConnectionId, Entry> conns;
  std::vector<Multiaddr> external;
  // emit() always appends; the capacity only stops the run loop's polling and the accept loops, so
  // the queue can grow past it.
  std::deque<detail::QueuedEvent> queue;
  // Incoming set-ups under way; cancelling the timer drops one (drop_pending).
  struct PendingIn {
    // Created to expire at time_point::max, so only drop_pending's cancel completes its wait.
    std::shared_ptr<asio::steady_timer> dropped;
    bool heard = false;  // the remote has sent something
    // The socket while its set-up waits for the remote's first bytes (owned
    // by the set-up; -1 once heard): bytes the kernel holds for it count as
    // heard before the wait's completion has run, since a busy loop may take
    // many more connections first.
    int fd = -1;
  };
  // Erased both by drop_pending and by inbound_task when its race ends.
  std::map<ConnectionId, PendingIn> pending_in;
  // Outgoing dials under way that name their peer (hole punches aside).
  std::map<ConnectionId, PeerId> dialing;
  // Follows the interfaces' addresses once a TCP listener runs.
  std::unique_ptr<InterfaceWatch> interface_watch;
  // Its expiry is the next deadline; wake() cancels it to run a pass at once.
  asio::steady_timer loop_wake;   // the run loop sleeps on it
  asio::steady_timer owner_wake;  // next_event() sleeps on it
  // Constructed to expire at time_point::max, so only pop() or remove_listener's cancel wakes the
  // accept loops.
  asio::steady_timer room;        // accept loops wait on it while the queue is full
  // Set by wake(); run() checks it before sleeping so a wake during a pass is not lost.
  bool woken = false;
  bool stopped = false;
  // Together these keep at most one release_later task alive at a time.
  bool release_armed = false;  // a release_memory run is due
  bool release_again = false;  // ... and a connection closed since it was set
  // One counter for dials and inbound set-ups alike, starting at 1, so an id names one attempt in
  // either direction.
  ConnectionId next_connection = 1;
  ListenerId next_listener = 1;
  // The run loop, the accept loops and the connection set-ups; stop() cancels them.
  TaskGroup tasks;

  // `peer` is computed from the member `key`, which is declared and initialised before it.
  State(Executor e, Ed25519Keypair k, std::unique_ptr<detail::BehaviourPort> b, SwarmConfig c)
      : ex(std::move(e)),
        key(std::move(k)),
        peer(key.peer_id()),
        cfg(std::move(c)),
        behaviour(std::move(b)),
        loop_wake(ex),
        owner_wake(ex),
        room(ex, Clock::time_point::max()),
        tasks(ex, log_task_failure) {}

  // ---- SwarmContext
  Executor executor() const override { return ex; }
  const Ed25519Keypair& local_key() const override { return key; }
  const PeerId& local_peer_id() const override { return peer; }
  void set_stream_handler(std::string protocol, StreamHandler handler) override {
    // Replaces an earlier handler for the same protocol.
    registry->handlers[std::move(protocol)] = std::move(handler);
  }
  std::vector<std::string> supported_protocols() const override { return registry->names(); }
  // Listener addresses concatenated in listener-id order.
  std::vector<Multiaddr> listen_addrs() const override {
    std::vector<Multiaddr> out;
    for (const auto& [_, l] : listeners) out.insert(out.end(), l.addrs.begin(), l.addrs.end());
    return out;
  }
  std::vector<Multiaddr> external_addrs() const override { return external; }
  // Null for an id that never existed, is still being set up, or has already closed.
  std::shared_ptr<Connection> connection(ConnectionId id) const override {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.conn;
  }
  // Direct connections before relayed ones (a hole punch's connection
  // takes over from the circuit); then connections that heard from the peer
  // lately before quiet ones: of two connections, one of them dead (the
  // peer moved, the old one not yet found out), the live one is the one
  // protocols open streams on. Otherwise the oldest first, so that the
  // choice does not flip between two live connections.
  std::vector<ConnectionId> connections_to(const PeerId& p) const override {
    // A connection not heard from in over 10 s counts as quiet.
    constexpr auto kQuiet = std::chrono::seconds(10);
    const auto now = Clock::now();
    struct Ranked {
      bool relayed;
      bool quiet;
      Clock::time_point heard;
      ConnectionId id;
    };
    std::vector<Ranked> ranked;
    for (const auto& [id, e] : conns) {
      if (e.peer != p) continue;
      const auto heard = e.conn->last_received();
      // Relayed means the remote address contains /p2p-circuit.
      ranked.push_back({e.endpoint.remote_addr.has(Protocol::P2pCircuit), now - heard > kQuiet, heard, id});
    }
    // Example: ids 3 (direct, live), 5 (relayed, live), 7 (direct, heard 12 s ago) and 9 (direct,
    // heard 20 s ago) rank 3, 7, 9, 5. Two live ones compare equal, so stable_sort keeps the map's
    // ascending-id order among them.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
      if (x.relayed != y.relayed) return !x.relayed;
      if (x.quiet != y.quiet) return !x.quiet;
      return x.quiet && x.heard > y.heard;
    });
    std::vector<ConnectionId> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(r.id);
    return out;
  }
  // Gathers the given addresses and every sub-behaviour's addresses for the peer, normalises each
  // with for_target and drops duplicates, then reuses a dial under way or starts a new one.
  NetResult<ConnectionId> dial_peer(const PeerId& target, std::vector<Multiaddr> given) override {
    std::vector<Multiaddr> addrs;
    auto add = [&](const Multiaddr& a) {
      // An address naming another peer is skipped unless relayed, since there the named peer is
      // the relay.
      if (auto named = a.peer_id(); named && *named != target && !a.has(Protocol::P2pCircuit)) return;
      Multiaddr full = for_target(a, target);
      if (std::find(addrs.begin(), addrs.end(), full) == addrs.end()) addrs.push_back(std::move(full));
    };
    for (const auto& a : given) add(a);
    behaviour->for_each([&](SubBehaviour& b) {
      for (const auto& a : b.addresses_of_peer(target)) add(a);
    });
    // A dial to the peer already under way answers this one too: two at once
    // would leave two connections (a discovery's dial and a lookup's, say).
    for (const auto& [id, p] : dialing)
      if (p == target) return id;
    if (addrs.empty()) return net_fail(Errc::InvalidAddress, "no addresses known for peer " + target.to_base58());
    return start_dial(target, std::move(addrs));
  }
  // Unlike dial_peer: only the given addresses, no de-duplication, and no reuse of a dial under
  // way.
  NetResult<ConnectionId> dial_addrs(const PeerId& target, std::vector<Multiaddr> given) override {
    std::vector<Multiaddr> addrs;
    for (const auto& a : given) {
      if (auto named = a.peer_id(); named && *named != target && !a.has(Protocol::P2pCircuit)) continue;
      addrs.push_back(for_target(a, target));
    }
    if (addrs.empty()) return net_fail(Errc::InvalidAddress, "no addresses to dial for peer " + target.to_base58());
    return start_dial(target, std::move(addrs));
  }
  // Every /p2p is replaced here, relayed addresses included; the dial binds to a listener's port
  // and runs in the given role.
  NetResult<ConnectionId> dial_hole_punch(const PeerId& target, std::vector<Multiaddr> given, Direction role) override {
    std::vector<Multiaddr> addrs;
    for (const auto& a : given) {
      if (auto named = a.peer_id(); named && *named != target) continue;
      addrs.push_back(a.without_p2p().with_p2p(target));
    }
    if (addrs.empty()) return net_fail(Errc::InvalidAddress, "no addresses to dial for peer " + target.to_base58());
    return start_dial(target, std::move(addrs), DialMode{true, role});
  }
  void close_connection(ConnectionId id) override {
    // Only asks the connection to close; the entry leaves conns when closed() runs from its
    // callback.
    if (auto it = conns.find(id); it != conns.end()) it->second.conn->close();
  }
  void wake() override {
    woken = true;
    loop_wake.cancel();
  }
  // Null while the connection is unknown, being closed, closed or in use; otherwise the time since
  // the later of idle_since and its last activity.
  std::optional<Duration> idle_for(ConnectionId id) const override {
    auto it = conns.find(id);
    if (it == conns.end() || it->second.close_cause || it->second.conn->closed() || in_use(id, it->second))
      return std::nullopt;
    const auto since = std::max(it->second.idle_since, it->second.conn->last_activity());
    return std::chrono::duration_cast<Duration>(Clock::now() - since);
  }
  bool has_run_protocol(ConnectionId id) const override {
    auto it = conns.find(id);
    // Unknown ids count as having run a protocol.
    return it == conns.end() || it->second.conn->has_run_protocol();
  }
  bool drop_pending(ConnectionId id) override {
    auto it = pending_in.find(id);
    if (it == pending_in.end()) return false;
    // Completes the `dropped` wait in inbound_task, which wins its race and reports Denied.
    it->second.dropped->cancel();
    pending_in.erase(it);
    return true;
  }
  bool pending_heard(ConnectionId id) const override {
    auto it = pending_in.find(id);
    // A set-up no longer pending is treated as heard.
    if (it == pending_in.end() || it->second.heard) return true;
    int queued = 0;
    // FIONREAD counts bytes the kernel already holds for the socket. An fd of -1 or a failing
    // ioctl reads as not heard.
    return it->second.fd >= 0 && ::ioctl(it->second.fd, FIONREAD, &queued) == 0 && queued > 0;
  }

  // Ignored for an unknown listener, after stop, for an address already present on add, and for
  // one absent on removal.
  void listener_addr(ListenerId id, const Multiaddr& addr, bool added) override {
    auto it = listeners.find(id);
    if (it == listeners.end() || stopped) return;
    auto& addrs = it->second.addrs;
    const auto at = std::find(addrs.begin(), addrs.end(), addr);
    if (added) {
      if (at != addrs.end()) return;
      addrs.push_back(addr);
      notify(FromSwarmNewListenAddr{id, addr});
      emit(NewListenAddr{id, addr});
    } else {
      if (at == addrs.end()) return;
      addrs.erase(at);
      // An address of this host that it no longer has is no external address either.
      std::erase(external, addr);
      notify(FromSwarmExpiredListenAddr{id, addr});
      emit(ExpiredListenAddr{id, addr});
    }
  }
  // Connections from sub-behaviour transports; the socket is closed if its listener is gone or the
  // swarm is stopped.
  void listener_incoming(ListenerId id, ByteSocket sock, Multiaddr local, Multiaddr remote) override {
    if (stopped || !listeners.contains(id)) {
      boost::system::error_code ignore;
      sock.close(ignore);
      return;
    }
    incoming(std::move(sock), std::move(local), std::move(remote));
  }
  // The transport reported the closure, so nothing is closed here; the entry goes and its
  // addresses are reported expired.
  void listener_closed(ListenerId id, const NetError& why) override {
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    VQ_LOG(Debug, kLog, "listener_closed", {"listener", std::to_string(id)}, {"error", velquin::log_debug(why.what())});
    auto l = std::move(it->second);
    listeners.erase(it);
    for (const auto& a : l.addrs) {
      notify(FromSwarmExpiredListenAddr{id, a});
      emit(ExpiredListenAddr{id, a});
    }
  }
  // The first transport in for_each order that handles `addr`; null means plain TCP.
  BehaviourTransport* transport_for(const Multiaddr& addr) const {
    BehaviourTransport* found = nullptr;
    behaviour->for_each([&](SubBehaviour& b) {
      if (auto* t = b.transport(); !found && t && t->handles(addr)) found = t;
    });
    return found;
  }

  // Keep-alive streams settle it at once; otherwise any sub-behaviour that keeps the connection
  // alive.
  bool in_use(ConnectionId id, const Entry& e) const {
    bool busy = e.conn->has_keep_alive_streams();
    if (!busy) behaviour->for_each([&](SubBehaviour& b) { busy = busy || b.keep_alive(id); });
    return busy;
  }

  // ---- events
  void emit(detail::QueuedEvent e) {
    // No capacity check here; only the run loop and the accept loops consult it.
    queue.push_back(std::move(e));
    // Wakes next_queued.
    owner_wake.cancel();
  }
  void notify(const FromSwarm& f) {
    // After stop the behaviours are detached, so they are no longer told anything.
    if (stopped) return;
    const auto now = Clock::now();
    behaviour->for_each([&](SubBehaviour& b) { b.on_swarm_event(f, now); });
  }
  std::size_t count(const PeerId& p) const {
    // A linear scan of conns.
    return static_cast<std::size_t>(
        std::count_if(conns.begin(), conns.end(), [&](const auto& kv) { return kv.second.peer == p; }));
  }

  // ---- the loop: deadlines, polling in field order, idle time-out
  awaitable<void> run() {
    // Keeps State alive for as long as the loop runs.
    auto self = shared_from_this();
    while (!stopped) {
      woken = false;
      const auto now = Clock::now();
      behaviour->for_each([&](SubBehaviour& b) {
        // Deadlines due are fired before polling, so what they produce can be polled in the same
        // pass.
        if (auto d = b.next_deadline(); d && *d <= now) b.on_deadline(now);
      });
      // Each successful poll queues a BehaviourEventTaken; at capacity polling stops until pop()
      // drains below it and wakes the loop.
      while (queue.size() < cfg.event_queue_capacity && behaviour->poll(now))
        emit(BehaviourEvent<detail::BehaviourEventTaken>{});
      // The next wake is the earliest of the idle check and all behaviour deadlines.
      std::optional<TimePoint> next = check_idle(now);
      behaviour->for_each([&](SubBehaviour& b) {
        if (auto d = b.next_deadline(); d && (!next || *d < *next)) next = *d;
      });
      // A wake during this pass means new work, so the loop passes again without sleeping.
      if (woken || stopped) continue;
      // With no connections and no deadlines the loop sleeps until something cancels the timer.
      loop_wake.expires_at(next.value_or(Clock::time_point::max()));
      co_await loop_wake.async_wait(use_nothrow);
    }
  }

  std::optional<TimePoint> check_idle(TimePoint now) {
    // No connections, no idle check due, so run() may sleep indefinitely.
    if (conns.empty()) return std::nullopt;
    std::vector<ConnectionId> idle;
    for (auto& [id, e] : conns) {
      if (e.close_cause) continue;
      if (in_use(id, e)) {
        // While in use the idle clock restarts, so idleness counts from the last moment of use.
        e.idle_since = now;
        continue;
      }
      e.idle_since = std::max(e.idle_since, e.conn->last_activity());
      // Example: a 30 s time-out and last activity 31 s ago marks the connection idle.
      if (now - e.idle_since >= cfg.idle_connection_timeout) idle.push_back(id);
    }
    // Closed in a second pass after the scan of conns, as rescan_interfaces does.
    for (auto id : idle) {
      auto& e = conns.at(id);
      // Set before close() so the closed event reports Timeout and later checks skip this entry.
      e.close_cause =
          NetError(Errc::Timeout, "connection idle for " + std::to_string(cfg.idle_connection_timeout.count()) + " ms");
      e.conn->close();
    }
    // The next check, one interval after now.
    return now + idle_check_interval(cfg.idle_connection_timeout);
  }

  // ---- connections
  void established(ConnectionId id, std::shared_ptr<Connection> conn, ConnectedPoint ep,
                   std::optional<asio::ip::address> local_ip = std::nullopt) {
    const PeerId remote = conn->remote_peer();
    const bool inbound = ep.direction == Direction::Inbound;
    NetResult<void> ok;
    // A stopped swarm or a connection to ourselves is refused before any sub-behaviour sees it.
    if (stopped) ok = net_fail(Errc::Closed, "swarm stopped");
    else if (remote == peer) ok = net_fail(Errc::Denied, "connection to the local peer");
    const auto now = Clock::now();
    // Each sub-behaviour may refuse; the first refusal skips the rest.
    behaviour->for_each([&](SubBehaviour& b) {
      if (!ok) return;
      ok = inbound ? b.handle_established_inbound(id, remote, ep.local_addr, ep.remote_addr, now)
                   : b.handle_established_outbound(id, remote, ep.remote_addr, now);
    });
    if (!ok) {
      // Started with a callback that ignores the close, so closed() never runs for a connection
      // that never entered conns.
      conn->start([](const NetError&) {});
      conn->close();
      if (inbound) {
        notify(FromSwarmListenFailure{id, ep.local_addr, ep.remote_addr, ok.error()});
        emit(IncomingConnectionError{id, ep.local_addr, ep.remote_addr, std::move(ok.error())});
      } else {
        notify(FromSwarmDialFailure{id, remote, ok.error()});
        emit(OutgoingConnectionError{id, remote, std::move(ok.error())});
      }
      return;
    }
    conn->set_id(id);
    // Counted before the entry is added: sub-behaviours get the number of other connections, the
    // owner the total including this one.
    const std::size_t others = count(remote);
    conns.emplace(id, Entry{conn, remote, ep, now, std::nullopt, local_ip});
    // A weak pointer, so a connection does not keep State alive.
    std::weak_ptr<State> weak = shared_from_this();
    conn->start([weak, id](const NetError& why) {
      if (auto st = weak.lock()) st->closed(id, why);
    });
    notify(FromSwarmConnectionEstablished{id, remote, ep, others});
    emit(SwarmConnectionEstablished{remote, id, ep, others + 1});
    // Lets the run loop poll the behaviours after the notification.
    wake();
  }

  void closed(ConnectionId id, const NetError& why) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    // Moved out and erased before notifying, so `remaining` excludes it.
    Entry e = std::move(it->second);
    conns.erase(it);
    const std::size_t remaining = count(e.peer);
    notify(FromSwarmConnectionClosed{id, e.peer, e.endpoint, remaining});
    // A swarm-chosen cause (idle, lost address) wins over the connection's own reason.
    emit(SwarmConnectionClosed{e.peer, id, e.endpoint, remaining, e.close_cause.value_or(why)});
    wake();
    if (cfg.release_memory && !stopped) {
      // A run already waiting is asked for one more round instead of spawning a second task.
      if (release_armed) {
        release_again = true;
      } else {
        release_armed = true;
        tasks.spawn(release_later());
      }
    }
  }

  // Lets what closed connections held go (their streams' handlers end a
  // moment after the close), then calls release_memory; once more a delay
  // later when connections closed meanwhile.
  awaitable<void> release_later() {
    // Each round waits release_delay before release_memory; a close during the wait makes the loop
    // repeat once more.
    auto self = shared_from_this();
    asio::steady_timer t(ex);
    do {
      release_again = false;
      t.expires_after(cfg.release_delay);
      co_await t.async_wait(use_nothrow);
      if (stopped) co_return;
      cfg.release_memory();
    } while (release_again);
    // Cleared only after the final round, so closes meanwhile set release_again instead.
    release_armed = false;
  }

  // The endpoint of the first listener of `addr`'s family, to dial from.
  std::optional<asio::ip::tcp::endpoint> listen_endpoint_for(const Multiaddr& addr) const {
    const auto& c = addr.components();
    if (c.empty()) return std::nullopt;
    // Ip6 and Dns6 count as IPv6; every other first component (ip4, dns4, dns) counts as IPv4.
    const bool v6 = c[0].protocol == Protocol::Ip6 || c[0].protocol == Protocol::Dns6;
    for (const auto& [_, l] : listeners) {
      if (!l.listener) continue;  // a sub-behaviour's transport
      const auto ep = l.listener->local_endpoint();
      // The first TCP listener in id order with that family and a real port.
      if (ep.port() != 0 && ep.address().is_v6() == v6) return ep;
    }
    return std::nullopt;
  }

  // Dials `addrs` and sets up the first that connects: one address as it is
  // (through the sub-behaviour's transport that handles it, if any); several
  // (a hole punch's, all TCP) all at once (tcp_dial_first). `index`: set to
  // the index of the address connected; `local_ip`: to the local address of
  // a TCP connection's socket.
  awaitable<NetResult<std::shared_ptr<Connection>>> dial_and_upgrade(std::vector<Multiaddr> addrs,
                                                                     std::optional<PeerId> expected, DialMode mode,
                                                                     std::size_t* index,
                                                                     std::optional<asio::ip::address>* local_ip) {
    // A single address a sub-behaviour transport handles is dialled by it and not by TCP; `index`
    // and `local_ip` stay unset.
    if (auto* t = addrs.size() == 1 ? transport_for(addrs[0]) : nullptr) {
      auto sock = co_await t->dial(addrs[0]);
      if (!sock) co_return std::unexpected(std::move(sock.error()));
      co_return co_await upgrade_connection(std::move(*sock), addrs[0], mode.role, key, std::move(expected), registry,
                                            cfg.connection);
    }
    NetResult<asio::ip::tcp::socket> sock = net_fail(Errc::InvalidAddress, "no address to dial");
    if (addrs.size() == 1) {
      std::optional<asio::ip::tcp::endpoint> local;
      // Binding to the listener's endpoint makes the remote see the listening port.
      if (mode.from_listen_port || cfg.port_reuse) local = listen_endpoint_for(addrs[0]);
      sock = co_await tcp_dial(addrs[0], local, mode.from_listen_port);
    } else {
      std::vector<TcpDialTarget> targets;
      for (auto& a : addrs) {
        std::optional<asio::ip::tcp::endpoint> local;
        if (mode.from_listen_port || cfg.port_reuse) local = listen_endpoint_for(a);
        targets.push_back({std::move(a), local});
      }
      // All targets dialled at once; `index` comes back for the winner only.
      auto first = co_await tcp_dial_first(std::move(targets), mode.from_listen_port);
      if (first) {
        *index = first->index;
        sock = std::move(first->socket);
      } else {
        sock = std::unexpected(std::move(first.error()));
      }
    }
    if (!sock) co_return std::unexpected(std::move(sock.error()));
    boost::system::error_code ec;
    const auto rep = sock->remote_endpoint(ec);
    // The socket's actual remote endpoint, not the multiaddr dialled; empty when unreadable.
    Multiaddr remote = ec ? Multiaddr() : tcp_multiaddr(rep);
    // Left unset when the local endpoint cannot be read, so rescan_interfaces never closes that
    // connection.
    if (const auto lep = sock->local_endpoint(ec); !ec) *local_ip = lep.address();
    co_return co_await upgrade_connection(ByteSocket(std::move(*sock)), std::move(remote), mode.role, key,
                                          std::move(expected), registry, cfg.connection);
  }

  // Replaces every /dnsaddr address by the addresses it stands for (those
  // naming `expected`, when given), with the last resolution error.
  struct Resolved {
    // Resolved addresses and passed-through ones, in input order.
    std::vector<Multiaddr> addrs;
    // Only the last failure is kept; earlier ones are overwritten.
    std::optional<NetError> error;
  };
  // A failing /dnsaddr is skipped and the rest go on; resolved addresses with no /p2p are kept
  // even when `expected` is set.
  awaitable<Resolved> resolve_dnsaddrs(std::vector<Multiaddr> addrs, std::optional<PeerId> expected) {
    std::vector<Multiaddr> out;
    std::optional<NetError> last;
    for (auto& a : addrs) {
      if (!a.has(Protocol::Dnsaddr)) {
        out.push_back(std::move(a));
        continue;
      }
      if (!cfg.dnsaddr) {
        last = NetError(Errc::InvalidAddress, "cannot dial " + a.to_string() + ": no dnsaddr resolver");
        continue;
      }
      // Captured before `a` is moved into the resolver.
      const std::string text = a.to_string();
      auto r = co_await cfg.dnsaddr->resolve(std::move(a));
      if (!r) {
        last = std::move(r.error()).context("failed to resolve " + text);
        continue;
      }
      for (auto& x : *r) {
        if (expected && x.peer_id() && *x.peer_id() != *expected) continue;
        out.push_back(std::move(x));
      }
    }
    co_return Resolved{std::move(out), std::move(last)};
  }

  awaitable<void> dial_task(ConnectionId id, std::optional<PeerId> expected, std::vector<Multiaddr> addrs,
                            DialMode mode) {
    // Keeps State alive across the awaits.
    auto self = shared_from_this();
    std::optional<NetError> last;
    // Resolution runs only when some address is /dnsaddr; its last error becomes the fallback
    // failure.
    if (std::any_of(addrs.begin(), addrs.end(), [](const Multiaddr& a) { return a.has(Protocol::Dnsaddr); })) {
      auto expanded = co_await resolve_dnsaddrs(std::move(addrs), expected);
      addrs = std::move(expanded.addrs);
      last = std::move(expanded.error);
    }
    // A hole punch dials all its addresses at once, in one set-up: only the
    // dial that meets the peer's own dial connects, and the peer dials now.
    // Any other dial tries them one after another.
    std::vector<std::vector<Multiaddr>> tries;
    if (mode.from_listen_port && !addrs.empty()) {
      tries.push_back(std::move(addrs));
    } else {
      for (auto& a : addrs) tries.push_back({std::move(a)});
    }
    for (auto& t : tries) {
      std::size_t index = 0;
      std::optional<asio::ip::address> local_ip;
      // Each try gets its own set-up time-out: three addresses at 10 s each can take up to 30 s.
      auto conn = co_await with_timeout(dial_and_upgrade(t, expected, mode, &index, &local_ip), cfg.setup_timeout,
                                        "connection set-up");
      if (conn) {
        dialing.erase(id);
        // The recorded remote address is the multiaddr dialled, t[index], not the one
        // dial_and_upgrade read off the socket.
        established(id, std::move(*conn), ConnectedPoint{Direction::Outbound, t[index], {}}, local_ip);
        co_return;
      }
      std::string tried;
      for (const auto& a : t) tried += (tried.empty() ? "" : ", ") + a.to_string();
      // The last failure, naming every address of that try, is what the final report carries.
      last = std::move(conn.error()).context("failed to dial " + tried);
      // After stop the remaining addresses are not tried.
      if (stopped) break;
    }
    dialing.erase(id);
    // With no address to try at all, the resolution error or a generic InvalidAddress is reported.
    NetError err = last.value_or(NetError(Errc::InvalidAddress, "no address to dial"));
    notify(FromSwarmDialFailure{id, expected, err});
    emit(OutgoingConnectionError{id, expected, std::move(err)});
  }

  NetResult<ConnectionId> start_dial(std::optional<PeerId> expected, std::vector<Multiaddr> addrs, DialMode mode = {}) {
    if (stopped) return net_fail(Errc::Closed, "swarm stopped");
    // Refused before an id is taken.
    if (expected && *expected == peer) return net_fail(Errc::InvalidAddress, "cannot dial the local peer");
    const ConnectionId id = next_connection++;
    NetResult<void> ok;
    const auto now = Clock::now();
    behaviour->for_each([&](SubBehaviour& b) {
      // The first sub-behaviour to refuse ends the checks and the dial.
      if (ok) ok = b.handle_pending_outbound(id, expected, addrs, now);
    });
    // A refusal reaches sub-behaviours and the caller's result, but queues no event for the owner.
    if (!ok) {
      notify(FromSwarmDialFailure{id, expected, ok.error()});
      return std::unexpected(std::move(ok.error()));
    }
    // Hole punches and dials with no named peer are not recorded, so dial_peer never joins them.
    if (expected && !mode.from_listen_port) dialing.emplace(id, *expected);
    // The handler runs only if the task fails with an exception.
    tasks.spawn(dial_task(id, expected, std::move(addrs), mode),
                [weak = weak_from_this(), id, expected](const std::string& what) {
                  auto st = weak.lock();
                  if (st) st->dialing.erase(id);
                  // After stop, or once State is gone, nobody is waiting, so the failure is only
                  // logged.
                  if (!st || st->stopped) return log_task_failure(what);
                  NetError err(Errc::Io, ContextError(what).context("connection set-up failed"));
                  st->notify(FromSwarmDialFailure{id, expected, err});
                  st->emit(OutgoingConnectionError{id, expected, std::move(err)});
                });
    return id;
  }

  // ---- listeners
  awaitable<void> accept_loop(ListenerId lid, std::shared_ptr<TcpListener> l) {
    // Keeps State alive while it accepts.
    auto self = shared_from_this();
    for (;;) {
      // A full queue holds new connections back: the owner drains first.
      while (!stopped && listeners.contains(lid) && queue.size() >= cfg.event_queue_capacity)
        co_await room.async_wait(use_nothrow);
      if (stopped || !listeners.contains(lid)) co_return;
      auto sock = co_await l->accept();
      // The listener may have been removed or the swarm stopped during the accept; the loop then
      // ends.
      if (stopped || !listeners.contains(lid)) co_return;
      if (!sock) {
        // Out of descriptors and the like: back off briefly and keep serving.
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        co_await t.async_wait(use_nothrow);
        continue;
      }
      boost::system::error_code ec;
      const auto lep = sock->local_endpoint(ec);
      Multiaddr local = ec ? Multiaddr() : tcp_multiaddr(lep);
      const auto rep = sock->remote_endpoint(ec);
      Multiaddr remote = ec ? Multiaddr() : tcp_multiaddr(rep);
      incoming(ByteSocket(std::move(*sock)), std::move(local), std::move(remote));
    }
  }

  void incoming(ByteSocket sock, Multiaddr local, Multiaddr remote) {
    // An id is taken even for a connection that sub-behaviours refuse.
    const ConnectionId id = next_connection++;
    boost::system::error_code ec;
    NetResult<void> ok;
    const auto now = Clock::now();
    behaviour->for_each([&](SubBehaviour& b) {
      if (ok) ok = b.handle_pending_inbound(id, local, remote, now);
    });
    if (!ok) {
      sock.close(ec);
      notify(FromSwarmListenFailure{id, local, remote, ok.error()});
      emit(IncomingConnectionError{id, local, remote, std::move(ok.error())});
      return;
    }
    Direction role = Direction::Inbound;
    behaviour->for_each([&](SubBehaviour& b) {
      // Any sub-behaviour can make the upgrade run as the dialer for this remote.
      if (b.set_up_inbound_as_dialer(remote)) role = Direction::Outbound;
    });
    // Queued before the set-up, so the owner sees the attempt whatever its outcome.
    emit(IncomingConnection{id, local, remote});
    // As with dials, the handler runs only when the task throws.
    tasks.spawn(inbound_task(id, std::move(sock), local, remote, role),
                [weak = weak_from_this(), id, local, remote](const std::string& what) {
                  auto st = weak.lock();
                  if (!st || st->stopped) return log_task_failure(what);
                  NetError err(Errc::Io, ContextError(what).context("inbound connection set-up failed"));
                  st->notify(FromSwarmListenFailure{id, local, remote, err});
                  st->emit(IncomingConnectionError{id, local, remote, std::move(err)});
                });
  }

  // The set-up of an accepted connection, which notes when the remote first
  // sends something: a dialer speaks first (the listener waits for its
  // proposal), so one that stays silent has stalled (pending_heard).
  awaitable<NetResult<std::shared_ptr<Connection>>> hear_then_upgrade(ConnectionId id, ByteSocket sock,
                                                                      Multiaddr remote, Direction role) {
    // Only an Inbound-role set-up waits: in the Outbound role this side speaks first, and
    // inbound_task already marked it heard.
    if (role == Direction::Inbound) {
      // Lets pending_heard query the kernel while this wait has not completed.
      if (auto it = pending_in.find(id); it != pending_in.end()) it->second.fd = sock.native_handle();
      // An error here shows again in the upgrade's first read.
      co_await sock.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (auto it = pending_in.find(id); it != pending_in.end()) {
        it->second.heard = true;
        // From here pending_heard answers from `heard` and no longer touches the descriptor.
        it->second.fd = -1;
      }
    }
    co_return co_await upgrade_connection(std::move(sock), std::move(remote), role, key, std::nullopt, registry,
                                          cfg.connection);
  }

  awaitable<void> inbound_task(ConnectionId id, ByteSocket sock, Multiaddr local, Multiaddr remote, Direction role) {
    using namespace asio::experimental::awaitable_operators;
    // Keeps State alive through the set-up.
    auto self = shared_from_this();
    auto dropped = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    // A set-up in the Outbound role starts as heard.
    pending_in.emplace(id, PendingIn{dropped, role != Direction::Inbound});
    auto setup = with_timeout(hear_then_upgrade(id, std::move(sock), remote, role), cfg.setup_timeout,
                              "inbound connection set-up");
    // Whichever finishes first, set-up or drop, ends the race and the other operation is
    // cancelled.
    auto raced = co_await (std::move(setup) || dropped->async_wait(use_nothrow));
    // Erased whichever side won, so drop_pending afterwards returns false.
    pending_in.erase(id);
    NetResult<std::shared_ptr<Connection>> conn =
        net_fail(Errc::Denied, "incoming connection dropped while being set up");
    // Index 1 means drop_pending cancelled the timer, so the default Denied error stands.
    if (raced.index() == 0) conn = std::move(std::get<0>(raced));
    if (!conn) {
      notify(FromSwarmListenFailure{id, local, remote, conn.error()});
      emit(IncomingConnectionError{id, local, remote, std::move(conn.error())});
      co_return;
    }
    std::optional<asio::ip::address> local_ip;
    // Only a TCP connection not through a relay gets a local IP to watch.
    if (auto lep = tcp_endpoint(local); lep && !local.has(Protocol::P2pCircuit)) local_ip = lep->address();
    established(id, std::move(*conn), ConnectedPoint{Direction::Inbound, remote, local}, local_ip);
  }

  // The interfaces' addresses changed: every TCP listener on an unspecified
  // host reports the addresses it gained and lost, and every TCP connection
  // whose local address is gone is closed at once: its packets have nowhere
  // to go (the node changed network), and the peer will not say goodbye.
  void rescan_interfaces() {
    // Only TCP listeners on an unspecified host track interface changes.
    for (auto& [id, l] : listeners) {
      if (!l.listener || !l.listener->unspecified()) continue;
      const auto now_addrs = l.listener->current_addrs();
      const auto old = l.addrs;
      for (const auto& a : old)
        if (std::find(now_addrs.begin(), now_addrs.end(), a) == now_addrs.end()) listener_addr(id, a, false);
      for (const auto& a : now_addrs) listener_addr(id, a, true);
    }
    const auto present = local_addresses();
    std::vector<ConnectionId> gone;
    for (const auto& [id, e] : conns)
      if (e.local_ip && std::find(present.begin(), present.end(), *e.local_ip) == present.end()) gone.push_back(id);
    for (auto id : gone) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      auto& e = it->second;
      VQ_LOG(Debug, kLog, "connection_lost_its_address", {"peer", e.peer.to_base58()},
             {"local_ip", e.local_ip->to_string()});
      // A cause already set, such as an idle time-out, is kept.
      if (!e.close_cause)
        e.close_cause = NetError(Errc::Closed, "the local address " + e.local_ip->to_string() + " is gone");
      // The shared_ptr copy keeps the connection alive if the abort erases the entry that held it.
      auto conn = e.conn;  // the abort may end the entry
      conn->abort(*e.close_cause);
    }
  }

  awaitable<void> watch_interfaces() {
    auto self = shared_from_this();
    // Ends when the watch reports no further change, or on stop.
    while (!stopped && interface_watch && co_await interface_watch->changed()) {
      if (stopped) co_return;
      rescan_interfaces();
    }
  }

  void stop() {
    if (stopped) return;
    // Behaviours are detached first; then stopped = true makes notify() a no-op for the closures
    // that follow.
    behaviour->for_each([](SubBehaviour& b) { b.detach(); });
    stopped = true;
    if (interface_watch) interface_watch->close();
    for (auto& [_, l] : listeners)
      if (l.listener) l.listener->close();
    for (auto& [_, e] : conns) e.conn->close();
    // The three cancels wake the run loop, next_queued and the accept loops so each sees
    // `stopped`.
    loop_wake.cancel();
    owner_wake.cancel();
    room.cancel();
    tasks.stop();
  }
};

SwarmBase::SwarmBase(Executor ex, Ed25519Keypair key, std::unique_ptr<detail::BehaviourPort> port, SwarmConfig config)
    : st_(std::make_shared<State>(std::move(ex), std::move(key), std::move(port), std::move(config))) {
  // Behaviours are attached before the run loop starts, so its first pass sees them.
  st_->behaviour->for_each([&](SubBehaviour& b) { b.attach(*st_); });
  st_->tasks.spawn(st_->run());
}

// stop() returns at once when already stopped, so calling it before destruction is harmless.
SwarmBase::~SwarmBase() { stop(); }

const PeerId& SwarmBase::local_peer_id() const { return st_->peer; }
const SwarmConfig& SwarmBase::config() const { return st_->cfg; }

void SwarmBase::set_stream_handler(std::string protocol, StreamHandler handler) {
  st_->set_stream_handler(std::move(protocol), std::move(handler));
}
std::vector<std::string> SwarmBase::supported_protocols() const { return st_->supported_protocols(); }

// A sub-behaviour transport takes the address first; otherwise TCP listens.
NetResult<ListenerId> SwarmBase::listen_on(const Multiaddr& addr) {
  if (st_->stopped) return net_fail(Errc::Closed, "swarm stopped");
  if (auto* t = st_->transport_for(addr)) {
    const ListenerId id = st_->next_listener++;
    // Inserted before listen() so address callbacks during it find the listener; removed if listen
    // fails.
    st_->listeners.emplace(id, State::Listener{nullptr, {}, t});
    if (auto r = t->listen(id, addr); !r) {
      st_->listeners.erase(id);
      return std::unexpected(std::move(r.error()));
    }
    return id;
  }
  auto l = TcpListener::listen(st_->ex, addr);
  if (!l) return std::unexpected(std::move(l.error()));
  auto shared = std::make_shared<TcpListener>(std::move(*l));
  const ListenerId id = st_->next_listener++;
  // The TCP listener's addresses are recorded and announced before its accept loop starts.
  st_->listeners.emplace(id, State::Listener{shared, shared->addrs()});
  for (const auto& a : shared->addrs()) {
    st_->notify(FromSwarmNewListenAddr{id, a});
    st_->emit(NewListenAddr{id, a});
  }
  st_->tasks.spawn(st_->accept_loop(id, shared));
  // One interface watch for the swarm, started with its first TCP listener.
  if (!st_->interface_watch) {
    st_->interface_watch = std::make_unique<InterfaceWatch>(st_->ex);
    st_->tasks.spawn(st_->watch_interfaces());
  }
  return id;
}

bool SwarmBase::remove_listener(ListenerId id) {
  auto it = st_->listeners.find(id);
  if (it == st_->listeners.end()) return false;
  auto l = std::move(it->second);
  st_->listeners.erase(it);
  if (l.listener) l.listener->close();
  if (l.transport) l.transport->close_listener(id);
  // Wakes accept loops held by a full queue, so the removed listener's loop sees it is gone and
  // ends.
  st_->room.cancel();
  for (const auto& a : l.addrs) {
    st_->notify(FromSwarmExpiredListenAddr{id, a});
    st_->emit(ExpiredListenAddr{id, a});
  }
  return true;
}

std::vector<Multiaddr> SwarmBase::listen_addrs() const { return st_->listen_addrs(); }

std::vector<Multiaddr> SwarmBase::listen_addrs(ListenerId id) const {
  auto it = st_->listeners.find(id);
  // Empty for an unknown id.
  return it == st_->listeners.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

// Without a /p2p component there is no expected peer, and the dial is not recorded in `dialing`.
NetResult<ConnectionId> SwarmBase::dial(const Multiaddr& addr) { return st_->start_dial(addr.peer_id(), {addr}); }

NetResult<ConnectionId> SwarmBase::dial_peer(const PeerId& peer) { return st_->dial_peer(peer, {}); }

NetResult<ConnectionId> SwarmBase::dial_peer_at(const PeerId& peer, std::vector<Multiaddr> addrs) {
  return st_->dial_addrs(peer, std::move(addrs));
}

NetResult<void> SwarmBase::disconnect_peer_id(const PeerId& peer) {
  bool any = false;
  for (auto& [_, e] : st_->conns)
    if (e.peer == peer) {
      any = true;
      // Entries leave conns only when closed() runs for each.
      e.conn->close();
    }
  // Fails with Closed when the peer has no connection.
  if (!any) return net_fail(Errc::Closed, "peer " + peer.to_base58() + " is not connected");
  return {};
}

bool SwarmBase::close_connection(ConnectionId id) {
  // False for ids not established, including those still being set up.
  if (!st_->conns.contains(id)) return false;
  st_->close_connection(id);
  return true;
}

void SwarmBase::add_external_address(const Multiaddr& addr) {
  // Sub-behaviours and the owner hear it each time, even for an address already known; the list
  // keeps one copy.
  st_->notify(FromSwarmExternalAddrConfirmed{addr});
  if (std::find(st_->external.begin(), st_->external.end(), addr) == st_->external.end()) st_->external.push_back(addr);
  st_->emit(ExternalAddrConfirmed{addr});
}

std::vector<Multiaddr> SwarmBase::external_addrs() const { return st_->external; }

bool SwarmBase::is_connected(const PeerId& peer) const { return st_->count(peer) > 0; }

std::vector<PeerId> SwarmBase::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [_, e] : st_->conns)
    if (std::find(out.begin(), out.end(), e.peer) == out.end()) out.push_back(e.peer);
  return out;
}

// Counts established connections only; dials and inbound set-ups under way are not included.
std::size_t SwarmBase::num_established(const PeerId& peer) const { return st_->count(peer); }
std::size_t SwarmBase::num_established() const { return st_->conns.size(); }
std::shared_ptr<Connection> SwarmBase::connection(ConnectionId id) const { return st_->connection(id); }

namespace {
std::optional<detail::QueuedEvent> pop(SwarmBase::State& st) {
  if (st.queue.empty()) return std::nullopt;
  auto e = std::move(st.queue.front());
  st.queue.pop_front();
  // Example, capacity 4: popping the fourth leaves 3, so the accept loops and the run loop are
  // woken.
  if (st.queue.size() < st.cfg.event_queue_capacity) {
    st.room.cancel();
    st.wake();
  }
  return e;
}
}  // namespace

std::optional<detail::QueuedEvent> SwarmBase::poll_queued() { return pop(*st_); }

// Lets callers keep State alive without seeing its type.
std::shared_ptr<const void> SwarmBase::state_ref() const { return st_; }

awaitable<std::optional<detail::QueuedEvent>> SwarmBase::next_queued() {
  auto st = st_;
  // A loop, since owner_wake is also cancelled by stop() and by emits another consumer drained
  // first.
  while (st->queue.empty()) {
    // Events queued before stop are still delivered; only an empty, stopped queue yields nullopt.
    if (st->stopped) co_return std::nullopt;
    st->owner_wake.expires_at(Clock::time_point::max());
    co_await st->owner_wake.async_wait(use_nothrow);
  }
  co_return pop(*st);
}

void SwarmBase::stop() {
  // Does nothing when st_ is empty.
  if (st_) st_->stop();
}

}  // namespace p2p
