/*
 * Implements both sides of ping: ping_handler echoes fixed-size payloads until a read fails, and
 * ping_once sends random bytes, times the echo and checks that it matches.
 */
#include "p2p/protocols/ping.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace p2p {

awaitable<void> ping_handler(Stream s) {
  std::array<std::uint8_t, kPingSize> buf;
  for (;;) {
    auto r = co_await s.read_exact(buf);
    if (!r) break;
    auto w = co_await s.write(buf);
    if (!w) co_return;
  }
  s.close_write();
}

awaitable<NetResult<Clock::duration>> ping_once(Stream& s) {
  std::array<std::uint8_t, kPingSize> out, in;
  // Each ping carries fresh random bytes, so only a true echo matches; the process aborts if the
  // generator fails.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  const auto start = Clock::now();
  auto w = co_await s.write(out);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto r = co_await s.read_exact(in);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (in != out) co_return net_fail(Errc::ProtocolViolation, "ping: echo differs from the payload");
  co_return Clock::now() - start;
}

}  // namespace p2p
