// Time values of the protocol cores. The cores never read a clock: the caller
// passes `now` (a steady-clock instant) into every call that needs it and arms
// its own timer from the cores' next deadlines. Configured durations are
// std::chrono::milliseconds.
#pragma once

#include <chrono>

namespace p2p {

using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace p2p
