// Ping "/ipfs/ping/1.0.0": the dialer sends 32 random bytes, the listener
// echoes them; repeated on the same stream until the dialer closes it.
#pragma once

#include "p2p/swarm/connection.hpp"

namespace p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

// The listener side: echoes every 32-byte payload until the stream ends.
awaitable<void> ping_handler(Stream s);

// Sends one ping on `s` and returns its round-trip time.
// Errors: the stream's errors; ProtocolViolation when the echo differs.
awaitable<NetResult<Clock::duration>> ping_once(Stream& s);

}  // namespace p2p
