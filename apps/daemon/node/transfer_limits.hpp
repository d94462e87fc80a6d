// The transfers inside the swarm loop (a download's manifest fetch and its
// chunks): their limits. The operations are in download_op.hpp (chunk
// downloads) and manifest_fetch.hpp (manifest fetches); the event steps that
// feed them in transfer_events.hpp.
// All of them work on the loop's LoopState and SwarmNode, take `now` and
// never wait: each network call starts work and returns.
//
// Thread: the swarm task only.
#pragma once

#include <chrono>
#include <cstdint>

#include "apps/daemon/node/loop_steps.hpp"

namespace velquin::daemon {

// Wants in flight per download. Received chunks still being stored count
// too, so that a slow disk holds back the network and at most this many
// chunks of a download are held in memory between their want and their store.
inline constexpr std::size_t kWantWindow = 8;
// A want unanswered for longer than this is sent again.
inline constexpr std::chrono::seconds kWantStallAfter{30};
// Least time between two provider look-ups (or redials) of one download.
inline constexpr std::chrono::seconds kProviderRequeryEvery{10};
// Seconds of deadline allowed per missing chunk, on top of kDeadlineSlackSecs.
inline constexpr std::uint64_t kSecsPerChunk = 3;
inline constexpr std::uint64_t kDeadlineSlackSecs = 60;
inline constexpr std::uint64_t kMaxDownloadDeadlineSecs = 3600;
// Failed wants in a row (no block in between) after which a download's
// provider is given up for the rest of the download and another one looked for.
inline constexpr std::uint32_t kMaxWantFailuresInARow = 8;

}  // namespace velquin::daemon
