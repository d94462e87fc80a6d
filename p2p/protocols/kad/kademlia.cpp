#include "p2p/protocols/kad/kademlia.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "base/log.hpp"
#include "p2p/protocols/length_prefixed.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

// Addresses the address book keeps per provider: answers cannot grow an entry without bound.
constexpr std::size_t kMaxAddressesPerPeer = 32;

struct Kademlia::State : std::enable_shared_from_this<Kademlia::State> {
  KademliaConfig cfg;
  std::optional<KademliaCore> core;  // from attach() on: it needs the local peer id
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;  // from attach() on
  // Requests waiting for a connection to their peer, and the peers being dialled for them.
  std::map<PeerId, std::vector<KadOutboundRequest>> waiting;
  std::set<PeerId> dialing;
  // Provider addresses learned from lookups, oldest peer first.
  std::map<PeerId, std::vector<Multiaddr>> book;
  std::deque<PeerId> book_order;

  explicit State(KademliaConfig c) : cfg(c) {}

  // Runs the core's queued requests and tells the swarm to poll and re-arm.
  void pump();
  // Starts one request on connection `conn`.
  void start_request(ConnectionId conn, KadOutboundRequest req);
  void dispatch(KadOutboundRequest req);
  void fail_waiting(const PeerId& peer) {
    auto it = waiting.find(peer);
    if (it == waiting.end()) return;
    auto reqs = std::move(it->second);
    waiting.erase(it);
    const auto now = Clock::now();
    for (const auto& r : reqs) core->on_failure(r.id, now);
  }
  void run_waiting(const PeerId& peer, ConnectionId conn);
  // `now`: when a running node's addresses change (its provider records are
  // announced again); none at attach.
  void refresh_local_addresses(std::optional<TimePoint> now = std::nullopt) {
    std::vector<MultiaddrBytes> addrs;
    for (const auto& a : ctx->listen_addrs()) addrs.push_back(a.without_p2p().to_bytes());
    for (const auto& a : ctx->external_addrs()) {
      auto b = a.without_p2p().to_bytes();
      if (std::find(addrs.begin(), addrs.end(), b) == addrs.end()) addrs.push_back(std::move(b));
    }
    if (now) {
      core->set_local_addresses(std::move(addrs), *now);
      ctx->wake();  // the announcement's deadline may have moved
    } else {
      core->set_local_addresses(std::move(addrs));
    }
  }
  void remember(const KadPeer& p) {
    std::vector<Multiaddr> parsed;
    for (const auto& b : p.addrs) {
      auto a = Multiaddr::from_bytes(b);
      if (a && !a->empty()) parsed.push_back(a->without_p2p());
    }
    if (parsed.empty() || p.id == core->local_peer()) return;
    auto [it, fresh] = book.try_emplace(p.id);
    // The latest record's addresses first: a provider that moved is dialled
    // where it is now before where it was.
    std::vector<Multiaddr> merged;
    for (auto* from : {&parsed, &it->second}) {
      for (auto& a : *from) {
        if (merged.size() >= kMaxAddressesPerPeer) break;
        if (std::find(merged.begin(), merged.end(), a) == merged.end()) merged.push_back(std::move(a));
      }
    }
    it->second = std::move(merged);
    if (fresh) {
      book_order.push_back(p.id);
      while (book_order.size() > cfg.address_book_size) {
        book.erase(book_order.front());
        book_order.pop_front();
      }
    }
  }
};

namespace {

// One request on a new stream: the framed message, then (when an answer is due) one framed answer.
// Reads until the peer ends the stream (its close or its reset), ignoring what
// it sends, then drops the stream. A stream dropped while open is reset, and
// a reset right behind a message may reach a peer that discards unread data
// on reset: waiting for the peer's end keeps a one-way message from being lost.
awaitable<NetResult<void>> drain_until_end(Stream s) {
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return NetResult<void>{};
  }
}

awaitable<NetResult<std::optional<KadMessage>>> exchange(std::shared_ptr<Connection> conn, KadMessage msg,
                                                         bool expects_response, std::size_t max_bytes,
                                                         Duration end_wait) {
  std::vector<std::string> protocols{std::string(kKademliaProtocol)};
  auto s = co_await conn->open_stream(std::move(protocols));
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto bytes = frame_kad_message(msg);
  if (auto w = co_await s->write(bytes); !w) co_return std::unexpected(std::move(w.error()));
  if (!expects_response) {
    s->close_write();
    // The message is sent whatever the peer does next; a peer that keeps the
    // stream open past `end_wait` only loses the wait.
    auto ended = co_await with_timeout(drain_until_end(std::move(*s)), end_wait, "kademlia stream end");
    if (!ended) VQ_LOG(Debug, "p2p::kad", "stream_end_not_seen", {"error", velquin::log_debug(ended.error().full())});
    co_return std::nullopt;
  }
  LengthPrefixedReader reader(max_bytes);
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    if (auto frame = reader.next_frame()) {
      auto answer = decode_kad_message(*frame);
      if (!answer) {
        s->reset();
        co_return net_fail(Errc::ProtocolViolation, answer.error().what());
      }
      s->close_write();
      co_return std::optional<KadMessage>(std::move(*answer));
    }
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::ProtocolViolation, "kademlia stream ended without an answer");
    if (auto r = reader.on_bytes(std::span(buf.data(), *n)); !r) {
      s->reset();
      co_return net_fail(Errc::ProtocolViolation, r.error().what());
    }
  }
}

awaitable<void> run_request(std::shared_ptr<Kademlia::State> st, ConnectionId conn_id, KadOutboundRequest req) {
  if (st->stopped) co_return;  // the swarm (and its context) may be gone
  auto conn = st->ctx->connection(conn_id);
  NetResult<std::optional<KadMessage>> r = net_fail(Errc::Closed, "connection closed");
  if (conn) {
    r = co_await with_timeout(exchange(conn, req.message, req.expects_response, st->cfg.kad.max_message_bytes,
                                       st->cfg.kad.request_timeout / 2),
                              st->cfg.kad.request_timeout, "kademlia request");
  }
  if (st->stopped) co_return;
  const auto now = Clock::now();
  if (!r) st->core->on_failure(req.id, now);
  else if (*r) st->core->on_response(req.id, **r, now);
  else st->core->on_sent(req.id, now);
  st->pump();
}

// Answers the requests of one inbound stream, one framed answer per framed request.
awaitable<void> serve(std::shared_ptr<Kademlia::State> st, Stream s) {
  if (st->stopped) co_return;
  const PeerId peer = s.connection()->remote_peer();
  LengthPrefixedReader reader(st->cfg.kad.max_message_bytes);
  std::vector<std::uint8_t> buf(4096);
  // Deadlines hold per message, not per read: a peer that keeps the stream
  // open without asking keeps it no longer than a query may last, and a
  // message begun must be complete within the request time-out, however the
  // peer trickles its bytes.
  auto deadline = Clock::now() + st->cfg.kad.query_timeout;
  bool in_message = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) {
      s.reset();
      co_return;
    }
    auto n = co_await with_timeout(s.read_some(buf), left, "kademlia stream");
    if (st->stopped || !n) co_return;
    if (*n == 0) {
      // The peer is done asking: end our side too, so that the stream closes
      // rather than resets.
      s.close_write();
      co_return;
    }
    if (auto r = reader.on_bytes(std::span(buf.data(), *n)); !r) {
      s.reset();
      co_return;
    }
    while (auto frame = reader.next_frame()) {
      auto msg = decode_kad_message(*frame);
      if (!msg) {
        s.reset();
        co_return;
      }
      auto answer = st->core->handle_request(peer, *msg, Clock::now());
      st->pump();
      if (!answer) {
        s.reset();
        co_return;
      }
      if (!*answer) continue;
      const auto bytes = frame_kad_message(**answer);
      if (auto w = co_await s.write(bytes); !w || st->stopped) co_return;
    }
    if (reader.at_frame_boundary()) {
      in_message = false;
      deadline = Clock::now() + st->cfg.kad.query_timeout;
    } else if (!in_message) {
      in_message = true;
      deadline = Clock::now() + st->cfg.kad.request_timeout;
    }
  }
}

}  // namespace

void Kademlia::State::pump() {
  if (!ctx || stopped) return;
  while (auto req = core->next_request()) dispatch(std::move(*req));
  ctx->wake();
}

void Kademlia::State::dispatch(KadOutboundRequest req) {
  if (auto conns = ctx->connections_to(req.peer); !conns.empty()) {
    start_request(conns.front(), std::move(req));
    return;
  }
  const PeerId peer = req.peer;
  std::vector<Multiaddr> addrs;
  for (const auto& b : req.addrs) {
    if (auto a = Multiaddr::from_bytes(b); a && !a->empty()) addrs.push_back(std::move(*a));
  }
  waiting[peer].push_back(std::move(req));
  if (dialing.contains(peer)) return;
  if (auto d = ctx->dial_peer(peer, std::move(addrs)); !d) {
    fail_waiting(peer);
    return;
  }
  dialing.insert(peer);
}

void Kademlia::State::run_waiting(const PeerId& peer, ConnectionId conn) {
  dialing.erase(peer);
  auto it = waiting.find(peer);
  if (it == waiting.end()) return;
  auto reqs = std::move(it->second);
  waiting.erase(it);
  for (auto& r : reqs) start_request(conn, std::move(r));
}

void Kademlia::State::start_request(ConnectionId conn, KadOutboundRequest req) {
  const auto id = req.id;
  // A request that ends by an exception has lost its stream; the core hears
  // of it as of any failed request.
  tasks->spawn(run_request(shared_from_this(), conn, std::move(req)),
               [weak = weak_from_this(), id](const std::string& what) {
                 VQ_LOG(Warn, "p2p::kad", "request_task_failed", {"error", velquin::log_debug(what)});
                 auto st = weak.lock();
                 if (!st || st->stopped) return;
                 st->core->on_failure(id, Clock::now());
                 st->pump();
               });
}

Kademlia::Kademlia(KademliaConfig config) : st_(std::make_shared<State>(config)) {}

Kademlia::~Kademlia() { detach(); }

void Kademlia::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, "p2p::kad", "task_failed", {"error", velquin::log_debug(what)});
  });
  st_->core.emplace(swarm.local_peer_id(), st_->cfg.kad);
  auto st = st_;
  swarm.set_stream_handler(std::string(kKademliaProtocol), [st](Stream s) { return serve(st, std::move(s)); });
  st_->refresh_local_addresses();
  st_->pump();
}

void Kademlia::detach() {
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
}

std::vector<Multiaddr> Kademlia::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  auto add = [&](Multiaddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  if (const auto* e = st_->core ? st_->core->routing_table().find(peer) : nullptr) {
    for (const auto& b : e->addrs) {
      if (auto a = Multiaddr::from_bytes(b); a && !a->empty()) add(std::move(*a));
    }
  }
  for (auto& a : provider_addresses(peer)) add(std::move(a));
  return out;
}

std::vector<Multiaddr> Kademlia::provider_addresses(const PeerId& peer) const {
  auto it = st_->book.find(peer);
  return it == st_->book.end() ? std::vector<Multiaddr>{} : it->second;
}

void Kademlia::on_swarm_event(const FromSwarm& event, TimePoint now) {
  if (st_->stopped || !st_->ctx) return;
  if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    st_->core->set_connected(e->peer, true);
    st_->run_waiting(e->peer, e->id);
  } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    if (c->remaining_established == 0) st_->core->set_connected(c->peer, false);
  } else if (auto* f = std::get_if<FromSwarmDialFailure>(&event)) {
    if (f->peer && st_->dialing.erase(*f->peer) > 0) {
      st_->fail_waiting(*f->peer);
      st_->pump();
    }
  } else if (std::holds_alternative<FromSwarmNewListenAddr>(event) ||
             std::holds_alternative<FromSwarmExpiredListenAddr>(event) ||
             std::holds_alternative<FromSwarmExternalAddrConfirmed>(event)) {
    st_->refresh_local_addresses(now);
  }
}

bool Kademlia::keep_alive(ConnectionId) const { return st_->core && st_->core->running_queries() > 0; }

std::optional<TimePoint> Kademlia::next_deadline() const {
  return st_->core ? st_->core->next_deadline() : std::nullopt;
}

void Kademlia::on_deadline(TimePoint now) {
  if (!st_->core) return;
  st_->core->on_deadline(now);
  st_->pump();
}

std::optional<KademliaEvent> Kademlia::poll_event(TimePoint) {
  if (!st_->core) return std::nullopt;
  auto e = st_->core->next_event();
  if (!e) return std::nullopt;
  if (auto* q = std::get_if<KadOutboundQueryProgressed>(&*e)) {
    if (auto* gp = std::get_if<GetProvidersResult>(&q->result); gp && gp->has_value()) {
      if (auto* found = std::get_if<FoundProviders>(&**gp)) {
        for (const auto& p : found->providers) st_->remember(p);
      }
    }
  }
  return e;
}

void Kademlia::on_identified(const PeerId& peer, const IdentifyInfo& info, TimePoint now) {
  if (st_->stopped || !st_->core) return;
  if (std::find(info.protocols.begin(), info.protocols.end(), kKademliaProtocol) == info.protocols.end()) return;
  for (const auto& a : info.listen_addrs) {
    if (a.empty()) continue;
    st_->core->add_address(peer, a.without_p2p().to_bytes(), now);
  }
  if (st_->ctx && !st_->ctx->connections_to(peer).empty()) st_->core->set_connected(peer, true);
  st_->pump();
}

velquin::Result<PeerId> Kademlia::add_bootstrap(const Multiaddr& addr, TimePoint now) {
  std::optional<PeerId> peer;
  std::vector<MultiaddrComponent> rest;
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::P2p) {
      auto id = PeerId::from_bytes(c.value);
      if (!id) return velquin::fail(std::string(kBootstrapNeedsPeerId));
      peer = std::move(*id);
    } else {
      rest.push_back(c);
    }
  }
  if (!peer) return velquin::fail(std::string(kBootstrapNeedsPeerId));
  st_->core->add_address(*peer, Multiaddr(std::move(rest)).to_bytes(), now);
  st_->pump();
  return *peer;
}

RoutingUpdate Kademlia::add_peer_address(const PeerId& peer, const Multiaddr& addr, TimePoint now) {
  auto u = st_->core->add_address(peer, addr.without_p2p().to_bytes(), now);
  st_->pump();
  return u;
}

KadQueryId Kademlia::get_providers(const KadBytes& key, TimePoint now) {
  auto id = st_->core->get_providers(key, now);
  st_->pump();
  return id;
}

velquin::Result<KadQueryId> Kademlia::start_providing(const KadBytes& key, TimePoint now) {
  auto id = st_->core->start_providing(key, now);
  st_->pump();
  return id;
}

void Kademlia::stop_providing(const KadBytes& key) { st_->core->stop_providing(key); }

velquin::Result<KadQueryId> Kademlia::bootstrap(TimePoint now) {
  auto id = st_->core->bootstrap(now);
  st_->pump();
  return id;
}

const KademliaCore& Kademlia::core() const { return *st_->core; }

}  // namespace p2p
