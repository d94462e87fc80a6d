// dial_provider against real nodes on loopback, inside the test's own network
// namespace: the swarm's connection limits are the real ones, so a dial they
// refuse is refused here as it would be in the service.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "apps/daemon/node/loop/transfer/provider_dial.hpp"
#include "apps/daemon/node/loop/swarm_node.hpp"
#include "p2p/protocols/kad/test_peers.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A loopback port that nothing listens on: one bound and closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A provider record that names more relayed addresses (40) than the swarm
// has places for dials under way (32 pending outgoing connections) must
// still get its direct dial, and the provider is reached that way.
TEST(ProviderDial, ARecordFullOfRelayedAddressesStillGetsItsDirectDial) {
  asio::io_context io;
  velquin::testing::TempHome dialer_home, provider_home;
  auto dialer_net = NetworkNode::create(io.get_executor(), dialer_home.rt().identity);
  ASSERT_TRUE(dialer_net) << dialer_net.error().full();
  auto provider = NetworkNode::create(io.get_executor(), provider_home.rt().identity);
  ASSERT_TRUE(provider) << provider.error().full();
  ASSERT_TRUE(provider->listen_on(p2p::testing::kLoopback));
  const PeerId provider_id = provider->local_peer_id();
  NetworkSwarmNode dialer(std::move(*dialer_net));

  // Relays that refuse every connection: each circuit holds its place until
  // the swarm has learned so, which is after dial_provider has returned.
  const std::string refusing = "/ip4/127.0.0.1/tcp/" + std::to_string(closed_port()) + "/p2p/";
  std::vector<Multiaddr> record;
  for (int i = 0; i < 40; ++i) {
    record.push_back(*Multiaddr::parse(refusing + p2p::test::random_peer().to_base58() + "/p2p-circuit"));
  }
  record.push_back(provider->swarm().listen_addrs().at(0));

  LoopState s;
  std::string direct_error;
  const std::size_t started = dial_provider(dialer, s, provider_id, record, p2p::Clock::now(), &direct_error);
  EXPECT_EQ(direct_error, "") << "the direct dial was refused";
  EXPECT_EQ(started, 1 + kMaxRelayedProviderDials) << "the direct dial and the relayed ones up to their cap";
  EXPECT_EQ(s.dialed_circuits.size(), kMaxRelayedProviderDials);

  // A bound on the wait only: a loaded machine may take long to connect.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!dialer.node().swarm().is_connected(provider_id) && std::chrono::steady_clock::now() < give_up) {
    io.run_for(50ms);
  }
  EXPECT_TRUE(dialer.node().swarm().is_connected(provider_id)) << "the provider was not reached";
}

}  // namespace
}  // namespace velquin::daemon
