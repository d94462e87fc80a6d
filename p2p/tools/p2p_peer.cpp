// p2p-peer: a small libp2p node for interop tests and network debugging.
//
//   p2p-peer listen [--listen MULTIADDR]... [--seed HEX]
//   p2p-peer identify --peer MULTIADDR
//   p2p-peer ping --peer MULTIADDR [--count N]
//   p2p-peer perf --peer MULTIADDR --upload BYTES --download BYTES
//
// Every command prints one JSON object per line on standard output. `listen`
// runs a swarm (Identify, ping, perf) until SIGINT or SIGTERM and prints an
// "identified" line for every peer that tells it its information; `identify`
// prints what the peer tells. Exit status 0 on success, 1 after an
// {"event":"error"} line.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "p2p/protocols/perf.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/swarm/host.hpp"
#include "p2p/swarm/swarm.hpp"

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

Json identify_json(std::string_view event, const PeerId& peer, const IdentifyInfo& info) {
  Json listen = Json::array();
  for (const auto& a : info.listen_addrs) listen.push_back(a.to_string());
  return {{"event", event},
          {"peer_id", peer.to_base58()},
          {"protocol_version", info.protocol_version},
          {"agent_version", info.agent_version},
          {"protocols", info.protocols},
          {"listen_addrs", listen},
          {"observed_addr", info.observed_addr ? Json(info.observed_addr->to_string()) : Json(nullptr)}};
}

void print_event(const SwarmEvent& e) {
  if (auto* est = std::get_if<SwarmConnectionEstablished>(&e)) {
    print({{"event", "connection_established"},
           {"peer_id", est->peer.to_base58()},
           {"addr", est->endpoint.remote_addr.to_string()},
           {"direction", direction_name(est->endpoint.direction)}});
  } else if (auto* cl = std::get_if<SwarmConnectionClosed>(&e)) {
    print({{"event", "connection_closed"},
           {"peer_id", cl->peer.to_base58()},
           {"addr", cl->endpoint.remote_addr.to_string()},
           {"reason", cl->cause.full()}});
  } else if (auto* f = std::get_if<IncomingConnectionError>(&e)) {
    print({{"event", "incoming_connection_failed"}, {"addr", f->send_back_addr.to_string()}, {"error", f->error.full()}});
  } else if (auto* b = std::get_if<BehaviourEvent>(&e)) {
    if (auto* i = std::get_if<IdentifyEvent>(&b->event)) {
      if (auto* r = std::get_if<IdentifyReceived>(i)) print(identify_json("identified", r->peer, r->info));
    } else if (auto* p = std::get_if<PingEvent>(&b->event); p && p->result) {
      print({{"event", "pinged"},
             {"peer_id", p->peer.to_base58()},
             {"rtt_ms", std::chrono::duration<double, std::milli>(*p->result).count()}});
    }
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

SwarmConfig swarm_config(const Options& o) {
  SwarmConfig c;
  c.setup_timeout = Duration(o.timeout_ms);
  return c;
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
  Swarm swarm(io.get_executor(), *key, std::make_unique<VelquinBehaviour>(), swarm_config(o));
  swarm.set_stream_handler(std::string(kPerfProtocol), perf_handler);
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  for (const auto& text : listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return error_exit(addr.error().full());
    auto r = swarm.listen_on(*addr);
    if (!r) return error_exit(r.error().full());
  }
  Json addrs = Json::array();
  for (const auto& a : swarm.listen_addrs()) addrs.push_back(a.with_p2p(swarm.local_peer_id()).to_string());
  print({{"event", "listening"}, {"peer_id", swarm.local_peer_id().to_base58()}, {"addrs", addrs}});
  asio::co_spawn(io, [&]() -> awaitable<void> {
    while (auto e = co_await swarm.next_event()) print_event(*e);
  }, asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    swarm.stop();
    io.stop();
  });
  io.run();
  return 0;
}

int cmd_identify(const Options& o) {
  auto addr = Multiaddr::parse(o.peer);
  if (!addr) return error_exit(addr.error().full());
  asio::io_context io;
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), std::make_unique<VelquinBehaviour>(), swarm_config(o));
  return run(io, [&]() -> awaitable<int> {
    auto id = swarm.dial(*addr);
    if (!id) co_return error_exit(id.error().full());
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(io, Duration(o.timeout_ms) * 2);
    for (;;) {
      auto r = co_await (swarm.next_event() || limit.async_wait(use_nothrow));
      if (r.index() == 1) co_return error_exit("no identify answer within " + std::to_string(2 * o.timeout_ms) + " ms");
      auto e = std::get<0>(std::move(r));
      if (!e) co_return error_exit("swarm stopped");
      if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
        co_return error_exit(f->error.full());
      auto* b = std::get_if<BehaviourEvent>(&*e);
      auto* i = b ? std::get_if<IdentifyEvent>(&b->event) : nullptr;
      if (!i) continue;
      if (auto* err = std::get_if<IdentifyError>(i); err && err->connection == *id) co_return error_exit(err->error.full());
      if (auto* got = std::get_if<IdentifyReceived>(i); got && got->connection == *id) {
        print(identify_json("identify", got->peer, got->info));
        swarm.stop();
        co_return 0;
      }
    }
  });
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
  auto* listen = app.add_subcommand("listen", "listen and serve identify, ping and perf until SIGINT/SIGTERM");
  listen->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  listen->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  auto* identify = app.add_subcommand("identify", "print what a peer tells through Identify");
  identify->add_option("--peer", o.peer, "peer multiaddr")->required();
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
  if (*identify) return cmd_identify(o);
  if (*ping) return cmd_ping(o);
  return cmd_perf(o);
}
