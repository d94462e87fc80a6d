// DaemonSwarm: the swarm loop, the one task that owns the network node.
//
//   auto [tx, rx] = make_swarm_command_channel(ex);
//   DaemonSwarm swarm(std::move(node), runtime, std::move(rx), settings);
//   VQ_TRY(co_await shares->register_active_shares(swarm));   // provide_share for each
//   tasks.spawn(DaemonSwarm::run(std::move(swarm)));          // SwarmController(tx) for the others
//
// Each iteration draws a random start among five sources and serves the
// first that is ready, in this cyclic order: (0) a command, (1) a swarm
// event, (2) the redial timer, (3) the re-announce timer, (4) the
// housekeeping timer (deadlines, then trimming and relay requests). When
// none is ready the loop sleeps until an event, a command or the next timer.
// The timers do not catch up: after a late tick the next comes one full
// period later. When every command sender is gone the loop goes on with
// the other four sources; it ends only when the swarm's event stream ends
// ("swarm_loop_exited"), and every caller still waiting then gets "swarm
// reply channel closed".
//
// Thread: the node's event-loop executor. Cancel: run() ends at its next
// wait when cancelled (the service's teardown).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apps/daemon/node/loop/loop_state.hpp"
#include "core/app/shared_runtime.hpp"

namespace velquin::daemon {

// The loop's sources, in polling order.
enum class LoopSource : std::uint8_t { Command = 0, SwarmEvent = 1, Redial = 2, Refresh = 3, Housekeeping = 4 };

// A periodic timer as data: due once its instant has come; a tick sets the
// next one a full period after the moment it was served.
class LoopInterval {
 public:
  explicit LoopInterval(std::uint64_t period_secs) : period_secs_(period_secs) {}
  void start(TimePoint now) { next_ = add_secs(now, period_secs_); }
  bool due(TimePoint now) const { return now >= next_; }
  void tick(TimePoint now) { next_ = add_secs(now, period_secs_); }
  TimePoint next() const { return next_; }

 private:
  std::uint64_t period_secs_;
  TimePoint next_ = TimePoint::max();
};

class DaemonSwarm {
 public:
  // Fixed period of the housekeeping timer.
  static constexpr std::uint64_t kHousekeepingSecs = 2;

  DaemonSwarm(std::unique_ptr<SwarmNode> node, std::shared_ptr<SharedRuntime> runtime, SwarmCommandReceiver commands,
              SwarmLoopSettings settings, std::shared_ptr<const LoopClock> clock = std::make_shared<SteadyLoopClock>());
  DaemonSwarm(NetworkNode node, std::shared_ptr<SharedRuntime> runtime, SwarmCommandReceiver commands,
              SwarmLoopSettings settings)
      : DaemonSwarm(std::make_unique<NetworkSwarmNode>(std::move(node)), std::move(runtime), std::move(commands),
                    std::move(settings)) {}
  DaemonSwarm(DaemonSwarm&&) noexcept = default;
  DaemonSwarm& operator=(DaemonSwarm&&) noexcept = default;

  // Before run(): the share of `cid` served from the start, its chunks
  // (chunk_cids[i] in chunks_dir / "{i}.bin") registered with the block
  // store and its cid provided, first announced at the first re-announce
  // tick. The start-up's registration of every active share
  // (Shares::register_active_shares) comes here. Errors: the registration's.
  [[nodiscard]] Result<void> provide_share(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                           const std::filesystem::path& chunks_dir);
  // Who is told of an active share the loop finds it cannot serve (its
  // manifest unreadable when a peer asks for it). Loop thread; set before run().
  void on_share_unservable(std::function<void(const std::string& cid, const std::string& reason)> fn) {
    state_.on_share_unservable = std::move(fn);
  }

  // The swarm task's body. Requires: the loop's clock is the steady clock
  // (its sleeps are steady-clock timers).
  static boost::asio::awaitable<void> run(DaemonSwarm swarm);

  // ---- run() in parts (tests drive these with a scripted node and a manual clock)
  // Dials the bootstrap then the fallback addresses; each timer's first tick
  // comes one period from now.
  void start();
  // Serves the first ready source from a random start; nullopt when none was
  // ready (or the event stream has ended: see exited()).
  boost::asio::awaitable<std::optional<LoopSource>> step();
  bool exited() const { return node_->events_ended(); }
  // The earliest instant a timer is due.
  TimePoint next_timer() const;

  SwarmNode& node() { return *node_; }

 private:
  friend struct DaemonSwarmTestPeer;

  void redial();
  void ensure_chunk_writes(const boost::asio::any_io_executor& ex);

  std::unique_ptr<SwarmNode> node_;
  std::vector<Multiaddr> bootstrap_addrs_;
  std::vector<Multiaddr> fallback_addrs_;
  LoopInterval bootstrap_timer_;
  LoopInterval refresh_timer_;
  LoopInterval housekeeping_timer_;
  LoopState state_;
  std::shared_ptr<SharedRuntime> runtime_;
  SwarmCommandReceiver commands_;
  std::shared_ptr<const LoopClock> clock_;
  std::mt19937 rng_;
};

}  // namespace velquin::daemon
