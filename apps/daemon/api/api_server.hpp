// The node service's HTTP/JSON control interface on the loopback address.
//
// The service start-up builds an ApiState (api_state.hpp) and runs serve() as
// one task on the event loop:
//
//   if (auto ok = api::check_api_listen_addr(config.network.api_listen_addr); !ok) return ok.error();
//   auto token = create_api_token(layout);               // before the server listens
//   auto state = make_api_state({..., .api_token = *token, ...});
//   tasks.spawn(run_api(state));                          // co_await api::serve(state) inside
//
// listen() binds the API address ahead of the server: connections that arrive
// before serve() takes the listener wait in its queue and are answered once
// the server runs (the node service binds first and serves once its start-up
// is done).
//
// serve() binds state.api_addr (or takes a listener from listen()) and
// answers the sixteen routes under /v1/ until
// POST /v1/shutdown (or its own cancellation). It then drains: it accepts no
// more connections, lets every request being handled finish and write its
// reply, closes the idle connections, and returns once all are closed.
//
// Every request is refused before routing unless
//   * its Host is 127.0.0.1, localhost or [::1] with the bound port (403),
//   * it carries no Origin header (403),
//   * it carries "Authorization: Bearer <state.api_token>" (401).
// A request must arrive within kRequestReadTimeout, and a body may hold at
// most kMaxRequestBody bytes (413).
//
// Thread: the event loop (one io_context thread). Cancel: cancelling serve()
// closes the listener and every connection at once, without draining.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "apps/daemon/api/api_state.hpp"
#include "base/error.hpp"

namespace velquin::daemon::api {

inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestReadTimeout{10};

// Refuses an API address the control interface must not listen on: it has
// to be "host:port" with a loopback IP literal (127.0.0.0/8, [::1]) or
// "localhost" as the host. Errors: "invalid API listen address {}: ...",
// "API listen address {} is not a loopback address; the control interface
// listens on 127.0.0.1, [::1] or localhost only".
[[nodiscard]] Result<void> check_api_listen_addr(std::string_view addr);

struct ServeOptions {
  // Called once with the bound port when the server listens.
  std::function<void(unsigned short port)> on_listening;
  // Bound of reading one request, head and body, from its first byte (or
  // from the end of the previous reply on a kept-alive connection).
  std::chrono::milliseconds request_read_timeout = kRequestReadTimeout;
};

// Binds `addr` (its loopback addresses, the first that binds) and listens,
// on the calling coroutine's executor. Accepts nothing.
// Errors: the address check's, "failed to resolve API address {}", "failed
// to bind API address {}" with the last address's error as its cause.
[[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> listen(std::string addr);

// Runs the server on `listener` (from listen(state.api_addr)) until shut
// down. Fills state.shutdown's slot first (a sender already there is
// dropped, which stops its server).
[[nodiscard]] boost::asio::awaitable<Result<void>> serve(ApiState state, boost::asio::ip::tcp::acceptor listener,
                                                         ServeOptions options = {});

// listen(state.api_addr), then serve on it. Errors: listen()'s.
[[nodiscard]] boost::asio::awaitable<Result<void>> serve(ApiState state, ServeOptions options = {});

}  // namespace velquin::daemon::api
