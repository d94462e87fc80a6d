// The p2p-peer tool's shared parts (see p2p_peer.cpp for the commands and
// their output): the node it runs (PeerBehaviour over one Swarm, its thread
// pools), the options of every command, the JSON lines it prints, and the
// steps several commands take (a key from --seed, listeners, relay
// reservations, a dial, serving until a signal). Each command group lives in
// a file of its own: p2p_peer_swarm.cpp (listen, identify, ping, perf,
// autonat, dcutr), p2p_peer_dht.cpp (provide, find-providers),
// p2p_peer_blocks.cpp (serve-blocks, get-blocks).
#pragma once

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

#include "base/utils.hpp"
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
#include "p2p/transport/work_pool.hpp"

namespace p2p_peer {

using namespace p2p;
using Json = nlohmann::ordered_json;
using velquin::hex_decode;
using velquin::hex_encode;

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
struct PeerBehaviour
    : ComposedBehaviour<Identify, Kademlia, Mdns, RelayClient, Toggle<RelayServer>, Autonat, Dcutr, BitswapBehaviour,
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
  WorkPool crypto{crypto_threads()};
  WorkPool work{bitswap_work_threads()};
};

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

// One JSON object on a line of standard output, flushed.
void print(const Json& j);
// Prints {"event":"error","error":text}; returns the exit status 1.
int error_exit(const std::string& text);
Json dcutr_json(const DcutrEvent& e);
Json identify_json(std::string_view event, const PeerId& peer, const IdentifyInfo& info);
// The line of a swarm event that `listen` prints, if it prints one.
void print_event(const SwarmEvent& e, const PeerId& local_peer);
awaitable<void> run_to_status(awaitable<int> body, int* status, asio::io_context* io);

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

// The record key of --key or --cid.
Result<KadBytes> record_key(const Options& o);
Json peer_json(const KadPeer& p);
// The Kademlia report of query `id` in `e`, if it is one.
const KadOutboundQueryProgressed* progress_of(const SwarmEvent& e, KadQueryId id);
// The key of --seed, or a random one.
Result<Ed25519Keypair> make_key(const std::string& seed_hex);
// `mdns`: an opened mDNS socket, or none (discovery off).
std::unique_ptr<PeerBehaviour> make_behaviour(const Options& o, Pools& pools, BitswapBehaviourConfig bitswap = {},
                                              MdnsOpened mdns = {});
SwarmConfig swarm_config(const Options& o, Pools& pools);
// Starts a listener on every address of `listen`.
Result<void> listen_all(Swarm& swarm, const std::vector<std::string>& listen);
// A reservation at each relay of `relays`: a listener on <relay>/p2p-circuit,
// whose addresses come with the "reserved" line.
Result<void> reserve_all(Swarm& swarm, const std::vector<std::string>& relays);
// Confirms every address of --external.
Result<void> add_externals(Swarm& swarm, const std::vector<std::string>& external);
// Prints every swarm event.
awaitable<void> print_events(Swarm& swarm);
// Prints the "listening" line, then every swarm event, until SIGINT or SIGTERM.
int serve_until_signal(asio::io_context& io, Swarm& swarm);
// Dials --peer and waits for the connection (at most the set-up time-out per
// address). Errors: the dial's, as the swarm reports it.
awaitable<NetResult<std::shared_ptr<Connection>>> dial(Swarm& swarm, const std::string& text);

// The commands; each returns the program's exit status.
int cmd_listen(const Options& o);
int cmd_identify(const Options& o);
int cmd_ping(const Options& o);
int cmd_perf(const Options& o);
int cmd_autonat(const Options& o);
int cmd_dcutr(const Options& o);
int cmd_provide(const Options& o);
int cmd_find_providers(const Options& o);
int cmd_serve_blocks(const Options& o);
int cmd_get_blocks(const Options& o);

}  // namespace p2p_peer
