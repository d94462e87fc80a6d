/*
 * Copies bytes both ways, either between two streams or between a stream and a byte socket. Each
 * direction runs as its own coroutine over one shared record of both ends. The two directions are
 * joined with `&&`, so a splice returns only once both have finished. An end of input half-closes
 * the opposite end, while a failure tears down both ends. splice_streams also races the pair
 * against a timer with `||`, and the timer winning aborts the relay.
 */
#include "p2p/protocols/relay/splice.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace p2p {

namespace {

// State shared by both directions, which each hold a reference to it for the whole splice.
struct StreamPair {
  Stream a;
  Stream b;
  std::uint64_t max_bytes;
  std::optional<NetError> error;

  void abort(NetError why) {
    // Only the first reason is kept, so the reported error is whatever stopped the relay first.
    if (!error) error = std::move(why);
    a.reset();
    b.reset();
  }
};

awaitable<void> stream_one_way(StreamPair& p, Stream& from, Stream& to) {
  std::vector<std::uint8_t> buf(kSpliceBuffer);
  std::uint64_t moved = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) {
      p.abort(std::move(n.error()));
      co_return;
    }
    if (*n == 0) {
      to.close_write();
      co_return;
    }
    moved += *n;
    // The count is per direction, so the limit applies to each way on its own; zero turns the
    // check off. With max_bytes 100, reads totalling 101 abort before those bytes are written.
    if (p.max_bytes != 0 && moved > p.max_bytes) {
      p.abort(NetError(Errc::Denied, "circuit data limit reached"));
      co_return;
    }
    // The whole chunk is written before the next read, so each direction holds at most one buffer.
    if (auto w = co_await to.write(std::span(buf.data(), *n)); !w) {
      p.abort(std::move(w.error()));
      co_return;
    }
  }
}

awaitable<void> both_ways(StreamPair& p) {
  using namespace asio::experimental::awaitable_operators;
  co_await (stream_one_way(p, p.a, p.b) && stream_one_way(p, p.b, p.a));
}

}  // namespace

awaitable<std::optional<NetError>> splice_streams(Stream a, Stream b, std::chrono::seconds max_duration,
                                                  std::uint64_t max_bytes) {
  using namespace asio::experimental::awaitable_operators;
  StreamPair p{std::move(a), std::move(b), max_bytes, std::nullopt};
  asio::steady_timer limit(co_await asio::this_coro::executor, max_duration);
  // Index 1 means the timer finished first, and `||` then cancels both_ways.
  auto r = co_await (both_ways(p) || limit.async_wait(use_nothrow));
  if (r.index() == 1) p.abort(NetError(Errc::Timeout, "circuit duration limit reached"));
  // Empty when both directions ended by end of input.
  co_return p.error;
}

namespace {

struct SocketPairEnds {
  Stream s;
  ByteSocket sock;
  // Set by abort, so the other direction stops at its next completed read instead of forwarding
  // more.
  bool failed = false;

  void abort() {
    failed = true;
    s.reset();
    boost::system::error_code ignore;
    sock.close(ignore);
  }
};

awaitable<void> stream_to_socket(SocketPairEnds& e) {
  std::vector<std::uint8_t> buf(kSpliceBuffer);
  for (;;) {
    auto n = co_await e.s.read_some(buf);
    if (!n || e.failed) {
      e.abort();
      co_return;
    }
    if (*n == 0) {
      boost::system::error_code ignore;
      e.sock.shutdown(asio::socket_base::shutdown_send, ignore);
      co_return;
    }
    auto [ec, w] = co_await asio::async_write(e.sock, asio::buffer(buf.data(), *n), use_nothrow);
    if (ec) {
      e.abort();
      co_return;
    }
  }
}

awaitable<void> socket_to_stream(SocketPairEnds& e) {
  std::vector<std::uint8_t> buf(kSpliceBuffer);
  for (;;) {
    auto [ec, n] = co_await e.sock.async_read_some(asio::buffer(buf), use_nothrow);
    // End of input from the socket only half-closes the stream, leaving the other direction
    // running.
    if (ec == asio::error::eof) {
      e.s.close_write();
      co_return;
    }
    if (ec || e.failed) {
      e.abort();
      co_return;
    }
    if (auto w = co_await e.s.write(std::span(buf.data(), n)); !w) {
      e.abort();
      co_return;
    }
  }
}

}  // namespace

awaitable<void> splice_stream_socket(Stream s, ByteSocket sock) {
  using namespace asio::experimental::awaitable_operators;
  SocketPairEnds e{std::move(s), std::move(sock)};
  co_await (stream_to_socket(e) && socket_to_stream(e));
}

// Both ends are wrapped as ByteSocket, so either can be given to splice_stream_socket.
NetResult<std::pair<ByteSocket, ByteSocket>> local_socket_pair(Executor ex) {
  asio::local::stream_protocol::socket a(ex), b(ex);
  boost::system::error_code ec;
  asio::local::connect_pair(a, b, ec);
  if (ec) return std::unexpected(io_error(ec, "cannot create a local socket pair"));
  return std::make_pair(ByteSocket(std::move(a)), ByteSocket(std::move(b)));
}

}  // namespace p2p
