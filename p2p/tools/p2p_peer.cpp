// p2p-peer: a small libp2p node for interop tests and network debugging.
//
//   p2p-peer listen [--listen MULTIADDR]... [--seed HEX]
//   p2p-peer ping --peer MULTIADDR [--count N]
//   p2p-peer perf --peer MULTIADDR --upload BYTES --download BYTES
//
// Every command prints one JSON object per line on standard output. `listen`
// serves ping and perf until SIGINT or SIGTERM. Exit status 0 on success, 1
// after an {"event":"error"} line.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "p2p/protocols/perf.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/swarm/host.hpp"

namespace {

using namespace p2p;
using Json = nlohmann::ordered_json;

void print(const Json& j) {
  std::cout << j.dump() << '\n';
  std::cout.flush();
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

int error_exit(const std::string& text) {
  print({{"event", "error"}, {"error", text}});
  return 1;
}

std::string direction_name(Direction d) { return d == Direction::Inbound ? "inbound" : "outbound"; }

void print_event(const HostEvent& e) {
  if (auto* est = std::get_if<ConnectionEstablished>(&e)) {
    print({{"event", "connection_established"},
           {"peer_id", est->peer.to_base58()},
           {"addr", est->addr.to_string()},
           {"direction", direction_name(est->direction)}});
  } else if (auto* cl = std::get_if<ConnectionClosed>(&e)) {
    print({{"event", "connection_closed"},
           {"peer_id", cl->peer.to_base58()},
           {"addr", cl->addr.to_string()},
           {"reason", cl->reason.full()}});
  } else if (auto* f = std::get_if<IncomingConnectionFailed>(&e)) {
    print({{"event", "incoming_connection_failed"}, {"addr", f->addr.to_string()}, {"error", f->error.full()}});
  }
}

// Runs `body` to its end on `io`; returns its exit status.
template <class F>
int run(asio::io_context& io, F body) {
  int status = 1;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, int s) {
    status = e ? error_exit("unexpected exception") : s;
    io.stop();
  });
  io.run();
  return status;
}

struct Options {
  std::vector<std::string> listen;
  std::string seed;
  std::string peer;
  int count = 1;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  int timeout_ms = 10000;
};

Result<Ed25519Keypair> make_key(const std::string& seed_hex) {
  if (seed_hex.empty()) return Ed25519Keypair::generate();
  auto seed = hex_decode(seed_hex);
  if (!seed) return velquin::fail("--seed must be hexadecimal");
  return Ed25519Keypair::from_seed(*seed);
}

HostConfig host_config(const Options& o) {
  HostConfig c;
  c.setup_timeout = Duration(o.timeout_ms);
  return c;
}

int cmd_listen(const Options& o) {
  auto key = make_key(o.seed);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Host host(io.get_executor(), *key, host_config(o));
  host.set_handler(std::string(kPingProtocol), ping_handler);
  host.set_handler(std::string(kPerfProtocol), perf_handler);
  host.on_event(print_event);
  Json addrs = Json::array();
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  for (const auto& text : listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return error_exit(addr.error().full());
    auto r = host.listen(*addr);
    if (!r) return error_exit(r.error().full());
    for (const auto& a : *r) addrs.push_back(a.with_p2p(host.peer_id()).to_string());
  }
  print({{"event", "listening"}, {"peer_id", host.peer_id().to_base58()}, {"addrs", addrs}});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    host.stop();
    io.stop();
  });
  io.run();
  return 0;
}

awaitable<NetResult<std::shared_ptr<Connection>>> dial(Host& host, const std::string& text) {
  auto addr = Multiaddr::parse(text);
  if (!addr) co_return std::unexpected(NetError(Errc::InvalidAddress, addr.error()));
  co_return co_await host.dial(*addr);
}

int cmd_ping(const Options& o) {
  asio::io_context io;
  Host host(io.get_executor(), Ed25519Keypair::generate(), host_config(o));
  return run(io, [&]() -> awaitable<int> {
    auto conn = co_await dial(host, o.peer);
    if (!conn) co_return error_exit(conn.error().full());
    std::vector<std::string> protocols{std::string(kPingProtocol)};
    auto s = co_await (*conn)->open_stream(protocols);
    if (!s) co_return error_exit(s.error().full());
    for (int i = 0; i < o.count; ++i) {
      auto rtt = co_await ping_once(*s);
      if (!rtt) co_return error_exit(rtt.error().full());
      print({{"event", "ping"}, {"rtt_ms", std::chrono::duration<double, std::milli>(*rtt).count()}});
    }
    s->close_write();
    (*conn)->close();
    co_return 0;
  });
}

int cmd_perf(const Options& o) {
  asio::io_context io;
  Host host(io.get_executor(), Ed25519Keypair::generate(), host_config(o));
  return run(io, [&]() -> awaitable<int> {
    auto conn = co_await dial(host, o.peer);
    if (!conn) co_return error_exit(conn.error().full());
    auto r = co_await perf_run(*conn, o.upload, o.download);
    if (!r) co_return error_exit(r.error().full());
    print({{"event", "perf"}, {"upload_bytes", r->upload_bytes}, {"download_bytes", r->download_bytes}, {"seconds", r->seconds}});
    (*conn)->close();
    co_return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"p2p-peer: a small libp2p node (TCP, Noise, Yamux) for tests and debugging"};
  app.require_subcommand(1);
  Options o;
  app.add_option("--timeout-ms", o.timeout_ms, "connection set-up time-out in milliseconds")->default_val(10000);
  auto* listen = app.add_subcommand("listen", "listen and serve ping and perf until SIGINT/SIGTERM");
  listen->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  listen->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  auto* ping = app.add_subcommand("ping", "ping a peer");
  ping->add_option("--peer", o.peer, "peer multiaddr")->required();
  ping->add_option("--count", o.count, "number of pings")->default_val(1)->check(CLI::Range(1, 1000000));
  auto* perf = app.add_subcommand("perf", "run the perf protocol against a peer");
  perf->add_option("--peer", o.peer, "peer multiaddr")->required();
  perf->add_option("--upload", o.upload, "bytes to send")->required();
  perf->add_option("--download", o.download, "bytes to receive")->required();
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (*listen) return cmd_listen(o);
  if (*ping) return cmd_ping(o);
  return cmd_perf(o);
}
