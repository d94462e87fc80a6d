/*
 * The swarm loop: each step handles exactly one piece of work. Stored chunks are handled first,
 * all at once; otherwise the step rotates from a random start over commands, swarm events, and the
 * redial, refresh and housekeeping timers. run repeats steps and yields to other tasks every 16 of
 * them. When a step finds nothing ready, run sleeps until the node has an event, the earliest
 * timer is due, or a command or finished chunk store cancels its wake timer. LoopState is owned
 * here and lent to each handler in turn.
 */
#include "apps/daemon/node/loop/swarm_loop.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "apps/daemon/node/loop/transfer/transfer_events.hpp"
#include "apps/daemon/node/loop/loop_steps.hpp"
#include "base/log.hpp"

namespace velquin::daemon {

namespace asio = boost::asio;

TimePoint add_secs(TimePoint t, std::uint64_t secs) {
  using Rep = TimePoint::duration::rep;
  // The number of ticks in one second, e.g. 1e9 if the duration is nanoseconds.
  constexpr auto kPerSec = std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(1)).count();
  const Rep room = TimePoint::max().time_since_epoch().count() - t.time_since_epoch().count();
  // Comparing whole seconds of room before multiplying keeps secs * kPerSec from overflowing. With
  // nanosecond ticks and 2.5e9 ticks of room, secs = 2 saturates, while secs = 1 adds 1e9 ticks.
  if (secs >= static_cast<std::uint64_t>(room / kPerSec)) return TimePoint::max();
  return t + TimePoint::duration(static_cast<Rep>(secs) * kPerSec);
}

DaemonSwarm::DaemonSwarm(std::unique_ptr<SwarmNode> node, std::shared_ptr<SharedRuntime> runtime,
                         SwarmCommandReceiver commands, SwarmLoopSettings settings,
                         std::shared_ptr<const LoopClock> clock)
    : node_(std::move(node)),
      bootstrap_addrs_(std::move(settings.bootstrap_addrs)),
      fallback_addrs_(std::move(settings.fallback_addrs)),
      bootstrap_timer_(std::max<std::uint64_t>(settings.bootstrap_retry_secs, 1)),
      refresh_timer_(std::max<std::uint64_t>(settings.provider_refresh_secs, 1)),
      housekeeping_timer_(kHousekeepingSecs),
      runtime_(std::move(runtime)),
      commands_(std::move(commands)),
      clock_(std::move(clock)),
      rng_(std::random_device{}()) {
  const TimePoint now = clock_->now();
  state_.bootstrap_peer_ids = std::move(settings.bootstrap_peer_ids);
  state_.next_op_id = 1;
  state_.request_timeout_secs = settings.request_timeout_secs;
  state_.max_connections = settings.max_connections;
  // Multiplying before dividing keeps precision: 96 gives 192 / 3 = 64, and 10 gives 20 / 3 = 6.
  state_.trim_target = 2 * static_cast<std::size_t>(settings.max_connections) / 3;
  // Saturates instead of overflowing when the grace period is huge.
  state_.startup_grace_until = add_secs(now, settings.startup_grace_secs);
}

Result<void> DaemonSwarm::provide_share(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                        const std::filesystem::path& chunks_dir) {
  // If registration fails, the error is returned before the cid is recorded, so provided_cids only
  // holds shares that registered.
  VQ_TRY(node_->register_share_bitswap(cid, chunk_cids, chunks_dir));
  state_.provided_cids.insert(cid);
  return {};
}

// A dial that cannot start is dropped without a log: the next redial tick tries again.
void DaemonSwarm::redial() {
  for (const auto& a : bootstrap_addrs_) ignore_outcome(node_->dial(a));
  for (const auto& a : fallback_addrs_) ignore_outcome(node_->dial(a));
}

void DaemonSwarm::start() {
  const TimePoint now = clock_->now();
  bootstrap_timer_.start(now);
  refresh_timer_.start(now);
  housekeeping_timer_.start(now);
  redial();
}

TimePoint DaemonSwarm::next_timer() const {
  return std::min({bootstrap_timer_.next(), refresh_timer_.next(), housekeeping_timer_.next()});
}

void DaemonSwarm::ensure_chunk_writes(const asio::any_io_executor& ex) {
  // Creates the stores only once; run calls it before its first step so that the notify hook can
  // be attached.
  if (!state_.chunk_writes) state_.chunk_writes = std::make_shared<ChunkWrites>(ex, runtime_);
}

asio::awaitable<std::optional<LoopSource>> DaemonSwarm::step() {
  const TimePoint now = clock_->now();
  ensure_chunk_writes(co_await asio::this_coro::executor);
  // Stored chunks first: each may let its download ask for more blocks.
  if (auto& done = state_.chunk_writes->results->done; !done.empty()) {
    while (!done.empty()) {
      StoredChunk stored = std::move(done.front());
      done.pop_front();
      on_chunk_stored(*node_, state_, std::move(stored), now);
    }
    co_return LoopSource::SwarmEvent;
  }
  // The random start means no ready source always goes first; every source is still checked once
  // per step.
  const unsigned start = std::uniform_int_distribution<unsigned>(0, 4)(rng_);
  for (unsigned i = 0; i < 5; ++i) {
    switch (static_cast<LoopSource>((start + i) % 5)) {
      case LoopSource::Command:
        if (auto command = commands_.try_receive()) {
          dispatch_command(*node_, state_, std::move(*command), now);
          co_return LoopSource::Command;
        }
        break;
      case LoopSource::SwarmEvent:
        if (auto event = node_->poll_event()) {
          co_await handle_swarm_event(*node_, *runtime_, state_, std::move(*event), now);
          co_return LoopSource::SwarmEvent;
        }
        break;
      case LoopSource::Redial:
        if (bootstrap_timer_.due(now)) {
          // The timer is ticked before redialing, so the next redial is scheduled from this step's
          // `now`.
          bootstrap_timer_.tick(now);
          redial();
          co_return LoopSource::Redial;
        }
        break;
      case LoopSource::Refresh:
        if (refresh_timer_.due(now)) {
          refresh_timer_.tick(now);
          refresh_providers(*node_, state_, now);
          co_return LoopSource::Refresh;
        }
        break;
      case LoopSource::Housekeeping:
        if (housekeeping_timer_.due(now)) {
          housekeeping_timer_.tick(now);
          // Deadlines are checked before trimming connections, and relay reservations are expired
          // after both.
          check_deadlines(*node_, state_, now);
          trim_connections(*node_, state_, now);
          expire_relay_reservations(*node_, state_, now);
          co_return LoopSource::Housekeeping;
        }
        break;
    }
  }
  // Nothing was ready: run goes to sleep.
  co_return std::nullopt;
}

asio::awaitable<void> DaemonSwarm::run(DaemonSwarm swarm) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex);
  // A command arriving or a chunk stored while the loop sleeps wakes it.
  swarm.commands_.set_notify([&wake] { wake.cancel(); });
  swarm.ensure_chunk_writes(ex);
  swarm.state_.chunk_writes->results->notify = [&wake] { wake.cancel(); };
  swarm.start();
  // Steps served since the loop last let other tasks run.
  constexpr unsigned kStepsPerTurn = 16;
  unsigned served = 0;
  for (;;) {
    if (auto source = co_await swarm.step()) {
      // Every 16 steps in a row, posting lets other tasks on the executor run, such as chunk
      // stores and whoever sends commands.
      if (++served >= kStepsPerTurn) {
        served = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    // Checked only after a step that found nothing ready.
    if (swarm.exited()) break;
    served = 0;
    wake.expires_at(swarm.next_timer());
    // Whichever branch finishes first cancels the other; as_tuple makes a cancelled wait return
    // instead of throwing.
    co_await (swarm.node_->wait_event() || wake.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  swarm.commands_.set_notify(nullptr);
  swarm.state_.chunk_writes->results->notify = nullptr;
  // Stops the chunk-store tasks once the loop has ended.
  swarm.state_.chunk_writes->tasks.stop();
  VQ_LOG(Info, kSwarmLoopTarget, "swarm_loop_exited");
}

}  // namespace velquin::daemon
