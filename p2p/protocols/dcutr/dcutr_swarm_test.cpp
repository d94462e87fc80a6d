// Hole punching between swarms of our own on loopback: a punch over an
// established connection makes a new direct connection between the two
// listening ports, a circuit through a relay makes the side it reaches punch
// by itself, and peers that answer badly or cannot be reached make every
// attempt fail and the punch end with the reason.
#include <gtest/gtest.h>

#include "p2p/protocols/dcutr/dcutr.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/relay/relay_server.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/tcp.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

using Node = ComposedBehaviour<Dcutr, ConnectionLimits>;
using NodeSwarm = Swarm<Node>;

DcutrConfig local_config() {
  DcutrConfig c;
  c.allow_local_addrs = true;
  c.exchange_timeout = 2s;
  c.dial_timeout = 3s;
  c.grace = 300ms;
  return c;
}

std::uint16_t port_of(const Multiaddr& a) { return tcp_endpoint(a)->port(); }

std::string describe(const std::vector<DcutrEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (auto* a = std::get_if<DcutrAttempt>(&e)) out += "attempt " + std::to_string(a->attempt) + "; ";
    else if (auto& r = std::get<DcutrResult>(e).result) out += "connected " + std::to_string(*r) + "; ";
    else out += "failed: " + r.error().full() + "; ";
  }
  return out;
}

struct Host {
  std::unique_ptr<NodeSwarm> swarm;
  std::vector<DcutrEvent> events;
  std::vector<SwarmConnectionEstablished> established;
  bool result() const {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& e) { return std::holds_alternative<DcutrResult>(e); });
  }
  const DcutrResult& the_result() const {
    for (const auto& e : events)
      if (auto* r = std::get_if<DcutrResult>(&e)) return *r;
    throw std::logic_error("no result");
  }
  std::size_t attempts() const {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<DcutrAttempt>(e); }));
  }
};

Host make_host(asio::io_context& io, DcutrConfig cfg, SwarmConfig swarm_cfg = {}) {
  Host h;
  h.swarm = std::make_unique<NodeSwarm>(io.get_executor(), Ed25519Keypair::generate(),
                                        std::make_unique<Node>(cfg, ConnectionLimitsConfig{}), std::move(swarm_cfg));
  EXPECT_TRUE(h.swarm->listen_on(testing::kLoopback));
  return h;
}

// Records a host's hole punch and connection events until the swarm stops.
awaitable<void> pump(Host& h) {
  while (auto e = co_await h.swarm->next_event()) {
    if (auto* c = std::get_if<SwarmConnectionEstablished>(&*e)) h.established.push_back(*c);
    if (auto* b = std::get_if<BehaviourEvent<Node::Event>>(&*e); b && b->event.index() == 0) {
      h.events.push_back(std::get<0>(b->event));
    }
  }
}

// `b` dials `a`; once connected, `a` (the inbound side, as on a relayed
// connection) punches through to `b`. Runs until `done()`.
template <class Done>
void connect_and_punch(asio::io_context& io, Host& a, Host& b, Done done, std::chrono::seconds limit = 30s) {
  io.run_for(20ms);  // listen addresses known
  asio::co_spawn(io, pump(a), asio::detached);
  asio::co_spawn(io, pump(b), asio::detached);
  testing::run(
      io,
      [&]() -> awaitable<void> {
        CO_ASSERT(b.swarm->dial(a.swarm->listen_addrs().at(0).with_p2p(a.swarm->local_peer_id())));
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (a.established.empty()) {
          t.expires_after(5ms);
          co_await t.async_wait(use_nothrow);
        }
        CO_ASSERT(a.swarm->behaviour().get<Dcutr>().hole_punch(a.established.front().connection));
        EXPECT_FALSE(a.swarm->behaviour().get<Dcutr>().hole_punch(a.established.front().connection))
            << "one punch per peer at a time";
        while (!done()) {
          t.expires_after(5ms);
          co_await t.async_wait(use_nothrow);
        }
      },
      limit);
}

TEST(DcutrSwarm, APunchConnectsTheTwoListeningPortsDirectly) {
  asio::io_context io;
  Host a = make_host(io, local_config());
  Host b = make_host(io, local_config());
  connect_and_punch(io, a, b, [&] { return a.result() && b.result(); });

  ASSERT_EQ(a.events.size(), 2u) << describe(a.events) << " / " << describe(b.events);
  const auto& attempt = std::get<DcutrAttempt>(a.events[0]);
  EXPECT_EQ(attempt.role, DcutrRole::Initiator);
  EXPECT_EQ(attempt.attempt, 1u);
  EXPECT_EQ(attempt.remote_peer_id, b.swarm->local_peer_id());
  ASSERT_EQ(b.events.size(), 2u) << describe(b.events);
  EXPECT_EQ(std::get<DcutrAttempt>(b.events[0]).role, DcutrRole::Responder);

  const ConnectionId relayed = a.established.front().connection;
  for (Host* h : {&a, &b}) {
    Host& other = h == &a ? b : a;
    const auto& r = h->the_result();
    ASSERT_TRUE(r.result) << r.result.error().full();
    EXPECT_EQ(r.remote_peer_id, other.swarm->local_peer_id());
    if (h == &a) {
      EXPECT_NE(*r.result, relayed) << "a new connection, not the one punched over";
    }
    auto conn = h->swarm->connection(*r.result);
    ASSERT_TRUE(conn);
    // The new connection runs between the two listening ports.
    EXPECT_EQ(conn->remote_addr(), other.swarm->listen_addrs().at(0));
  }
  EXPECT_EQ(a.swarm->num_established(b.swarm->local_peer_id()), 2u);
}

// A loopback address that takes no connection and refuses none: its
// listener's queue (of length 0) holds a connection nobody accepts, so the
// kernel drops every further SYN, as a NAT that keeps an address's port
// closed does.
struct BlackHole {
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
  Multiaddr addr;
  explicit BlackHole(asio::io_context& io) : acceptor(io), filler(io) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
    addr = tcp_multiaddr(acceptor.local_endpoint());
  }
};

// Each side offers first an address whose port drops every dial (as the
// port a NAT mapped for another connection does), then its listening one,
// and each dials the other's offer as it came. The punch takes the dials
// between the two listening ports at once, on its first attempt: dialled
// one after another, each side would wait on the dropping address for the
// whole set-up time-out while the other's dial to the listening port came
// and went.
TEST(DcutrSwarm, AnAddressThatDropsTheDialDoesNotHoldBackTheOneThatConnects) {
  asio::io_context io;
  BlackHole hole(io);
  auto cfg = local_config();
  cfg.max_attempts = 1;  // the set-up time-out (10 s) outlasts the punch's dial time-out (3 s)
  Host a = make_host(io, cfg);
  Host b = make_host(io, cfg);
  for (Host* h : {&a, &b}) h->swarm->add_external_address(hole.addr);
  connect_and_punch(io, a, b, [&] { return a.result() && b.result(); });

  for (Host* h : {&a, &b}) {
    Host& other = h == &a ? b : a;
    const auto& r = h->the_result();
    ASSERT_TRUE(r.result) << describe(a.events) << " / " << describe(b.events);
    auto conn = h->swarm->connection(*r.result);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->remote_addr(), other.swarm->listen_addrs().at(0));
  }
}

// ---- through a relay

using RelayNode = ComposedBehaviour<RelayServer>;
using RelayedNode = ComposedBehaviour<RelayClient, Dcutr, ConnectionLimits>;

struct RelayedHost {
  std::unique_ptr<Swarm<RelayedNode>> swarm;
  std::vector<DcutrEvent> events;
  std::vector<SwarmConnectionEstablished> established;
  std::vector<Multiaddr> relayed_listen;
  std::optional<DcutrResult> result() const {
    for (const auto& e : events)
      if (auto* r = std::get_if<DcutrResult>(&e)) return *r;
    return std::nullopt;
  }
};

awaitable<void> pump_relayed(RelayedHost& h) {
  while (auto e = co_await h.swarm->next_event()) {
    if (auto* c = std::get_if<SwarmConnectionEstablished>(&*e)) h.established.push_back(*c);
    if (auto* n = std::get_if<NewListenAddr>(&*e); n && n->address.has(Protocol::P2pCircuit))
      h.relayed_listen.push_back(n->address);
    if (auto* b = std::get_if<BehaviourEvent<RelayedNode::Event>>(&*e); b && b->event.index() == 1)
      h.events.push_back(std::get<1>(b->event));
  }
}

// `b` reserves at the relay and `a` reaches it through the circuit: `b`,
// which received the relayed connection, starts the punch without being
// asked, `a` answers, and the two end up directly connected, `a` having set
// the connection up as the client.
TEST(DcutrSwarm, TheSideAReachedThroughARelayPunchesToTheDialer) {
  asio::io_context io;
  Swarm<RelayNode> relay(io.get_executor(), Ed25519Keypair::generate(),
                         std::make_unique<RelayNode>(RelayServerConfig{}));
  ASSERT_TRUE(relay.listen_on(testing::kLoopback));
  auto make = [&] {
    RelayedHost h;
    h.swarm = std::make_unique<Swarm<RelayedNode>>(
        io.get_executor(), Ed25519Keypair::generate(),
        std::make_unique<RelayedNode>(RelayClientConfig{}, local_config(), ConnectionLimitsConfig{}));
    EXPECT_TRUE(h.swarm->listen_on(testing::kLoopback));
    return h;
  };
  RelayedHost a = make();
  RelayedHost b = make();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (co_await relay.next_event()) {
        }
      },
      asio::detached);
  asio::co_spawn(io, pump_relayed(a), asio::detached);
  asio::co_spawn(io, pump_relayed(b), asio::detached);
  testing::run(
      io,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto at_relay = relay.listen_addrs().at(0).with_p2p(relay.local_peer_id());
        at_relay.push(MultiaddrComponent{Protocol::P2pCircuit, {}});
        CO_ASSERT(b.swarm->listen_on(at_relay));
        while (b.relayed_listen.empty()) {
          t.expires_after(5ms);
          co_await t.async_wait(use_nothrow);
        }
        CO_ASSERT(a.swarm->dial(b.relayed_listen.front().with_p2p(b.swarm->local_peer_id())));
        while (!a.result() || !b.result()) {
          t.expires_after(5ms);
          co_await t.async_wait(use_nothrow);
        }
      },
      30s);

  ASSERT_FALSE(b.events.empty());
  EXPECT_EQ(std::get<DcutrAttempt>(b.events.front()).role, DcutrRole::Initiator);
  ASSERT_FALSE(a.events.empty());
  EXPECT_EQ(std::get<DcutrAttempt>(a.events.front()).role, DcutrRole::Responder);
  const auto ra = *a.result();
  const auto rb = *b.result();
  ASSERT_TRUE(ra.result) << ra.result.error().full();
  ASSERT_TRUE(rb.result) << rb.result.error().full();
  EXPECT_EQ(rb.remote_peer_id, a.swarm->local_peer_id());
  auto over = b.swarm->connection(rb.relayed_connection);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->remote_addr().has(Protocol::P2pCircuit)) << "punched over the circuit";
  auto direct = a.swarm->connection(*ra.result);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->remote_addr().has(Protocol::P2pCircuit));
  EXPECT_EQ(tcp_endpoint(direct->remote_addr()), tcp_endpoint(b.swarm->listen_addrs().at(0)));
  EXPECT_EQ(direct->direction(), Direction::Outbound) << "a sets the connection up as the client";
  auto direct_b = b.swarm->connection(*rb.result);
  ASSERT_TRUE(direct_b);
  EXPECT_EQ(direct_b->direction(), Direction::Inbound) << "b as the server";
}

// Reads one framed message of at most 4 KiB; nullopt when the stream fails.
awaitable<std::optional<std::vector<std::uint8_t>>> read_frame(Stream& s) {
  LengthPrefixedReader reader(kHolePunchMaxMessage);
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    if (auto f = reader.next_frame()) co_return f;
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0 || !reader.on_bytes(std::span(buf.data(), *n))) co_return std::nullopt;
  }
}

TEST(DcutrSwarm, FailedAttemptsAreRetriedAndThePunchReportsWhy) {
  enum class Answer { Unreachable, Sync, NoAddresses, Silent };
  struct Case {
    const char* name;
    Answer answer;
    std::size_t attempts;
    const char* error;
  };
  const std::vector<Case> cases{
      {"an address nobody listens on", Answer::Unreachable, 3, "failed to connect"},
      {"a SYNC for an answer", Answer::Sync, 3, "expected a CONNECT"},
      {"no address to dial", Answer::NoAddresses, 1, "no address to dial"},
      {"no answer at all", Answer::Silent, 3, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cfg = local_config();
    cfg.exchange_timeout = 300ms;
    Host a = make_host(io, cfg);
    Host b = make_host(io, cfg);
    // A port nobody listens on.
    auto gone = TcpListener::listen(io.get_executor(), testing::kLoopback);
    ASSERT_TRUE(gone);
    const Multiaddr dead = gone->addrs().at(0);
    gone->close();
    // `b` answers hole punches its own way.
    std::size_t exchanges = 0;
    const Answer answer = c.answer;
    b.swarm->set_stream_handler(std::string(kDcutrProtocol), [&exchanges, answer, dead](Stream s) -> awaitable<void> {
      ++exchanges;
      if (!co_await read_frame(s)) co_return;
      std::vector<std::uint8_t> reply;
      const std::vector<Multiaddr> dead_addrs{dead};
      if (answer == Answer::Unreachable) reply = encode_hole_punch(HolePunchType::Connect, dead_addrs);
      if (answer == Answer::Sync) reply = encode_hole_punch(HolePunchType::Sync, {});
      if (answer == Answer::NoAddresses) reply = encode_hole_punch(HolePunchType::Connect, {});
      if (answer == Answer::Silent) {
        (void)co_await read_frame(s);  // until the other side gives up
        co_return;
      }
      (void)co_await s.write(reply);
      (void)co_await read_frame(s);
    });
    connect_and_punch(io, a, b, [&] { return a.result(); });
    EXPECT_EQ(a.attempts(), c.attempts);
    EXPECT_EQ(exchanges, c.attempts);
    const auto& r = a.the_result();
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().full().find(c.error), std::string::npos) << r.result.error().full();
    EXPECT_NE(r.result.error().full().find("after " + std::to_string(c.attempts) + " attempt"), std::string::npos)
        << r.result.error().full();
    EXPECT_EQ(a.swarm->num_established(b.swarm->local_peer_id()), 1u) << "only the connection punched over";
  }
}

// The side that answers reports one result per hole punch, however many
// attempts the initiator makes: a failed attempt followed by the next one
// is not a result; the last attempt's failure is, at once when it was the
// last one allowed, else when no next attempt comes within an exchange's time.
TEST(DcutrSwarm, TheRespondingSideReportsOneResultPerPunch) {
  const struct {
    const char* name;
    std::size_t attempts;  // the initiator's, each offering an address nobody listens on
  } kCases[] = {{"three attempts", 3}, {"one attempt, then nothing", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cfg = local_config();
    cfg.exchange_timeout = 500ms;
    Host a = make_host(io, cfg);
    Host b = make_host(io, cfg);
    auto gone = TcpListener::listen(io.get_executor(), testing::kLoopback);
    ASSERT_TRUE(gone);
    const std::vector<Multiaddr> dead{gone->addrs().at(0)};
    gone->close();
    io.run_for(20ms);
    asio::co_spawn(io, pump(a), asio::detached);
    asio::co_spawn(io, pump(b), asio::detached);
    std::size_t exchanged = 0;
    testing::run(
        io,
        [&]() -> awaitable<void> {
          CO_ASSERT(a.swarm->dial(b.swarm->listen_addrs().at(0).with_p2p(b.swarm->local_peer_id())));
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (a.established.empty()) {
            t.expires_after(5ms);
            co_await t.async_wait(use_nothrow);
          }
          auto conn = a.swarm->connection(a.established.front().connection);
          CO_ASSERT(conn);
          // `a` plays the initiator by hand: CONNECT, the answer, SYNC; then
          // it waits longer than `b`'s failed dial and its grace take.
          for (std::size_t i = 0; i < c.attempts; ++i) {
            std::vector<std::string> protocols{std::string(kDcutrProtocol)};
            auto st = co_await conn->open_stream(protocols);
            CO_ASSERT(st);
            CO_ASSERT(co_await st->write(encode_hole_punch(HolePunchType::Connect, dead)));
            CO_ASSERT(co_await read_frame(*st));
            CO_ASSERT(co_await st->write(encode_hole_punch(HolePunchType::Sync, {})));
            ++exchanged;
            EXPECT_FALSE(b.result()) << "no result while the initiator may still retry: " << describe(b.events);
            t.expires_after(cfg.grace + 150ms);
            co_await t.async_wait(use_nothrow);
          }
          while (!b.result()) {
            t.expires_after(5ms);
            co_await t.async_wait(use_nothrow);
          }
          t.expires_after(cfg.exchange_timeout + 200ms);  // nothing more comes
          co_await t.async_wait(use_nothrow);
        },
        30s);
    EXPECT_EQ(exchanged, c.attempts);
    EXPECT_EQ(b.attempts(), c.attempts) << describe(b.events);
    std::size_t results = 0;
    for (const auto& e : b.events) results += std::holds_alternative<DcutrResult>(e) ? 1 : 0;
    EXPECT_EQ(results, 1u) << describe(b.events);
    ASSERT_TRUE(std::holds_alternative<DcutrResult>(b.events.back())) << describe(b.events);
    const auto& r = b.the_result();
    EXPECT_EQ(r.role, DcutrRole::Responder);
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().full().find("failed to connect"), std::string::npos) << r.result.error().full();
    EXPECT_EQ(std::get<DcutrAttempt>(b.events.at(c.attempts - 1)).attempt, c.attempts) << "attempts counted";
  }
}

TEST(TcpPortReuse, DialsLeaveFromTheListeningPortWhileASecondListenerIsRefused) {
  asio::io_context io;
  SwarmConfig reuse;
  reuse.port_reuse = true;
  Host a = make_host(io, local_config(), reuse);
  Host b = make_host(io, local_config());
  io.run_for(20ms);
  const Multiaddr a_listen = a.swarm->listen_addrs().at(0);

  EXPECT_FALSE(TcpListener::listen(io.get_executor(), a_listen)) << "the port is still this listener's alone";

  asio::co_spawn(io, pump(a), asio::detached);
  asio::co_spawn(io, pump(b), asio::detached);
  testing::run(
      io,
      [&]() -> awaitable<void> {
        CO_ASSERT(a.swarm->dial(b.swarm->listen_addrs().at(0).with_p2p(b.swarm->local_peer_id())));
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (b.established.empty()) {
          t.expires_after(5ms);
          co_await t.async_wait(use_nothrow);
        }
      },
      10s);
  ASSERT_EQ(b.established.size(), 1u);
  EXPECT_EQ(port_of(b.established[0].endpoint.remote_addr), port_of(a_listen));
}

}  // namespace
}  // namespace p2p
