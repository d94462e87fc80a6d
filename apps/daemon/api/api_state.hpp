// The control interface's shared state: what every handler receives.
//
// The node service builds one ApiState with make_api_state before it starts
// the server (api_server.hpp); every handler works on a copy, which shares
// every handle with the original.
//
//   auto state = make_api_state(loop, {.runtime = shared_runtime, .swarm = make_swarm_port(controller),
//                                      .role = "relay", .listen_addr = "/ip4/0.0.0.0/tcp/4311",
//                                      .api_addr = config.network.api_listen_addr, .api_token = token,
//                                      .share_pool = share_pool});
//
// Locks reachable from here: the runtime's mutex (SharedRuntime, shared with
// the swarm task) and the download task map's. Whoever needs both takes the
// map first; nobody waits for the map while holding the runtime.
// Thread: the event loop (one io_context thread) only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/daemon/api/one_shot_event.hpp"
#include "apps/daemon/api/swarm_port.hpp"
#include "core/app/async_mutex.hpp"
#include "core/app/shared_runtime.hpp"
#include "core/share/share_chunks.hpp"
#include "p2p/transport/spawn.hpp"

namespace velquin::daemon {

// Ends one background download task early: abort() makes the task stop at
// its next wait and remove nothing but what it owns. Dropping the handle
// aborts nothing.
class DownloadAbortHandle {
 public:
  explicit DownloadAbortHandle(boost::asio::any_io_executor ex) : event_(std::move(ex)) {}
  void abort() { event_.set(); }
  bool aborted() const { return event_.is_set(); }
  boost::asio::awaitable<void> wait() { return event_.wait(); }

 private:
  OneShotEvent event_;
};

// Download identifiers (trimmed cid text) with a start in progress or a
// background download task running. An entry is first a reservation made by
// the start that owns it (`starting` set; later starts of the same cid wait
// for it), then holds the abort handle of the task that start spawned.
struct DownloadTaskMap {
  struct Entry {
    std::uint64_t generation = 0;                 // which start/task owns the entry
    std::shared_ptr<OneShotEvent> starting;       // set when the owning start has ended
    std::shared_ptr<DownloadAbortHandle> abort;   // the running task's handle
  };

  explicit DownloadTaskMap(boost::asio::any_io_executor ex);

  AsyncMutex mutex;                        // guards `entries` across waits
  std::map<std::string, Entry> entries;
  std::uint64_t next_generation = 1;
  // The background download tasks. They outlive the server's shutdown and
  // are stopped when the last ApiState copy goes (the service's end).
  p2p::TaskGroup tasks;
};

// The one-shot sender of the running server's shutdown signal. Firing it, or
// dropping it unfired, makes that server drain and stop.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<OneShotEvent> signal) : signal_(std::move(signal)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& o) noexcept {
    if (this != &o) {
      fire();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { fire(); }
  void fire() {
    if (signal_) std::exchange(signal_, nullptr)->set();
  }

 private:
  std::shared_ptr<OneShotEvent> signal_;
};

// Empty until the server arms it; POST /v1/shutdown takes the sender out.
// (Every use is a step without a wait on the one loop thread, so it needs no
// mutex of its own.)
struct ShutdownSlot {
  std::optional<ShutdownSender> sender;
};

// The body GET /v1/downloads last sent and the list it was written from
// (AppRuntime::shared_download_task_list hands out the same list while it
// holds). Used on the loop thread only.
struct DownloadListReply {
  std::shared_ptr<const std::vector<DownloadTaskSummary>> list;
  std::string body;
};

struct ApiState {
  std::shared_ptr<SharedRuntime> runtime;
  std::shared_ptr<SwarmPort> swarm;
  // The node's --mode as GET /v1/status reports it: "relay" or "bootstrap"
  // (the text of the command line's NodeMode, which changes nothing else).
  std::string role = "relay";
  std::string listen_addr;  // the swarm's listen multiaddress text, as reported
  std::string api_addr;     // the configured api_listen_addr, bound by serve()
  std::shared_ptr<DownloadTaskMap> downloads;
  std::shared_ptr<ShutdownSlot> shutdown;
  std::shared_ptr<DownloadListReply> download_list;  // may be null: nothing is kept
  // Every request must carry "Authorization: Bearer <api_token>". A secret:
  // never logged nor echoed.
  std::string api_token;
  // Where share creation hashes and encrypts (the program's pool).
  std::shared_ptr<SharePool> share_pool;
  // The service's stop (may be null): POST /v1/shutdown requests it, so that
  // long work on the blocking pool (a share's pass, a verification) ends
  // with the service instead of holding up its drain. The runtime's heavy
  // steps watch its token.
  std::shared_ptr<std::stop_source> stop;
};

struct ApiStateParts {
  std::shared_ptr<SharedRuntime> runtime;
  std::shared_ptr<SwarmPort> swarm;
  std::string role = "relay";
  std::string listen_addr;
  std::string api_addr;
  std::string api_token;
  std::shared_ptr<SharePool> share_pool;
  std::shared_ptr<std::stop_source> stop;
};

// An ApiState with an empty download task map and an empty shutdown slot.
// Requires: every handle set, a non-empty token; `loop` is the event loop's executor.
ApiState make_api_state(boost::asio::any_io_executor loop, ApiStateParts parts);

}  // namespace velquin::daemon
