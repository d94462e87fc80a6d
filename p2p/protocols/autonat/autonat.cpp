/*
 * Runs AutoNAT over length-prefixed protobuf messages, in both roles. As a client, on_deadline
 * picks a directly connected peer that was not asked recently, and run_probe sends it a DIAL
 * request listing this node's addresses. The answer becomes a verdict for NatStatusTracker, which
 * changes the reported status only after its confidence has run down. As a server, serve throttles
 * a request, builds dial-back addresses from the observed IP and asks the swarm to dial;
 * on_swarm_event settles that dial by connection id and wakes the waiting coroutine through its
 * timer. attach must run first, since it sets the context and the task group that every later call
 * uses.
 */
#include "p2p/protocols/autonat/autonat.hpp"

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "p2p/proto/autonat.pb.h"
#include "p2p/protocols/length_prefixed.hpp"
#include "p2p/transport/spawn.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {

namespace pb = autonat_pb;

namespace {

// Frame size limit handed to the LengthPrefixedReader in read_message.
constexpr std::size_t kMaxMessageBytes = 4096;

// Serialises the message and prefixes its length, the framing that read_message parses on the
// other side.
std::vector<std::uint8_t> frame(const pb::Message& m) {
  const std::string body = m.SerializeAsString();
  std::vector<std::uint8_t> out;
  append_length_prefixed(out, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

// Reads one framed message from `s`.
awaitable<NetResult<pb::Message>> read_message(Stream& s) {
  // The reader buffers bytes across reads, so a frame split over several read_some calls is put
  // together before parsing. Each pass first tries a complete frame and only then reads more.
  // Bytes after the first frame are dropped with the reader.
  LengthPrefixedReader reader(kMaxMessageBytes);
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    if (auto f = reader.next_frame()) {
      pb::Message m;
      if (!m.ParseFromArray(f->data(), static_cast<int>(f->size()))) {
        co_return net_fail(Errc::ProtocolViolation, "invalid autonat message");
      }
      co_return m;
    }
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero-byte read is end of stream; ending before a whole frame counts as a violation, not as
    // an empty message.
    if (*n == 0) co_return net_fail(Errc::ProtocolViolation, "autonat stream ended before a message");
    if (auto r = reader.on_bytes(std::span(buf.data(), *n)); !r) {
      co_return net_fail(Errc::ProtocolViolation, r.error().what());
    }
  }
}

bool in_v4(const asio::ip::address_v4& a, const char* net, int bits) {
  const auto n = asio::ip::make_address_v4(net).to_uint();
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (n & mask);
}

// Uses up eight prefix bits per byte; a partial last byte gets a high-bit mask. For example, bits
// 10 checks byte 0 with 0xff and byte 1 with 0xc0, and stops there.
bool in_v6(const asio::ip::address_v6& a, const char* net, int bits) {
  const auto x = a.to_bytes();
  const auto n = asio::ip::make_address_v6(net).to_bytes();
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((x[static_cast<std::size_t>(i)] & mask) != (n[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// Looks only at the first component. A first component of another protocol, or a value of the
// wrong length, yields nullopt.
std::optional<asio::ip::address> ip_of(const Multiaddr& m) {
  const auto& c = m.components();
  if (c.empty()) return std::nullopt;
  if (c[0].protocol == Protocol::Ip4 && c[0].value.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (c[0].protocol == Protocol::Ip6 && c[0].value.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

// Unknown, and any value outside the enum, fall through to "unknown".
std::string_view nat_kind_name(NatKind k) {
  switch (k) {
    case NatKind::Public: return "public";
    case NatKind::Private: return "private";
    case NatKind::Unknown: break;
  }
  return "unknown";
}

// A matching verdict raises confidence up to max_ and refreshes the address. A differing verdict
// first lowers confidence, and replaces the status only when confidence is already 0, returning
// the old status so the caller can report the change. Example: Public at confidence 2, then three
// Private verdicts give 1, 0, then the switch. Unknown verdicts change nothing.
std::optional<NatStatus> NatStatusTracker::on_verdict(NatStatus verdict) {
  if (verdict.kind == NatKind::Unknown) return std::nullopt;
  if (verdict.kind == status_.kind) {
    confidence_ = std::min(confidence_ + 1, max_);
    status_.addr = std::move(verdict.addr);
    return std::nullopt;
  }
  if (confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  NatStatus old = std::move(status_);
  status_ = std::move(verdict);
  return old;
}

bool is_global_ip(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto v = a.to_v4();
    if (v.to_uint() == 0) return false;
    static constexpr std::pair<const char*, int> kNot[] = {
        {"10.0.0.0", 8},    {"127.0.0.0", 8},  {"169.254.0.0", 16},  {"172.16.0.0", 12},  {"192.168.0.0", 16},
        {"192.0.0.0", 24},  {"192.0.2.0", 24}, {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"198.18.0.0", 15},
        {"100.64.0.0", 10}, {"224.0.0.0", 4},  {"240.0.0.0", 4}};
    return std::none_of(std::begin(kNot), std::end(kNot), [&](const auto& n) { return in_v4(v, n.first, n.second); });
  }
  const auto v = a.to_v6();
  if (v.is_unspecified() || v.is_loopback()) return false;
  static constexpr std::pair<const char*, int> kNot[] = {
      {"ff00::", 8}, {"fc00::", 7}, {"fe80::", 10}, {"2001:db8::", 32}};
  return std::none_of(std::begin(kNot), std::end(kNot), [&](const auto& n) { return in_v6(v, n.first, n.second); });
}

std::vector<Multiaddr> autonat_dial_back_addrs(const std::vector<Multiaddr>& requested, const Multiaddr& observed,
                                               std::size_t max, bool only_global) {
  std::vector<Multiaddr> out;
  const auto ip = ip_of(observed);
  if (!ip || (only_global && !is_global_ip(*ip))) return out;
  for (const auto& r : requested) {
    if (out.size() == max) break;
    if (r.has(Protocol::P2pCircuit)) continue;
    const auto& c = r.components();
    if (c.size() < 2 || c[1].protocol != Protocol::Tcp) continue;
    Multiaddr a;
    // Non-empty, because ip_of succeeded on observed.
    a.push(observed.components()[0]);
    a.push(c[1]);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// Shared by Autonat and every spawned coroutine through shared_ptr, so it stays alive while a
// probe or serve is suspended. The coroutines check stopped after resuming. ctx is null until
// attach.
struct Autonat::State {
  AutonatConfig cfg;
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;
  std::deque<AutonatEvent> events;
  NatStatusTracker tracker;
  std::optional<TimePoint> next_probe;
  bool probing = false;
  // Entries older than throttle_server_period are pruned in on_deadline; a peer with an entry is
  // not picked as a candidate.
  std::map<PeerId, TimePoint> asked;        // server -> when it was last asked
  // Counts non-relayed connections only; a peer is erased when its count reaches zero, so every
  // key is a possible probe server.
  std::map<PeerId, std::size_t> connected;  // direct connections per peer (probe servers)
  // Server side: recent requests, and dial-backs waiting for their outcome.
  std::deque<std::pair<TimePoint, PeerId>> recent;
  // outcome is filled in by on_swarm_event. Cancelling wake ends serve_request's wait early,
  // either with an outcome or on detach; expiry without an outcome means a timeout.
  struct DialBack {
    std::optional<NetResult<Multiaddr>> outcome;
    std::shared_ptr<asio::steady_timer> wake;
  };
  std::map<ConnectionId, std::shared_ptr<DialBack>> dial_backs;
  std::mt19937 rng{std::random_device{}()};

  explicit State(AutonatConfig c) : cfg(c), tracker(c.confidence_max) {}

  // Keeps at most 256 events, dropping the oldest if poll_event falls behind, then asks the swarm
  // to poll.
  void push(AutonatEvent e) {
    if (events.size() >= 256) events.pop_front();
    events.push_back(std::move(e));
    if (ctx) ctx->wake();
  }

  // The addresses this node asks to be dialled at.
  std::vector<Multiaddr> own_addrs() const {
    // Needs ctx set. Relayed addresses are left out and the /p2p suffix is stripped; external
    // addresses come before listen addresses.
    std::vector<Multiaddr> out;
    auto add = [&](const Multiaddr& a) {
      if (a.has(Protocol::P2pCircuit)) return;
      auto x = a.without_p2p();
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(std::move(x));
    };
    for (const auto& a : ctx->external_addrs()) add(a);
    for (const auto& a : ctx->listen_addrs()) add(a);
    return out;
  }

  // Retries at retry_interval until confidence reaches the maximum, then refreshes at
  // refresh_interval.
  void schedule_after_probe(TimePoint now) {
    next_probe = now + (tracker.confidence() < cfg.confidence_max ? cfg.retry_interval : cfg.refresh_interval);
    ctx->wake();
  }
};

namespace {

// Opens a stream for the autonat protocol, writes the framed request and reads a single answer.
awaitable<NetResult<pb::Message>> ask(std::shared_ptr<Connection> conn, std::vector<std::uint8_t> request) {
  std::vector<std::string> protocols{std::string(kAutonatProtocol)};
  auto s = co_await conn->open_stream(protocols);
  if (!s) co_return std::unexpected(std::move(s.error()));
  if (auto w = co_await s->write(request); !w) co_return std::unexpected(std::move(w.error()));
  auto m = co_await read_message(*s);
  s->close_write();
  co_return m;
}

// Asks over the first connection to `server`. Failures leave the verdict Unknown, which the
// tracker ignores, but the event is still pushed with its error. Unless detached during the
// exchange, it always clears probing and reschedules.
awaitable<void> run_probe(std::shared_ptr<Autonat::State> st, PeerId server) {
  AutonatOutboundProbe out{server, NatKind::Unknown, std::nullopt, {}};
  auto conns = st->ctx->connections_to(server);
  auto conn = conns.empty() ? nullptr : st->ctx->connection(conns.front());
  if (!conn) {
    out.error = "server " + server.to_base58() + " is not connected";
  } else {
    pb::Message req;
    req.set_type(pb::Message::DIAL);
    auto* peer = req.mutable_dial()->mutable_peer();
    const auto& id = st->ctx->local_peer_id().bytes();
    peer->set_id(std::string(id.begin(), id.end()));
    for (const auto& a : st->own_addrs()) {
      const auto b = a.to_bytes();
      peer->add_addrs(std::string(b.begin(), b.end()));
    }
    // The timeout covers the whole exchange, stream opening included.
    auto r = co_await with_timeout(ask(conn, frame(req)), st->cfg.timeout, "autonat probe");
    if (st->stopped) co_return;
    if (!r) {
      out.error = r.error().full();
    } else if (r->type() != pb::Message::DIAL_RESPONSE || !r->has_dialresponse()) {
      out.error = "autonat answer is not a dial response";
    } else {
      const auto& d = r->dialresponse();
      // OK means the server reached this node: Public, with the dialled address if it parses.
      // E_DIAL_ERROR means Private. Any other status gives no verdict.
      if (d.status() == pb::Message::OK) {
        out.verdict = NatKind::Public;
        auto addr =
            Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(d.addr().data()), d.addr().size()));
        if (addr) out.addr = std::move(*addr);
      } else if (d.status() == pb::Message::E_DIAL_ERROR) {
        out.verdict = NatKind::Private;
      } else {
        out.error = "autonat server answered " + pb::Message::ResponseStatus_Name(d.status()) +
                    (d.statustext().empty() ? "" : ": " + d.statustext());
      }
    }
  }
  st->probing = false;
  const auto now = Clock::now();
  if (auto old = st->tracker.on_verdict(NatStatus{out.verdict, out.addr})) {
    st->push(AutonatStatusChanged{std::move(*old), st->tracker.status()});
  }
  st->push(std::move(out));
  st->schedule_after_probe(now);
}

pb::Message dial_response(pb::Message::ResponseStatus status, const std::string& text,
                          const std::optional<Multiaddr>& addr = std::nullopt) {
  pb::Message m;
  m.set_type(pb::Message::DIAL_RESPONSE);
  auto* d = m.mutable_dialresponse();
  d->set_status(status);
  if (!text.empty()) d->set_statustext(text);
  if (addr) {
    const auto b = addr->to_bytes();
    d->set_addr(std::string(b.begin(), b.end()));
  }
  return m;
}

// Checks and carries out one request; the answer and what it reports.
awaitable<std::pair<pb::Message, AutonatInboundProbe>> serve_request(std::shared_ptr<Autonat::State> st, Stream& s,
                                                                     PeerId client) {
  // Every path returns both an answer and an event; refuse writes the reason into both.
  AutonatInboundProbe ev{client, false, std::nullopt, {}};
  auto refuse = [&](pb::Message::ResponseStatus status, std::string why) {
    ev.error = why;
    return std::make_pair(dial_response(status, why), ev);
  };
  // Sliding window: entries older than the period are dropped, then the totals are checked. With a
  // per-peer max of 3, a fourth request from the same client inside the period is refused. A
  // request is recorded before it is read, so malformed ones count too.
  const auto now = Clock::now();
  while (!st->recent.empty() && now - st->recent.front().first >= st->cfg.throttle_clients_period)
    st->recent.pop_front();
  const auto from_peer = static_cast<std::size_t>(
      std::count_if(st->recent.begin(), st->recent.end(), [&](const auto& r) { return r.second == client; }));
  if (st->recent.size() >= st->cfg.throttle_clients_global_max || from_peer >= st->cfg.throttle_clients_peer_max) {
    co_return refuse(pb::Message::E_DIAL_REFUSED, "too many dial-back requests");
  }
  st->recent.emplace_back(now, client);

  auto req = co_await with_timeout(read_message(s), st->cfg.timeout, "autonat request");
  if (!req) co_return refuse(pb::Message::E_BAD_REQUEST, req.error().what());
  if (req->type() != pb::Message::DIAL || !req->has_dial() || !req->dial().has_peer()) {
    co_return refuse(pb::Message::E_BAD_REQUEST, "expected a dial request");
  }
  const auto& peer = req->dial().peer();
  auto named = PeerId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(peer.id().data()), peer.id().size()));
  // The client must name itself, so the server only dials back the peer it is talking to.
  if (!named || *named != client) co_return refuse(pb::Message::E_BAD_REQUEST, "the request names another peer");
  std::vector<Multiaddr> requested;
  for (const auto& b : peer.addrs()) {
    auto a = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (a) requested.push_back(std::move(*a));
  }
  const auto conn = s.connection();
  // A relayed remote address carries no IP of the client to dial back.
  if (!conn || conn->remote_addr().has(Protocol::P2pCircuit)) {
    co_return refuse(pb::Message::E_DIAL_REFUSED, "no dial-back over a relayed connection");
  }
  auto addrs =
      autonat_dial_back_addrs(requested, conn->remote_addr(), st->cfg.max_peer_addresses, st->cfg.only_global_ips);
  if (addrs.empty()) co_return refuse(pb::Message::E_DIAL_REFUSED, "no dialable addresses");

  // dial_addrs returns a connection id at once; the result arrives later through on_swarm_event
  // under that id. The timer runs for cfg.timeout, and the wait ends on expiry or on cancel.
  auto id = st->ctx->dial_addrs(client, addrs);
  if (!id) co_return refuse(pb::Message::E_DIAL_ERROR, id.error().what());
  auto back = std::make_shared<Autonat::State::DialBack>();
  back->wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, st->cfg.timeout);
  st->dial_backs[*id] = back;
  co_await back->wake->async_wait(use_nothrow);
  // Erased however the wait ended, so a late swarm event finds nothing to settle.
  st->dial_backs.erase(*id);
  if (!back->outcome) co_return refuse(pb::Message::E_DIAL_ERROR, "dial-back timed out");
  if (!*back->outcome) co_return refuse(pb::Message::E_DIAL_ERROR, back->outcome->error().what());
  ev.dialled_back = true;
  ev.addr = **back->outcome;
  co_return std::make_pair(dial_response(pb::Message::OK, "", ev.addr), ev);
}

// Does nothing after detach. Write failures are ignored; the event is pushed either way.
awaitable<void> serve(std::shared_ptr<Autonat::State> st, Stream s) {
  if (st->stopped) co_return;
  const auto conn = s.connection();
  if (!conn) co_return;
  auto [answer, ev] = co_await serve_request(st, s, conn->remote_peer());
  if (st->stopped) co_return;
  (void)co_await s.write(frame(answer));
  s.close_write();
  st->push(std::move(ev));
}

}  // namespace

Autonat::Autonat(AutonatConfig config) : st_(std::make_shared<State>(config)) {}

Autonat::~Autonat() { detach(); }

// Sets the context and the task group, delays the first probe by boot_delay and registers the
// server handler, which holds its own reference to State.
void Autonat::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, "p2p::autonat", "task_failed", {"error", velquin::log_debug(what)});
  });
  st_->next_probe = Clock::now() + st_->cfg.boot_delay;
  auto st = st_;
  swarm.set_stream_handler(std::string(kAutonatProtocol), [st](Stream s) { return serve(st, std::move(s)); });
}

// Runs once. Stopping the tasks and cancelling the dial-back timers wakes waiting serve_request
// coroutines, and serve then returns on stopped.
void Autonat::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  for (auto& [_, b] : st_->dial_backs) b->wake->cancel();
}

// settle matches a dial-back by connection id and ignores other connections; a success outcome is
// the remote address without /p2p. Closing mirrors the count made on establishment for non-relayed
// connections.
void Autonat::on_swarm_event(const FromSwarm& event, TimePoint /*now*/) {
  auto settle = [&](ConnectionId id, NetResult<Multiaddr> r) {
    auto it = st_->dial_backs.find(id);
    if (it == st_->dial_backs.end()) return;
    it->second->outcome = std::move(r);
    it->second->wake->cancel();
  };
  if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    if (!e->endpoint.remote_addr.has(Protocol::P2pCircuit)) ++st_->connected[e->peer];
    settle(e->id, e->endpoint.remote_addr.without_p2p());
  } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    if (auto it = st_->connected.find(c->peer);
        it != st_->connected.end() && !c->endpoint.remote_addr.has(Protocol::P2pCircuit)) {
      if (--it->second == 0) st_->connected.erase(it);
    }
  } else if (auto* f = std::get_if<FromSwarmDialFailure>(&event)) {
    settle(f->id, std::unexpected(f->error));
  }
}

// No deadline while a probe is running or when use_connected is off.
std::optional<TimePoint> Autonat::next_deadline() const {
  if (st_->probing || !st_->cfg.use_connected) return std::nullopt;
  return st_->next_probe;
}

// Prunes expired asked entries and sets the next attempt retry_interval ahead, so a round with no
// candidate waits instead of spinning. The candidate is picked uniformly at random; run_probe
// later reschedules.
void Autonat::on_deadline(TimePoint now) {
  if (st_->stopped || st_->probing || !st_->next_probe || now < *st_->next_probe) return;
  // A connected peer not asked within the throttle period.
  std::vector<PeerId> candidates;
  for (auto it = st_->asked.begin(); it != st_->asked.end();) {
    it = now - it->second >= st_->cfg.throttle_server_period ? st_->asked.erase(it) : std::next(it);
  }
  st_->next_probe = now + st_->cfg.retry_interval;
  for (const auto& [p, _] : st_->connected) {
    if (!st_->asked.contains(p)) candidates.push_back(p);
  }
  if (candidates.empty()) return;
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  probe(candidates[pick(st_->rng)]);
}

// At most one probe runs at a time. The asked time is recorded before spawning, so this server is
// not chosen again within the throttle period.
void Autonat::probe(const PeerId& server) {
  if (st_->stopped || st_->probing || !st_->ctx) return;
  st_->probing = true;
  st_->asked[server] = Clock::now();
  st_->tasks->spawn(run_probe(st_, server));
}

// Events come out oldest first.
std::optional<AutonatEvent> Autonat::poll_event(TimePoint /*now*/) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

NatStatus Autonat::status() const { return st_->tracker.status(); }
std::size_t Autonat::confidence() const { return st_->tracker.confidence(); }

}  // namespace p2p
