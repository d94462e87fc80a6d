/*
 * Serves the control interface over HTTP/1.1 with Beast. listen() checks and binds a loopback
 * address; serve() takes that acceptor and runs accept_loop, with one session coroutine per
 * connection, until the shutdown signal fires, and then drains. Each session reads a request head
 * and passes it through refuse_request (Host, Origin, bearer token) and the body-size check before
 * any body byte is read. It then hands the parsed request to handle_request and writes the reply,
 * keeping the connection only while the client asks for that and no shutdown is pending. One
 * shared Server holds the acceptor and the session list: SessionEntry keeps the list current so
 * drain() can cancel idle connections, and all_closed fires when the last session ends.
 */
#include "apps/daemon/api/api_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <list>
#include <optional>

#include "apps/daemon/api/api_routes.hpp"
#include "base/log.hpp"
#include "core/store/api_token.hpp"

namespace velquin::daemon::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Errors come back as the first element of a tuple instead of as exceptions, so each await below
// tests its own error code and picks the reply or the close itself.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A client that does not take its reply within this time loses the connection.
constexpr std::chrono::seconds kWriteTimeout{10};
// A request line plus headers past 16 KiB fails the head read with header_limit, which session
// answers with 431 before closing.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// The port stays text because the resolver takes it as a service string; resolve_api_addr converts
// it only for an IP literal.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

Result<HostPort> split_host_port(std::string_view addr) {
  const std::string text(addr);
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return fail("invalid API listen address " + text + ": expected host:port");
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return fail("invalid API listen address " + text + ": invalid port");
  }
  // An unbracketed host that still holds a colon, such as "::1:4370" (host "::1"), is an IPv6
  // address written without brackets and is refused.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("invalid API listen address " + text + ": unclosed bracket");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("invalid API listen address " + text + ": an IPv6 address needs brackets");
  }
  // ":80" and "[]:80" both end here with an empty host.
  if (host.empty()) return fail("invalid API listen address " + text + ": no host");
  return HostPort{std::string(host), std::string(port)};
}

// The API port as a Host header names it, for each name the server answers to.
bool host_is_ours(std::string_view host, unsigned short port) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

// Refusals are always plain text with no Allow header; only the router's 405 fills that header.
ApiReply refusal(unsigned status, std::string text) { return ApiReply{status, std::move(text), false, {}}; }

// With kMaxRequestBody at 2 MiB, the text reads "request body larger than 2097152 bytes".
ApiReply too_large() { return refusal(413, "request body larger than " + std::to_string(kMaxRequestBody) + " bytes"); }

// The checks every request passes before it is routed.
std::optional<ApiReply> refuse_request(const http::request_header<>& h, unsigned short port, std::string_view token) {
  // A page in a browser can reach a loopback port, under a name of its own
  // (DNS rebinding) or by a cross-site request; neither is a client of ours.
  if (h.count(http::field::host) != 1 || !host_is_ours(h[http::field::host], port)) {
    // Two Host headers are refused as well as a wrong one, because the count must be exactly one.
    return refusal(403, "request refused: the Host header must be 127.0.0.1, localhost or [::1] with port " +
                            std::to_string(port));
  }
  // The Origin header is judged only by its presence: even an origin naming this same loopback
  // port is refused.
  if (h.count(http::field::origin) != 0) {
    return refusal(403, "request refused: requests from web pages (with an Origin header) are not served");
  }
  // The scheme includes its trailing blank and is compared without regard to case. A value must be
  // longer than seven characters, so "Bearer " with nothing after it fails, and so does a bare
  // token with no scheme.
  constexpr std::string_view kScheme = "bearer ";
  bool authorized = false;
  if (h.count(http::field::authorization) == 1) {
    const std::string_view value = h[http::field::authorization];
    if (value.size() > kScheme.size()) {
      std::string scheme(value.substr(0, kScheme.size()));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      authorized = scheme == kScheme && api_token_matches(token, value.substr(kScheme.size()));
    }
  }
  // The token is checked after Host and Origin, so a page in a browser gets 403 whether or not it
  // has the token. Routing comes after all three checks, so even a request to an unknown path
  // without a token gets 401 rather than 404.
  if (!authorized) {
    return refusal(401,
                   "missing or invalid API token: send the header Authorization: Bearer <token> with the "
                   "token from the node's config/api_token");
  }
  return std::nullopt;
}

// Shared by accept_loop and every session through shared_ptr, so it outlives serve()'s frame until
// the last session lets go of it.
struct Server {
  struct Session {
    beast::tcp_stream* stream;
    bool busy = false;  // from a complete request head until its reply is written
  };

  Server(ApiState s, asio::any_io_executor ex, std::shared_ptr<OneShotEvent> signal)
      : state(std::move(s)), acceptor(ex), all_closed(ex), shutdown_signal(std::move(signal)) {}

  // Whether a reply may keep its connection: not once the shutdown has been asked for.
  bool stopping() const { return draining || shutdown_signal->is_set(); }

  ApiState state;
  tcp::acceptor acceptor;
  // Set by serve() from the bound endpoint; host_is_ours compares the Host header against this
  // port.
  unsigned short port = 0;
  std::chrono::milliseconds read_timeout = kRequestReadTimeout;
  // Set only by drain(). Together with the signal in stopping(), it tells sessions to close after
  // their current reply.
  bool draining = false;
  // A std::list, so the iterator each SessionEntry holds stays valid while other sessions are
  // inserted and erased.
  std::list<Session> sessions;
  OneShotEvent all_closed;
  std::shared_ptr<OneShotEvent> shutdown_signal;

  // Stops accepting; idle connections are closed now, busy ones after their reply.
  void drain() {
    // Closing the acceptor ends accept_loop, which sees operation_aborted or a closed acceptor.
    draining = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    // Cancelling an idle stream aborts its pending head read, and that session leaves its loop.
    // Busy sessions are left alone: they notice stopping() after they write their reply.
    for (auto& s : sessions) {
      if (!s.busy) s.stream->cancel();
    }
    // With no sessions left, no SessionEntry destructor will run to signal, so the event is set
    // here.
    if (sessions.empty()) all_closed.set();
  }
};

// Registers a session for the drain; unregisters it however its coroutine ends.
class SessionEntry {
 public:
  SessionEntry(std::shared_ptr<Server> srv, beast::tcp_stream* stream) : srv_(std::move(srv)) {
    // A new session starts idle, so a drain that comes before its first complete head cancels it
    // like any idle connection.
    it_ = srv_->sessions.insert(srv_->sessions.end(), Server::Session{stream, false});
  }
  // Runs however the session coroutine ends: after the loop, after an early co_return on a
  // refusal, or when an exception unwinds it. The last one out during a drain releases serve().
  ~SessionEntry() {
    srv_->sessions.erase(it_);
    if (srv_->draining && srv_->sessions.empty()) srv_->all_closed.set();
  }
  // Copying is deleted, so each list entry is erased exactly once.
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;
  void busy(bool b) { it_->busy = b; }

 private:
  std::shared_ptr<Server> srv_;
  std::list<Server::Session>::iterator it_;
};

http::response<http::string_body> make_response(ApiReply reply, unsigned version, bool keep_alive) {
  // The numeric status is cast straight to Beast's status enum, so any value from the routes is
  // sent as it is.
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.json ? "application/json" : "text/plain; charset=utf-8");
  if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
  // A 401 carries "WWW-Authenticate: Bearer", naming the scheme refuse_request expects.
  if (reply.status == 401) res.set(http::field::www_authenticate, "Bearer");
  res.keep_alive(keep_alive);
  res.body() = std::move(reply.body);
  // Sets Content-Length from the body; clients read a reply whole at that length.
  res.prepare_payload();
  return res;
}

awaitable<bool> write_reply(beast::tcp_stream& stream, ApiReply reply, unsigned version, bool keep_alive) {
  auto res = make_response(std::move(reply), version, keep_alive);
  // The write deadline replaces the read deadline. A client that stops reading for 10 s makes the
  // write fail, and the caller then closes the connection.
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  // Returns false on any write error, so the callers neither linger nor keep the connection.
  co_return !ec;
}

// Ends a connection whose request body was left unread: the reply has gone
// out, and what the client still sends is read and dropped for a short while,
// so that its writes do not fail before it has read the reply.
awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  // The half-close sends the end of stream after the reply while reads stay open, so the client
  // sees the reply end before the socket is closed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  // With kMaxRequestBody at 2,097,152, reading stops once more than 8,388,608 bytes have been
  // dropped, at up to 16,384 per read. It also stops on end of stream, on an error, or after the 2
  // s deadline.
  while (dropped <= 4 * kMaxRequestBody) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_nothrow);
    if (rec) break;
    dropped += n;
  }
  stream.close();
}

awaitable<void> session(std::shared_ptr<Server> srv, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  SessionEntry entry(srv, &stream);
  beast::flat_buffer buffer;
  while (!srv->stopping()) {
    // A fresh parser for each request, because a Beast parser holds one message; the flat buffer
    // carries any pipelined bytes over to the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // While the head is read there is no body limit, so a large declared Content-Length does not
    // fail the read itself. It is judged at the check below, after Host, Origin and the token, and
    // answered 413 by this server.
    parser.body_limit(boost::none);           // set once the request has passed the checks
    // One deadline covers the head and the body together. It is lifted before the handler runs, so
    // handler time has no bound here.
    stream.expires_after(srv->read_timeout);  // head and body
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    if (ec) {
      // Version 11 is used because no head was parsed to supply one.
      if (ec == http::error::header_limit) {
        co_await write_reply(stream, refusal(431, "request head too large"), 11, false);
      } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // end_of_stream is a clean close between requests, and partial_message a head cut off.
        // Neither gets a reply, and neither do timeouts or the drain's cancellation, whose errors
        // are not in Beast's HTTP category.
        co_await write_reply(stream, refusal(400, "malformed HTTP request"), 11, false);
      }
      break;  // closed, timed out, cancelled by the drain, or malformed
    }
    // From here until the reply is written, drain() leaves this connection open.
    entry.busy(true);
    const auto& head = parser.get().base();
    const unsigned version = head.version();
    if (auto refused = refuse_request(head, srv->port, srv->state.api_token)) {
      // Every refusal closes the connection. The lingering read keeps an unread body from
      // resetting the socket before the client has read the refusal, and it happens only when the
      // refusal was written.
      if (co_await write_reply(stream, *refused, version, false)) co_await linger_close(stream);
      co_return;
    }
    // Only a declared Content-Length is caught here. A chunked body has no declared length and is
    // stopped by the body limit during the read below.
    if (parser.content_length() && *parser.content_length() > kMaxRequestBody) {
      if (co_await write_reply(stream, too_large(), version, false)) co_await linger_close(stream);
      co_return;
    }
    // From now on a body larger than the limit fails the read with body_limit.
    parser.body_limit(kMaxRequestBody);
    // is_done() is already true for a request with no body, so no 100 Continue is sent then. The
    // Expect value is compared without regard to case.
    if (!parser.is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      http::response<http::empty_body> go_on{http::status::continue_, version};
      auto [cec, cn] = co_await http::async_write(stream, go_on, use_nothrow);
      if (cec) break;
    }
    // Reads the rest of the body under the same deadline set for the head.
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (body_ec == http::error::body_limit) {
        if (co_await write_reply(stream, too_large(), version, false)) co_await linger_close(stream);
        co_return;
      }
      // Timeouts, resets and parse errors in the body close the connection without a reply.
      if (body_ec) break;
    }
    stream.expires_never();
    auto& req = parser.get();
    ApiRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // Stays empty when the header is absent, which the router answers with 415 on routes that take
    // a JSON body.
    if (auto ct = req.find(http::field::content_type); ct != req.end()) request.content_type = std::string(ct->value());
    request.body = std::move(req.body());
    // Taken before the request is handed over, because the handler gets only the copied fields and
    // the body.
    const bool client_keeps = req.keep_alive();
    ApiReply reply = co_await handle_request(srv->state, std::move(request));
    // stopping() is checked again after the handler, since the shutdown may have fired while it
    // ran, as it does on the shutdown route itself. The reply then says Connection: close.
    const bool keep_alive = client_keeps && !srv->stopping();
    if (!co_await write_reply(stream, std::move(reply), version, keep_alive)) break;
    // Cleared only after a successful write. If a drain came meanwhile, the loop condition ends
    // the session.
    entry.busy(false);
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  // Every way out of the loop ends with a half-close and then a close, so the peer reads an end of
  // stream.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

awaitable<void> accept_loop(std::shared_ptr<Server> srv, std::shared_ptr<p2p::TaskGroup> sessions) {
  for (;;) {
    auto [ec, socket] = co_await srv->acceptor.async_accept(use_nothrow);
    // operation_aborted comes from drain() or cancellation closing the acceptor; the acceptor
    // check catches a close that races with a completed accept.
    if (ec == asio::error::operation_aborted || !srv->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a little, go on.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    // Each session runs in the TaskGroup, whose callback logs a session that fails.
    sessions->spawn(session(srv, std::move(socket)));
  }
}

awaitable<Result<std::vector<tcp::endpoint>>> resolve_api_addr(std::string addr) {
  auto hp = split_host_port(addr);
  // A malformed address fails before any resolve, with split_host_port's own message.
  if (!hp) co_return std::unexpected(std::move(hp.error()));
  // Already checked to be digits up to 65535, so the cast keeps the value.
  const auto port = static_cast<unsigned short>(std::stoul(hp->port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  // An IP literal skips the resolver and gives one endpoint. A name such as localhost is resolved
  // and may give several, one per address family.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
  // A resolver failure keeps its system message as the cause, under the "failed to resolve"
  // context.
  if (rec) co_return std::unexpected(ContextError(rec.message()).context("failed to resolve API address " + addr));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) co_return fail("failed to resolve API address " + addr + ": no address");
  co_return out;
}

}  // namespace

Result<void> check_api_listen_addr(std::string_view addr) {
  auto hp = split_host_port(addr);
  if (!hp) return std::unexpected(std::move(hp.error()));
  std::string host = hp->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return {};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec && ip.is_loopback()) return {};
  return fail("API listen address " + std::string(addr) +
              " is not a loopback address; the control interface listens on 127.0.0.1, [::1] or localhost only");
}

awaitable<Result<tcp::acceptor>> listen(std::string addr) {
  // The loopback check runs before any name is resolved, so a refused address never reaches the
  // resolver.
  if (auto ok = check_api_listen_addr(addr); !ok) co_return std::unexpected(std::move(ok.error()));
  auto endpoints = co_await resolve_api_addr(addr);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::optional<ContextError> bind_error;
  // Endpoints are tried in the resolver's order; the first that opens, binds and listens is
  // returned, and later ones are never tried.
  for (const auto& ep : *endpoints) {
    // A name may resolve to more than loopback; only loopback is served.
    if (!ep.address().is_loopback()) continue;
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec holds the first failure among
    // open, option, bind and listen.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    boost::system::error_code ignored;
    // The acceptor is closed before the next endpoint, so open() can start again on a possibly
    // different protocol.
    acceptor.close(ignored);
    // Only the last endpoint's failure is kept. Its code value is carried into the generic
    // category, which gives a root text such as "Address already in use" for a taken port.
    bind_error = ContextError(ec.message(), std::error_code(ec.value(), std::generic_category()))
                     .context("failed to bind API address " + addr);
  }
  // Reached when every resolved endpoint was skipped as not loopback.
  if (!bind_error) bind_error = ContextError("failed to bind API address " + addr + ": no loopback address");
  co_return std::unexpected(std::move(*bind_error));
}

awaitable<Result<void>> serve(ApiState state, tcp::acceptor listener, ServeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  auto signal = std::make_shared<OneShotEvent>(ex);
  // The sender is set before anything is accepted, so the shutdown route can always reach this
  // server's signal.
  state.shutdown->sender = ShutdownSender(signal);  // an earlier sender is dropped, which stops its server

  auto srv = std::make_shared<Server>(state, ex, signal);
  srv->acceptor = std::move(listener);
  boost::system::error_code ec;
  // Fails when the acceptor is not open, so serve() returns before on_listening is called.
  const auto bound = srv->acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(ContextError(ec.message()).context("API listener is not bound"));
  srv->port = bound.port();
  srv->read_timeout = options.request_read_timeout;
  // Called before the first accept and after the port is known, so a caller that bound port 0
  // learns the real port here.
  if (options.on_listening) options.on_listening(srv->port);

  // Owns the session coroutines; the error callback logs a session that ends with an error.
  auto sessions = std::make_shared<p2p::TaskGroup>(ex, [](const std::string& what) {
    VQ_LOG(Error, "velquin::api", "api_session_failed", {"error", what});
  });
  // Whichever side ends first cancels the other. The signal from the shutdown route cancels the
  // accept loop, and an accept loop that ends on its own also leads on to the drain.
  co_await (accept_loop(srv, sessions) || signal->wait());
  srv->drain();
  // Waits until every session has ended: busy ones after their reply, idle ones as soon as they
  // are cancelled.
  co_await srv->all_closed.wait();
  co_return Result<void>{};
}

awaitable<Result<void>> serve(ApiState state, ServeOptions options) {
  // Errors from listen() are returned unchanged, so a taken port yields "failed to bind API
  // address …".
  auto listener = co_await listen(state.api_addr);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  co_return co_await serve(std::move(state), std::move(*listener), std::move(options));
}

}  // namespace velquin::daemon::api
