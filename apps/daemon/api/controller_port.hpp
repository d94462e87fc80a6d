// The SwarmPort of a running node service: every call goes through the swarm
// task's command channel (SwarmController).
#pragma once

#include <memory>

#include "apps/daemon/api/swarm_port.hpp"
#include "apps/daemon/node/swarm_command.hpp"

namespace velquin::daemon {

// Keeps one clone of `controller`: one more sender on the channel for as long
// as the port lives.
std::shared_ptr<SwarmPort> make_swarm_port(SwarmController controller);

}  // namespace velquin::daemon
