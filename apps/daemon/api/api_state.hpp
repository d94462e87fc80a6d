// The control interface's shared state: what every handler receives.
//
// The node service builds the owners of its shares and downloads beside the
// node (they answer the node's reports too), then one ApiState over them with
// make_api_state before it starts the server (api_server.hpp); every handler
// works on a copy, which shares every handle with the original.
//
//   auto state = make_api_state({.runtime = shared_runtime, .swarm = port, .downloads = downloads,
//                                .shares = shares, .role = "relay", .listen_addr = "/ip4/0.0.0.0/tcp/4311",
//                                .api_addr = config.network.api_listen_addr, .api_token = token});
//
// Locks reachable from here: the runtime's mutex (SharedRuntime, shared with
// the swarm task) and, through Downloads, its cid map's (the map first).
// Thread: the event loop (one io_context thread) only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/daemon/node/owners/downloads.hpp"
#include "apps/daemon/node/channel/one_shot_event.hpp"
#include "apps/daemon/node/owners/shares.hpp"
#include "apps/daemon/node/channel/swarm_port.hpp"
#include "core/app/shared_runtime.hpp"

namespace velquin::daemon {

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
  // The owner of the downloads: start, report, verification, deletion.
  std::shared_ptr<Downloads> downloads;
  // The owner of the node's own shares: creation, revoke, deletion, reactivation.
  std::shared_ptr<Shares> shares;
  std::shared_ptr<ShutdownSlot> shutdown;
  std::shared_ptr<DownloadListReply> download_list;  // may be null: nothing is kept
  // Every request must carry "Authorization: Bearer <api_token>". A secret:
  // never logged nor echoed.
  std::string api_token;
  // The service's stop (may be null): POST /v1/shutdown requests it, so that
  // long work on the blocking pool (a share's pass, a verification) ends
  // with the service instead of holding up its drain. The runtime's heavy
  // steps watch its token.
  std::shared_ptr<std::stop_source> stop;
};

struct ApiStateParts {
  std::shared_ptr<SharedRuntime> runtime;
  std::shared_ptr<SwarmPort> swarm;
  std::shared_ptr<Downloads> downloads;
  std::shared_ptr<Shares> shares;
  std::string role = "relay";
  std::string listen_addr;
  std::string api_addr;
  std::string api_token;
  std::shared_ptr<std::stop_source> stop;
};

// An ApiState over the parts, with an empty shutdown slot.
// Requires: every handle set (`stop` may be null), a non-empty token.
ApiState make_api_state(ApiStateParts parts);

}  // namespace velquin::daemon
