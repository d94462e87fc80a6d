// Service mode: what `velquin --daemon` does after the common start-up when
// no client action is given.
//
// Start-up, in order (the first failure ends it; nothing has listened on the
// API address yet): claim the home (HomeLock), write the control interface's
// token, build the network node, listen, add the --bootstrap peers
// ("bootstrap_peer_added"), log "daemon_starting", create the command
// channel, put the runtime behind its lock, prepare the swarm loop, validate
// the stored shares and downloads against the disk, register every active
// share with the block store, then start two tasks: the swarm loop and the
// HTTP server. No download is resumed.
//
// It then waits for the first of: the swarm task ends ("swarm_loop_stopped"),
// the HTTP server ends ("api_server_stopped", after POST /v1/shutdown), or
// SIGINT/SIGTERM arrives ("shutdown_signal_received"). Whatever still runs
// (the other task, background downloads, open connections) is cancelled,
// the event loop is given a moment to let them unwind, and every pool is
// joined before run_service returns: work already running on the blocking
// pool (a share being prepared) runs to its end first.
#pragma once

#include "apps/daemon/cli/startup.hpp"
#include "base/error.hpp"

namespace velquin::daemon {

// Errors: "another velquin node service is already running on home {}", the
// token's, the network node's, the listen address's, "bootstrap address must
// include /p2p/<peer_id>", start-up validation's, the share list's, the HTTP
// server's (its address cannot be bound, for instance), "swarm task failed:
// {}" and "api server task failed: {}".
[[nodiscard]] Result<void> run_service(StartupContext context);

}  // namespace velquin::daemon
