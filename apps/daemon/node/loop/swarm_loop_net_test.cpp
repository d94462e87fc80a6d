// Two real nodes, each with its own home, runtime and swarm loop, on
// loopback inside the test's network namespace (multicast routed on lo): B
// bootstraps from A and both see the other in their SwarmInfo; a disconnect
// through the command channel closes the connection and the redial brings it
// back. Without any bootstrap address, two nodes find each other by mDNS,
// connect and tag each other as LAN peers; on a globally routable address
// (added to this namespace's lo) each asks the other by AutoNAT and logs its
// status change.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "base/log.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/prerequisite.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RealNode {
  velquin::testing::TempHome home;
  std::optional<NetworkNode> node;
  PeerId peer;
  Multiaddr addr;  // listen address with /p2p
  std::shared_ptr<SharedRuntime> runtime;

  RealNode(asio::io_context& io, asio::thread_pool& pool, const Multiaddr& listen = p2p::testing::kLoopback) {
    auto n = NetworkNode::create(io.get_executor(), home.rt().identity);
    EXPECT_TRUE(n) << n.error().full();
    node.emplace(std::move(*n));
    auto listener = node->listen_on(listen);
    EXPECT_TRUE(listener) << listener.error().full();
    peer = node->local_peer_id();
    addr = node->swarm().listen_addrs().at(0).with_p2p(peer);
    runtime = std::make_shared<SharedRuntime>(std::move(*home.app), io.get_executor(), pool.get_executor());
  }
};

// The peer ids of a snapshot, and their tags.
std::map<std::string, std::vector<std::string>> peers_of(const SwarmInfo& info) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : info.peer_details) out[d.peer_id] = d.tags;
  return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Asks `swarm` for snapshots until `pred` holds, for up to `limit`.
template <class P>
asio::awaitable<std::optional<SwarmInfo>> wait_for(SwarmController swarm, P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto info = co_await swarm.get_swarm_info();
    if (info && pred(*info)) co_return *info;
    co_await sleep_for(50ms);
  }
  co_return std::nullopt;
}

TEST(SwarmLoopNet, BootstrapPeersSeeEachOther) {
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log_set_filter("info,velquin::swarm_loop=debug");  // Identify's outcome is logged at DEBUG
  asio::io_context io;
  asio::thread_pool pool{1};
  RealNode a(io, pool), b(io, pool);

  // B knows A as its bootstrap peer; A knows nobody.
  auto boot = b.node->add_bootstrap(a.addr);
  ASSERT_TRUE(boot) << boot.error().full();
  ASSERT_EQ(*boot, a.peer);
  SwarmLoopSettings settings_b;
  settings_b.bootstrap_addrs = {a.addr};
  settings_b.bootstrap_peer_ids = {*boot};
  settings_b.bootstrap_retry_secs = 1;

  auto [tx_a, rx_a] = make_swarm_command_channel(io.get_executor());
  auto [tx_b, rx_b] = make_swarm_command_channel(io.get_executor());
  SwarmController ctl_a(tx_a), ctl_b(tx_b);
  DaemonSwarm swarm_a(std::move(*a.node), a.runtime, std::move(rx_a), SwarmLoopSettings{});
  DaemonSwarm swarm_b(std::move(*b.node), b.runtime, std::move(rx_b), settings_b);
  p2p::TaskGroup loops(io.get_executor(), [](const std::string& what) { ADD_FAILURE() << "loop failed: " << what; });
  loops.spawn(DaemonSwarm::run(std::move(swarm_a)));
  loops.spawn(DaemonSwarm::run(std::move(swarm_b)));

  p2p::testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string ida = a.peer.to_base58(), idb = b.peer.to_base58();
        auto seen_by_a = co_await wait_for(
            ctl_a, [&](const SwarmInfo& i) { return peers_of(i).contains(idb); }, 10s);
        auto seen_by_b = co_await wait_for(
            ctl_b, [&](const SwarmInfo& i) { return peers_of(i).contains(ida); }, 10s);
        CO_ASSERT(seen_by_a && seen_by_b);
        EXPECT_EQ(seen_by_a->connected_peers, 1u);
        EXPECT_EQ(seen_by_b->connected_peers, 1u);
        // Both also find each other by mDNS on the shared loopback: Lan may come with it.
        const auto tags_b = peers_of(*seen_by_b).at(ida);
        EXPECT_FALSE(tags_b.empty());
        if (!tags_b.empty()) {
          EXPECT_EQ(tags_b.front(), "Bootstrap");
        }
        const auto tags_a = peers_of(*seen_by_a).at(idb);
        for (const auto& t : tags_a) EXPECT_EQ(t, "Lan");
        // Once Identify has run both ways, neither side has turned the other away.
        auto identified = [&](const std::string& peer) {
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(" identify_received peer_id=" + peer + " ") != std::string::npos;
          });
        };
        for (int waited = 0; !(identified(ida) && identified(idb)) && waited < 400; ++waited) co_await sleep_for(50ms);
        EXPECT_TRUE(identified(ida) && identified(idb)) << "Identify did not run both ways";
        for (const auto& l : lines) EXPECT_EQ(l.find(" peer_rejected "), std::string::npos) << l;
        auto still = co_await ctl_a.get_swarm_info();
        CO_ASSERT(still.has_value());
        EXPECT_EQ(still->connected_peers, 1u);

        // B drops A through its command channel; B's redial (every second)
        // connects again.
        auto dropped = co_await ctl_b.disconnect_peer(ida);
        EXPECT_TRUE(dropped) << (dropped ? "" : dropped.error().full());
        auto again = co_await ctl_b.disconnect_peer(ida);
        if (!again) {
          EXPECT_EQ(again.error().what(), "failed to disconnect peer " + ida);
        }
        auto back = co_await wait_for(
            ctl_b, [&](const SwarmInfo& i) { return peers_of(i).contains(ida); }, 10s);
        EXPECT_TRUE(back.has_value()) << "the redial reconnects";
      },
      60s);
  loops.stop();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  log_set_sink(nullptr);
  log_init_from_env();
  io.restart();
  io.run_for(1s);
}

TEST(SwarmLoopNet, LanPeersFindEachOtherByMdnsWithoutBootstrap) {
  asio::io_context io;
  asio::thread_pool pool{1};
  RealNode a(io, pool), b(io, pool);

  auto [tx_a, rx_a] = make_swarm_command_channel(io.get_executor());
  auto [tx_b, rx_b] = make_swarm_command_channel(io.get_executor());
  SwarmController ctl_a(tx_a), ctl_b(tx_b);
  DaemonSwarm swarm_a(std::move(*a.node), a.runtime, std::move(rx_a), SwarmLoopSettings{});
  DaemonSwarm swarm_b(std::move(*b.node), b.runtime, std::move(rx_b), SwarmLoopSettings{});
  p2p::TaskGroup loops(io.get_executor(), [](const std::string& what) { ADD_FAILURE() << "loop failed: " << what; });
  loops.spawn(DaemonSwarm::run(std::move(swarm_a)));
  loops.spawn(DaemonSwarm::run(std::move(swarm_b)));

  p2p::testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        const std::string ida = a.peer.to_base58(), idb = b.peer.to_base58();
        const std::vector<std::string> lan{"Lan"};
        auto a_sees_b = [&](const SwarmInfo& i) {
          auto p = peers_of(i);
          return p.contains(idb) && p.at(idb) == lan;
        };
        auto b_sees_a = [&](const SwarmInfo& i) {
          auto p = peers_of(i);
          return p.contains(ida) && p.at(ida) == lan;
        };
        auto seen_by_a = co_await wait_for(ctl_a, a_sees_b, 20s);
        auto seen_by_b = co_await wait_for(ctl_b, b_sees_a, 20s);
        CO_ASSERT(seen_by_a.has_value());
        CO_ASSERT(seen_by_b.has_value());
        EXPECT_EQ(seen_by_a->connected_peers, 1u);
        EXPECT_EQ(seen_by_b->connected_peers, 1u);
      },
      60s);
  loops.stop();
  io.restart();
  io.run_for(1s);
}

// Each node asks the other to dial it back and logs the verdict as its
// status change: both listen on a globally routable address that the other
// reaches, so both are public. The dial-back is one more connection, refused
// once the per-peer limit (4) is reached: the discovery dial and Kademlia's
// must leave each pair with one connection per direction.
TEST(SwarmLoopNet, AutonatStatusChangesAreLogged) {
  // Only inside the namespace this program re-executed itself into: its lo is its own.
  ASSERT_NE(std::getenv("VELQUIN_IN_TEST_NETNS"), nullptr);
  if (std::system("ip addr add 5.6.7.8/32 dev lo 2>/dev/null") != 0) {
    VELQUIN_MISSING_PREREQUISITE("cannot add an address to lo in the test namespace (ip addr add)");
  }
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log_set_filter("info,velquin::swarm_loop=debug");  // connections are logged at DEBUG
  asio::io_context io;
  asio::thread_pool pool{1};
  // A globally routable address: AutoNAT probes and serves no other.
  const Multiaddr global = *Multiaddr::parse("/ip4/5.6.7.8/tcp/0");
  RealNode a(io, pool, global), b(io, pool, global);

  auto [tx_a, rx_a] = make_swarm_command_channel(io.get_executor());
  auto [tx_b, rx_b] = make_swarm_command_channel(io.get_executor());
  DaemonSwarm swarm_a(std::move(*a.node), a.runtime, std::move(rx_a), SwarmLoopSettings{});
  DaemonSwarm swarm_b(std::move(*b.node), b.runtime, std::move(rx_b), SwarmLoopSettings{});
  p2p::TaskGroup loops(io.get_executor(), [](const std::string& what) { ADD_FAILURE() << "loop failed: " << what; });
  loops.spawn(DaemonSwarm::run(std::move(swarm_a)));
  loops.spawn(DaemonSwarm::run(std::move(swarm_b)));

  // The first probe goes out 15 s after start; mDNS has connected the two long before.
  const std::regex changed(
      R"(INFO velquin::swarm_loop: autonat_status_changed old=Unknown new=(Private|Public\(/ip4/5\.6\.7\.8/tcp/\d+\))\s*$)");
  const std::regex confirmed(R"(INFO velquin::swarm_loop: autonat_confirmed_public addr=/ip4/5\.6\.7\.8/tcp/\d+\s*$)");
  auto count = [&](const std::regex& re, std::string_view within = "") {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (std::regex_search(l, re) && l.find(within) != std::string::npos) ++n;
    return n;
  };
  // Connections up 10 s after start, before the first probe: both nodes' lines.
  const std::regex established(R"(DEBUG velquin::swarm_loop: connection_established )");
  std::size_t before_probe = 0;
  bool sampled = false;
  p2p::testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + 45s;
        while (std::chrono::steady_clock::now() < end && count(changed) < 2) {
          if (!sampled && std::chrono::steady_clock::now() - start >= 10s) {
            before_probe = count(established);
            sampled = true;
          }
          co_await sleep_for(100ms);
        }
      },
      60s);
  loops.stop();
  io.restart();
  io.run_for(1s);
  log_set_sink(nullptr);
  log_init_from_env();
  std::string seen;
  for (const auto& l : lines)
    if (l.find("autonat_") != std::string::npos) seen += l + "\n";
  EXPECT_EQ(count(changed), 2u) << "one status change on each node\n" << seen;
  EXPECT_EQ(count(changed, "new=Public"), 2u) << "each node reached at its address\n" << seen;
  EXPECT_EQ(count(confirmed), count(changed, "new=Public")) << "a public status also names its address";
  EXPECT_TRUE(sampled);
  EXPECT_LE(before_probe, 4u) << "at most one connection per direction, seen from both ends";
}

}  // namespace
}  // namespace velquin::daemon
