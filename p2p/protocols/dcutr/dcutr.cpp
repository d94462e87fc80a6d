#include "p2p/protocols/dcutr/dcutr.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

constexpr std::size_t kMaxObserved = 8;
constexpr std::size_t kMaxEvents = 256;

}  // namespace

std::string_view dcutr_role_name(DcutrRole r) { return r == DcutrRole::Initiator ? "initiator" : "responder"; }

struct Dcutr::State {
  // One hole punch with a peer, in either role.
  struct Punch {
    PeerId peer;
    ConnectionId relayed = 0;
    DcutrRole role = DcutrRole::Initiator;
    std::optional<ConnectionId> dial;    // this side's dial under way
    std::optional<NetError> dial_error;  // ... and how it failed
    std::optional<ConnectionId> direct;  // the first new direct connection to the peer
    std::vector<Multiaddr> targets;      // the peer's addresses being punched to
    std::set<ConnectionId> pending_in;   // connections from `targets` still being set up
    bool superseded = false;             // (responder) the peer started its next attempt
    std::size_t attempt = 1;             // (responder) the peer's attempts so far
    std::shared_ptr<asio::steady_timer> wake;
  };

  DcutrConfig cfg;
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;
  std::deque<DcutrEvent> events;
  std::deque<Multiaddr> observed;  // most recent first
  std::map<PeerId, std::shared_ptr<Punch>> punches;

  explicit State(DcutrConfig c) : cfg(c) {}

  void push(DcutrEvent e) {
    if (events.size() >= kMaxEvents) events.pop_front();
    events.push_back(std::move(e));
    if (ctx) ctx->wake();
  }

  // What this node offers in its CONNECT.
  std::vector<Multiaddr> own_addrs() const {
    std::vector<Multiaddr> all = ctx->external_addrs();
    all.insert(all.end(), observed.begin(), observed.end());
    const auto listen = ctx->listen_addrs();
    all.insert(all.end(), listen.begin(), listen.end());
    return hole_punch_candidates(all, cfg.allow_local_addrs);
  }

  std::shared_ptr<Punch> begin(const PeerId& peer, ConnectionId relayed, DcutrRole role) {
    auto p = std::make_shared<Punch>();
    p->peer = peer;
    p->relayed = relayed;
    p->role = role;
    p->wake = std::make_shared<asio::steady_timer>(ctx->executor());
    punches[peer] = p;
    return p;
  }

  void finish(const std::shared_ptr<Punch>& p, NetResult<ConnectionId> r) {
    if (auto it = punches.find(p->peer); it != punches.end() && it->second == p) punches.erase(it);
    p->wake->cancel();
    push(DcutrResult{p->peer, p->relayed, p->role, std::move(r)});
  }
};

namespace {

using Punch = Dcutr::State::Punch;

// Waits until `done()` holds or `deadline` passes (or the behaviour stops).
template <class Pred>
awaitable<void> wait_for(std::shared_ptr<Dcutr::State> st, std::shared_ptr<Punch> p, TimePoint deadline, Pred done) {
  while (!st->stopped && !done() && Clock::now() < deadline) {
    p->wake->expires_at(deadline);
    co_await p->wake->async_wait(use_nothrow);
  }
}

// Dials the peer's addresses (p->targets) in `role` and waits for a new
// direct connection: this side's dial, or the peer's arriving at the
// listener. After this side's dial failed (when both dials meet as one
// connection, the later one finds its ports taken), a connection from the
// peer may still arrive within the grace period, or take up to the dial
// time-out when it is already being set up. Nullopt on success.
awaitable<std::optional<NetError>> punch_through(std::shared_ptr<Dcutr::State> st, std::shared_ptr<Punch> p,
                                                 Direction role) {
  if (p->direct) co_return std::nullopt;
  const auto until = Clock::now() + st->cfg.dial_timeout;
  auto id = st->ctx->dial_hole_punch(p->peer, p->targets, role);
  if (!id) co_return std::move(id.error());
  p->dial = *id;
  p->dial_error.reset();
  // (Named lambdas: GCC 12 mishandles capturing lambdas inside co_await.)
  const auto settled = [&p] { return p->direct || p->dial_error || p->superseded; };
  const auto connected = [&p] { return p->direct || p->superseded; };
  const auto no_more = [&p] { return p->direct || p->superseded || p->pending_in.empty(); };
  co_await wait_for(st, p, until, settled);
  if (!p->direct && p->dial_error) co_await wait_for(st, p, std::min(until, Clock::now() + st->cfg.grace), connected);
  if (!p->direct && p->dial_error) co_await wait_for(st, p, until, no_more);
  if (p->direct) co_return std::nullopt;
  if (p->superseded) co_return NetError(Errc::Cancelled, "the peer started another attempt");
  co_return p->dial_error.value_or(NetError(Errc::Timeout, "hole punch dial timed out"));
}

// Initiator's exchange on a new stream: CONNECT out, CONNECT in (round trip
// timed), SYNC out.
awaitable<NetResult<HolePunchInitiator::Punch>> exchange(std::shared_ptr<Connection> conn, std::vector<Multiaddr> own) {
  std::vector<std::string> protocols{std::string(kDcutrProtocol)};
  auto s = co_await conn->open_stream(protocols);
  if (!s) co_return std::unexpected(std::move(s.error()));
  HolePunchInitiator ini(std::move(own));
  const auto connect = ini.start(Clock::now());
  if (auto w = co_await s->write(connect); !w) co_return std::unexpected(std::move(w.error()));
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::ProtocolViolation, "hole punch stream ended before the peer's CONNECT");
    auto r = ini.on_bytes(std::span(buf.data(), *n), Clock::now());
    if (!r) {
      s->reset();
      co_return std::unexpected(std::move(r.error()));
    }
    if (*r) {
      if (auto w = co_await s->write((*r)->sync); !w) co_return std::unexpected(std::move(w.error()));
      s->close_write();
      co_return std::move(**r);
    }
  }
}

awaitable<void> run_initiator(std::shared_ptr<Dcutr::State> st, std::shared_ptr<Punch> p) {
  NetError last(Errc::Closed, "no attempt was made");
  std::size_t made = 0;
  for (std::size_t attempt = 1; attempt <= st->cfg.max_attempts && !st->stopped; ++attempt) {
    auto conn = st->ctx->connection(p->relayed);
    if (!conn) {
      last = NetError(Errc::Closed, "connection " + std::to_string(p->relayed) + " closed");
      break;
    }
    ++made;
    st->push(DcutrAttempt{p->peer, p->relayed, DcutrRole::Initiator, attempt});
    auto r = co_await with_timeout(exchange(conn, st->own_addrs()), st->cfg.exchange_timeout, "hole punch exchange");
    if (st->stopped) co_return;
    if (!r) {
      const bool unsupported = r.error().code == Errc::ProtocolNotSupported;
      last = std::move(r.error()).context("hole punch exchange failed");
      if (unsupported) break;
      continue;
    }
    p->targets = hole_punch_candidates(r->addrs, st->cfg.allow_local_addrs);
    if (p->targets.empty()) {
      last = NetError(Errc::InvalidAddress, "the peer offered no address to dial");
      break;
    }
    const auto connected = [&p] { return p->direct.has_value(); };
    co_await wait_for(st, p, r->dial_at, connected);
    if (st->stopped) co_return;
    auto failed = co_await punch_through(st, p, Direction::Inbound);
    if (st->stopped) co_return;
    if (!failed) {
      st->finish(p, *p->direct);
      co_return;
    }
    last = std::move(*failed);
  }
  if (st->stopped) co_return;
  st->finish(p, std::unexpected(std::move(last).context("hole punch failed after " + std::to_string(made) +
                                                        (made == 1 ? " attempt" : " attempts"))));
}

// Responder's exchange: CONNECT in, CONNECT out, SYNC in; the peer's
// addresses, which become the punch's targets as soon as the CONNECT is in
// (the peer may dial before the SYNC is read).
awaitable<NetResult<std::vector<Multiaddr>>> answer(std::shared_ptr<Dcutr::State> st, std::shared_ptr<Punch> p,
                                                    Stream& s, std::vector<Multiaddr> own) {
  HolePunchResponder rsp(std::move(own));
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::ProtocolViolation, "hole punch stream ended before the SYNC");
    auto step = rsp.on_bytes(std::span(buf.data(), *n));
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (!step->reply.empty()) {
      p->targets = hole_punch_candidates(rsp.peer_addrs(), st->cfg.allow_local_addrs);
      if (auto w = co_await s.write(step->reply); !w) co_return std::unexpected(std::move(w.error()));
    }
    if (step->dial) co_return std::move(step->dial_addrs);
  }
}

awaitable<void> serve(std::shared_ptr<Dcutr::State> st, Stream s) {
  if (st->stopped) co_return;
  const auto conn = s.connection();
  if (!conn) co_return;
  const PeerId peer = conn->remote_peer();
  std::size_t attempt = 1;
  if (auto it = st->punches.find(peer); it != st->punches.end()) {
    if (it->second->role == DcutrRole::Initiator) {
      s.reset();  // this side punches already
      co_return;
    }
    // The peer gave up on its previous attempt and starts the next: the
    // punch goes on under this stream, and the earlier one reports nothing.
    it->second->superseded = true;
    it->second->wake->cancel();
    attempt = it->second->attempt + 1;
  }
  auto p = st->begin(peer, conn->id(), DcutrRole::Responder);
  p->attempt = attempt;
  st->push(DcutrAttempt{peer, p->relayed, DcutrRole::Responder, attempt});
  std::optional<NetError> failed;
  auto theirs =
      co_await with_timeout(answer(st, p, s, st->own_addrs()), st->cfg.exchange_timeout, "hole punch exchange");
  if (st->stopped) co_return;
  if (!theirs) {
    s.reset();
    failed = std::move(theirs.error()).context("hole punch exchange failed");
  } else {
    s.close_write();
    if (p->targets.empty()) {
      failed = NetError(Errc::InvalidAddress, "the peer offered no address to dial");
    } else {
      failed = co_await punch_through(st, p, Direction::Outbound);
      if (st->stopped) co_return;
      if (failed) failed = std::move(*failed).context("hole punch failed");
    }
  }
  if (!failed) {
    st->finish(p, *p->direct);
    co_return;
  }
  // One result per hole punch: a failed attempt is reported only when the
  // peer does not start its next one within an exchange's time (or it was
  // its last), so that the punch's outcome is the last attempt's.
  if (!p->superseded && p->attempt < st->cfg.max_attempts && st->ctx->connection(p->relayed)) {
    const auto next_started = [&p] { return p->superseded || p->direct.has_value(); };
    co_await wait_for(st, p, Clock::now() + st->cfg.exchange_timeout, next_started);
    if (st->stopped) co_return;
    if (p->direct) {
      st->finish(p, *p->direct);
      co_return;
    }
  }
  if (p->superseded) co_return;
  st->finish(p, std::unexpected(std::move(*failed)));
}

}  // namespace

Dcutr::Dcutr(DcutrConfig config) : st_(std::make_shared<State>(config)) {}

Dcutr::~Dcutr() { detach(); }

void Dcutr::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, "p2p::dcutr", "task_failed", {"error", velquin::log_debug(what)});
  });
  auto st = st_;
  swarm.set_stream_handler(std::string(kDcutrProtocol), [st](Stream s) { return serve(st, std::move(s)); });
}

void Dcutr::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  for (auto& [_, p] : st_->punches) p->wake->cancel();
}

NetResult<void> Dcutr::handle_pending_inbound(ConnectionId id, const Multiaddr& /*local_addr*/,
                                              const Multiaddr& send_back_addr, TimePoint /*now*/) {
  const auto from = send_back_addr.without_p2p();
  for (auto& [_, p] : st_->punches) {
    if (std::find(p->targets.begin(), p->targets.end(), from) != p->targets.end()) p->pending_in.insert(id);
  }
  return {};
}

bool Dcutr::set_up_inbound_as_dialer(const Multiaddr& send_back_addr) const {
  const auto from = send_back_addr.without_p2p();
  return std::any_of(st_->punches.begin(), st_->punches.end(), [&](const auto& kv) {
    const auto& p = *kv.second;
    return p.role == DcutrRole::Responder && std::find(p.targets.begin(), p.targets.end(), from) != p.targets.end();
  });
}

void Dcutr::on_swarm_event(const FromSwarm& event, TimePoint /*now*/) {
  if (auto* l = std::get_if<FromSwarmListenFailure>(&event)) {
    for (auto& [_, p] : st_->punches) {
      if (p->pending_in.erase(l->id)) p->wake->cancel();
    }
  } else if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    for (auto& [_, p] : st_->punches) p->pending_in.erase(e->id);
    const bool relayed = e->endpoint.remote_addr.has(Protocol::P2pCircuit);
    if (auto it = st_->punches.find(e->peer); it != st_->punches.end() && !relayed) {
      auto& p = *it->second;
      if (e->id != p.relayed && !p.direct) {
        p.direct = e->id;
        p.wake->cancel();
      }
    } else if (relayed && e->endpoint.direction == Direction::Inbound && st_->cfg.on_relayed_inbound) {
      (void)hole_punch(e->id);
    }
  } else if (auto* f = std::get_if<FromSwarmDialFailure>(&event)) {
    if (!f->peer) return;
    if (auto it = st_->punches.find(*f->peer); it != st_->punches.end() && it->second->dial == f->id) {
      it->second->dial_error = f->error;
      it->second->wake->cancel();
    }
  }
}

bool Dcutr::keep_alive(ConnectionId id) const {
  return std::any_of(st_->punches.begin(), st_->punches.end(),
                     [id](const auto& kv) { return kv.second->relayed == id; });
}

std::optional<DcutrEvent> Dcutr::poll_event(TimePoint /*now*/) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

NetResult<void> Dcutr::hole_punch(ConnectionId id) {
  if (st_->stopped || !st_->ctx) return net_fail(Errc::Closed, "hole punching stopped");
  auto conn = st_->ctx->connection(id);
  if (!conn) return net_fail(Errc::InvalidAddress, "no established connection " + std::to_string(id));
  const PeerId peer = conn->remote_peer();
  if (st_->punches.contains(peer)) {
    return net_fail(Errc::Denied, "a hole punch with " + peer.to_base58() + " is already under way");
  }
  st_->tasks->spawn(run_initiator(st_, st_->begin(peer, id, DcutrRole::Initiator)));
  return {};
}

void Dcutr::add_observed_addr(const Multiaddr& addr) {
  auto bare = addr.without_p2p();
  auto& o = st_->observed;
  o.erase(std::remove(o.begin(), o.end(), bare), o.end());
  o.push_front(std::move(bare));
  if (o.size() > kMaxObserved) o.pop_back();
}

}  // namespace p2p
