// Time values of the p2p layer: the steady clock, its instants, and
// configured durations (std::chrono::milliseconds). The protocol cores never
// read a clock: the caller passes `now` (a steady-clock instant) into every
// call that needs it and arms its own timer from the cores' next deadlines.
#pragma once

#include <chrono>

namespace p2p {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::milliseconds;

}  // namespace p2p
