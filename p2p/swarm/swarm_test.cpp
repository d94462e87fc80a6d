// Swarms of our own on loopback: Identify both ways, ping results, the
// connection limits, the idle time-out, dial by peer id from Identify's cache,
// serving while the owner does not read its events, and a connection whose
// receive task fails.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/swarm/upgrade.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {

// The tests' way into a connection's receive path (a friend of Connection).
struct ConnectionTestSeam {
  // The reader throws the next time it wakes to read.
  static void throw_in_reader(Connection& c) {
    c.rx_fault_ = [] { throw std::runtime_error("injected reader fault"); };
  }
};

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using p2p::testing::kLoopback;
using p2p::testing::run;
constexpr std::string_view kHold = "/test/hold";
constexpr std::string_view kTestNetwork = "/swarm-test/1";

// The behaviours these tests exercise, in the node's field order.
using TestBehaviour = ComposedBehaviour<Identify, Ping, ConnectionLimits>;
using TestSwarm = Swarm<TestBehaviour>;
using SwarmEvent = TestSwarm::Event;
using BehaviourEvent = p2p::BehaviourEvent<TestBehaviour::Event>;

struct TestBehaviourConfig {
  IdentifyConfig identify;
  PingConfig ping;
  ConnectionLimitsConfig connection_limits;
};

// Holds the stream open until the other side ends it.
awaitable<void> hold_handler(Stream s) {
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
  }
}

constexpr std::string_view kEchoOnce = "/test/echo-once";

// Reads a few bytes, writes them back, then holds the stream open until the other side ends it.
awaitable<void> echo_once_handler(Stream s) {
  std::array<std::uint8_t, 64> buf;
  auto n = co_await s.read_some(buf);
  if (!n || *n == 0) co_return;
  if (!co_await s.write(std::span(buf.data(), *n))) co_return;
  co_await hold_handler(std::move(s));
}

struct NodeOptions {
  SwarmConfig swarm;
  TestBehaviourConfig behaviour;
  bool listen = true;
};

// Short periods by default so that the tests run in well under a second each.
NodeOptions fast() {
  NodeOptions o;
  o.swarm.setup_timeout = 5s;
  o.swarm.idle_connection_timeout = 60s;
  o.behaviour.ping.interval = 10s;
  o.behaviour.identify.interval = 10s;
  o.behaviour.identify.protocol_version = std::string(kTestNetwork);
  return o;
}

struct Node {
  TestSwarm swarm;
  Multiaddr addr;  // listen address with /p2p
  std::vector<SwarmEvent> seen;

  Node(asio::io_context& io, NodeOptions o)
      : swarm(io.get_executor(), Ed25519Keypair::generate(),
              std::make_unique<TestBehaviour>(o.behaviour.identify, o.behaviour.ping, o.behaviour.connection_limits),
              o.swarm) {
    swarm.set_stream_handler(std::string(kHold), hold_handler);
    if (o.listen) {
      auto id = swarm.listen_on(kLoopback);
      EXPECT_TRUE(id) << id.error().full();
      addr = swarm.listen_addrs().at(0).with_p2p(swarm.local_peer_id());
    }
  }
  const PeerId& id() const { return swarm.local_peer_id(); }

  // Waits for the first event that `pred` accepts (every event read is kept in `seen`).
  awaitable<std::optional<SwarmEvent>> wait_for(std::function<bool(const SwarmEvent&)> pred,
                                                std::chrono::milliseconds limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      auto r = co_await (swarm.next_event() || timer.async_wait(use_nothrow));
      if (r.index() == 1) co_return std::nullopt;
      auto e = std::get<0>(std::move(r));
      if (!e) co_return std::nullopt;
      seen.push_back(*e);
      if (pred(*e)) co_return e;
    }
  }
};

template <class T>
const T* as(const SwarmEvent& e) {
  return std::get_if<T>(&e);
}
const IdentifyReceived* identify_received(const SwarmEvent& e) {
  auto* b = as<BehaviourEvent>(e);
  if (!b) return nullptr;
  auto* i = std::get_if<IdentifyEvent>(&b->event);
  return i ? std::get_if<IdentifyReceived>(i) : nullptr;
}
const PingEvent* ping_event(const SwarmEvent& e) {
  auto* b = as<BehaviourEvent>(e);
  return b ? std::get_if<PingEvent>(&b->event) : nullptr;
}

// The events seen, one word each, for failure messages.
std::string describe(const std::vector<SwarmEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (auto* b = as<BehaviourEvent>(e)) {
      if (auto* i = std::get_if<IdentifyEvent>(&b->event)) {
        if (auto* err = std::get_if<IdentifyError>(i)) out += "identify-error(" + err->error.full() + ") ";
        else out += std::holds_alternative<IdentifySent>(*i) ? "identify-sent " : "identify-received ";
      } else if (auto* p = std::get_if<PingEvent>(&b->event)) {
        out += p->result ? "ping " : "ping-error(" + p->result.error().full() + ") ";
      }
    } else {
      out += "swarm-" + std::to_string(e.index()) + " ";
    }
  }
  return out;
}

TEST(Swarm, TwoNodesIdentifyEachOtherAndPing) {
  asio::io_context io;
  Node a(io, fast());
  Node b(io, fast());
  a.swarm.add_external_address(*Multiaddr::parse("/ip4/203.0.113.7/tcp/4311"));
  run(io, [&]() -> awaitable<void> {
    auto d = b.swarm.dial(a.addr);
    EXPECT_TRUE(d) << d.error().full();
    // Each side learns the other's information.
    auto at_b = co_await b.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; });
    auto at_a = co_await a.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; });
    EXPECT_TRUE(at_b && at_a) << describe(b.seen) << " / " << describe(a.seen);
    if (!at_b || !at_a) co_return;
    const auto& of_a = *identify_received(*at_b);
    EXPECT_EQ(of_a.peer, a.id());
    EXPECT_EQ(of_a.info.protocol_version, kTestNetwork);
    EXPECT_EQ(of_a.info.agent_version, kDefaultAgentVersion);
    CO_ASSERT(of_a.info.public_key);
    EXPECT_EQ(of_a.info.public_key->peer_id(), a.id());
    const std::vector<std::string> want{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0",
                                        std::string(kHold)};
    EXPECT_EQ(of_a.info.protocols, want);
    EXPECT_EQ(of_a.info.protocols, a.swarm.supported_protocols());
    // Listen addresses and the confirmed external address, announced together.
    const std::vector<Multiaddr> a_addrs{a.swarm.listen_addrs().at(0), *Multiaddr::parse("/ip4/203.0.113.7/tcp/4311")};
    EXPECT_EQ(of_a.info.listen_addrs, a_addrs);
    // A saw B come from B's ephemeral port and says so.
    const auto& of_b = *identify_received(*at_a);
    EXPECT_EQ(of_b.peer, b.id());
    CO_ASSERT(of_a.info.observed_addr);
    auto conn_b = b.swarm.connection(of_a.connection);
    CO_ASSERT(conn_b);
    CO_ASSERT(of_b.info.observed_addr);
    EXPECT_EQ(*of_b.info.observed_addr, conn_b->remote_addr()) << "A's address as B sees it";
    EXPECT_EQ(a.swarm.behaviour().get<Identify>().cached_addresses(b.id()), b.swarm.listen_addrs());

    // The first ping runs at once on every connection.
    auto p = co_await b.wait_for([&](const SwarmEvent& e) { return ping_event(e) != nullptr; });
    EXPECT_TRUE(p);
    if (!p) co_return;
    EXPECT_EQ(ping_event(*p)->peer, a.id());
    EXPECT_TRUE(ping_event(*p)->result) << ping_event(*p)->result.error().full();
  });
}

// A failed ping is an event; it closes the connection only when nothing at
// all arrived on it meanwhile: a peer that takes the ping stream and never
// answers still talks (the stream's negotiation, Yamux frames), while a
// peer whose process stands still (its own io_context no longer run, as a
// host whose network vanished without a FIN) sends nothing.
TEST(Swarm, PingFailuresAreEventsAndASilentConnectionIsClosed) {
  const struct {
    const char* name;
    bool frozen;  // the peer's io_context stops running once connected
  } kCases[] = {{"a peer that never answers the ping", false}, {"a peer that sends nothing at all", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::io_context other;
    NodeOptions o = fast();
    o.behaviour.ping.interval = 50ms;
    o.behaviour.ping.timeout = 300ms;
    Node pinger(io, o);
    Node peer(c.frozen ? other : io, fast());
    peer.swarm.set_stream_handler(std::string(kPingProtocol), hold_handler);
    run(io, [&]() -> awaitable<void> {
      EXPECT_TRUE(pinger.swarm.dial(peer.addr));
      asio::steady_timer t(co_await asio::this_coro::executor);
      auto connected = [&] { return pinger.swarm.is_connected(peer.id()) && peer.swarm.is_connected(pinger.id()); };
      while (c.frozen && !connected()) {  // both sides set the connection up, then the peer stands still
        other.poll();
        t.expires_after(1ms);
        co_await t.async_wait(use_nothrow);
      }
      const auto failed_ping = [&](const SwarmEvent& e) {
        auto* p = ping_event(e);
        return p && p->peer == peer.id() && !p->result;
      };
      if (!c.frozen) {
        auto failed = co_await pinger.wait_for(failed_ping);
        CO_ASSERT(failed);
        EXPECT_EQ(ping_event(*failed)->result.error().code, Errc::Timeout)
            << ping_event(*failed)->result.error().full();
        EXPECT_TRUE(pinger.swarm.is_connected(peer.id())) << "a peer that talks is not dead";
        co_return;
      }
      // The close is reported first, then the ping's failure that caused it.
      auto closed =
          co_await pinger.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 5s);
      if (!closed) {
        ADD_FAILURE() << "the silent connection stayed: " << describe(pinger.seen);
        co_return;
      }
      EXPECT_EQ(as<SwarmConnectionClosed>(*closed)->peer, peer.id());
      EXPECT_NE(as<SwarmConnectionClosed>(*closed)->cause.full().find("answered no ping"), std::string::npos)
          << as<SwarmConnectionClosed>(*closed)->cause.full();
      const auto failed = co_await pinger.wait_for(failed_ping);
      EXPECT_TRUE(failed.has_value()) << describe(pinger.seen);
      EXPECT_FALSE(pinger.swarm.is_connected(peer.id()));
    });
  }
}

// A connection that carried traffic and then fell silent is pinged at once,
// not at the next ping: a transfer whose path died is found out in seconds.
// The peer runs on a thread of its own until the traffic is over, and then
// stands still (as a host that changed network without a FIN).
TEST(Swarm, AConnectionThatFallsSilentAfterTrafficIsProbedAtOnce) {
  asio::io_context io;
  asio::io_context other;
  NodeOptions o = fast();
  o.behaviour.ping.interval = 60s;  // no ordinary ping while the test runs
  o.behaviour.ping.quiet_probe_after = 200ms;
  o.behaviour.ping.quiet_probe_timeout = 500ms;
  Node pinger(io, o);
  Node peer(other, fast());
  peer.swarm.set_stream_handler(std::string(kEchoOnce), echo_once_handler);
  auto guard = asio::make_work_guard(other);
  std::thread peer_thread([&] { other.run(); });
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(pinger.swarm.dial(peer.addr));
    auto first = co_await pinger.wait_for([](const SwarmEvent& e) {
      auto* p = ping_event(e);
      return p && p->result;
    });
    CO_ASSERT(first);
    auto conn = pinger.swarm.connection(ping_event(*first)->connection);
    CO_ASSERT(conn);
    std::vector<std::string> protos{std::string(kEchoOnce)};
    auto s = co_await conn->open_stream(protos);
    CO_ASSERT(s);
    const std::array<std::uint8_t, 4> hello{1, 2, 3, 4};
    CO_ASSERT(co_await s->write(hello));
    std::array<std::uint8_t, 4> back{};
    auto n = co_await s->read_some(back);
    CO_ASSERT(n && *n > 0);
    other.stop();  // the peer stands still from here on
    peer_thread.join();
    const auto started = Clock::now();
    auto closed =
        co_await pinger.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 10s);
    if (!closed) {
      ADD_FAILURE() << "the silent connection stayed: " << describe(pinger.seen);
      co_return;
    }
    EXPECT_LT(Clock::now() - started, 5s) << "found out by a probe, long before the next ping";
    EXPECT_NE(as<SwarmConnectionClosed>(*closed)->cause.full().find("answered no ping"), std::string::npos)
        << as<SwarmConnectionClosed>(*closed)->cause.full();
  });
  if (peer_thread.joinable()) {
    other.stop();
    peer_thread.join();
  }
}

// Writes `wire` on a new identify-push stream of `conn` and closes it.
awaitable<bool> push(std::shared_ptr<Connection> conn, std::vector<std::uint8_t> wire) {
  std::vector<std::string> protos{std::string(kIdentifyPushProtocol)};
  auto s = co_await conn->open_stream(protos);
  if (!s) co_return false;
  if (!co_await s->write(wire)) co_return false;
  s->close_write();
  std::array<std::uint8_t, 16> buf;
  co_await s->read_some(buf);  // the end of the stream
  co_return true;
}

TEST(Swarm, IdentifyPushUpdatesWhatIsKnownOfThePeer) {
  asio::io_context io;
  Node a(io, fast());
  Node b(io, fast());
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(b.swarm.dial(a.addr));
    auto first = co_await a.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; });
    CO_ASSERT(first);
    const ConnectionId at_a = identify_received(*first)->connection;
    auto est = co_await b.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
    CO_ASSERT(est);
    auto conn = b.swarm.connection(as<SwarmConnectionEstablished>(*est)->connection);
    CO_ASSERT(conn);

    // A push that carries only listen addresses replaces those and keeps the rest.
    const Multiaddr moved = *Multiaddr::parse("/ip4/198.51.100.4/tcp/4311");
    const auto addr_bytes = moved.to_bytes();
    std::vector<std::uint8_t> body{0x12, static_cast<std::uint8_t>(addr_bytes.size())};
    body.insert(body.end(), addr_bytes.begin(), addr_bytes.end());
    std::vector<std::uint8_t> wire{static_cast<std::uint8_t>(body.size())};
    wire.insert(wire.end(), body.begin(), body.end());
    EXPECT_TRUE(co_await push(conn, wire));
    auto pushed = co_await a.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; });
    CO_ASSERT(pushed);
    const auto& r = *identify_received(*pushed);
    EXPECT_EQ(r.connection, at_a);
    EXPECT_EQ(r.info.listen_addrs, std::vector<Multiaddr>{moved});
    EXPECT_EQ(r.info.protocol_version, kTestNetwork);
    EXPECT_EQ(r.info.protocols, b.swarm.supported_protocols());
    EXPECT_EQ(a.swarm.behaviour().get<Identify>().cached_addresses(b.id()), std::vector<Multiaddr>{moved});

    // A push with somebody else's key is refused and changes nothing.
    IdentifyInfo forged;
    forged.public_key = Ed25519Keypair::generate().public_key();
    forged.listen_addrs = {*Multiaddr::parse("/ip4/192.0.2.1/tcp/1")};
    EXPECT_TRUE(co_await push(conn, encode_identify(forged)));
    auto refused = co_await a.wait_for([](const SwarmEvent& e) {
      auto* be = as<BehaviourEvent>(e);
      auto* ie = be ? std::get_if<IdentifyEvent>(&be->event) : nullptr;
      return ie && std::holds_alternative<IdentifyError>(*ie);
    });
    CO_ASSERT(refused);
    const auto& err = std::get<IdentifyError>(std::get<IdentifyEvent>(as<BehaviourEvent>(*refused)->event));
    EXPECT_EQ(err.error.code, Errc::PeerIdMismatch) << err.error.full();
    EXPECT_EQ(a.swarm.behaviour().get<Identify>().cached_addresses(b.id()), std::vector<Multiaddr>{moved});
  });
}

// A node listening on 0.0.0.0 follows its interfaces: an address added to
// one becomes a listen address (pushed to connected peers), and one removed
// expires and takes the connections made to it along (their packets have
// nowhere to go, and the peer will not say goodbye). The test's namespace
// is its own, so its loopback interface is the test's to change.
TEST(Swarm, AListenerOnAllInterfacesFollowsTheirAddresses) {
  asio::io_context io;
  NodeOptions o = fast();
  o.listen = false;
  o.behaviour.identify.push_address_changes = true;
  o.behaviour.identify.push_delay = 50ms;
  Node a(io, o);
  Node b(io, fast());
  ASSERT_TRUE(a.swarm.listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  const auto port = a.swarm.listen_addrs().at(0).components().at(1).port();
  const Multiaddr added = *Multiaddr::parse("/ip4/10.77.0.1/tcp/" + std::to_string(port));
  const auto ip = [](const std::string& args) { return std::system(("ip addr " + args + " >/dev/null 2>&1").c_str()); };
  ip("del 10.77.0.1/32 dev lo");
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(b.swarm.dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))->with_p2p(a.id())));
    CO_ASSERT(co_await b.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; }));

    CO_ASSERT(ip("add 10.77.0.1/32 dev lo") == 0);
    auto fresh = co_await a.wait_for([&](const SwarmEvent& e) {
      auto* n = as<NewListenAddr>(e);
      return n && n->address == added;
    });
    EXPECT_TRUE(fresh) << "the added address is a listen address";
    auto pushed = co_await b.wait_for([&](const SwarmEvent& e) {
      auto* r = identify_received(e);
      return r &&
             std::find(r->info.listen_addrs.begin(), r->info.listen_addrs.end(), added) != r->info.listen_addrs.end();
    });
    EXPECT_TRUE(pushed) << "pushed to the connected peer: " << describe(b.seen);

    // A second connection, to the new address; its removal closes that one alone.
    EXPECT_TRUE(b.swarm.dial(added.with_p2p(a.id())));
    auto second = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
    CO_ASSERT(second);
    const ConnectionId to_added = as<SwarmConnectionEstablished>(*second)->connection;
    CO_ASSERT(ip("del 10.77.0.1/32 dev lo") == 0);
    auto expired = co_await a.wait_for([&](const SwarmEvent& e) {
      auto* x = as<ExpiredListenAddr>(e);
      return x && x->address == added;
    });
    EXPECT_TRUE(expired) << "the removed address expires";
    auto closed = co_await a.wait_for([&](const SwarmEvent& e) {
      auto* c = as<SwarmConnectionClosed>(e);
      return c && c->connection == to_added;
    });
    EXPECT_TRUE(closed) << "the connection made to it is closed";
    EXPECT_EQ(a.swarm.num_established(b.id()), 1u) << "the one over loopback stays";
    const auto listening = a.swarm.listen_addrs();
    EXPECT_EQ(std::find(listening.begin(), listening.end(), added), listening.end());
  });
  ip("del 10.77.0.1/32 dev lo");
}

// A peer on the same link dials our IPv6 link-local address (with its zone,
// which multiaddrs cannot carry). When the interfaces change, that
// connection stays: its local address is still there, though no listener
// announces it.
TEST(Swarm, AConnectionToALinkLocalAddressOutlivesAnAddressChange) {
  asio::io_context io;
  NodeOptions o = fast();
  o.listen = false;
  Node a(io, o);
  ASSERT_TRUE(a.swarm.listen_on(*Multiaddr::parse("/ip6/::/tcp/0")));
  const auto port = a.swarm.listen_addrs().at(0).components().at(1).port();
  const Multiaddr added = *Multiaddr::parse("/ip6/2001:db8:77::9/tcp/" + std::to_string(port));
  const auto ip = [](const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()); };
  ip("-6 addr del 2001:db8:77::9/128 dev lo");
  ASSERT_EQ(ip("-6 addr add fe80::77/64 dev lo nodad"), 0);
  run(io, [&]() -> awaitable<void> {
    auto link_local = asio::ip::make_address_v6("fe80::77");
    link_local.scope_id(if_nametoindex("lo"));
    asio::ip::tcp::socket sock(io);
    auto [ec] = co_await sock.async_connect({link_local, port}, use_nothrow);
    CO_ASSERT(!ec);
    const auto remote = tcp_multiaddr(sock.remote_endpoint());
    auto conn = co_await upgrade_connection(ByteSocket(std::move(sock)), remote, Direction::Outbound,
                                            Ed25519Keypair::generate(), a.id(), std::make_shared<ProtocolRegistry>(),
                                            ConnectionConfig{});
    CO_ASSERT(conn);
    (*conn)->start([](const NetError&) {});
    CO_ASSERT(co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; }));

    CO_ASSERT(ip("-6 addr add 2001:db8:77::9/128 dev lo nodad") == 0);
    // Announced once the change has been handled, connections included.
    CO_ASSERT(co_await a.wait_for([&](const SwarmEvent& e) {
      auto* n = as<NewListenAddr>(e);
      return n && n->address == added;
    }));
    // The connection still carries a stream: the node answers Identify on it.
    std::vector<std::string> identify(1, std::string(kIdentifyProtocol));
    auto s = co_await (*conn)->open_stream(std::move(identify));
    CO_ASSERT(s);
    std::vector<std::uint8_t> buf(256);
    auto n = co_await s->read_some(buf);
    EXPECT_TRUE(n && *n > 0) << "the connection was cut: " << (n ? "end of stream" : n.error().full());
    for (const auto& e : a.seen) EXPECT_EQ(as<SwarmConnectionClosed>(e), nullptr) << "the node closed the connection";
    (*conn)->close();
  });
  ip("-6 addr del 2001:db8:77::9/128 dev lo");
  ip("-6 addr del fe80::77/64 dev lo");
}

TEST(Swarm, ConnectionLimitsRefuseTheFifthConnectionToOnePeer) {
  asio::io_context io;
  NodeOptions lenient = fast();
  lenient.behaviour.connection_limits.max_established_per_peer = 10;
  Node server(io, fast());   // 4 per peer
  Node client(io, lenient);  // lets B try five times
  Node strict(io, fast());   // refuses its own fifth dial
  run(io, [&]() -> awaitable<void> {
    // Inbound refusal: the server closes the fifth connection from one peer.
    for (int i = 0; i < 5; ++i) {
      auto d = client.swarm.dial(server.addr);
      EXPECT_TRUE(d) << d.error().full();
      // One at a time, so that the fifth is the one refused.
      co_await client.wait_for(
          [](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) || as<OutgoingConnectionError>(e); });
      co_await server.wait_for(
          [](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) || as<IncomingConnectionError>(e); });
    }
    auto* refused = as<IncomingConnectionError>(server.seen.back());
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_EQ(refused->error.code, Errc::Denied) << refused->error.full();
    }
    EXPECT_EQ(server.swarm.num_established(client.id()), 4u);

    // Outbound refusal: the dialer's own limit turns the fifth into a dial error.
    // (Each wait matches its own dial: Kademlia lookups may connect to other peers meanwhile.)
    for (int i = 0; i < 5; ++i) {
      auto d = strict.swarm.dial(server.addr.without_p2p());
      CO_ASSERT(d);
      co_await strict.wait_for([id = *d](const SwarmEvent& e) {
        auto* up = as<SwarmConnectionEstablished>(e);
        auto* down = as<OutgoingConnectionError>(e);
        return (up && up->connection == id) || (down && down->connection == id);
      });
    }
    auto* failed = as<OutgoingConnectionError>(strict.seen.back());
    EXPECT_TRUE(failed);
    if (failed) {
      EXPECT_EQ(failed->error.code, Errc::Denied) << failed->error.full();
      EXPECT_EQ(failed->peer, server.id());
    }
    EXPECT_EQ(strict.swarm.num_established(server.id()), 4u);
  });
}

TEST(Swarm, PendingOutgoingLimitRefusesTheDialAtOnce) {
  asio::io_context io;
  NodeOptions o = fast();
  o.behaviour.connection_limits.max_pending_outgoing = 1;
  Node a(io, o);
  Node b(io, fast());
  auto first = a.swarm.dial(b.addr);
  ASSERT_TRUE(first);
  auto second = a.swarm.dial(b.addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Errc::Denied);
  EXPECT_EQ(a.swarm.behaviour().get<ConnectionLimits>().pending_outgoing(), 1u);
  run(io, [&]() -> awaitable<void> {
    auto e = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
    EXPECT_TRUE(e);
    // The slot is free again once the first dial ended.
    EXPECT_EQ(a.swarm.behaviour().get<ConnectionLimits>().pending_outgoing(), 0u);
    EXPECT_TRUE(a.swarm.dial(b.addr));
  });
}

TEST(Swarm, IdleTimeoutClosesUnusedConnectionsAndKeepsBusyOnes) {
  asio::io_context io;
  NodeOptions o = fast();
  o.swarm.idle_connection_timeout = 300ms;
  o.behaviour.ping.interval = 50ms;       // pings do not count as use
  o.behaviour.identify.interval = 100ms;  // nor does identify
  Node a(io, o);
  Node idle_peer(io, fast());
  Node busy_peer(io, fast());
  run(io, [&]() -> awaitable<void> {
    const auto start = Clock::now();
    EXPECT_TRUE(a.swarm.dial(idle_peer.addr));
    EXPECT_TRUE(a.swarm.dial(busy_peer.addr));
    std::shared_ptr<Connection> busy;
    for (int i = 0; i < 2; ++i) {
      auto e = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
      if (!e) co_return;
      auto* est = as<SwarmConnectionEstablished>(*e);
      if (est->peer == busy_peer.id()) busy = a.swarm.connection(est->connection);
    }
    if (!busy) {
      ADD_FAILURE() << "no connection to the busy peer";
      co_return;
    }
    std::vector<std::string> protos{std::string(kHold)};
    auto s = co_await busy->open_stream(protos);
    EXPECT_TRUE(s);
    if (!s) co_return;

    auto closed = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 5s);
    EXPECT_TRUE(closed);
    if (!closed) co_return;
    const auto* c = as<SwarmConnectionClosed>(*closed);
    EXPECT_EQ(c->peer, idle_peer.id());
    EXPECT_EQ(c->cause.code, Errc::Timeout) << c->cause.full();
    EXPECT_EQ(c->num_established, 0u);
    EXPECT_GE(Clock::now() - start, 300ms);
    // Pings run all the while (they are not use), and the busy connection outlives three time-outs.
    if (!std::any_of(a.seen.begin(), a.seen.end(), [](const SwarmEvent& e) { return ping_event(e); })) {
      auto ping = co_await a.wait_for([](const SwarmEvent& e) { return ping_event(e); }, 5s);
      EXPECT_TRUE(ping.has_value());
    }
    auto early =
        co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 900ms);
    EXPECT_FALSE(early) << "the connection with an open stream was closed";
    EXPECT_TRUE(a.swarm.is_connected(busy_peer.id()));
    // Once the stream ends, the time-out applies to it too.
    s->close_write();
    *s = Stream();
    auto later = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 5s);
    EXPECT_TRUE(later);
    if (later) {
      EXPECT_EQ(as<SwarmConnectionClosed>(*later)->peer, busy_peer.id());
    }
  });
}

TEST(Swarm, DialsByPeerIdWithAddressesLearnedFromIdentify) {
  asio::io_context io;
  Node a(io, fast());
  Node b(io, fast());
  run(io, [&]() -> awaitable<void> {
    // Its own listen address without the /p2p part leads a node to itself: refused.
    EXPECT_TRUE(a.swarm.dial(a.addr.without_p2p()));
    auto self = co_await a.wait_for([](const SwarmEvent& e) { return as<OutgoingConnectionError>(e) != nullptr; });
    CO_ASSERT(self);
    EXPECT_EQ(as<OutgoingConnectionError>(*self)->error.code, Errc::Denied);
    EXPECT_FALSE(a.swarm.dial(a.addr)) << "the local peer id is refused at once";
    auto unknown = a.swarm.dial_peer(b.id());
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().code, Errc::InvalidAddress);
    }
    EXPECT_TRUE(a.swarm.dial(b.addr));
    auto info = co_await a.wait_for([](const SwarmEvent& e) { return identify_received(e) != nullptr; });
    EXPECT_TRUE(info);
    EXPECT_TRUE(a.swarm.disconnect_peer_id(b.id()));
    auto closed = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(a.swarm.is_connected(b.id()));
    EXPECT_FALSE(a.swarm.disconnect_peer_id(b.id()));

    auto again = a.swarm.dial_peer(b.id());
    EXPECT_TRUE(again) << again.error().full();
    auto est = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
    EXPECT_TRUE(est);
    if (est) {
      EXPECT_EQ(as<SwarmConnectionEstablished>(*est)->peer, b.id());
      EXPECT_EQ(as<SwarmConnectionEstablished>(*est)->endpoint.remote_addr, b.addr);
    }

    // A dial by peer id while a dial naming that peer is under way joins it:
    // one connection, not two.
    EXPECT_TRUE(a.swarm.disconnect_peer_id(b.id()));
    CO_ASSERT(co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }));
    auto named = a.swarm.dial(b.addr);
    auto joined = a.swarm.dial_peer(b.id());
    CO_ASSERT(named && joined);
    EXPECT_EQ(*joined, *named);
    CO_ASSERT(co_await a.wait_for([id = *named](const SwarmEvent& e) {
      auto* up = as<SwarmConnectionEstablished>(e);
      return up && up->connection == id;
    }));
    EXPECT_EQ(a.swarm.num_established(b.id()), 1u);
    auto later = a.swarm.dial_peer(b.id());
    CO_ASSERT(later);
    EXPECT_NE(*later, *named) << "once the dial has ended, a new one starts";
  });
}

TEST(Swarm, KeepsServingPingAndIdentifyWhileTheOwnerDoesNotRead) {
  asio::io_context io;
  NodeOptions slow = fast();
  slow.swarm.event_queue_capacity = 4;
  slow.behaviour.ping.interval = 10ms;  // fills the queue quickly
  NodeOptions eager = fast();
  eager.behaviour.ping.interval = 20ms;
  eager.behaviour.identify.interval = 20ms;
  Node quiet(io, slow);  // its owner never reads
  Node asker(io, eager);
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(asker.swarm.dial(quiet.addr));
    int pings = 0;
    int identifies = 0;
    // Well after the quiet node's queue filled up, it still answers.
    auto done = co_await asker.wait_for([&](const SwarmEvent& e) {
      if (auto* p = ping_event(e); p && p->result) ++pings;
      if (identify_received(e)) ++identifies;
      return pings >= 20 && identifies >= 5;
    });
    EXPECT_TRUE(done) << pings << " pings, " << identifies << " identifies";
    // The queue stopped at its capacity plus nothing but lifecycle events.
    std::size_t queued = 0;
    while (quiet.swarm.poll_event()) ++queued;
    EXPECT_GE(queued, 4u);
    EXPECT_LE(queued, 8u);
  });
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

TEST(Swarm, AConnectionWhoseReaderThrowsFailsAndWakesItsWaitingStreams) {
  asio::io_context io;
  Node a(io, fast());
  Node b(io, fast());
  b.swarm.set_stream_handler(std::string(kEchoOnce), echo_once_handler);
  run(io, [&]() -> awaitable<void> {
    CO_ASSERT(a.swarm.dial(b.addr));
    auto est = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionEstablished>(e) != nullptr; });
    CO_ASSERT(est);
    const ConnectionId id = as<SwarmConnectionEstablished>(*est)->connection;
    auto conn = a.swarm.connection(id);
    CO_ASSERT(conn);
    std::vector<std::string> protos{std::string(kEchoOnce)};
    auto s = co_await conn->open_stream(protos);
    CO_ASSERT(s);

    // The echo wakes our reader, which throws while our read waits on the stream.
    ConnectionTestSeam::throw_in_reader(*conn);
    const std::array<std::uint8_t, 4> ping{1, 2, 3, 4};
    CO_ASSERT(co_await s->write(ping));
    std::array<std::uint8_t, 64> buf;
    asio::steady_timer limit(io, 5s);
    auto r = co_await (s->read_some(buf) || limit.async_wait(use_nothrow));
    CO_ASSERT(r.index() == 0);  // the read was woken, not left waiting
    auto n = std::get<0>(std::move(r));
    CO_ASSERT(!n);
    EXPECT_EQ(n.error().code, Errc::Closed) << n.error().full();
    EXPECT_NE(n.error().full().find("injected reader fault"), std::string::npos) << n.error().full();
    EXPECT_TRUE(conn->closed());

    auto closed = co_await a.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 5s);
    CO_ASSERT(closed);
    const auto* c = as<SwarmConnectionClosed>(*closed);
    EXPECT_EQ(c->connection, id);
    EXPECT_EQ(c->peer, b.id());
    EXPECT_EQ(c->cause.code, Errc::Io) << c->cause.full();
    EXPECT_FALSE(a.swarm.is_connected(b.id()));
    // The peer sees the socket close.
    auto peer_closed =
        co_await b.wait_for([](const SwarmEvent& e) { return as<SwarmConnectionClosed>(e) != nullptr; }, 5s);
    EXPECT_TRUE(peer_closed);
    // Later streams on the failed connection fail at once.
    auto again = co_await conn->open_stream(protos);
    EXPECT_FALSE(again);
  });
}

}  // namespace
}  // namespace p2p
