/*
 * Runs the identify exchange over a swarm's connections, and encodes and decodes the
 * length-prefixed protobuf Identify messages it uses. All coroutines share one State through
 * shared_ptr copies. State holds the event queue, the per-connection re-ask timers, the last
 * information received per connection, an LRU cache of listen addresses and the pending push
 * timer. on_swarm_event starts identify_loop for each established connection and debounces address
 * changes into push_to calls. The stream handlers serve_identify and serve_push answer inbound
 * streams. attach must run before any swarm event, since it sets ctx and tasks; after detach,
 * every coroutine sees `stopped` when it resumes and ends.
 */
#include "p2p/protocols/identify/identify.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/protocols/length_prefixed.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

// Which fields one stream's messages carried, for merging a push.
struct Partial {
  // The has_ flags record which fields any frame carried, so a push replaces only those fields of
  // the earlier information.
  IdentifyInfo info;
  bool has_key = false, has_protocol_version = false, has_agent_version = false;
  bool has_listen_addrs = false, has_protocols = false, has_observed = false;
};

// Feeds all bytes to the reader at once and fails if they end inside a frame. For each frame,
// later scalars and keys overwrite earlier ones, and list entries are appended without duplicates:
// frames listing [A,B] then [B,C] give [A,B,C].
Result<Partial> decode_partial(std::span<const std::uint8_t> bytes, std::size_t max_message_bytes) {
  LengthPrefixedReader reader(max_message_bytes);
  if (auto r = reader.on_bytes(bytes); !r) return std::unexpected(std::move(r.error()));
  if (!reader.at_frame_boundary()) return velquin::fail("truncated identify message");
  Partial out;
  while (auto frame = reader.next_frame()) {
    identify_pb::Identify m;
    if (!m.ParseFromArray(frame->data(), static_cast<int>(frame->size())))
      return velquin::fail("invalid identify message");
    if (m.has_publickey()) {
      const auto& k = m.publickey();
      auto key = PublicKey::from_protobuf(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
      // Unlike an address, a bad key fails the whole decode.
      if (!key) return std::unexpected(std::move(key.error()).context("invalid public key in identify message"));
      out.info.public_key = std::move(*key);
      out.has_key = true;
    }
    if (m.has_protocolversion()) {
      out.info.protocol_version = m.protocolversion();
      out.has_protocol_version = true;
    }
    if (m.has_agentversion()) {
      out.info.agent_version = m.agentversion();
      out.has_agent_version = true;
    }
    for (const auto& a : m.listenaddrs()) {
      // The flag is set before parsing, so a frame whose listen addresses all fail to parse still
      // marks the list as carried, and a merge then replaces it with the empty list.
      out.has_listen_addrs = true;
      auto addr = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
      if (addr &&
          std::find(out.info.listen_addrs.begin(), out.info.listen_addrs.end(), *addr) == out.info.listen_addrs.end())
        out.info.listen_addrs.push_back(std::move(*addr));
    }
    for (const auto& p : m.protocols()) {
      out.has_protocols = true;
      if (std::find(out.info.protocols.begin(), out.info.protocols.end(), p) == out.info.protocols.end())
        out.info.protocols.push_back(p);
    }
    if (m.has_observedaddr()) {
      const auto& o = m.observedaddr();
      auto addr = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(o.data()), o.size()));
      // An unparsable observed address leaves has_observed false, so a merge keeps the earlier
      // one.
      if (addr) {
        out.info.observed_addr = std::move(*addr);
        out.has_observed = true;
      }
    }
  }
  return out;
}

// Reads until the peer closes its side; at most `cap` bytes.
awaitable<NetResult<std::vector<std::uint8_t>>> read_to_end(Stream& s, std::size_t cap) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return all;
    if (all.size() + *n > cap)
      co_return net_fail(Errc::ProtocolViolation,
                         "identify message exceeds the limit of " + std::to_string(cap) + " bytes");
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The key the peer sent must be the one its peer id names.
NetResult<void> check_key(const IdentifyInfo& info, const PeerId& peer) {
  // Only a key that is present is checked; a message without a key passes.
  if (info.public_key && info.public_key->peer_id() != peer)
    return net_fail(Errc::PeerIdMismatch, "identify: the public key does not belong to peer " + peer.to_base58());
  return {};
}

}  // namespace

// Both version strings are always set, even when empty; the key and observed address only when
// present. The output is a single frame.
std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info) {
  identify_pb::Identify m;
  m.set_protocolversion(info.protocol_version);
  m.set_agentversion(info.agent_version);
  if (info.public_key) {
    const auto pb = info.public_key->to_protobuf();
    m.set_publickey(std::string(pb.begin(), pb.end()));
  }
  for (const auto& a : info.listen_addrs) {
    const auto b = a.to_bytes();
    m.add_listenaddrs(std::string(b.begin(), b.end()));
  }
  for (const auto& p : info.protocols) m.add_protocols(p);
  if (info.observed_addr) {
    const auto b = info.observed_addr->to_bytes();
    m.set_observedaddr(std::string(b.begin(), b.end()));
  }
  const std::string body = m.SerializeAsString();
  std::vector<std::uint8_t> out;
  append_length_prefixed(out, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

// Same parse as for a push, but the presence flags are dropped.
Result<IdentifyInfo> decode_identify(std::span<const std::uint8_t> stream_bytes, std::size_t max_message_bytes) {
  auto p = decode_partial(stream_bytes, max_message_bytes);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(p->info);
}

// Owned jointly by Identify and every spawned coroutine, so it lives as long as any task still
// holds a copy. ctx is set by attach and used without a null check.
struct Identify::State : std::enable_shared_from_this<Identify::State> {
  IdentifyConfig cfg;
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;  // from attach() on
  std::deque<IdentifyEvent> events;
  // Re-identification timer per established connection.
  std::map<ConnectionId, std::shared_ptr<asio::steady_timer>> timers;
  // The last information per connection, the base a push updates.
  std::map<ConnectionId, IdentifyInfo> last_info;
  // Listen addresses of recently identified peers, most recent first.
  std::list<PeerId> lru;
  // Maps a peer to its addresses and its position in lru, so remember can unlink it from the list
  // in constant time.
  std::map<PeerId, std::pair<std::vector<Multiaddr>, std::list<PeerId>::iterator>> cache;

  // Set while a push of changed addresses waits for push_delay to pass.
  std::shared_ptr<asio::steady_timer> push_timer;

  explicit State(IdentifyConfig c) : cfg(std::move(c)) {}

  // A stream may carry several frames; with the default 8192 the whole stream may take 65536
  // bytes.
  std::size_t stream_cap() const { return cfg.max_message_bytes * 8; }

  // A Received event for a connection that already has one queued overwrites it in place, keeping
  // its queue position and not growing the queue. Otherwise, at the limit the oldest non-Received
  // event is dropped; if every queued event is Received, none is dropped and the queue grows past
  // the limit.
  void push_event(IdentifyEvent e) {
    if (auto* r = std::get_if<IdentifyReceived>(&e)) {
      for (auto& q : events)
        if (auto* old = std::get_if<IdentifyReceived>(&q); old && old->connection == r->connection) {
          *old = std::move(*r);
          ctx->wake();
          return;
        }
    }
    if (events.size() >= cfg.max_queued_events) {
      auto it = std::find_if(events.begin(), events.end(),
                             [](const IdentifyEvent& q) { return !std::holds_alternative<IdentifyReceived>(q); });
      if (it != events.end()) events.erase(it);
    }
    events.push_back(std::move(e));
    ctx->wake();
  }

  // Drops any existing entry first, so re-identifying a peer moves it to the front with its new
  // addresses; with cache_size 0 this removes and stores nothing. With cache_size 2, identifying
  // A, B, then C leaves lru C,B and evicts A.
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    if (auto it = cache.find(peer); it != cache.end()) {
      lru.erase(it->second.second);
      cache.erase(it);
    }
    if (cfg.cache_size == 0) return;
    lru.push_front(peer);
    cache.emplace(peer, std::make_pair(addrs, lru.begin()));
    while (cache.size() > cfg.cache_size) {
      cache.erase(lru.back());
      lru.pop_back();
    }
  }

  void received(ConnectionId id, const PeerId& peer, IdentifyInfo info) {
    // Kept as the base that serve_push merges a partial message onto.
    last_info[id] = info;
    remember(peer, info.listen_addrs);
    push_event(IdentifyReceived{id, peer, std::move(info)});
  }

  // Listen addresses come first, then external addresses not already among them. observed is the
  // address the peer is seen at.
  IdentifyInfo local_info(const std::optional<Multiaddr>& observed) const {
    IdentifyInfo info;
    info.public_key = ctx->local_key().public_key();
    info.protocol_version = cfg.protocol_version;
    info.agent_version = cfg.agent_version;
    info.listen_addrs = ctx->listen_addrs();
    for (auto& a : ctx->external_addrs())
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end())
        info.listen_addrs.push_back(std::move(a));
    info.protocols = ctx->supported_protocols();
    info.observed_addr = observed;
    return info;
  }
};

namespace {

using StatePtr = std::shared_ptr<Identify::State>;

// The asker sends nothing, so it closes its write side at once and reads until the peer closes.
// Decode failures become ProtocolViolation.
awaitable<NetResult<IdentifyInfo>> ask(std::shared_ptr<Connection> conn, std::size_t cap, std::size_t max_message) {
  std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
  auto s = co_await conn->open_stream(protocols, false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  s->ignore_for_keep_alive();
  s->close_write();
  auto bytes = co_await read_to_end(*s, cap);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto info = decode_identify(*bytes, max_message);
  if (!info) co_return std::unexpected(NetError(Errc::ProtocolViolation, std::move(info.error())));
  co_return std::move(*info);
}

// Asks once per interval until the behaviour stops, the connection disappears, its timers entry is
// removed on close, or the peer lacks the protocol. Closing cancels the timer, which wakes the
// wait so the next pass sees the connection gone.
awaitable<void> identify_loop(StatePtr st, ConnectionId id, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    if (st->stopped) co_return;
    auto conn = st->ctx->connection(id);
    if (!conn) co_return;
    const PeerId peer = conn->remote_peer();
    // The timeout bounds the whole exchange: negotiation, reading and decoding.
    auto info = co_await with_timeout(ask(conn, st->stream_cap(), st->cfg.max_message_bytes), st->cfg.timeout,
                                      "identify request");
    // The connection may have closed during the request. Recording its information then would
    // recreate a last_info entry for a dead connection.
    if (st->stopped || !st->timers.contains(id)) co_return;
    bool again = true;
    if (info) {
      if (auto ok = check_key(*info, peer); !ok) {
        st->push_event(IdentifyError{id, peer, std::move(ok.error())});
      } else {
        st->received(id, peer, std::move(*info));
      }
    } else {
      // A peer without the protocol is not asked again on this connection.
      again = info.error().code != Errc::ProtocolNotSupported;
      st->push_event(IdentifyError{id, peer, std::move(info.error()).context("identify request failed")});
    }
    if (!again) co_return;
    timer->expires_after(st->cfg.interval);
    // use_nothrow lets a cancelled wait return normally; the loop head then decides whether to go
    // on.
    co_await timer->async_wait(use_nothrow);
  }
}

// Answers with this node's information, using the connection's remote address as the observed
// address. It then waits, result ignored, for the asker to close, and reports IdentifySent even if
// that wait failed or timed out.
awaitable<void> serve_identify(StatePtr st, Stream s) {
  if (st->stopped) co_return;
  s.ignore_for_keep_alive();
  auto conn = s.connection();
  const auto bytes = encode_identify(st->local_info(conn->remote_addr()));
  auto w = co_await with_timeout(s.write(bytes), st->cfg.timeout, "identify answer");
  if (st->stopped) co_return;
  if (!w) {
    st->push_event(
        IdentifyError{conn->id(), conn->remote_peer(), std::move(w.error()).context("identify answer failed")});
    co_return;
  }
  s.close_write();
  // Wait for the asker to close its side too: dropping a stream that is still
  // open at the far end resets it, and a reset may overtake the answer.
  co_await with_timeout(read_to_end(s, 64), st->cfg.timeout, "identify close");
  if (st->stopped) co_return;
  st->push_event(IdentifySent{conn->id(), conn->remote_peer()});
}

// Merges the pushed fields onto the last information for this connection, or onto an empty one.
// The key check runs on the merged result, so a push without a key is still checked against the
// key received earlier.
awaitable<void> serve_push(StatePtr st, Stream s) {
  if (st->stopped) co_return;
  s.ignore_for_keep_alive();
  auto conn = s.connection();
  const PeerId peer = conn->remote_peer();
  const ConnectionId id = conn->id();
  auto bytes = co_await with_timeout(read_to_end(s, st->stream_cap()), st->cfg.timeout, "identify push");
  if (st->stopped) co_return;
  if (!bytes) {
    st->push_event(IdentifyError{id, peer, std::move(bytes.error()).context("identify push failed")});
    co_return;
  }
  auto p = decode_partial(*bytes, st->cfg.max_message_bytes);
  if (!p) {
    st->push_event(IdentifyError{id, peer, NetError(Errc::ProtocolViolation, std::move(p.error()))});
    co_return;
  }
  IdentifyInfo info = st->last_info.contains(id) ? st->last_info[id] : IdentifyInfo{};
  if (p->has_key) info.public_key = p->info.public_key;
  if (p->has_protocol_version) info.protocol_version = p->info.protocol_version;
  if (p->has_agent_version) info.agent_version = p->info.agent_version;
  if (p->has_listen_addrs) info.listen_addrs = p->info.listen_addrs;
  if (p->has_protocols) info.protocols = p->info.protocols;
  if (p->has_observed) info.observed_addr = p->info.observed_addr;
  if (auto ok = check_key(info, peer); !ok) {
    st->push_event(IdentifyError{id, peer, std::move(ok.error())});
    co_return;
  }
  // Without this check, received would recreate last_info for a closed connection, and nothing
  // would erase it.
  if (!st->timers.contains(id)) co_return;  // the connection is gone
  st->received(id, peer, std::move(info));
}

// Sends this node's information to the peer of connection `id` on a push stream.
awaitable<void> push_to(StatePtr st, ConnectionId id) {
  if (st->stopped) co_return;
  auto conn = st->ctx->connection(id);
  if (!conn) co_return;
  const PeerId peer = conn->remote_peer();
  auto pushed = co_await with_timeout(
      [](StatePtr st, std::shared_ptr<Connection> conn) -> awaitable<NetResult<void>> {
        std::vector<std::string> protocols{std::string(kIdentifyPushProtocol)};
        auto s = co_await conn->open_stream(protocols, false);
        if (!s) co_return std::unexpected(std::move(s.error()));
        s->ignore_for_keep_alive();
        const auto bytes = encode_identify(st->local_info(conn->remote_addr()));
        if (auto w = co_await s->write(bytes); !w) co_return std::unexpected(std::move(w.error()));
        s->close_write();
        // The peer's end, so that dropping the stream resets nothing it still reads.
        (void)co_await read_to_end(*s, 64);
        co_return NetResult<void>{};
      }(st, conn),
      st->cfg.timeout, "identify push");
  if (st->stopped || pushed) co_return;
  VQ_LOG(Debug, "p2p::identify", "push_failed", {"peer", peer.to_base58()},
         {"error", velquin::log_debug(pushed.error().what())});
}

// Waits out a burst of address changes, then pushes to every connection.
awaitable<void> push_after_delay(StatePtr st, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    co_await timer->async_wait(use_nothrow);
    // A push_timer that is reset or replaced means this waiter is obsolete.
    if (st->stopped || st->push_timer != timer) co_return;
    if (timer->expiry() <= Clock::now()) break;  // else moved later by a further change
  }
  // Cleared before spawning, so a change arriving from now on starts a new delay.
  st->push_timer.reset();
  // Pushes go to every connection that still has a timers entry, that is, each open one.
  for (const auto& [id, _] : st->timers) st->tasks->spawn(push_to(st, id));
}

}  // namespace

Identify::Identify(IdentifyConfig config) : st_(std::make_shared<State>(std::move(config))) {}

Identify::~Identify() { detach(); }

const IdentifyConfig& Identify::config() const { return st_->cfg; }

// Handlers capture a State copy, not this, so a stream served after the Identify object is gone
// still has valid state.
void Identify::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    // The task's stream went with it; the next identification starts afresh.
    VQ_LOG(Warn, "p2p::identify", "task_failed", {"error", velquin::log_debug(what)});
  });
  auto st = st_;
  swarm.set_stream_handler(std::string(kIdentifyProtocol), [st](Stream s) { return serve_identify(st, std::move(s)); });
  swarm.set_stream_handler(std::string(kIdentifyPushProtocol), [st](Stream s) { return serve_push(st, std::move(s)); });
}

// Idempotent through stopped, so the destructor's call after an explicit detach does nothing.
// Cancelling the timers wakes the waiting coroutines, which then see stopped.
void Identify::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  for (auto& [_, t] : st_->timers) t->cancel();
  st_->timers.clear();
  if (st_->push_timer) st_->push_timer->cancel();
}

// A lookup does not refresh the peer's LRU position.
std::vector<Multiaddr> Identify::addresses_of_peer(const PeerId& peer) { return cached_addresses(peer); }

std::vector<Multiaddr> Identify::cached_addresses(const PeerId& peer) const {
  auto it = st_->cache.find(peer);
  if (it == st_->cache.end()) return {};
  return it->second.first;
}

void Identify::on_swarm_event(const FromSwarm& event, TimePoint) {
  if (st_->stopped) return;
  if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    auto timer = std::make_shared<asio::steady_timer>(st_->ctx->executor());
    // Registered before spawning, since identify_loop treats a missing entry as a closed
    // connection.
    st_->timers[e->id] = timer;
    st_->tasks->spawn(identify_loop(st_, e->id, timer));
  } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    if (auto it = st_->timers.find(c->id); it != st_->timers.end()) {
      it->second->cancel();
      st_->timers.erase(it);
    }
    st_->last_info.erase(c->id);
  } else if (st_->cfg.push_address_changes && (std::holds_alternative<FromSwarmNewListenAddr>(event) ||
                                               std::holds_alternative<FromSwarmExpiredListenAddr>(event) ||
                                               std::holds_alternative<FromSwarmExternalAddrConfirmed>(event))) {
    if (st_->push_timer) {
      // Extends the existing delay instead of spawning a second pusher, so a burst of changes
      // yields one push.
      st_->push_timer->expires_after(st_->cfg.push_delay);  // the waiting push goes later
      return;
    }
    st_->push_timer = std::make_shared<asio::steady_timer>(st_->ctx->executor(), st_->cfg.push_delay);
    st_->tasks->spawn(push_after_delay(st_, st_->push_timer));
  }
}

// Events come out in queue order, one per call, with nullopt when empty.
std::optional<IdentifyEvent> Identify::poll_event(TimePoint) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

IdentifyInfo Identify::local_info(const std::optional<Multiaddr>& observed) const { return st_->local_info(observed); }

}  // namespace p2p
