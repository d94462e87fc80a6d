// A scripted HTTP server on 127.0.0.1 for the desktop's tests: it records
// every request and answers each with the reply set last, or holds the
// connection without answering (no head, or a head and part of the body).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquin::desktop::testing {

// One request as the server saw it; a header field the request lacks is recorded as an empty
// string.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  std::string authorization;
};

struct ScriptedReply {
  // Answer: a whole reply with its length announced, as the node sends it.
  // NoHead: nothing is written. PartialBody: the body, 100 bytes short of its
  // announced length. Unannounced: the body without a length, ended by closing.
  enum class Mode { Answer, NoHead, PartialBody, Unannounced };
  // In PartialBody and Unannounced the status line always carries the reason phrase "X".
  int status = 200;
  std::string body;
  // Only Answer mode leaves out an empty content type; the raw modes write the header even when it
  // is empty.
  std::string content_type = "application/json";
  Mode mode = Mode::Answer;
};

// Every connection runs as a coroutine on the one io_context thread; the mutex guards reply_ and
// requests_ between that thread and the test's thread. The reply is copied as each request
// arrives, so reply() changes how later requests are answered.
class ScriptedHttpServer {
 public:
  // Port 0 lets the system choose a free port; the acceptor is bound before the thread starts, so
  // port() works right after construction.
  ScriptedHttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedHttpServer() {
    // Stopping the context drops pending accepts, reads and hold timers, so connections held open
    // by NoHead or PartialBody cannot block the join.
    io_.stop();
    thread_.join();
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void reply(ScriptedReply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Only the record is emptied; the scripted reply stays as set.
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      // An accept error ends the loop, and no further connections are served.
      if (ec) co_return;
      // Each connection is served on its own, so a held connection does not block later ones.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    // The buffer lives across requests, so bytes of a next request read together with the current
    // one are kept.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, boost::asio::as_tuple(boost::asio::use_awaitable));
      // A read error, including the client closing the connection, ends this connection.
      if (ec) co_return;
      ScriptedReply r;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::string(req.method_string()), std::string(req.target()), req.body(),
                             std::string(req[http::field::content_type]),
                             std::string(req[http::field::authorization])});
        r = reply_;
      }
      if (r.mode == ScriptedReply::Mode::NoHead) {
        // The request is recorded but nothing is written; the socket stays open while this
        // coroutine waits.
        co_await hold();
        co_return;
      }
      if (r.mode == ScriptedReply::Mode::PartialBody) {
        // For example, a 20-byte body announces Content-Length 120, so the client waits for 100
        // bytes that never come.
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                           "\r\nContent-Length: " + std::to_string(r.body.size() + 100) + "\r\n\r\n" + r.body;
        auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(head),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!wec) co_await hold();
        co_return;
      }
      if (r.mode == ScriptedReply::Mode::Unannounced) {
        std::string whole = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                            "\r\nConnection: close\r\n\r\n" + r.body;
        co_await boost::asio::async_write(socket, boost::asio::buffer(whole),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      // prepare_payload sets Content-Length from the body.
      if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
      res.body() = r.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(socket, res, boost::asio::as_tuple(boost::asio::use_awaitable));
      // Otherwise the loop waits for the next request on the same connection.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Holds a connection open without writing, until the server stops.
  boost::asio::awaitable<void> hold() {
    // An hour outlasts any test; stopping the context ends the wait sooner.
    boost::asio::steady_timer t(io_, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  ScriptedReply reply_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velquin::desktop::testing
