// Time values of the protocol cores. The cores never read a clock: the caller
// passes `now` into every call that needs it and arms its own timer from the
// cores' next deadlines.
#pragma once

#include <chrono>

namespace p2p {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace p2p
