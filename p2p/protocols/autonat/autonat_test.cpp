// AutoNAT: the status and its confidence, which addresses a server dials
// back, and probes between swarms of our own on loopback (public when the
// dial-back reaches us, private when it cannot, no verdict when the server
// refuses).
#include <gtest/gtest.h>

#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// The steps trace the default maximum of 2: Public from Unknown flips at once with confidence 0,
// three more Public verdicts climb to 1, 2 and stay at 2, and Private must first pull it to 1,
// then 0, and flips only on the third Private verdict.
TEST(NatStatusTracker, ConfidenceRisesToItsMaximumAndMustFallToZeroBeforeAFlip) {
  NatStatusTracker t(2);
  const NatStatus pub{NatKind::Public, ma("/ip4/5.6.7.8/tcp/1")};
  const NatStatus priv{NatKind::Private, std::nullopt};
  struct Step {
    NatStatus verdict;
    bool changes;
    NatKind status_after;
    std::size_t confidence_after;
  };
  const std::vector<Step> steps = {
      {NatStatus{}, false, NatKind::Unknown, 0},  // no verdict: nothing moves
      {pub, true, NatKind::Public, 0},            // from unknown at confidence 0: flips
      {pub, false, NatKind::Public, 1},          {pub, false, NatKind::Public, 2},
      {pub, false, NatKind::Public, 2},  // capped at the maximum
      {priv, false, NatKind::Public, 1},         {priv, false, NatKind::Public, 0},
      {priv, true, NatKind::Private, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // on_verdict returns the previous status only on a flip, so has_value() marks exactly the
    // steps whose `changes` is true.
    auto old = t.on_verdict(steps[i].verdict);
    EXPECT_EQ(old.has_value(), steps[i].changes) << "step " << i;
    EXPECT_EQ(t.status().kind, steps[i].status_after) << "step " << i;
    EXPECT_EQ(t.confidence(), steps[i].confidence_after) << "step " << i;
  }
}

TEST(AutonatServer, GlobalAddressesAndDialBackTargets) {
  struct Ip {
    const char* ip;
    bool global;
  };
  for (const auto& c : std::vector<Ip>{{"5.6.7.8", true},
                                       {"0.1.2.3", true},
                                       {"172.32.0.1", true},
                                       {"0.0.0.0", false},
                                       {"10.1.2.3", false},
                                       {"127.0.0.1", false},
                                       {"100.64.0.1", false},
                                       {"198.19.0.1", false},
                                       {"192.0.0.9", false},
                                       {"192.168.1.20", false},
                                       {"255.255.255.255", false},
                                       {"2a00::1", true},
                                       {"::1", false},
                                       {"2001:db8::1", false},
                                       {"fe80::1", false},
                                       {"fd00::1", false}}) {
    EXPECT_EQ(is_global_ip(asio::ip::make_address(c.ip)), c.global) << c.ip;
  }

  const auto peer = Ed25519Keypair::generate().peer_id();
  const std::vector<Multiaddr> requested{
      ma("/ip4/10.0.1.2/tcp/4001"),                                          // private: rewritten to the observed IP
      ma("/ip4/9.9.9.9/tcp/4002"),                                           // a third party: only its port is used
      ma("/ip4/10.0.1.2/tcp/4001"),                                          // repeat
      ma("/ip4/5.5.5.1/tcp/4003/p2p/" + peer.to_base58() + "/p2p-circuit"),  // relayed: skipped
      ma("/dns4/example.com/tcp/4004"),
  };
  EXPECT_EQ(
      autonat_dial_back_addrs(requested, ma("/ip4/5.5.5.1/tcp/50000"), 16, true),
      (std::vector<Multiaddr>{ma("/ip4/5.5.5.1/tcp/4001"), ma("/ip4/5.5.5.1/tcp/4002"), ma("/ip4/5.5.5.1/tcp/4004")}));
  // With `max` 1 the list stops after the first target.
  EXPECT_EQ(autonat_dial_back_addrs(requested, ma("/ip4/5.5.5.1/tcp/50000"), 1, true).size(), 1u);
  EXPECT_TRUE(autonat_dial_back_addrs(requested, ma("/ip4/10.0.0.7/tcp/50000"), 16, true).empty())
      << "an observed private IP is not dialled back";
  // Without only_global the same private observed IP yields the same three targets as the global
  // case.
  EXPECT_EQ(autonat_dial_back_addrs(requested, ma("/ip4/10.0.0.7/tcp/50000"), 16, false).size(), 3u);
}

using Node = ComposedBehaviour<Autonat, ConnectionLimits>;
using NodeSwarm = Swarm<Node>;

struct Pair {
  asio::io_context io;
  std::unique_ptr<NodeSwarm> server, client;
  // Only the server listens here; each test decides whether the client listens, which decides
  // whether the dial-back can reach it.
  Pair(AutonatConfig server_cfg, AutonatConfig client_cfg) {
    server = std::make_unique<NodeSwarm>(io.get_executor(), Ed25519Keypair::generate(),
                                         std::make_unique<Node>(server_cfg, ConnectionLimitsConfig{}));
    client = std::make_unique<NodeSwarm>(io.get_executor(), Ed25519Keypair::generate(),
                                         std::make_unique<Node>(client_cfg, ConnectionLimitsConfig{}));
    EXPECT_TRUE(server->listen_on(testing::kLoopback));
    // Running the loop briefly lets the listener start, so listen_addrs() holds an address before
    // probe() dials it.
    io.run_for(20ms);
  }
  // Connects the client to the server, runs `probes` explicit probes one
  // after another and returns the client's AutoNAT events.
  std::vector<AutonatEvent> probe(int probes, std::chrono::seconds limit = 20s) {
    std::vector<AutonatEvent> seen;
    // The server's events are drained in the background so that it keeps serving requests while
    // the client body runs.
    auto pump_server = [this]() -> awaitable<void> {
      while (co_await server->next_event()) {
      }
    };
    asio::co_spawn(io, pump_server, asio::detached);
    auto body = [&]() -> awaitable<void> {
      auto id = client->dial(server->listen_addrs().at(0).with_p2p(server->local_peer_id()));
      CO_ASSERT(id.has_value());
      int done = 0;
      while (auto e = co_await client->next_event()) {
        // The first probe starts once the connection to the server exists, since probe() needs a
        // connected server; `done == 0` stops a second connection from starting another.
        if (std::holds_alternative<SwarmConnectionEstablished>(*e) && done == 0 &&
            std::get<SwarmConnectionEstablished>(*e).peer == server->local_peer_id()) {
          client->behaviour().get<Autonat>().probe(server->local_peer_id());
        }
        auto* b = std::get_if<BehaviourEvent<Node::Event>>(&*e);
        // Index 0 of the composed event is Autonat's, the first behaviour in Node;
        // ConnectionLimits events are skipped.
        if (!b || b->event.index() != 0) continue;
        const auto& a = std::get<0>(b->event);
        seen.push_back(a);
        // Each further probe starts only after the previous one reported, so the probes never
        // overlap; with probes = 2 the second starts after the first answer.
        if (std::holds_alternative<AutonatOutboundProbe>(a) && ++done < probes) {
          client->behaviour().get<Autonat>().probe(server->local_peer_id());
        }
        if (done == probes) co_return;
      }
    };
    testing::run(io, body, limit);
    return seen;
  }
};

AutonatConfig manual() {
  AutonatConfig c;
  // An hour lies far past every test's time limit, so the scheduled first probe never fires.
  c.boot_delay = 3600s;  // probes only when the test asks
  return c;
}

std::vector<AutonatOutboundProbe> probes_of(const std::vector<AutonatEvent>& v) {
  std::vector<AutonatOutboundProbe> out;
  for (const auto& e : v)
    if (auto* p = std::get_if<AutonatOutboundProbe>(&e)) out.push_back(*p);
  return out;
}

TEST(AutonatSwarm, ReachableClientIsPublicAndStatusChangesOnce) {
  auto server_cfg = manual();
  server_cfg.only_global_ips = false;  // loopback stands in for a public network here
  Pair p(server_cfg, manual());
  ASSERT_TRUE(p.client->listen_on(testing::kLoopback));
  // The first Public verdict flips Unknown to Public at confidence 0 and the second raises it to
  // 1, hence one StatusChanged and confidence 1.
  auto events = p.probe(2);
  auto probes = probes_of(events);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].verdict, NatKind::Public) << probes[0].error;
  ASSERT_TRUE(probes[0].addr.has_value());
  // The server dials the client's observed loopback IP with the listen address's port, which is
  // exactly the client's listen address.
  EXPECT_EQ(*probes[0].addr, p.client->listen_addrs().at(0));
  const auto changes = std::count_if(events.begin(), events.end(),
                                     [](const auto& e) { return std::holds_alternative<AutonatStatusChanged>(e); });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(p.client->behaviour().get<Autonat>().status().kind, NatKind::Public);
  EXPECT_EQ(p.client->behaviour().get<Autonat>().confidence(), 1u);
}

TEST(AutonatSwarm, UnreachableClientIsPrivate) {
  auto server_cfg = manual();
  server_cfg.only_global_ips = false;
  Pair p(server_cfg, manual());
  // An address nothing listens on: the dial-back fails.
  asio::ip::tcp::acceptor closed(p.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  // The client does not listen, so this external address is the only one the server is asked to
  // dial, and the dial fails.
  p.client->add_external_address(ma("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
  auto probes = probes_of(p.probe(1));
  ASSERT_EQ(probes.size(), 1u);
  // E_DIAL_ERROR reads as Private, and from Unknown at confidence 0 the status flips at once.
  EXPECT_EQ(probes[0].verdict, NatKind::Private) << probes[0].error;
  EXPECT_EQ(p.client->behaviour().get<Autonat>().status().kind, NatKind::Private);
}

TEST(AutonatSwarm, ServerRefusesNonGlobalObservedAddressesAndThrottlesPerPeer) {
  {
    // Both sides use defaults apart from the boot delay, so only_global_ips holds and the loopback
    // observed IP is refused.
    Pair p(manual(), manual());  // the server serves globally routable clients only
    ASSERT_TRUE(p.client->listen_on(testing::kLoopback));
    auto probes = probes_of(p.probe(1));
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].verdict, NatKind::Unknown);
    EXPECT_NE(probes[0].error.find("E_DIAL_REFUSED"), std::string::npos) << probes[0].error;
  }
  {
    auto server_cfg = manual();
    server_cfg.only_global_ips = false;
    server_cfg.throttle_clients_period = 60s;  // every probe of the test falls in one window
    auto client_cfg = manual();
    Pair p(server_cfg, client_cfg);
    ASSERT_TRUE(p.client->listen_on(testing::kLoopback));
    // throttle_clients_peer_max defaults to 3, so the fourth request from the same peer within the
    // window is refused.
    auto probes = probes_of(p.probe(4));
    ASSERT_EQ(probes.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probes[static_cast<std::size_t>(i)].verdict, NatKind::Public) << i;
    EXPECT_EQ(probes[3].verdict, NatKind::Unknown);
    EXPECT_NE(probes[3].error.find("too many dial-back requests"), std::string::npos) << probes[3].error;
  }
}

TEST(AutonatSwarm, ProbesRunOnTheirOwnScheduleAgainstConnectedPeers) {
  auto server_cfg = manual();
  server_cfg.only_global_ips = false;
  AutonatConfig client_cfg;
  client_cfg.boot_delay = 100ms;
  client_cfg.retry_interval = 100ms;
  client_cfg.refresh_interval = 3600s;
  // A zero throttle lets the client ask the one connected server again on every retry.
  client_cfg.throttle_server_period = 0ms;
  Pair p(server_cfg, client_cfg);
  ASSERT_TRUE(p.client->listen_on(testing::kLoopback));
  auto pump_server = [&]() -> awaitable<void> {
    while (co_await p.server->next_event()) {
    }
  };
  asio::co_spawn(p.io, pump_server, asio::detached);
  int outbound = 0;
  auto body = [&]() -> awaitable<void> {
    CO_ASSERT(p.client->dial(p.server->listen_addrs().at(0).with_p2p(p.server->local_peer_id())).has_value());
    // Until the third probe, then 1 s more (ten retry intervals) for any further one.
    asio::steady_timer stop(co_await asio::this_coro::executor, 15s);
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // Whichever finishes first wins: a client event, or the stop timer ending the wait.
      auto r = co_await (p.client->next_event() || stop.async_wait(use_nothrow));
      if (r.index() == 1) {
        // Re-arming the timer after the third probe ends its earlier wait: go on waiting.
        if (std::get<0>(std::get<1>(r)) == asio::error::operation_aborted) continue;
        co_return;
      }
      auto& e = std::get<0>(r);
      if (!e) co_return;
      auto* b = std::get_if<BehaviourEvent<Node::Event>>(&*e);
      if (b && b->event.index() == 0 && std::holds_alternative<AutonatOutboundProbe>(std::get<0>(b->event))) {
        // After the third probe the timer is re-armed for one second, ten retry intervals, to
        // catch any extra probe.
        if (++outbound == 3) stop.expires_after(1s);
      }
    }
  };
  testing::run(p.io, body, 30s);
  // Unknown -> public (confidence 0), then 1, then 2: three probes, then the
  // refresh interval holds further ones back.
  EXPECT_EQ(outbound, 3);
  // Two is the default confidence_max, which switches the client to the hour-long refresh
  // interval.
  EXPECT_EQ(p.client->behaviour().get<Autonat>().confidence(), 2u);
}

}  // namespace
}  // namespace p2p
