// p2p-peer's commands on a plain swarm: listen, identify, autonat, dcutr, ping, perf.
#include "p2p/tools/p2p_peer_support.hpp"

namespace p2p_peer {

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
      if (auto* err = std::get_if<IdentifyError>(i); err && err->connection == *id)
        co_return error_exit(err->error.full());
      if (auto* got = std::get_if<IdentifyReceived>(i); got && got->connection == *id) {
        print(identify_json("identify", got->peer, got->info));
        swarm.stop();
        co_return 0;
      }
    }
  });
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
      co_return failed_once
          ? 1
          : error_exit("the peer started no hole punch within " + std::to_string(o.message_timeout_ms) + " ms");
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
        print({{"event", "ping"},
               {"rtt_ms", std::chrono::duration<double, std::milli>(*rtt).count()},
               {"connection", c}});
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
    print({{"event", "perf"},
           {"upload_bytes", r->upload_bytes},
           {"download_bytes", r->download_bytes},
           {"seconds", r->seconds}});
    (*conn)->close();
    co_return 0;
  });
}

}  // namespace p2p_peer
