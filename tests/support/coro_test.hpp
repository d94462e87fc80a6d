// Helpers for tests that drive nodes with coroutines on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/asio.hpp"

// gtest's ASSERT_* returns, which a coroutine cannot: this one co_returns.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace p2p::testing {

// A TCP listen address on loopback with a port the system picks.
inline const Multiaddr kLoopback = *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");

// Runs the coroutine function `body` on `io` (co_spawn keeps the callable, and
// so its captures, alive until it ends); fails the test if it has not ended in `limit`.
template <class F>
void run(asio::io_context& io, F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "test body did not finish in time";
  if (error) std::rethrow_exception(error);
}

}  // namespace p2p::testing
