// The transfers inside the swarm loop (a download's manifest fetch and its
// chunks): their limits. The operations are in download_op.hpp (chunk
// downloads) and manifest_fetch.hpp (manifest fetches); the event steps that
// feed them in transfer_events.hpp.
// All of them work on the loop's LoopState and SwarmNode, take `now` and
// never wait: each network call starts work and returns.
//
// Thread: the swarm task only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "apps/daemon/node/loop/loop_steps.hpp"
#include "core/crypto/crypto.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"

namespace velquin::daemon {

// Wants in flight per download. Received chunks still being stored count
// too, so that a slow disk holds back the network and at most this many
// chunks of a download are held in memory between their want and their store.
inline constexpr std::size_t kWantWindow = 8;
// Block buffers made ready when a transfer is about to begin: the chunks of
// a full window and the one being read. A fresh buffer faults a page at a
// time as its first bytes arrive, and a process begins with none: the
// downloader maps them while it derives the key, the provider once it has
// served the manifest, so that the first chunks do not pay for it on the
// loop (on the VMs measured, a page fault costs about 14 us: 4 MiB, 15 ms).
inline constexpr std::size_t kWarmChunkBuffers = kWantWindow + 1;

// warm_block_buffers for the chunks of a manifest: a buffer holds one
// encrypted chunk with the message around it. Thread: a pool, never the loop.
inline void warm_chunk_buffers(std::uint32_t chunk_size, std::uint64_t chunk_count) {
  constexpr std::size_t kMessageRoom = 1024;  // length prefix, CID prefix and protobuf tags
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_count, kWarmChunkBuffers));
  p2p::warm_block_buffers(count, std::size_t{chunk_size} + velquin::kGcmTagLen + kMessageRoom);
}

// A want is sent again when neither it was answered nor anything arrived
// from its provider for longer than this.
inline constexpr std::chrono::seconds kWantStallAfter{30};
// Rounds of stalled wants, with nothing from the provider in between, after
// which its connection is closed, to be dialed anew.
inline constexpr std::uint32_t kStallsBeforeReconnect = 2;
// The first and the longest wait of a download whose provider counts as
// connected while Bitswap has nobody to ask. Reaching the longest, the
// provider's connection is closed, to be dialed anew.
inline constexpr std::chrono::seconds kNoPeerRetryFirst{1};
inline constexpr std::chrono::seconds kNoPeerRetryMax{16};
// Least time between two provider look-ups (or redials) of one download.
inline constexpr std::chrono::seconds kProviderRequeryEvery{10};
// Seconds of deadline allowed per missing chunk, on top of kDeadlineSlackSecs.
inline constexpr std::uint64_t kSecsPerChunk = 3;
inline constexpr std::uint64_t kDeadlineSlackSecs = 60;
inline constexpr std::uint64_t kMaxDownloadDeadlineSecs = 3600;
// Failed wants in a row (no block in between) after which a download's
// provider is given up for the rest of the download and another one looked for.
inline constexpr std::uint32_t kMaxWantFailuresInARow = 8;
// How a download ends when every provider found was given up after DONT_HAVE
// answers and a new look-up names no other. It says what the provider
// answered, not why: a revoked share and one whose files are gone there
// answer alike.
inline constexpr std::string_view kProviderLacksFile = "the provider answered that it does not have this file";

}  // namespace velquin::daemon
