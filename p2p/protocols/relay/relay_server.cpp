/*
 * Implements the Circuit Relay v2 server as a swarm sub-behaviour on top of a pure bookkeeping
 * class. RelayAdmission keeps reservations keyed by connection id, a list of (source, target)
 * circuit pairs and four token buckets, and decides every request without I/O. RelayServer::attach
 * registers the hop handler, and each incoming stream runs serve_hop, which dispatches to
 * serve_reserve or serve_connect. Those coroutines share one State through a shared_ptr, while the
 * handler holds only a weak_ptr. Results are queued as events in State and drained by poll_event,
 * and reservation expiry is driven through next_deadline and on_deadline.
 */
#include "p2p/protocols/relay/relay_server.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "p2p/protocols/relay/splice.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

constexpr std::string_view kLog = "p2p::relay";
// A request must arrive, and a target answer, within this time.
constexpr Duration kMessageTimeout{30000};

// Wall-clock Unix seconds, used only for the expiry written into the answer and the voucher;
// admission bookkeeping uses Clock::now TimePoints instead, so the two expiries come from
// different clocks.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Takes the text of the first ip4 or ip6 component. For an address with neither, it returns empty,
// and admission then skips the per-IP bucket entirely.
std::string ip_of(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.protocol == Protocol::Ip4 || c.protocol == Protocol::Ip6) return c.value_text();
  return {};
}

}  // namespace

// ---- admission

RelayAdmission::RelayAdmission(RelayServerConfig cfg)
    : cfg_(cfg),
      rsv_peer_(cfg.reservation_rate_per_peer),
      rsv_ip_(cfg.reservation_rate_per_ip),
      circ_peer_(cfg.circuit_src_rate_per_peer),
      circ_ip_(cfg.circuit_src_rate_per_ip) {}

// Linear scan over every reservation, which is bounded by max_reservations.
std::size_t RelayAdmission::reservations_of(const PeerId& peer) const {
  return static_cast<std::size_t>(
      std::count_if(reservations_.begin(), reservations_.end(), [&](const auto& r) { return r.second.peer == peer; }));
}

// A peer counts once for each circuit it takes part in, as source or as target. So a peer with two
// outgoing and two incoming circuits counts 4 against max_circuits_per_peer.
std::size_t RelayAdmission::circuits_of(const PeerId& peer) const {
  return static_cast<std::size_t>(std::count_if(circuits_.begin(), circuits_.end(),
                                                [&](const auto& c) { return c.first == peer || c.second == peer; }));
}

// Expiring first lets lapsed reservations free capacity before the caps are checked. A renewal,
// meaning the same connection id, skips both caps because it overwrites its own entry, but it
// still spends rate tokens. The peer token is taken before the IP check, so a request refused by
// the IP bucket has already used a peer token. Example: a peer holding four reservations on
// connections 1–4 is refused on connection 5, yet a renewal on connection 3 passes.
circuit_pb::Status RelayAdmission::admit_reservation(ConnectionId conn, const PeerId& peer, const std::string& ip,
                                                     TimePoint now) {
  expire(now);
  const bool renewal = reservations_.contains(conn);
  if (!renewal &&
      (reservations_.size() >= cfg_.max_reservations || reservations_of(peer) >= cfg_.max_reservations_per_peer))
    return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  if (!rsv_peer_.try_take(peer.to_base58(), now)) return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  if (!ip.empty() && !rsv_ip_.try_take(ip, now)) return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  // On renewal this overwrite restarts the lifetime at now + reservation_duration.
  reservations_[conn] = Reservation{peer, now + cfg_.reservation_duration};
  return circuit_pb::OK;
}

// Picks the live reservation that expires last; on a tie the strict > keeps the first in map
// order, which is the lowest connection id. A reservation exactly at its expiry counts as ended,
// even before expire() has removed it.
std::optional<ConnectionId> RelayAdmission::reservation_of(const PeerId& peer, TimePoint now) const {
  std::optional<ConnectionId> best;
  TimePoint latest{};
  for (const auto& [id, r] : reservations_) {
    if (r.peer != peer || r.expires <= now) continue;
    if (!best || r.expires > latest) {
      best = id;
      latest = r.expires;
    }
  }
  return best;
}

// The map holds at most one reservation per connection, so the result has zero or one peer.
std::vector<PeerId> RelayAdmission::connection_closed(ConnectionId conn) {
  std::vector<PeerId> out;
  if (auto it = reservations_.find(conn); it != reservations_.end()) {
    out.push_back(it->second.peer);
    reservations_.erase(it);
  }
  return out;
}

// Rate buckets are charged before the reservation check, so requests to a target without a
// reservation still spend tokens. The caps are checked last. The source and the target are each
// counted in both roles by circuits_of.
circuit_pb::Status RelayAdmission::admit_circuit(const PeerId& src, const std::string& ip, const PeerId& dst,
                                                 TimePoint now) {
  expire(now);
  if (!circ_peer_.try_take(src.to_base58(), now)) return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  if (!ip.empty() && !circ_ip_.try_take(ip, now)) return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  if (!reservation_of(dst, now)) return circuit_pb::NO_RESERVATION;
  if (circuits_.size() >= cfg_.max_circuits || circuits_of(src) >= cfg_.max_circuits_per_peer ||
      circuits_of(dst) >= cfg_.max_circuits_per_peer)
    return circuit_pb::RESOURCE_LIMIT_EXCEEDED;
  // Pairs are not unique: four circuits between the same two peers are four entries.
  circuits_.emplace_back(src, dst);
  return circuit_pb::OK;
}

// Removes a single matching entry, so each admitted circuit needs exactly one end_circuit. An
// unknown pair is ignored.
void RelayAdmission::end_circuit(const PeerId& src, const PeerId& dst) {
  auto it = std::find(circuits_.begin(), circuits_.end(), std::make_pair(src, dst));
  if (it != circuits_.end()) circuits_.erase(it);
}

// Returns one entry per expired reservation, in connection-id order, so a peer can appear more
// than once. Pruning the buckets here keeps their maps limited to recently active keys.
std::vector<PeerId> RelayAdmission::expire(TimePoint now) {
  std::vector<PeerId> out;
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires <= now) {
      out.push_back(it->second.peer);
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  rsv_peer_.prune(now);
  rsv_ip_.prune(now);
  circ_peer_.prune(now);
  circ_ip_.prune(now);
  return out;
}

// Returns nullopt when there is no reservation; the server uses this earliest expiry as its next
// deadline.
std::optional<TimePoint> RelayAdmission::next_expiry() const {
  std::optional<TimePoint> next;
  for (const auto& [_, r] : reservations_)
    if (!next || r.expires < *next) next = r.expires;
  return next;
}

// The status fields already hold names from relay_status_name. The dst prints "-" when a circuit
// was denied before a target id could be parsed.
std::string describe(const RelayServerEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, RelayServerReservationAccepted>)
          return "reservation_accepted peer=" + v.peer.to_base58() + " renewed=" + (v.renewed ? "true" : "false");
        else if constexpr (std::same_as<T, RelayServerReservationDenied>)
          return "reservation_denied peer=" + v.peer.to_base58() + " status=" + v.status;
        else if constexpr (std::same_as<T, RelayServerReservationExpired>)
          return "reservation_expired peer=" + v.peer.to_base58();
        else if constexpr (std::same_as<T, RelayServerCircuitAccepted>)
          return "circuit_accepted src=" + v.src.to_base58() + " dst=" + v.dst.to_base58();
        else if constexpr (std::same_as<T, RelayServerCircuitDenied>)
          return "circuit_denied src=" + v.src.to_base58() + " dst=" + (v.dst ? v.dst->to_base58() : "-") +
                 " status=" + v.status;
        else
          return "circuit_closed src=" + v.src.to_base58() + " dst=" + v.dst.to_base58() +
                 (v.error.empty() ? "" : " error=" + v.error);
      },
      e);
}

// ---- the behaviour

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  // ctx stays null until attach; serve_* coroutines dereference it, so they must only run after
  // attach.
  explicit State(RelayServerConfig c) : admission(c) {}

  RelayAdmission admission;
  SwarmContext* ctx = nullptr;
  std::optional<TaskGroup> tasks;
  std::deque<RelayServerEvent> events;
  bool stopped = false;

  // Waking the swarm makes it poll poll_event; once stopped or before attach, events are only
  // queued.
  void push(RelayServerEvent e) {
    events.push_back(std::move(e));
    if (ctx && !stopped) ctx->wake();
  }

  // Duration is in seconds, taken from max_circuit_duration. The data field is set only for a
  // nonzero byte limit, so its absence tells peers there is no byte limit. With the defaults this
  // gives duration 21600 and no data.
  circuit_pb::Limit limit() const {
    circuit_pb::Limit l;
    l.set_duration(static_cast<std::uint32_t>(admission.config().max_circuit_duration.count()));
    if (admission.config().max_circuit_bytes != 0) l.set_data(admission.config().max_circuit_bytes);
    return l;
  }

  // The addresses a reservation announces: our confirmed external addresses
  // with our peer id. Listen addresses (loopback, private networks) are left
  // out; a client without addresses from us keeps the one it reached us at.
  std::vector<Multiaddr> public_addrs() const {
    std::vector<Multiaddr> out;
    for (const auto& a : ctx->external_addrs()) {
      if (a.has(Protocol::P2pCircuit)) continue;
      // Strips any /p2p suffix and appends our own, so external addresses that differ only in that
      // suffix collapse into one entry through the dedupe below.
      auto full = a.without_p2p().with_p2p(ctx->local_peer_id());
      if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    }
    return out;
  }
};

namespace {

circuit_pb::HopMessage hop_status(circuit_pb::Status s) {
  circuit_pb::HopMessage m;
  m.set_type(circuit_pb::HopMessage::STATUS);
  m.set_status(s);
  return m;
}

// The write result is ignored. close_write ends our side so the peer sees the end after the single
// frame.
awaitable<void> send_hop(Stream& s, const circuit_pb::HopMessage& m) {
  const auto bytes = frame_relay_message(m);
  (void)co_await s.write(bytes);
  s.close_write();
}

awaitable<void> serve_reserve(std::shared_ptr<RelayServer::State> st, Stream& s, const PeerId& peer,
                              ConnectionId conn_id, const Multiaddr& remote) {
  // A reservation made through another relay would be useless to dial back, so relayed connections
  // are refused before any token is spent.
  if (remote.has(Protocol::P2pCircuit)) {
    st->push(RelayServerReservationDenied{peer, "RESERVATION_REFUSED"});
    co_await send_hop(s, hop_status(circuit_pb::RESERVATION_REFUSED));
    co_return;
  }
  const auto now = Clock::now();
  // Computed before admitting, so "renewed" means the peer already held a live reservation on any
  // of its connections, not necessarily this one.
  const bool renewal = st->admission.reservation_of(peer, now).has_value();
  const auto status = st->admission.admit_reservation(conn_id, peer, ip_of(remote), now);
  if (status != circuit_pb::OK) {
    st->push(RelayServerReservationDenied{peer, relay_status_name(status)});
    co_await send_hop(s, hop_status(status));
    co_return;
  }
  st->ctx->wake();  // a new expiry deadline
  // With the default 7200 s duration this is the current Unix time + 7200, and the same value goes
  // into the voucher.
  const std::uint64_t expire =
      unix_now() + static_cast<std::uint64_t>(st->admission.config().reservation_duration.count());
  auto m = hop_status(circuit_pb::OK);
  auto* r = m.mutable_reservation();
  r->set_expire(expire);
  for (const auto& a : st->public_addrs()) {
    const auto b = a.to_bytes();
    r->add_addrs(std::string(b.begin(), b.end()));
  }
  // The voucher names this relay and the reserving peer, and carries the same expiry the answer
  // announces.
  const auto voucher = sign_reservation_voucher(st->ctx->local_key(), {st->ctx->local_peer_id(), peer, expire});
  r->set_voucher(std::string(voucher.begin(), voucher.end()));
  *m.mutable_limit() = st->limit();
  st->push(RelayServerReservationAccepted{peer, renewal});
  co_await send_hop(s, m);
}

// Sends CONNECT carrying the source id and the circuit limit, then reads exactly one frame. The
// stream is returned positioned right after the target's STATUS, so the relayed bytes start there.
// A non-STATUS answer is a ProtocolViolation, and a non-OK status becomes Denied.
awaitable<NetResult<Stream>> open_stop(std::shared_ptr<Connection> conn, const PeerId& src,
                                       const circuit_pb::Limit& limit) {
  std::vector<std::string> protocols{std::string(kRelayStopProtocol)};
  auto s = co_await conn->open_stream(protocols);
  if (!s) co_return std::unexpected(std::move(s.error()));
  circuit_pb::StopMessage m;
  m.set_type(circuit_pb::StopMessage::CONNECT);
  m.mutable_peer()->set_id(std::string(src.bytes().begin(), src.bytes().end()));
  *m.mutable_limit() = limit;
  if (auto w = co_await s->write(frame_relay_message(m)); !w) co_return std::unexpected(std::move(w.error()));
  auto answer = co_await read_stop_message(*s);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->type() != circuit_pb::StopMessage::STATUS)
    co_return net_fail(Errc::ProtocolViolation, "target answered with an unexpected stop message");
  if (answer->status() != circuit_pb::OK)
    co_return net_fail(Errc::Denied, "target refused the circuit: " + relay_status_name(answer->status()));
  co_return std::move(*s);
}

// The stream is taken by value because it is moved into the splice. The deny lambda captures by
// reference and reports dst, which may be empty.
awaitable<void> serve_connect(std::shared_ptr<RelayServer::State> st, Stream s, const PeerId& src,
                              const Multiaddr& remote, const circuit_pb::HopMessage& req) {
  std::optional<PeerId> dst;
  if (req.has_peer()) {
    const auto& id = req.peer().id();
    // An id that does not parse leaves dst empty, which is answered with MALFORMED_MESSAGE below.
    auto p = PeerId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    if (p) dst = *p;
  }
  auto deny = [&](circuit_pb::Status status) -> awaitable<void> {
    st->push(RelayServerCircuitDenied{src, dst, relay_status_name(status)});
    co_await send_hop(s, hop_status(status));
  };
  if (!dst) co_return co_await deny(circuit_pb::MALFORMED_MESSAGE);
  if (remote.has(Protocol::P2pCircuit)) co_return co_await deny(circuit_pb::PERMISSION_DENIED);
  const auto now = Clock::now();
  const auto status = st->admission.admit_circuit(src, ip_of(remote), *dst, now);
  if (status != circuit_pb::OK) co_return co_await deny(status);
  // Counted from here on: every path below ends the circuit.
  auto conn_id = st->admission.reservation_of(*dst, now);
  // conn is null when the swarm no longer has the reserving connection; the preset Closed error
  // then takes the failure path.
  auto conn = conn_id ? st->ctx->connection(*conn_id) : nullptr;
  NetResult<Stream> stop = net_fail(Errc::Closed, "target's connection is gone");
  if (conn) {
    const auto limit = st->limit();
    // The timeout covers both opening the stop stream and waiting for the target's answer, 30 s in
    // all.
    stop = co_await with_timeout(open_stop(conn, src, limit), kMessageTimeout, "circuit set-up");
  }
  // After detach this returns without touching admission or queuing events.
  if (st->stopped) co_return;
  if (!stop) {
    VQ_LOG(Debug, kLog, "circuit_target_failed", {"dst", dst->to_base58()},
           {"error", velquin::log_debug(stop.error().what())});
    // The admitted slot is released before answering, so the refusal does not keep counting
    // against the limits.
    st->admission.end_circuit(src, *dst);
    co_return co_await deny(circuit_pb::CONNECTION_FAILED);
  }
  auto ok = hop_status(circuit_pb::OK);
  *ok.mutable_limit() = st->limit();
  // A failure here is reported as a closed circuit, not a denial, because the circuit was already
  // admitted.
  if (auto w = co_await s.write(frame_relay_message(ok)); !w) {
    st->admission.end_circuit(src, *dst);
    st->push(RelayServerCircuitClosed{src, *dst, w.error().what()});
    co_return;
  }
  st->push(RelayServerCircuitAccepted{src, *dst});
  // Runs until either side ends, max_circuit_duration passes or the per-direction byte limit is
  // exceeded; why holds the cause, or nothing on a normal end.
  auto why = co_await splice_streams(std::move(s), std::move(*stop), st->admission.config().max_circuit_duration,
                                     st->admission.config().max_circuit_bytes);
  if (st->stopped) co_return;
  st->admission.end_circuit(src, *dst);
  st->push(RelayServerCircuitClosed{src, *dst, why ? why->what() : std::string()});
}

// The ProtocolViolation code (oversized or truncated frame) is answered with MALFORMED_MESSAGE.
// Every other failure, such as a timeout or a closed stream, ends the stream without an answer.
awaitable<void> serve_hop(std::shared_ptr<RelayServer::State> st, Stream s) {
  if (st->stopped) co_return;
  const auto conn = s.connection();
  if (!conn) co_return;
  const PeerId peer = conn->remote_peer();
  const Multiaddr remote = conn->remote_addr();
  auto req = co_await with_timeout(read_hop_message(s), kMessageTimeout, "hop request");
  if (st->stopped) co_return;
  if (!req) {
    if (req.error().code == Errc::ProtocolViolation) co_await send_hop(s, hop_status(circuit_pb::MALFORMED_MESSAGE));
    co_return;
  }
  switch (req->type()) {
    // RESERVE only borrows the stream, while CONNECT takes ownership for splicing.
    case circuit_pb::HopMessage::RESERVE: co_await serve_reserve(st, s, peer, conn->id(), remote); break;
    case circuit_pb::HopMessage::CONNECT: co_await serve_connect(st, std::move(s), peer, remote, *req); break;
    default: co_await send_hop(s, hop_status(circuit_pb::UNEXPECTED_MESSAGE));
  }
}

}  // namespace

RelayServer::RelayServer(RelayServerConfig config) : st_(std::make_shared<State>(config)) {}

// Destroying the server stops its tasks through detach, which is a no-op if detach already ran.
RelayServer::~RelayServer() { detach(); }

void RelayServer::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  // Tasks run on the swarm's executor; a task that fails is only logged.
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, kLog, "task_failed", {"error", velquin::log_debug(what)});
  });
  std::weak_ptr<State> weak = st_;
  // The weak_ptr keeps the handler from owning State. A stream arriving after the server is gone
  // or stopped is dropped.
  swarm.set_stream_handler(std::string(kRelayHopProtocol), [weak](Stream s) -> awaitable<void> {
    auto st = weak.lock();
    if (!st || st->stopped) co_return;
    co_await serve_hop(st, std::move(s));
  });
}

// Idempotent through the stopped flag, which the coroutines also check after each await.
void RelayServer::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
}

void RelayServer::on_swarm_event(const FromSwarm& event, TimePoint) {
  // The reservation of a closed connection is dropped immediately instead of at its expiry.
  if (const auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) st_->admission.connection_closed(c->id);
}

std::optional<TimePoint> RelayServer::next_deadline() const { return st_->admission.next_expiry(); }

void RelayServer::on_deadline(TimePoint now) {
  // Each expired reservation becomes a RelayServerReservationExpired event.
  for (auto& p : st_->admission.expire(now)) st_->events.push_back(RelayServerReservationExpired{std::move(p)});
}

// Events come out in the order they were pushed.
std::optional<RelayServerEvent> RelayServer::poll_event(TimePoint) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

std::size_t RelayServer::reservations() const { return st_->admission.reservations(); }
std::size_t RelayServer::circuits() const { return st_->admission.circuits(); }

}  // namespace p2p
