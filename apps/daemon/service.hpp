// Service mode: what `velquin --daemon` does after the common start-up.
#pragma once

#include "apps/daemon/cli/startup.hpp"
#include "base/error.hpp"

namespace velquin::daemon {

// Runs the node service until the swarm task or the HTTP server task ends or
// SIGINT/SIGTERM arrives; every task and pool is stopped and joined before it
// returns. Errors: start-up failures and a task's failure.
[[nodiscard]] Result<void> run_service(StartupContext context);

}  // namespace velquin::daemon
