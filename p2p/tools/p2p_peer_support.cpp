/*
 * Turns swarm events into one-line JSON objects on standard output and holds the set-up steps the
 * commands share: the key, the behaviour and swarm configuration, listeners, relay reservations,
 * external addresses, and either serving until a signal or dialling one address. Events are pulled
 * from Swarm::next_event by coroutines that run on a single io_context. run_to_status and
 * serve_until_signal stop that context when their work ends, which is what makes io.run() return.
 * print_event picks the line by the event's variant and passes DCUtR and Identify events to
 * dcutr_json and identify_json.
 */
#include "p2p/tools/p2p_peer_support.hpp"

namespace p2p_peer {

namespace {
std::string direction_name(Direction d) { return d == Direction::Inbound ? "inbound" : "outbound"; }
}  // namespace

void print(const Json& j) {
  std::cout << j.dump() << '\n';
  // Each line is flushed at once, so a process reading piped output sees every event as it happens
  // rather than when the buffer fills.
  std::cout.flush();
}

int error_exit(const std::string& text) {
  print({{"event", "error"}, {"error", text}});
  // The status is returned so that a caller can write `return error_exit(...)`.
  return 1;
}

Json dcutr_json(const DcutrEvent& e) {
  if (auto* a = std::get_if<DcutrAttempt>(&e)) {
    return {{"event", "dcutr_attempt"},
            {"peer_id", a->remote_peer_id.to_base58()},
            {"role", dcutr_role_name(a->role)},
            {"attempt", a->attempt}};
  }
  // Anything that is not an attempt is taken to be a DcutrResult, and std::get throws if the
  // variant holds something else.
  const auto& r = std::get<DcutrResult>(e);
  Json out{{"event", "dcutr"},
           {"result", r.result ? "success" : "failure"},
           {"peer_id", r.remote_peer_id.to_base58()},
           {"role", dcutr_role_name(r.role)}};
  // On success the result holds the connection id, and on failure an error. So each line carries
  // exactly one of "connection_id" or "error".
  if (r.result) out["connection_id"] = *r.result;
  else out["error"] = r.result.error().full();
  return out;
}

Json identify_json(std::string_view event, const PeerId& peer, const IdentifyInfo& info) {
  Json listen = Json::array();
  for (const auto& a : info.listen_addrs) listen.push_back(a.to_string());
  // "observed_addr" is null when the peer reported none, so the key is always present.
  return {{"event", event},
          {"peer_id", peer.to_base58()},
          {"protocol_version", info.protocol_version},
          {"agent_version", info.agent_version},
          {"protocols", info.protocols},
          {"listen_addrs", listen},
          {"observed_addr", info.observed_addr ? Json(info.observed_addr->to_string()) : Json(nullptr)}};
}

// Events that no branch matches print nothing: Identify events other than Received, failed pings,
// Kademlia events and swarm events not listed here.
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
    print(
        {{"event", "incoming_connection_failed"}, {"addr", f->send_back_addr.to_string()}, {"error", f->error.full()}});
  } else if (auto* b = std::get_if<BehaviourEvent>(&e)) {
    if (auto* i = std::get_if<IdentifyEvent>(&b->event)) {
      if (auto* r = std::get_if<IdentifyReceived>(i)) print(identify_json("identified", r->peer, r->info));
    } else if (auto* m = std::get_if<MdnsEvent>(&b->event)) {
      const bool found = std::holds_alternative<MdnsDiscovered>(*m);
      // An mDNS event that is not a discovery is read as an expiry.
      const auto& pairs = found ? std::get<MdnsDiscovered>(*m).peers : std::get<MdnsExpired>(*m).peers;
      // Pairs are grouped by peer, giving one line per peer, ordered by base58 id, with addresses
      // in arrival order. For example, (A,x),(B,y),(A,z) gives A [x,z], then B [y].
      std::map<std::string, Json> by_peer;
      for (const auto& [peer, addr] : pairs) {
        auto& addrs = by_peer[peer.to_base58()];
        // operator[] inserts a null entry for a new peer, so it is made an array before the first
        // address is pushed.
        if (addrs.is_null()) addrs = Json::array();
        addrs.push_back(addr.to_string());
      }
      for (auto& [peer, addrs] : by_peer) {
        print({{"event", found ? "mdns_discovered" : "mdns_expired"}, {"peer_id", peer}, {"addrs", addrs}});
      }
    } else if (auto* rc = std::get_if<RelayClientEvent>(&b->event)) {
      if (auto* ok = std::get_if<RelayReservationAccepted>(rc)) {
        Json addrs = Json::array();
        // Each reserved address gets this node's own /p2p/<id> appended, so the printed address
        // names the local peer behind the relay.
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

// Stops the io_context as soon as the body finishes, so io.run() returns even while other spawned
// loops are still waiting. `status` must outlive the coroutine.
awaitable<void> run_to_status(awaitable<int> body, int* status, asio::io_context* io) {
  *status = co_await std::move(body);
  io->stop();
}

// The record key of --key or --cid.
Result<KadBytes> record_key(const Options& o) {
  // --cid takes precedence over --key. A CID gives its multihash bytes, while --key is used byte
  // for byte as written.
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
  // Null for non-Kademlia events, for other Kademlia reports, and for the progress of other
  // queries.
  return p && p->id == id ? p : nullptr;
}

Result<Ed25519Keypair> make_key(const std::string& seed_hex) {
  // Without a seed the identity, and so the peer id, is new on each run. The same seed gives the
  // same peer id.
  if (seed_hex.empty()) return Ed25519Keypair::generate();
  auto seed = hex_decode(seed_hex);
  if (!seed) return velquin::fail("--seed must be hexadecimal");
  return Ed25519Keypair::from_seed(*seed);
}

// `mdns`: an opened mDNS socket, or none (discovery off).
std::unique_ptr<PeerBehaviour> make_behaviour(const Options& o, Pools& pools, BitswapBehaviourConfig bitswap,
                                              MdnsOpened mdns) {
  // Bitswap's message work runs on the work pool, not on the io_context thread.
  bitswap.work = pools.work.get_executor();
  bitswap.message_timeout = Duration(o.message_timeout_ms);
  IdentifyConfig identify;
  identify.protocol_version = std::string(kStandInProtocolVersion);
  AutonatConfig autonat;
  // 24 * 365 hours is one year, longer than any run, so no probe starts by itself.
  autonat.boot_delay = std::chrono::hours(24 * 365);  // probes only on request (the autonat command)
  std::optional<RelayServerConfig> relay;
  // The relay server config stays empty unless --relay_server is given.
  if (o.relay_server) relay.emplace();
  DcutrConfig dcutr;
  dcutr.allow_local_addrs = o.allow_local_addrs;
  // The arguments follow the sub-behaviour order of PeerBehaviour's base class.
  return std::make_unique<PeerBehaviour>(
      std::move(identify), KademliaConfig{}, std::move(mdns), RelayClientConfig{}, std::move(relay), autonat, dcutr,
      std::move(bitswap), RequestResponseBehaviourConfig<OpaqueCodec>{}, PingConfig{}, ConnectionLimitsConfig{});
}

SwarmConfig swarm_config(const Options& o, Pools& pools) {
  SwarmConfig c;
  // Default 10000 ms from Options.
  c.setup_timeout = Duration(o.timeout_ms);
  c.port_reuse = o.port_reuse;
  // Noise encryption of connections runs on the crypto pool.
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
  // Stops at the first bad address; listeners already started stay up.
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
    // The relay needs its peer id, as in .../tcp/4001/p2p/<id>. /p2p-circuit is appended unless
    // already present, so both forms are accepted.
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
    // Only a parse error can fail this step.
    swarm.add_external_address(*addr);
  }
  return {};
}

// Prints every swarm event.
awaitable<void> print_events(Swarm& swarm) {
  // The loop ends when next_event yields nothing, which is when the swarm has stopped.
  while (auto e = co_await swarm.next_event()) {
    print_event(*e, swarm.local_peer_id());
    // A peer found on the local network is dialled at once.
    auto* b = std::get_if<BehaviourEvent>(&*e);
    auto* m = b ? std::get_if<MdnsEvent>(&b->event) : nullptr;
    if (auto* d = m ? std::get_if<MdnsDiscovered>(m) : nullptr) {
      for (const auto& [peer, addr] : d->peers) {
        // Peers already connected are skipped. Each address is dialled with /p2p/<peer> so the
        // dial expects that identity.
        if (!swarm.is_connected(peer)) (void)swarm.dial(addr.with_p2p(peer));
      }
    }
  }
}

// Prints the "listening" line, then every swarm event, until SIGINT or SIGTERM.
int serve_until_signal(asio::io_context& io, Swarm& swarm) {
  Json addrs = Json::array();
  // Only the listen addresses known at this moment are printed. Later ones, such as relay
  // addresses, come with their own events.
  for (const auto& a : swarm.listen_addrs()) addrs.push_back(a.with_p2p(swarm.local_peer_id()).to_string());
  print({{"event", "listening"}, {"peer_id", swarm.local_peer_id().to_base58()}, {"addrs", addrs}});
  // A failure in the event loop prints an error line and stops io, which ends io.run().
  TaskGroup tasks(io.get_executor(), [&](const std::string& what) {
    error_exit("event loop failed: " + what);
    io.stop();
  });
  tasks.spawn(print_events(swarm));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The swarm is stopped before io so that its event stream ends. Any signal error code is
  // ignored.
  signals.async_wait([&](const boost::system::error_code&, int) {
    swarm.stop();
    io.stop();
  });
  io.run();
  return 0;
}

// Dials --peer and waits for the connection (at most the set-up time-out per
// address). Errors: the dial's, as the swarm reports it.
awaitable<NetResult<std::shared_ptr<Connection>>> dial(Swarm& swarm, const std::string& text) {
  auto addr = Multiaddr::parse(text);
  // A parse failure is reported as InvalidAddress.
  if (!addr) co_return std::unexpected(NetError(Errc::InvalidAddress, addr.error()));
  auto id = swarm.dial(*addr);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Events for other connections are consumed and dropped while waiting. If the swarm stops first,
  // the loop ends and "swarm stopped" is returned.
  while (auto e = co_await swarm.next_event()) {
    if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
      co_return std::unexpected(std::move(f->error));
    if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->connection == *id) {
      // The connection can already be gone by the time its event is read, which is reported as
      // Closed.
      if (auto conn = swarm.connection(*id)) co_return conn;
      co_return net_fail(Errc::Closed, "connection closed");
    }
  }
  co_return net_fail(Errc::Closed, "swarm stopped");
}

}  // namespace p2p_peer
