// p2p-peer: a small libp2p node for interop tests and network debugging.
//
//   p2p-peer listen [--listen MULTIADDR]... [--seed HEX] [--relay-server] [--reserve RELAY_MULTIADDR]...
//   p2p-peer identify --peer MULTIADDR
//   p2p-peer ping --peer MULTIADDR [--count N] [--connections K]
//   p2p-peer perf --peer MULTIADDR --upload BYTES --download BYTES
//   p2p-peer provide --peer MULTIADDR (--key TEXT | --cid CID) [--listen MULTIADDR]... [--seconds N]
//   p2p-peer find-providers --peer MULTIADDR (--key TEXT | --cid CID)
//   p2p-peer serve-blocks --file F [--block-size N] [--listen MULTIADDR]... [--reserve RELAY_MULTIADDR]...
//   p2p-peer get-blocks --peer MULTIADDR --cid CID... [--window N]
//   p2p-peer dcutr --peer MULTIADDR [--listen MULTIADDR]... [--external MULTIADDR]... [--port-reuse]
//                  [--allow-local-addrs]
//
// Every command prints one JSON object per line on standard output. `listen`
// runs a swarm (Identify, ping, perf) until SIGINT or SIGTERM and prints an
// "identified" line for every peer that tells it its information; `identify`
// prints what the peer tells. Exit status 0 on success, 1 after an
// {"event":"error"} line. `listen` also serves Kademlia, so it can be the
// bootstrap peer of others. `provide` and `find-providers` take --peer as
// their Kademlia bootstrap peer; the record key is the UTF-8 bytes of --key,
// or the multihash of --cid (the key other libp2p DHT nodes use for a CID).
// `provide` prints {"event":"provided",...} once the record is announced and
// serves until SIGINT/SIGTERM or --seconds; `find-providers` prints
// {"event":"providers","providers":[{"peer_id":...,"addrs":[...]}]}.
// `serve-blocks` cuts a file into blocks (raw CIDv1, SHA2-256), prints their
// CIDs ({"event":"blocks"}) and serves them over Bitswap like `listen`;
// `get-blocks` fetches blocks from a peer over Bitswap, --window wants at a
// time (default 8), and prints one {"event":"block"} line per block as it
// arrives; it keeps no block after printing its line.
// Relays: `listen --relay-server` serves as a circuit relay; `listen
// --reserve RELAY` reserves a slot at that relay (and renews it) and prints
// {"event":"reserved","relay_peer_id":...,"renewal":false,"addrs":[...]} with
// the circuit addresses others dial it at; every command dials
// <relay address>/p2p/R/p2p-circuit/p2p/T addresses through relay R.
// `dcutr` connects to --peer, waits for its Identify (which tells this node
// the address the peer observed), then punches a hole through that
// connection: one {"event":"dcutr_attempt"} line per attempt and one
// {"event":"dcutr","result":"success"|"failure",...} line at the end. When
// --peer is a relayed address, the peer (which received the circuit) starts
// the punch and `dcutr` answers it, printing a result line per attempt,
// until one succeeds or the peer starts no new one within
// --message-timeout-ms.
// `listen` answers hole punches and prints the same lines for them;
// --port-reuse makes every dial leave from the listening port; --external
// names an address of this node as others reach it (a NAT's outside address
// and port), offered in hole punches.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/dcutr/dcutr.hpp"
#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/mdns/mdns.hpp"
#include "p2p/protocols/perf.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/relay/relay_server.hpp"
#include "p2p/protocols/request_response/request_response_behaviour.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/swarm/toggle.hpp"
#include "p2p/transport/dns.hpp"

namespace {

using namespace p2p;
using Json = nlohmann::ordered_json;

// The tool stands in for an application node in interop tests: it announces
// that node's Identify protocol version and serves its request-response
// protocol id, whose bodies it takes as they are without knowing its
// messages (inbound requests are never answered and time out). These two
// texts are the tool's configuration, not something the p2p library knows.
constexpr std::string_view kStandInProtocolVersion = "/velquin/1";
constexpr std::string_view kStandInRequestResponseProtocol = "/velquin/manifest/1";

// Request-response bodies as they are.
struct OpaqueCodec {
  using Request = std::vector<std::uint8_t>;
  using Response = std::vector<std::uint8_t>;
  std::string protocol() const { return std::string(kStandInRequestResponseProtocol); }
  std::size_t max_request_bytes() const { return 1048576; }
  std::size_t max_response_bytes() const { return 10485760; }
  Request encode_request(const Request& r) const { return r; }
  Response encode_response(const Response& r) const { return r; }
  velquin::Result<Request> decode_request(std::span<const std::uint8_t> b) const { return Request(b.begin(), b.end()); }
  velquin::Result<Response> decode_response(std::span<const std::uint8_t> b) const {
    return Response(b.begin(), b.end());
  }
};

// The node's sub-behaviours in the node's field order; Identify's received
// information also goes to Kademlia, so that peers speaking the DHT protocol
// enter its routing table.
struct PeerBehaviour : ComposedBehaviour<Identify, Kademlia, Mdns, RelayClient, Toggle<RelayServer>, Autonat, Dcutr,
                                         BitswapBehaviour,
                                         RequestResponseBehaviour<OpaqueCodec>, Ping, ConnectionLimits> {
  using ComposedBehaviour::ComposedBehaviour;
  std::optional<Event> poll(TimePoint now) {
    auto e = ComposedBehaviour::poll(now);
    if (auto* i = e ? std::get_if<IdentifyEvent>(&*e) : nullptr) {
      if (auto* r = std::get_if<IdentifyReceived>(i)) {
        get<Kademlia>().on_identified(r->peer, r->info, now);
        if (r->info.observed_addr) get<Dcutr>().add_observed_addr(*r->info.observed_addr);
      }
    }
    return e;
  }
};
using Swarm = p2p::Swarm<PeerBehaviour>;
using SwarmEvent = Swarm::Event;
using BehaviourEvent = p2p::BehaviourEvent<PeerBehaviour::Event>;

// The program's thread pools: Noise on bulk data and Bitswap's message work.
// Declared after the io_context they serve, so that they are joined (their
// destructors) before it is destroyed: a finished job posts to it.
struct Pools {
  asio::thread_pool crypto{crypto_threads()};
  asio::thread_pool work{bitswap_work_threads()};
};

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

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

int error_exit(const std::string& text) {
  print({{"event", "error"}, {"error", text}});
  return 1;
}

std::string direction_name(Direction d) { return d == Direction::Inbound ? "inbound" : "outbound"; }

Json dcutr_json(const DcutrEvent& e) {
  if (auto* a = std::get_if<DcutrAttempt>(&e)) {
    return {{"event", "dcutr_attempt"},
            {"peer_id", a->remote_peer_id.to_base58()},
            {"role", dcutr_role_name(a->role)},
            {"attempt", a->attempt}};
  }
  const auto& r = std::get<DcutrResult>(e);
  Json out{{"event", "dcutr"},
           {"result", r.result ? "success" : "failure"},
           {"peer_id", r.remote_peer_id.to_base58()},
           {"role", dcutr_role_name(r.role)}};
  if (r.result) out["connection_id"] = *r.result;
  else out["error"] = r.result.error().full();
  return out;
}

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

void print_event(const SwarmEvent& e, const PeerId& local_peer) {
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
    } else if (auto* m = std::get_if<MdnsEvent>(&b->event)) {
      const bool found = std::holds_alternative<MdnsDiscovered>(*m);
      const auto& pairs = found ? std::get<MdnsDiscovered>(*m).peers : std::get<MdnsExpired>(*m).peers;
      std::map<std::string, Json> by_peer;
      for (const auto& [peer, addr] : pairs) {
        auto& addrs = by_peer[peer.to_base58()];
        if (addrs.is_null()) addrs = Json::array();
        addrs.push_back(addr.to_string());
      }
      for (auto& [peer, addrs] : by_peer) {
        print({{"event", found ? "mdns_discovered" : "mdns_expired"}, {"peer_id", peer}, {"addrs", addrs}});
      }
    } else if (auto* rc = std::get_if<RelayClientEvent>(&b->event)) {
      if (auto* ok = std::get_if<RelayReservationAccepted>(rc)) {
        Json addrs = Json::array();
        for (const auto& a : ok->addrs) addrs.push_back(a.with_p2p(local_peer).to_string());
        print({{"event", "reserved"},
               {"relay_peer_id", ok->relay_peer_id.to_base58()},
               {"renewal", ok->renewal},
               {"expire_unix", ok->expire_unix},
               {"addrs", addrs}});
      } else if (auto* bad = std::get_if<RelayReservationFailed>(rc)) {
        print({{"event", "reservation_failed"},
               {"relay_peer_id", bad->relay_peer_id.to_base58()},
               {"renewal", bad->renewal},
               {"error", bad->error}});
      } else {
        print({{"event", "relay_client"}, {"detail", describe(*rc)}});
      }
    } else if (auto* rs = std::get_if<RelayServerEvent>(&b->event)) {
      print({{"event", "relay_server"}, {"detail", describe(*rs)}});
    } else if (auto* d = std::get_if<DcutrEvent>(&b->event)) {
      print(dcutr_json(*d));
    } else if (auto* p = std::get_if<PingEvent>(&b->event); p && p->result) {
      print({{"event", "pinged"},
             {"peer_id", p->peer.to_base58()},
             {"rtt_ms", std::chrono::duration<double, std::milli>(*p->result).count()}});
    }
  }
}

awaitable<void> run_to_status(awaitable<int> body, int* status, asio::io_context* io) {
  *status = co_await std::move(body);
  io->stop();
}

// Runs `body` (which lives until this returns) to its end on `io`; returns its exit status.
template <class F>
int run(asio::io_context& io, F body) {
  int status = 1;
  TaskGroup tasks(io.get_executor(), [&](const std::string& what) {
    status = error_exit("unexpected exception: " + what);
    io.stop();
  });
  tasks.spawn(run_to_status(body(), &status, &io));
  io.run();
  return status;
}

struct Options {
  std::vector<std::string> listen;
  std::string file;
  std::uint64_t block_size = 1u << 20;
  std::vector<std::string> cids;
  std::string seed;
  std::string peer;
  int count = 1;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  int timeout_ms = 10000;
  int message_timeout_ms = 30000;
  std::string key;
  std::string cid;
  int seconds = 0;
  std::size_t window = 8;
  bool mdns = false;
  int mdns_ttl = 360;
  int connections = 1;
  bool relay_server = false;
  std::vector<std::string> reserve;
  bool port_reuse = false;
  std::vector<std::string> external;
  bool allow_local_addrs = false;
};

// The record key of --key or --cid.
Result<KadBytes> record_key(const Options& o) {
  if (!o.cid.empty()) {
    auto cid = Cid::parse(o.cid);
    if (!cid) return velquin::fail("--cid is not a CIDv1 in base32");
    return cid->hash.to_bytes();
  }
  if (o.key.empty()) return velquin::fail("--key or --cid is required");
  return KadBytes(o.key.begin(), o.key.end());
}

Json peer_json(const KadPeer& p) {
  Json addrs = Json::array();
  for (const auto& b : p.addrs) {
    if (auto a = Multiaddr::from_bytes(b)) addrs.push_back(a->to_string());
  }
  return {{"peer_id", p.id.to_base58()}, {"addrs", addrs}};
}

// The Kademlia report of query `id` in `e`, if it is one.
const KadOutboundQueryProgressed* progress_of(const SwarmEvent& e, KadQueryId id) {
  auto* b = std::get_if<BehaviourEvent>(&e);
  auto* k = b ? std::get_if<KademliaEvent>(&b->event) : nullptr;
  auto* p = k ? std::get_if<KadOutboundQueryProgressed>(k) : nullptr;
  return p && p->id == id ? p : nullptr;
}

Result<Ed25519Keypair> make_key(const std::string& seed_hex) {
  if (seed_hex.empty()) return Ed25519Keypair::generate();
  auto seed = hex_decode(seed_hex);
  if (!seed) return velquin::fail("--seed must be hexadecimal");
  return Ed25519Keypair::from_seed(*seed);
}

// `mdns`: an opened mDNS socket, or none (discovery off).
std::unique_ptr<PeerBehaviour> make_behaviour(const Options& o, Pools& pools, BitswapBehaviourConfig bitswap = {},
                                              MdnsOpened mdns = {}) {
  bitswap.work = pools.work.get_executor();
  bitswap.message_timeout = Duration(o.message_timeout_ms);
  IdentifyConfig identify;
  identify.protocol_version = std::string(kStandInProtocolVersion);
  AutonatConfig autonat;
  autonat.boot_delay = std::chrono::hours(24 * 365);  // probes only on request (the autonat command)
  std::optional<RelayServerConfig> relay;
  if (o.relay_server) relay.emplace();
  DcutrConfig dcutr;
  dcutr.allow_local_addrs = o.allow_local_addrs;
  return std::make_unique<PeerBehaviour>(std::move(identify), KademliaConfig{}, std::move(mdns), RelayClientConfig{},
                                         std::move(relay), autonat, dcutr,
                                         std::move(bitswap), RequestResponseBehaviourConfig<OpaqueCodec>{},
                                         PingConfig{}, ConnectionLimitsConfig{});
}

SwarmConfig swarm_config(const Options& o, Pools& pools) {
  SwarmConfig c;
  c.setup_timeout = Duration(o.timeout_ms);
  c.port_reuse = o.port_reuse;
  c.connection.crypto = pools.crypto.get_executor();
  // /dnsaddr addresses are resolved when the system's resolver configuration
  // can be read; without it they fail to dial.
  if (auto dns = DnsaddrResolver::create()) c.dnsaddr = std::move(*dns);
  // What closed connections held goes back to the system (the heap keeps up
  // to the trim threshold set in main(), the block buffer pool its idle buffers).
  c.release_memory = [work = pools.work.get_executor()] { asio::post(work, [] { release_freed_memory(); }); };
  return c;
}

// Starts a listener on every address of `listen`.
Result<void> listen_all(Swarm& swarm, const std::vector<std::string>& listen) {
  for (const auto& text : listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return velquin::fail(addr.error().full());
    if (auto r = swarm.listen_on(*addr); !r) return velquin::fail(r.error().full());
  }
  return {};
}

// A reservation at each relay of `relays`: a listener on <relay>/p2p-circuit,
// whose addresses come with the "reserved" line.
Result<void> reserve_all(Swarm& swarm, const std::vector<std::string>& relays) {
  for (const auto& text : relays) {
    auto relay = Multiaddr::parse(text);
    if (!relay) return velquin::fail("--reserve: " + relay.error().full());
    if (!relay->peer_id()) return velquin::fail("--reserve: the relay address must end in /p2p/<peer id>");
    Multiaddr at = *relay;
    if (!at.has(Protocol::P2pCircuit)) at.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
    if (auto r = swarm.listen_on(at); !r) return velquin::fail("--reserve: " + r.error().full());
  }
  return {};
}

// Confirms every address of --external.
Result<void> add_externals(Swarm& swarm, const std::vector<std::string>& external) {
  for (const auto& text : external) {
    auto addr = Multiaddr::parse(text);
    if (!addr) return velquin::fail("--external: " + addr.error().full());
    swarm.add_external_address(*addr);
  }
  return {};
}

// Prints every swarm event.
awaitable<void> print_events(Swarm& swarm) {
  while (auto e = co_await swarm.next_event()) {
    print_event(*e, swarm.local_peer_id());
    // A peer found on the local network is dialled at once.
    auto* b = std::get_if<BehaviourEvent>(&*e);
    auto* m = b ? std::get_if<MdnsEvent>(&b->event) : nullptr;
    if (auto* d = m ? std::get_if<MdnsDiscovered>(m) : nullptr) {
      for (const auto& [peer, addr] : d->peers) {
        if (!swarm.is_connected(peer)) (void)swarm.dial(addr.with_p2p(peer));
      }
    }
  }
}

// Prints the "listening" line, then every swarm event, until SIGINT or SIGTERM.
int serve_until_signal(asio::io_context& io, Swarm& swarm) {
  Json addrs = Json::array();
  for (const auto& a : swarm.listen_addrs()) addrs.push_back(a.with_p2p(swarm.local_peer_id()).to_string());
  print({{"event", "listening"}, {"peer_id", swarm.local_peer_id().to_base58()}, {"addrs", addrs}});
  TaskGroup tasks(io.get_executor(), [&](const std::string& what) {
    error_exit("event loop failed: " + what);
    io.stop();
  });
  tasks.spawn(print_events(swarm));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    swarm.stop();
    io.stop();
  });
  io.run();
  return 0;
}

int cmd_listen(const Options& o) {
  auto key = make_key(o.seed);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  MdnsOpened mdns;
  if (o.mdns) {
    auto opened = mdns_open(io.get_executor(), MdnsConfig{.ttl = std::chrono::seconds(o.mdns_ttl)});
    if (!opened) return error_exit(opened.error().full());
    mdns = std::move(*opened);
  }
  Swarm swarm(io.get_executor(), *key, make_behaviour(o, pools, {}, std::move(mdns)), swarm_config(o, pools));
  swarm.set_stream_handler(std::string(kPerfProtocol), perf_handler);
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  if (auto r = reserve_all(swarm, o.reserve); !r) return error_exit(r.error().full());
  if (auto r = add_externals(swarm, o.external); !r) return error_exit(r.error().full());
  return serve_until_signal(io, swarm);
}

int cmd_identify(const Options& o) {
  auto addr = Multiaddr::parse(o.peer);
  if (!addr) return error_exit(addr.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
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

// A swarm that bootstraps Kademlia from --peer; `body` gets it listening.
template <class F>
int with_dht(const Options& o, std::vector<std::string> listen, F body) {
  auto bootstrap = Multiaddr::parse(o.peer);
  if (!bootstrap) return error_exit(bootstrap.error().full());
  auto key = record_key(o);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  if (auto r = swarm.behaviour().get<Kademlia>().add_bootstrap(*bootstrap, Clock::now()); !r) return error_exit(r.error().full());
  return run(io, [&]() -> awaitable<int> { co_return co_await body(io, swarm, *key); });
}

int cmd_provide(const Options& o) {
  auto listen = o.listen.empty() ? std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"} : o.listen;
  return with_dht(o, listen, [&](asio::io_context& io, Swarm& swarm, KadBytes key) -> awaitable<int> {
    auto id = swarm.behaviour().get<Kademlia>().start_providing(key, Clock::now());
    if (!id) co_return error_exit(id.error().full());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) {
        stopping = true;
        swarm.stop();
      }
    });
    std::optional<asio::steady_timer> bound;
    if (o.seconds > 0) {
      bound.emplace(io, std::chrono::seconds(o.seconds));
      bound->async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
          stopping = true;
          swarm.stop();
        }
      });
    }
    while (auto e = co_await swarm.next_event()) {
      const auto* p = progress_of(*e, *id);
      if (!p || !p->step.last) continue;
      const auto& r = std::get<StartProvidingResult>(p->result);
      if (!r) co_return error_exit("start_providing failed: " + r.error().debug_string());
      Json addrs = Json::array();
      for (const auto& a : swarm.listen_addrs()) addrs.push_back(a.with_p2p(swarm.local_peer_id()).to_string());
      print({{"event", "provided"},
             {"peer_id", swarm.local_peer_id().to_base58()},
             {"addrs", addrs},
             {"peers_reached", r->peers_reached}});
    }
    signals.cancel();
    if (bound) bound->cancel();
    co_return stopping ? 0 : error_exit("swarm stopped");
  });
}

int cmd_find_providers(const Options& o) {
  return with_dht(o, {}, [&](asio::io_context&, Swarm& swarm, KadBytes key) -> awaitable<int> {
    const auto id = swarm.behaviour().get<Kademlia>().get_providers(key, Clock::now());
    Json providers = Json::array();
    while (auto e = co_await swarm.next_event()) {
      const auto* p = progress_of(*e, id);
      if (!p) continue;
      const auto& r = std::get<GetProvidersResult>(p->result);
      if (!r) co_return error_exit("get_providers failed: " + r.error().debug_string());
      if (auto* f = std::get_if<FoundProviders>(&*r)) {
        for (const auto& peer : f->providers) providers.push_back(peer_json(peer));
      }
      if (p->step.last) {
        print({{"event", "providers"}, {"providers", providers}});
        swarm.stop();
        co_return 0;
      }
    }
    co_return error_exit("swarm stopped");
  });
}

// Dials --peer and waits for the connection (at most the set-up time-out per
// address). Errors: the dial's, as the swarm reports it.
awaitable<NetResult<std::shared_ptr<Connection>>> dial(Swarm& swarm, const std::string& text) {
  auto addr = Multiaddr::parse(text);
  if (!addr) co_return std::unexpected(NetError(Errc::InvalidAddress, addr.error()));
  auto id = swarm.dial(*addr);
  if (!id) co_return std::unexpected(std::move(id.error()));
  while (auto e = co_await swarm.next_event()) {
    if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
      co_return std::unexpected(std::move(f->error));
    if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->connection == *id) {
      if (auto conn = swarm.connection(*id)) co_return conn;
      co_return net_fail(Errc::Closed, "connection closed");
    }
  }
  co_return net_fail(Errc::Closed, "swarm stopped");
}

// Asks --peer to dial this node back and prints its verdict.
int cmd_autonat(const Options& o) {
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  return run(io, [&]() -> awaitable<int> {
    auto conn = co_await dial(swarm, o.peer);
    if (!conn) co_return error_exit(conn.error().full());
    swarm.behaviour().get<Autonat>().probe((*conn)->remote_peer());
    while (auto e = co_await swarm.next_event()) {
      auto* b = std::get_if<BehaviourEvent>(&*e);
      auto* a = b ? std::get_if<AutonatEvent>(&b->event) : nullptr;
      auto* p = a ? std::get_if<AutonatOutboundProbe>(a) : nullptr;
      if (!p) continue;
      Json out{{"event", "autonat"}, {"status", nat_kind_name(p->verdict)}, {"server", p->server.to_base58()}};
      if (p->addr) out["addr"] = p->addr->to_string();
      if (!p->error.empty()) out["error"] = p->error;
      print(out);
      swarm.stop();
      co_return 0;
    }
    co_return error_exit("swarm stopped");
  });
}

// Connects to --peer and punches a hole through that connection. Over a
// direct connection this node starts the punch once the peer's Identify has
// told it the address the peer observed. Over a relayed one (--peer is a
// /p2p-circuit address) the peer, which received the circuit, starts it and
// this node answers; a failed attempt may be followed by the peer's next one,
// so this node waits --message-timeout-ms for it before giving up.
int cmd_dcutr(const Options& o) {
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  if (auto r = add_externals(swarm, o.external); !r) return error_exit(r.error().full());
  return run(io, [&]() -> awaitable<int> {
    auto conn = co_await dial(swarm, o.peer);
    if (!conn) co_return error_exit(conn.error().full());
    const PeerId peer = (*conn)->remote_peer();
    const ConnectionId over = (*conn)->id();
    const bool relayed = Multiaddr::parse(o.peer)->has(Protocol::P2pCircuit);
    bool started = false;
    bool gave_up = false;
    auto start = [&]() -> bool {
      started = true;
      if (auto r = swarm.behaviour().get<Dcutr>().hole_punch(over); !r) {
        error_exit(r.error().full());
        return false;
      }
      return true;
    };
    // Direct: Identify's answer tells the observed address; without one in
    // time the punch offers what this node knows of itself. Relayed: the
    // time the peer has to start (or retry) its punch.
    asio::steady_timer wait(io);
    auto arm = [&] {
      wait.expires_after(std::chrono::milliseconds(o.message_timeout_ms));
      wait.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        if (relayed) {
          gave_up = true;
          swarm.stop();
        } else if (!started && !start()) {
          swarm.stop();
        }
      });
    };
    arm();
    bool failed_once = false;  // (relayed) a failure line is out already
    while (auto e = co_await swarm.next_event()) {
      auto* b = std::get_if<BehaviourEvent>(&*e);
      if (!b) continue;
      if (auto* i = std::get_if<IdentifyEvent>(&b->event)) {
        auto* r = std::get_if<IdentifyReceived>(i);
        if (!relayed && r && r->peer == peer && !started) {
          wait.cancel();
          if (!start()) co_return 1;
        }
      } else if (auto* d = std::get_if<DcutrEvent>(&b->event)) {
        print(dcutr_json(*d));
        if (relayed && std::holds_alternative<DcutrAttempt>(*d)) wait.cancel();
        if (auto* r = std::get_if<DcutrResult>(d); r && r->remote_peer_id == peer) {
          if (r->result) {
            if (auto c = swarm.connection(*r->result)) {
              print({{"event", "direct_connection"},
                     {"peer_id", peer.to_base58()},
                     {"remote_addr", c->remote_addr().to_string()},
                     {"set_up_as", c->direction() == Direction::Inbound ? "server" : "client"}});
            }
          }
          if (r->result || !relayed) {
            swarm.stop();
            co_return r->result ? 0 : 1;
          }
          failed_once = true;
          arm();
        }
      }
    }
    if (gave_up) {
      co_return failed_once ? 1
                            : error_exit("the peer started no hole punch within " +
                                         std::to_string(o.message_timeout_ms) + " ms");
    }
    co_return 1;
  });
}

int cmd_ping(const Options& o) {
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  return run(io, [&]() -> awaitable<int> {
    // Every connection stays open until the last one has pinged.
    std::vector<std::shared_ptr<Connection>> open;
    for (int c = 0; c < o.connections; ++c) {
      auto conn = co_await dial(swarm, o.peer);
      if (!conn) co_return error_exit(conn.error().full());
      open.push_back(*conn);
      std::vector<std::string> protocols{std::string(kPingProtocol)};
      auto s = co_await (*conn)->open_stream(protocols);
      if (!s) co_return error_exit(s.error().full());
      for (int i = 0; i < o.count; ++i) {
        auto rtt = co_await ping_once(*s);
        if (!rtt) co_return error_exit(rtt.error().full());
        print({{"event", "ping"}, {"rtt_ms", std::chrono::duration<double, std::milli>(*rtt).count()}, {"connection", c}});
      }
      s->close_write();
    }
    for (auto& c : open) c->close();
    co_return 0;
  });
}

int cmd_perf(const Options& o) {
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools), swarm_config(o, pools));
  return run(io, [&]() -> awaitable<int> {
    auto conn = co_await dial(swarm, o.peer);
    if (!conn) co_return error_exit(conn.error().full());
    auto r = co_await perf_run(*conn, o.upload, o.download);
    if (!r) co_return error_exit(r.error().full());
    print({{"event", "perf"}, {"upload_bytes", r->upload_bytes}, {"download_bytes", r->download_bytes}, {"seconds", r->seconds}});
    (*conn)->close();
    co_return 0;
  });
}


// The blocks of one file, read from it whenever a peer asks (on Bitswap's
// work threads: pread on one descriptor is safe from several threads, and the
// index is not changed after open()); blocks received are kept in memory.
class FileBlockStore final : public BlockStore {
 public:
  static Result<std::shared_ptr<FileBlockStore>> open(const std::string& path, std::uint64_t block_size) {
    auto s = std::make_shared<FileBlockStore>();
    s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd_ < 0) return velquin::fail("cannot open " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> buf(block_size);
    for (std::uint64_t off = 0;;) {
      const auto n = ::pread(s->fd_, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n < 0) return velquin::fail("cannot read " + path + ": " + std::strerror(errno));
      if (n == 0) break;
      const auto cid = Cid::raw_sha256(std::span(buf.data(), static_cast<std::size_t>(n)));
      s->index_.emplace(cid.to_bytes(), std::make_pair(off, static_cast<std::size_t>(n)));
      s->order_.push_back(cid);
      off += static_cast<std::uint64_t>(n);
    }
    return s;
  }
  ~FileBlockStore() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::vector<Cid>& cids() const { return order_; }

  // Thread: any (concurrent_get).
  Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    const auto key = cid.to_bytes();
    {
      std::lock_guard lock(received_mutex_);
      if (auto r = received_.find(key); r != received_.end()) return r->second;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const auto [off, size] = it->second;
    // A pooled buffer: fresh pages would cost a fault each on every block.
    auto buf = make_block_buffer(size);
    for (std::size_t done = 0; done < size;) {
      const auto n = ::pread(fd_, buf.get() + done, size - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return velquin::fail("cannot read block from the file");
      done += static_cast<std::size_t>(n);
    }
    const std::span<const std::uint8_t> bytes(buf.get(), size);
    return BlockBytes(std::move(buf), bytes);
  }
  Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) override {
    std::lock_guard lock(received_mutex_);
    for (auto& [cid, data] : blocks) received_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }
  bool concurrent_get() const override { return true; }

 private:
  int fd_ = -1;
  std::map<std::vector<std::uint8_t>, std::pair<std::uint64_t, std::size_t>> index_;
  std::vector<Cid> order_;
  std::mutex received_mutex_;
  std::map<std::vector<std::uint8_t>, BlockBytes> received_;
};

// The store of `get-blocks`: holds nothing, so every wanted block is fetched
// and each received block is gone once its line is printed.
class NoBlockStore final : public BlockStore {
 public:
  Result<std::optional<BlockBytes>> get(const Cid&) override { return std::nullopt; }
  Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>>) override { return {}; }
};

// The SHA2-256 digest of a received block. A block's bytes were checked
// against its CID before it was reported, so a SHA2-256 CID already carries
// the digest; other CIDs (identity) are hashed here.
std::vector<std::uint8_t> block_sha256(const Cid& cid, const BlockBytes& data) {
  if (cid.hash.code == static_cast<std::uint64_t>(MultihashCode::Sha2_256)) return cid.hash.digest;
  return Multihash::sha2_256(data).digest;
}

int cmd_serve_blocks(const Options& o) {
  if (o.block_size == 0 || o.block_size > 4194320) return error_exit("--block-size must be 1..4194320");
  auto store = FileBlockStore::open(o.file, o.block_size);
  if (!store) return error_exit(store.error().full());
  auto key = make_key(o.seed);
  if (!key) return error_exit(key.error().full());
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  BitswapBehaviourConfig bitswap;
  bitswap.store = *store;
  Swarm swarm(io.get_executor(), *key, make_behaviour(o, pools, std::move(bitswap)), swarm_config(o, pools));
  const std::vector<std::string> listen = o.listen.empty() ? std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"} : o.listen;
  if (auto r = listen_all(swarm, listen); !r) return error_exit(r.error().full());
  Json cids = Json::array();
  for (const auto& c : (*store)->cids()) cids.push_back(c.to_string());
  print({{"event", "blocks"}, {"cids", cids}});
  if (auto r = reserve_all(swarm, o.reserve); !r) return error_exit(r.error().full());
  return serve_until_signal(io, swarm);
}

int cmd_get_blocks(const Options& o) {
  auto addr = Multiaddr::parse(o.peer);
  if (!addr) return error_exit(addr.error().full());
  std::vector<Cid> wanted;
  for (const auto& text : o.cids) {
    auto c = Cid::parse(text);
    if (!c) return error_exit("invalid CID " + text);
    wanted.push_back(std::move(*c));
  }
  asio::io_context io;
  Pools pools;  // after `io`: joined before it is destroyed
  BitswapBehaviourConfig bitswap;
  bitswap.store = std::make_shared<NoBlockStore>();
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), make_behaviour(o, pools, std::move(bitswap)), swarm_config(o, pools));
  return run(io, [&]() -> awaitable<int> {
    auto id = swarm.dial(*addr);
    if (!id) co_return error_exit(id.error().full());
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(io, Duration(o.timeout_ms) * 6);
    auto& bitswap = swarm.behaviour().get<BitswapBehaviour>();
    // At most o.window wants are open; each block received opens the next.
    std::set<BitswapQueryId> open;
    std::size_t next = 0;
    const auto want_more = [&] {
      while (open.size() < o.window && next < wanted.size()) open.insert(bitswap.get(wanted[next++]));
    };
    for (;;) {
      auto r = co_await (swarm.next_event() || limit.async_wait(use_nothrow));
      if (r.index() == 1) co_return error_exit("blocks did not arrive within " + std::to_string(6 * o.timeout_ms) + " ms");
      auto e = std::get<0>(std::move(r));
      if (!e) co_return error_exit("swarm stopped");
      if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
        co_return error_exit(f->error.full());
      if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->connection == *id) {
        want_more();
        if (open.empty()) break;
        continue;
      }
      auto* b = std::get_if<BehaviourEvent>(&*e);
      auto* bs = b ? std::get_if<BitswapEvent>(&b->event) : nullptr;
      if (!bs) continue;
      if (auto* failed = std::get_if<BitswapQueryFailed>(bs))
        co_return error_exit("query for " + failed->cid.to_string() + " failed: " + failed->reason);
      const auto& got = std::get<BitswapBlockReceived>(*bs);
      if (!open.erase(got.id)) continue;
      print({{"event", "block"},
             {"cid", got.cid.to_string()},
             {"length", got.data.size()},
             {"sha256", hex_encode(block_sha256(got.cid, got.data))}});
      want_more();
      if (open.empty()) break;
    }
    swarm.stop();
    co_return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"p2p-peer: a small libp2p node (TCP, Noise, Yamux) for tests and debugging"};
  app.require_subcommand(1);
  Options o;
  app.add_option("--timeout-ms", o.timeout_ms, "connection set-up time-out in milliseconds")->default_val(10000);
  app.add_option("--message-timeout-ms", o.message_timeout_ms,
                 "longest a Bitswap message may take to arrive or to be sent, in milliseconds")
      ->default_val(30000)
      ->check(CLI::Range(1, 3600000));
  auto* listen = app.add_subcommand("listen", "listen and serve identify, ping, perf and Kademlia until SIGINT/SIGTERM");
  listen->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  listen->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  listen->add_flag("--mdns", o.mdns, "discover peers of the local network by mDNS and dial them");
  listen->add_flag("--relay-server", o.relay_server, "serve as a circuit relay (/libp2p/circuit/relay/0.2.0/hop)");
  listen->add_option("--reserve", o.reserve, "reserve a slot at this relay multiaddr with /p2p (repeatable)");
  listen->add_option("--mdns-ttl", o.mdns_ttl, "time to live of the announced mDNS records, seconds")
      ->default_val(360)->check(CLI::Range(1, 86400));
  auto* identify = app.add_subcommand("identify", "print what a peer tells through Identify");
  identify->add_option("--peer", o.peer, "peer multiaddr")->required();
  auto* ping = app.add_subcommand("ping", "ping a peer");
  ping->add_option("--peer", o.peer, "peer multiaddr")->required();
  ping->add_option("--count", o.count, "number of pings")->default_val(1)->check(CLI::Range(1, 1000000));
  ping->add_option("--connections", o.connections, "connections opened one after another and held, each pinged")
      ->default_val(1)
      ->check(CLI::Range(1, 64));
  auto* autonat = app.add_subcommand("autonat", "ask a peer to dial this node back and print the verdict");
  autonat->add_option("--peer", o.peer, "peer multiaddr")->required();
  autonat->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  auto* perf = app.add_subcommand("perf", "run the perf protocol against a peer");
  perf->add_option("--peer", o.peer, "peer multiaddr")->required();
  perf->add_option("--upload", o.upload, "bytes to send")->required();
  perf->add_option("--download", o.download, "bytes to receive")->required();
  auto* provide = app.add_subcommand("provide", "announce a provider record through a bootstrap peer and serve it");
  provide->add_option("--peer", o.peer, "bootstrap peer multiaddr with /p2p")->required();
  provide->add_option("--key", o.key, "record key text (UTF-8)");
  provide->add_option("--cid", o.cid, "CIDv1 whose multihash is the record key");
  provide->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/127.0.0.1/tcp/0)");
  provide->add_option("--seconds", o.seconds, "stop after this many seconds (default: at SIGINT/SIGTERM)")
      ->check(CLI::Range(0, 86400));
  auto* find = app.add_subcommand("find-providers", "look up the providers of a key through a bootstrap peer");
  find->add_option("--peer", o.peer, "bootstrap peer multiaddr with /p2p")->required();
  find->add_option("--key", o.key, "record key text (UTF-8)");
  find->add_option("--cid", o.cid, "CIDv1 whose multihash is the record key");
  auto* serve = app.add_subcommand("serve-blocks", "serve a file's blocks over Bitswap until SIGINT/SIGTERM");
  serve->add_option("--file", o.file, "the file to cut into blocks")->required();
  serve->add_option("--block-size", o.block_size, "bytes per block")->default_val(1u << 20);
  serve->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  serve->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  serve->add_option("--reserve", o.reserve, "reserve a slot at this relay multiaddr with /p2p (repeatable)");
  auto* get = app.add_subcommand("get-blocks", "fetch blocks from a peer over Bitswap");
  get->add_option("--peer", o.peer, "peer multiaddr")->required();
  get->add_option("--cid", o.cids, "CID of a block (repeatable)")->required();
  get->add_option("--window", o.window, "wants open at a time")->default_val(8)->check(CLI::Range(1, 4096));
  auto* dcutr = app.add_subcommand("dcutr", "punch a hole to a peer through a connection to it and print the result");
  dcutr->add_option("--peer", o.peer, "peer multiaddr")->required();
  dcutr->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  for (auto* c : {listen, dcutr}) {
    c->add_flag("--port-reuse", o.port_reuse, "dial from the listening port");
    c->add_option("--external", o.external, "an address others reach this node at (repeatable)");
    c->add_flag("--allow-local-addrs", o.allow_local_addrs,
                "let hole punches use loopback and private addresses (tests on one host)");
  }
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks are buffers of up to 4 MiB: keep freed ones in the heap for reuse
  // rather than returning them to the kernel and faulting fresh pages in for
  // every block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (*listen) return cmd_listen(o);
  if (*identify) return cmd_identify(o);
  if (*ping) return cmd_ping(o);
  if (*autonat) return cmd_autonat(o);
  if (*provide) return cmd_provide(o);
  if (*find) return cmd_find_providers(o);
  if (*serve) return cmd_serve_blocks(o);
  if (*get) return cmd_get_blocks(o);
  if (*dcutr) return cmd_dcutr(o);
  return cmd_perf(o);
}
