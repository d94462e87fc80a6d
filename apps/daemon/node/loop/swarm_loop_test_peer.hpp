// Tests' view of a DaemonSwarm's insides: the loop's state, and the random
// start of each step's polling fixed. Test code only.
#pragma once

#include <cstdint>

#include "apps/daemon/node/loop/swarm_loop.hpp"

namespace velquin::daemon {

struct DaemonSwarmTestPeer {
  static LoopState& state(DaemonSwarm& s) { return s.state_; }
  // Fixes the random start of each step's polling; 0 to 4 cycle.
  static void seed_random(DaemonSwarm& s, std::uint32_t seed) { s.rng_.seed(seed); }
};

}  // namespace velquin::daemon
