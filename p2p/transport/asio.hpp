// Asio conventions of the p2p drivers: errors are values (`as_tuple(use_awaitable)`),
// timeouts are awaitable operators against a timer.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/net_error.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// An OS or Asio error as a NetError with code Io.
inline NetError io_error(const boost::system::error_code& ec, std::string what) {
  return NetError(Errc::Io, ContextError(ec.message()).context(std::move(what)));
}

// Runs `op` with a deadline: Timeout when `limit` passes first (the operation is cancelled).
// Requires: `op` yields a NetResult.
template <class T>
awaitable<NetResult<T>> with_timeout(awaitable<NetResult<T>> op, Duration limit, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (r.index() == 1)
    co_return net_fail(Errc::Timeout, what + " timed out after " + std::to_string(limit.count()) + " ms");
  co_return std::move(std::get<0>(r));
}

}  // namespace p2p
