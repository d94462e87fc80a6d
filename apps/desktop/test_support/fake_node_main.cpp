// A scripted node service for the supervisor's tests, started as
// `velquin --home H --daemon` (the tests copy it under that name). It serves
// GET /v1/status and POST /v1/shutdown on the API address of H's
// configuration, requiring the API token it writes at start, like the node.
//
// Environment:
//   FAKE_NODE_MODE    normal (stops after answering a shutdown), ignore-shutdown,
//                     stubborn (ignores shutdown and SIGTERM), never-bind, exit-at-once
//   FAKE_NODE_RECORD  file to which it appends "<pid> <arg>|<arg>|..." at start,
//                     and "<pid> exit" when it ends after a shutdown
//   FAKE_NODE_NOISE   bytes written to standard output and to standard error
//                     before it binds (a parent that does not read them stalls it)
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/store/api_token.hpp"
#include "core/store/config.hpp"
#include "core/store/storage.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("FAKE_NODE_MODE");
  const std::string mode = mode_env ? mode_env : "normal";
  if (const char* record = std::getenv("FAKE_NODE_RECORD")) {
    std::ofstream out(record, std::ios::app);
    out << ::getpid() << ' ';
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "|" : "") << argv[i];
    out << '\n';
  }
  if (argc != 4 || std::string(argv[1]) != "--home" || std::string(argv[3]) != "--daemon") return 2;
  if (mode == "exit-at-once") return 3;
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (const char* noise = std::getenv("FAKE_NODE_NOISE")) {
    const std::string chunk(4096, 'n');
    for (long left = std::atol(noise); left > 0; left -= 4096) {
      std::cout << chunk;
      std::cerr << chunk;
    }
    std::cout << std::flush;
  }
  if (mode == "never-bind") {
    for (;;) ::pause();
  }

  auto config = velquin::AppConfig::load_or_create(argv[2]);
  if (!config) return 4;
  auto token = velquin::create_api_token(velquin::HomeLayout::make(config->home_dir));
  if (!token) return 5;
  const std::string& addr = config->network.api_listen_addr;
  const auto colon = addr.rfind(':');
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      bool stop = false;
      if (req[http::field::authorization] != "Bearer " + *token) {
        res.result(http::status::unauthorized);
        res.body() = R"({"error":"missing or wrong API token"})";
      } else if (req.method() == http::verb::get && req.target() == "/v1/status") {
        res.body() = R"({"peer_id":"fake-)" + std::to_string(::getpid()) +
                     R"(","role":"relay","listen_addr":"/ip4/0.0.0.0/tcp/4311","api_addr":")" + addr +
                     R"(","bootstrap_retry_secs":120,"version":"1.1.0"})";
      } else if (req.method() == http::verb::post && req.target() == "/v1/shutdown") {
        res.body() = R"({"shutting_down":true})";
        stop = mode == "normal";
      } else {
        res.result(http::status::not_found);
        res.body() = "not found";
      }
      res.keep_alive(req.keep_alive() && !stop);
      res.prepare_payload();
      http::write(socket, res, ec);
      if (stop) {
        // A node takes a moment to wind down after it stops answering.
        acceptor.close();
        socket.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (const char* record = std::getenv("FAKE_NODE_RECORD")) {
          std::ofstream(record, std::ios::app) << ::getpid() << " exit\n";
        }
        return 0;
      }
      if (ec || !req.keep_alive()) break;
    }
  }
}
