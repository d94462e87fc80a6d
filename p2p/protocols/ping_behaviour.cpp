/*
 * Runs ping inside a swarm. Each established connection gets its own timer and a ping_loop task,
 * which pings, queues a PingEvent and waits until the next ping is due. serve_ping echoes incoming
 * ping streams. All of them share one State through shared_ptr, so tasks that outlive the Ping
 * object still see stopped and the timers map. Removing a connection's timer entry, or setting
 * stopped, ends its loop at the next check. attach must come before connection events, since it
 * sets the context and creates the task group they use.
 */
#include "p2p/protocols/ping_behaviour.hpp"

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

struct Ping::State {
  PingConfig cfg;
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;  // from attach() on
  std::deque<PingEvent> events;
  std::map<ConnectionId, std::shared_ptr<asio::steady_timer>> timers;

  explicit State(PingConfig c) : cfg(c) {}

  void push_event(PingEvent e) {
    // The queue is bounded and drops its oldest event when full; with max_queued_events of zero it
    // still keeps one event.
    if (events.size() >= cfg.max_queued_events && !events.empty()) events.pop_front();
    events.push_back(std::move(e));
    ctx->wake();
  }
};

namespace {

awaitable<NetResult<Clock::duration>> ping_on(std::shared_ptr<Connection> conn) {
  std::vector<std::string> protocols{std::string(kPingProtocol)};
  auto s = co_await conn->open_stream(protocols, false);
  if (!s) co_return std::unexpected(std::move(s.error()));
  // Ping streams do not count toward keeping the connection alive.
  s->ignore_for_keep_alive();
  auto rtt = co_await ping_once(*s);
  s->close_write();
  co_return rtt;
}

// Waits until the next ping is due: `interval` after the last one ended,
// or earlier when the connection carried traffic after it and then fell
// silent for quiet_probe_after. True for such an early ping; nullopt when
// the connection or the behaviour is gone.
awaitable<std::optional<bool>> wait_for_next(std::shared_ptr<Ping::State> st, ConnectionId id,
                                             std::shared_ptr<asio::steady_timer> timer, Clock::time_point ended) {
  const auto due = ended + st->cfg.interval;
  const auto quiet = st->cfg.quiet_probe_after;
  for (;;) {
    if (st->stopped || !st->timers.contains(id)) co_return std::nullopt;
    auto conn = st->ctx->connection(id);
    if (!conn) co_return std::nullopt;
    const auto now = Clock::now();
    if (now >= due) co_return false;
    auto wake = due;
    if (quiet > Clock::duration::zero()) {
      const auto heard = conn->last_received();
      // heard > ended means data arrived after the last ping. Once that data has been followed by
      // quiet of silence, an early probe runs. Example: ended at 0 s, interval 15 s, quiet 5 s,
      // last data at 2 s gives a probe at 7 s.
      if (heard > ended) {
        if (now - heard >= quiet) co_return true;
        wake = std::min(wake, heard + quiet);
      } else {
        // Nothing yet since the last ping: look again within `quiet`.
        wake = std::min(wake, now + quiet);
      }
    }
    // detach and connection close cancel this timer; use_nothrow turns the cancel into a normal
    // return, and the loop's checks then end it.
    timer->expires_at(wake);
    co_await timer->async_wait(use_nothrow);
  }
}

awaitable<void> ping_loop(std::shared_ptr<Ping::State> st, ConnectionId id, std::shared_ptr<asio::steady_timer> timer) {
  bool probe = false;
  for (;;) {
    if (st->stopped) co_return;
    auto conn = st->ctx->connection(id);
    if (!conn) co_return;
    const PeerId peer = conn->remote_peer();
    const auto started = Clock::now();
    // An early probe uses quiet_probe_timeout instead of timeout.
    const auto limit = probe ? st->cfg.quiet_probe_timeout : st->cfg.timeout;
    auto rtt = co_await with_timeout(ping_on(conn), Duration(limit.count()), "ping");
    // The behaviour or the connection may have gone during the await, so state is checked again
    // before any event is queued.
    if (st->stopped || !st->timers.contains(id)) co_return;
    const bool unsupported = !rtt && rtt.error().code == Errc::ProtocolNotSupported;
    // A failed ping counts as silent only if nothing at all arrived since it started, so a
    // connection that still carries data is not closed.
    const bool silent = !rtt && !unsupported && conn->last_received() < started;
    st->push_event(PingEvent{peer, id, std::move(rtt)});
    // A peer without the ping protocol gets one event reporting it, and then is never pinged
    // again.
    if (unsupported) co_return;
    if (silent && st->cfg.close_silent) {
      VQ_LOG(Debug, "p2p::ping", "dead_connection_closed", {"peer", peer.to_base58()},
             {"connection", std::to_string(id)});
      conn->abort(NetError(Errc::Timeout, "connection closed: the peer answered no ping and sent nothing"));
      co_return;
    }
    auto next = co_await wait_for_next(st, id, timer, Clock::now());
    if (!next) co_return;
    probe = *next;
  }
}

awaitable<void> serve_ping(std::shared_ptr<Ping::State> st, Stream s) {
  if (st->stopped) co_return;
  s.ignore_for_keep_alive();
  co_await ping_handler(std::move(s));
}

}  // namespace

Ping::Ping(PingConfig config) : st_(std::make_shared<State>(config)) {}

Ping::~Ping() { detach(); }

void Ping::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, "p2p::ping", "task_failed", {"error", velquin::log_debug(what)});
  });
  auto st = st_;
  swarm.set_stream_handler(std::string(kPingProtocol), [st](Stream s) { return serve_ping(st, std::move(s)); });
}

void Ping::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  // Cancelling wakes every loop waiting on a timer so that it sees stopped and ends.
  for (auto& [_, t] : st_->timers) t->cancel();
  st_->timers.clear();
}

void Ping::on_swarm_event(const FromSwarm& event, TimePoint) {
  if (st_->stopped) return;
  if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    auto timer = std::make_shared<asio::steady_timer>(st_->ctx->executor());
    st_->timers[e->id] = timer;
    st_->tasks->spawn(ping_loop(st_, e->id, timer));
  } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    if (auto it = st_->timers.find(c->id); it != st_->timers.end()) {
      it->second->cancel();
      st_->timers.erase(it);
    }
  }
}

std::optional<PingEvent> Ping::poll_event(TimePoint) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

}  // namespace p2p
