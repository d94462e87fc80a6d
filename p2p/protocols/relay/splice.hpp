// Moving circuit bytes: between two streams (the relay) and between a
// stream and the local end of a socket pair (the relay client, whose other
// end is upgraded like a TCP socket). Each direction holds one buffer of
// kSpliceBuffer bytes; stream windows and socket buffers give backpressure,
// so nothing is buffered without bound. An end of input half-closes the
// other side; an error or the limit aborts both sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "p2p/swarm/connection.hpp"

namespace p2p {

inline constexpr std::size_t kSpliceBuffer = 64 * 1024;

// Relays between `a` and `b` until both directions have ended, `max_duration`
// has passed, or `max_bytes` (0: no limit) have gone one way. Returns the
// reason it ended early, or nothing when both sides finished.
awaitable<std::optional<NetError>> splice_streams(Stream a, Stream b, std::chrono::seconds max_duration,
                                                  std::uint64_t max_bytes);

// Connects `s` to `sock` both ways until both directions have ended.
awaitable<void> splice_stream_socket(Stream s, ByteSocket sock);

// A connected pair of local stream sockets. Errors: Io.
NetResult<std::pair<ByteSocket, ByteSocket>> local_socket_pair(Executor ex);

}  // namespace p2p
