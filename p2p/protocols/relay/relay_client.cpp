/*
 * Implements the relay client: it parses relayed addresses, reserves slots at relays and renews
 * them, answers STOP requests, and dials through relays. All state lives in one shared State.
 * Coroutines hold a shared_ptr to it and, after each suspension, check `stopped` and look their
 * listener up again, because detach or close_listener may have run meanwhile. Connecting to a
 * relay parks a Waiter, and on_swarm_event wakes it by cancelling its timer once a matching
 * connection is established or the dial fails. Outcomes queue as events for poll_event, and
 * on_deadline spawns the renewals that next_deadline reports as due.
 */
#include "p2p/protocols/relay/relay_client.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "p2p/protocols/relay/splice.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

constexpr std::string_view kLog = "p2p::relay";
constexpr Duration kMessageTimeout{30000};
// Waiting for a connection to a relay: the swarm's set-up time-out bounds each address tried.
constexpr Duration kRelayConnectTimeout{30000};

// Wall-clock Unix seconds, because the relay states reservation expiries in Unix seconds; renewal
// times themselves are kept on Clock.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A view over the string's bytes with no copy; it is valid only while the string lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Example: <relay address>/p2p/R/p2p-circuit/p2p/T gives relay_addr <relay address>/p2p/R, relay R
// and target T; without the trailing /p2p/T the target stays empty, which is the form listen()
// needs.
Result<CircuitAddr> parse_circuit_addr(const Multiaddr& addr) {
  const auto& comps = addr.components();
  auto circuit = std::find_if(comps.begin(), comps.end(),
                              [](const MultiaddrComponent& c) { return c.protocol == Protocol::P2pCircuit; });
  if (circuit == comps.end()) return std::unexpected(ContextError("not a relayed address"));
  // A second /p2p-circuit is refused, so a single address never chains two relays.
  if (std::find_if(circuit + 1, comps.end(),
                   [](const MultiaddrComponent& c) { return c.protocol == Protocol::P2pCircuit; }) != comps.end())
    return std::unexpected(ContextError("relayed address has more than one /p2p-circuit"));
  CircuitAddr out;
  out.relay_addr = Multiaddr(std::vector<MultiaddrComponent>(comps.begin(), circuit));
  // The part before /p2p-circuit must end in /p2p, since the relay's peer id is taken from that
  // component.
  if (out.relay_addr.empty() || out.relay_addr.components().back().protocol != Protocol::P2p)
    return std::unexpected(ContextError("relayed address names no relay"));
  auto relay = PeerId::from_bytes(out.relay_addr.components().back().value);
  if (!relay) return std::unexpected(ContextError("relayed address names no relay"));
  out.relay = *relay;
  // After /p2p-circuit only nothing or exactly one /p2p component is accepted; a /p2p whose bytes
  // are not a peer id gets the same "unexpected components" error.
  const auto rest = std::distance(circuit + 1, comps.end());
  if (rest == 1 && (circuit + 1)->protocol == Protocol::P2p) {
    auto target = PeerId::from_bytes((circuit + 1)->value);
    if (!target) return std::unexpected(ContextError("unexpected components after /p2p-circuit"));
    out.target = *target;
  } else if (rest != 0) {
    return std::unexpected(ContextError("unexpected components after /p2p-circuit"));
  }
  return out;
}

// One log line per event; the final else is reached only for RelayOutboundCircuit, the one variant
// alternative left.
std::string describe(const RelayClientEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, RelayReservationAccepted>)
          return "reservation_accepted relay=" + v.relay_peer_id.to_base58() +
                 " renewal=" + (v.renewal ? "true" : "false");
        else if constexpr (std::same_as<T, RelayReservationFailed>)
          return "reservation_failed relay=" + v.relay_peer_id.to_base58() +
                 " renewal=" + (v.renewal ? "true" : "false") + " error=" + v.error;
        else if constexpr (std::same_as<T, RelayInboundCircuit>)
          return "inbound_circuit src=" + v.src_peer_id.to_base58() + " relay=" + v.relay_peer_id.to_base58();
        else return "outbound_circuit relay=" + v.relay_peer_id.to_base58() + " dst=" + v.dst_peer_id.to_base58();
      },
      e);
}

// Shared by the RelayClient and every task it spawns. Tasks keep it alive through shared_ptr,
// while posted callbacks and the stream handler hold a weak_ptr and do nothing once it is gone or
// stopped.
struct RelayClient::State : std::enable_shared_from_this<RelayClient::State> {
  // One per listen() id. conn is set only once a reservation is accepted, which is what keep_alive
  // and serve_stop test; renew_at is empty while no reservation is held or while a renewal runs,
  // so next_deadline skips it.
  struct Listener {
    CircuitAddr where;
    Multiaddr asked;                   // the address listened on
    std::optional<ConnectionId> conn;  // the relay connection of the live reservation
    std::vector<Multiaddr> addrs;      // reported to the swarm
    std::optional<TimePoint> renew_at;
  };
  // A reservation or dial waiting for a connection to a relay.
  struct Waiter {
    // dial is the swarm's dial id, matched against dial failures; outcome is written once by
    // on_swarm_event; the timer's cancel doubles as the wake-up, and the timer bounds the wait by
    // kRelayConnectTimeout.
    PeerId peer;
    ConnectionId dial = 0;
    std::optional<NetResult<ConnectionId>> outcome;
    std::shared_ptr<asio::steady_timer> wake;
  };

  // Null until attach; every method that uses it assumes attach already ran.
  SwarmContext* ctx = nullptr;
  // Optional so that it can be built in attach with the swarm's executor.
  std::optional<TaskGroup> tasks;
  std::map<ListenerId, Listener> listeners;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::deque<RelayClientEvent> events;
  // Set once by detach; each coroutine checks it after resuming.
  bool stopped = false;

  // Wakes the swarm so it calls poll_event; after detach, events still queue but no wake is sent.
  void push(RelayClientEvent e) {
    events.push_back(std::move(e));
    if (ctx && !stopped) ctx->wake();
  }

  // Ends listener `id` (its addresses expire), outside the swarm's notification in progress.
  void end_listener(ListenerId id, NetError why) {
    // erase returns 0 for an unknown id, so each listener is ended at most once; the posted call
    // goes through a weak pointer and is skipped if State is gone or stopped.
    if (!listeners.erase(id)) return;
    asio::post(ctx->executor(), [weak = weak_from_this(), id, why = std::move(why)] {
      auto st = weak.lock();
      if (st && !st->stopped) st->ctx->listener_closed(id, why);
    });
  }

  // A direct connection to `relay`, dialled at `relay_addr` when there is none.
  awaitable<NetResult<std::shared_ptr<Connection>>> connect(PeerId relay, Multiaddr relay_addr) {
    // Keeps State alive across the suspension below, even if the RelayClient is destroyed
    // meanwhile.
    auto self = shared_from_this();
    for (auto id : ctx->connections_to(relay)) {
      auto c = ctx->connection(id);
      // Relayed connections to the relay are skipped: reservations and circuits are requested over
      // a direct link only.
      if (c && !c->closed() && !c->remote_addr().has(Protocol::P2pCircuit)) co_return c;
    }
    std::vector<Multiaddr> addrs{std::move(relay_addr)};
    // A dial that cannot even start returns at once, and no waiter is parked.
    auto dial = ctx->dial_peer(relay, std::move(addrs));
    if (!dial) co_return std::unexpected(std::move(dial.error()));
    auto w = std::make_shared<Waiter>();
    w->peer = relay;
    w->dial = *dial;
    w->wake = std::make_shared<asio::steady_timer>(ctx->executor(), kRelayConnectTimeout);
    waiters.push_back(w);
    // use_nothrow turns the cancel from on_swarm_event or detach into a plain return; outcome then
    // tells whether an event arrived or the timer simply expired.
    co_await w->wake->async_wait(use_nothrow);
    // Removed before any check, so that no later event writes to this waiter.
    std::erase(waiters, w);
    if (stopped) co_return net_fail(Errc::Closed, "relay client stopped");
    // No outcome after the wait means the timer ran out.
    if (!w->outcome) co_return net_fail(Errc::Timeout, "connecting to relay " + relay.to_base58() + " timed out");
    if (!*w->outcome) co_return std::unexpected(std::move(w->outcome->error()));
    auto c = ctx->connection(**w->outcome);
    // The connection may have closed between the event and this resumption.
    if (!c) co_return net_fail(Errc::Closed, "connection to relay " + relay.to_base58() + " closed");
    co_return c;
  }

  // Skips entries that do not parse, are already relayed, or name a peer other than the relay; the
  // rest gain /p2p/<relay> if they lack it, then /p2p-circuit, with duplicates dropped. Example: a
  // reserved X becomes X/p2p/R/p2p-circuit. If nothing survives, the address listened on is
  // reported instead.
  std::vector<Multiaddr> relayed_addrs(const Listener& l, const circuit_pb::Reservation& r) const {
    std::vector<Multiaddr> out;
    for (const auto& b : r.addrs()) {
      auto a = Multiaddr::from_bytes(bytes_of(b));
      if (!a || a->has(Protocol::P2pCircuit)) continue;
      if (auto named = a->peer_id(); named && *named != l.where.relay) continue;
      Multiaddr full = a->peer_id() ? *a : a->with_p2p(l.where.relay);
      full.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
      if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    }
    if (out.empty()) out.push_back(l.asked);
    return out;
  }
};

namespace {

// Opens a hop stream, writes one framed request and reads one reply. With `keep` the stream goes
// to the caller, as CONNECT needs it to become the circuit; without it, our write side is closed.
awaitable<NetResult<circuit_pb::HopMessage>> hop_request(std::shared_ptr<Connection> conn, circuit_pb::HopMessage req,
                                                         std::optional<Stream>* keep) {
  std::vector<std::string> protocols{std::string(kRelayHopProtocol)};
  auto s = co_await conn->open_stream(protocols);
  if (!s) co_return std::unexpected(std::move(s.error()));
  if (auto w = co_await s->write(frame_relay_message(req)); !w) co_return std::unexpected(std::move(w.error()));
  auto answer = co_await read_hop_message(*s);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Any reply that is not STATUS is a protocol violation, whatever it holds.
  if (answer->type() != circuit_pb::HopMessage::STATUS)
    co_return net_fail(Errc::ProtocolViolation, "relay answered with an unexpected hop message");
  if (keep) *keep = std::move(*s);
  else s->close_write();
  co_return std::move(*answer);
}

// Checks a reservation answer; its expiry (Unix seconds).
NetResult<std::uint64_t> check_reservation(const circuit_pb::HopMessage& m, const PeerId& relay, const PeerId& self) {
  // Checks in order: status OK, a reservation present, an expiry later than local wall-clock time,
  // then the voucher if one is present. Its relay, peer and expiration must equal this relay, us
  // and the reservation's expiry. A reservation without a voucher passes.
  if (m.status() != circuit_pb::OK)
    return net_fail(Errc::Denied, "relay refused the reservation: " + relay_status_name(m.status()));
  if (!m.has_reservation()) return net_fail(Errc::ProtocolViolation, "relay accepted without a reservation");
  const auto& r = m.reservation();
  if (r.expire() <= unix_now()) return net_fail(Errc::ProtocolViolation, "relay's reservation has already expired");
  if (r.has_voucher()) {
    auto v = open_reservation_voucher(bytes_of(r.voucher()));
    if (!v) return net_fail(Errc::ProtocolViolation, std::string("invalid reservation voucher: ") + v.error().what());
    if (v->relay != relay || v->peer != self || v->expiration != r.expire())
      return net_fail(Errc::ProtocolViolation, "reservation voucher does not match the reservation");
  }
  return r.expire();
}

// Runs both the first reservation and renewals; `renewal` only marks the events.
awaitable<void> reserve(std::shared_ptr<RelayClient::State> st, ListenerId id, bool renewal) {
  auto it = st->listeners.find(id);
  if (it == st->listeners.end()) co_return;
  // Copied because the map entry can be erased while this coroutine is suspended.
  const CircuitAddr where = it->second.where;
  // A failed renewal ends the listener too, just like a failed first reservation.
  auto fail = [&](NetError why) {
    VQ_LOG(Debug, kLog, "reservation_failed", {"relay", where.relay.to_base58()},
           {"error", velquin::log_debug(why.what())});
    st->push(RelayReservationFailed{where.relay, renewal, why.what()});
    st->end_listener(id, std::move(why));
  };
  auto conn = co_await st->connect(where.relay, where.relay_addr);
  // If the client stopped or the listener was closed while connecting, the coroutine returns
  // quietly with no event.
  if (st->stopped || !st->listeners.contains(id)) co_return;
  if (!conn) co_return fail(std::move(conn.error()));
  circuit_pb::HopMessage req;
  req.set_type(circuit_pb::HopMessage::RESERVE);
  auto answer = co_await with_timeout(hop_request(*conn, req, nullptr), kMessageTimeout, "reservation");
  if (st->stopped) co_return;
  // The iterator from before the awaits may be dangling, so the listener is looked up again.
  it = st->listeners.find(id);
  if (it == st->listeners.end()) co_return;
  if (!answer) co_return fail(std::move(answer.error()));
  auto expire = check_reservation(*answer, where.relay, st->ctx->local_peer_id());
  if (!expire) co_return fail(std::move(expire.error()));

  auto& l = it->second;
  l.conn = (*conn)->id();
  const auto left = std::chrono::seconds(static_cast<std::int64_t>(*expire - unix_now()));
  // Renewal at three quarters of the remaining lifetime, at least one second. Example: an expiry
  // 3600 s away gives renewal after 2700 s; 1 s away gives 1*3/4 = 0 s, which is raised to 1 s.
  l.renew_at = Clock::now() + std::max<std::chrono::seconds>(std::chrono::seconds{1}, left * 3 / 4);
  auto addrs = st->relayed_addrs(l, answer->reservation());
  // Addresses no longer offered are withdrawn first; then the whole new set is announced,
  // including addresses that did not change.
  const auto old = std::exchange(l.addrs, addrs);
  for (const auto& a : old)
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) st->ctx->listener_addr(id, a, false);
  for (const auto& a : addrs) st->ctx->listener_addr(id, a, true);
  st->push(RelayReservationAccepted{where.relay, renewal, std::move(addrs), *expire});
}

// Answers one STOP stream from a relay and, on success, serves the circuit's bytes until it ends.
awaitable<void> serve_stop(std::shared_ptr<RelayClient::State> st, Stream s) {
  const auto conn = s.connection();
  if (!conn) co_return;
  const PeerId relay = conn->remote_peer();
  auto req = co_await with_timeout(read_stop_message(s), kMessageTimeout, "stop request");
  if (st->stopped) co_return;
  auto answer = [&](circuit_pb::Status status) {
    circuit_pb::StopMessage m;
    m.set_type(circuit_pb::StopMessage::STATUS);
    m.set_status(status);
    return frame_relay_message(m);
  };
  if (!req) {
    // Only a malformed request gets MALFORMED_MESSAGE; time-outs and I/O errors end the stream
    // with no answer.
    if (req.error().code == Errc::ProtocolViolation) (void)co_await s.write(answer(circuit_pb::MALFORMED_MESSAGE));
    co_return;
  }
  if (req->type() != circuit_pb::StopMessage::CONNECT) {
    (void)co_await s.write(answer(circuit_pb::UNEXPECTED_MESSAGE));
    co_return;
  }
  std::optional<PeerId> src;
  // A missing peer field and an unparseable peer id are both answered as malformed.
  if (req->has_peer())
    if (auto p = PeerId::from_bytes(bytes_of(req->peer().id()))) src = *p;
  if (!src) {
    (void)co_await s.write(answer(circuit_pb::MALFORMED_MESSAGE));
    co_return;
  }
  // Only a relay holding our reservation may open circuits to us.
  std::optional<ListenerId> lid;
  // If several listeners hold live reservations with this relay, the last in map order, the
  // highest id, takes the circuit.
  for (const auto& [id, l] : st->listeners)
    if (l.where.relay == relay && l.conn) lid = id;
  if (!lid) {
    (void)co_await s.write(answer(circuit_pb::NO_RESERVATION));
    co_return;
  }
  // The pair is made before OK is sent, so a failure can still be answered with CONNECTION_FAILED.
  auto pair = local_socket_pair(st->ctx->executor());
  if (!pair) {
    (void)co_await s.write(answer(circuit_pb::CONNECTION_FAILED));
    co_return;
  }
  if (auto w = co_await s.write(answer(circuit_pb::OK)); !w || st->stopped) co_return;
  auto it = st->listeners.find(*lid);
  // The listener may have closed while OK was being written; the stream is then dropped.
  if (it == st->listeners.end()) co_return;
  // The local address is the listener's first relayed address, or else the asked one; the remote
  // address is relay_addr/p2p-circuit/p2p/<src>.
  const Multiaddr local = it->second.addrs.empty() ? it->second.asked : it->second.addrs.front();
  Multiaddr remote = it->second.where.relay_addr;
  remote.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
  remote = remote.with_p2p(*src);
  st->push(RelayInboundCircuit{*src, relay});
  // One end of the pair becomes the listener's inbound connection; this task copies bytes between
  // the stream and the other end until either side ends.
  st->ctx->listener_incoming(*lid, std::move(pair->first), local, std::move(remote));
  co_await splice_stream_socket(std::move(s), std::move(pair->second));
}

}  // namespace

// The config is empty and is not kept.
RelayClient::RelayClient(RelayClientConfig) : st_(std::make_shared<State>()) {}

// Detaching here stops the tasks even if the swarm never called detach.
RelayClient::~RelayClient() { detach(); }

void RelayClient::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  // Task failures are only logged.
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, kLog, "task_failed", {"error", velquin::log_debug(what)});
  });
  std::weak_ptr<State> weak = st_;
  // A weak pointer, so that the swarm's handler does not keep State alive after the client is
  // gone.
  swarm.set_stream_handler(std::string(kRelayStopProtocol), [weak](Stream s) -> awaitable<void> {
    auto st = weak.lock();
    if (!st || st->stopped) co_return;
    co_await serve_stop(st, std::move(s));
  });
}

// Runs at most once. Cancelling the waiters resumes their connect calls, which then see `stopped`
// and return Closed.
void RelayClient::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  for (auto& w : st_->waiters) w->wake->cancel();
  if (st_->tasks) st_->tasks->stop();
}

void RelayClient::on_swarm_event(const FromSwarm& event, TimePoint) {
  if (const auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    // Any direct connection to the peer satisfies every pending waiter for it, not only the
    // connection that waiter dialled.
    for (auto& w : st_->waiters)
      if (!w->outcome && w->peer == e->peer && !e->endpoint.remote_addr.has(Protocol::P2pCircuit)) {
        w->outcome = e->id;
        w->wake->cancel();
      }
  } else if (const auto* f = std::get_if<FromSwarmDialFailure>(&event)) {
    for (auto& w : st_->waiters)
      if (!w->outcome && w->dial == f->id) {
        w->outcome = std::unexpected(f->error);
        w->wake->cancel();
      }
  } else if (const auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    // The ids are collected first because end_listener erases from the map being walked.
    std::vector<ListenerId> lost;
    for (const auto& [id, l] : st_->listeners)
      if (l.conn == c->id) lost.push_back(id);
    for (auto id : lost) st_->end_listener(id, NetError(Errc::Closed, "connection to the relay closed"));
  }
}

// Keeps open each connection that carries a live reservation.
bool RelayClient::keep_alive(ConnectionId id) const {
  return std::any_of(st_->listeners.begin(), st_->listeners.end(),
                     [&](const auto& kv) { return kv.second.conn == id; });
}

std::optional<TimePoint> RelayClient::next_deadline() const {
  std::optional<TimePoint> next;
  for (const auto& [_, l] : st_->listeners)
    if (l.renew_at && (!next || *l.renew_at < *next)) next = l.renew_at;
  return next;
}

// renew_at is cleared before spawning, so each due renewal is started once and next_deadline stops
// reporting it until reserve sets a new time.
void RelayClient::on_deadline(TimePoint now) {
  for (auto& [id, l] : st_->listeners) {
    if (!l.renew_at || *l.renew_at > now) continue;
    l.renew_at.reset();
    st_->tasks->spawn(reserve(st_, id, true));
  }
}

bool RelayClient::handles(const Multiaddr& addr) const { return addr.has(Protocol::P2pCircuit); }

awaitable<NetResult<ByteSocket>> RelayClient::dial(Multiaddr addr) {
  // The copy keeps State alive if the client is destroyed while this dial is suspended.
  auto st = st_;
  auto where = parse_circuit_addr(addr);
  if (!where) co_return net_fail(Errc::InvalidAddress, where.error().what());
  if (!where->target) co_return net_fail(Errc::InvalidAddress, "relayed address names no target after /p2p-circuit");
  if (st->stopped) co_return net_fail(Errc::Closed, "relay client stopped");
  auto conn = co_await st->connect(where->relay, where->relay_addr);
  if (!conn)
    co_return std::unexpected(std::move(conn.error()).context("cannot reach relay " + where->relay.to_base58()));
  circuit_pb::HopMessage req;
  req.set_type(circuit_pb::HopMessage::CONNECT);
  req.mutable_peer()->set_id(std::string(where->target->bytes().begin(), where->target->bytes().end()));
  std::optional<Stream> circuit;
  // `circuit` receives the hop stream, which carries the relayed bytes once the relay answers OK.
  auto answer = co_await hop_request(*conn, req, &circuit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A STATUS reply that is not OK means the relay refused.
  if (answer->status() != circuit_pb::OK)
    co_return net_fail(Errc::Denied, "relay refused the circuit: " + relay_status_name(answer->status()));
  if (st->stopped) co_return net_fail(Errc::Closed, "relay client stopped");
  auto pair = local_socket_pair(st->ctx->executor());
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  st->push(RelayOutboundCircuit{where->relay, *where->target});
  // The splice runs in the task group so detach ends it; the caller gets the other end, to upgrade
  // like a TCP socket.
  st->tasks->spawn(splice_stream_socket(std::move(*circuit), std::move(pair->second)));
  co_return std::move(pair->first);
}

NetResult<void> RelayClient::listen(ListenerId id, const Multiaddr& addr) {
  auto where = parse_circuit_addr(addr);
  if (!where) return net_fail(Errc::InvalidAddress, where.error().what());
  if (where->target) return net_fail(Errc::InvalidAddress, "cannot listen on a relayed address that names a target");
  // A reservation at our own peer id is refused.
  if (where->relay == st_->ctx->local_peer_id()) return net_fail(Errc::InvalidAddress, "cannot reserve at ourselves");
  // Stored before the task is spawned so reserve finds it; later failures are reported by ending
  // the listener, not through this return value.
  st_->listeners.emplace(id, State::Listener{*where, addr, std::nullopt, {}, std::nullopt});
  st_->tasks->spawn(reserve(st_, id, false));
  return {};
}

// Any reserve coroutine still running finds the id gone and stops without an event.
void RelayClient::close_listener(ListenerId id) { st_->listeners.erase(id); }

// Events come out in the order they were pushed.
std::optional<RelayClientEvent> RelayClient::poll_event(TimePoint) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

}  // namespace p2p
