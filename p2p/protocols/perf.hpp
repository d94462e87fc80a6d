// Perf "/perf/1.0.0": throughput measurement. The client sends the number of
// bytes it wants back (u64 big-endian), then uploads its bytes and
// half-closes; the server drains the upload to its end, sends the requested
// bytes and closes.
#pragma once

#include "p2p/swarm/connection.hpp"

namespace p2p {

inline constexpr std::string_view kPerfProtocol = "/perf/1.0.0";

awaitable<void> perf_handler(Stream s);

struct PerfResult {
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  double seconds = 0;
};

// Runs one perf exchange on a fresh stream of `conn`.
// Errors: the stream's errors; ProtocolViolation when fewer bytes come back.
awaitable<NetResult<PerfResult>> perf_run(std::shared_ptr<Connection> conn, std::uint64_t upload,
                                          std::uint64_t download);

}  // namespace p2p
