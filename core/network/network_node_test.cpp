// The node facade: its construction from a stored identity, the bootstrap
// entries, the disconnect of a peer without a connection, and the block
// store it shares with Bitswap.
#include "core/network/network_node.hpp"

#include <gtest/gtest.h>

#include "tests/support/coro_test.hpp"
#include "tests/support/test_home.hpp"

namespace velquin {
namespace {

TEST(NetworkNode, BootstrapEntriesAndDisconnect) {
  p2p::asio::io_context io;
  velquin::testing::TempHome home;
  auto node = NetworkNode::create(io.get_executor(), home.rt().identity);
  ASSERT_TRUE(node) << node.error().full();
  EXPECT_EQ(node->local_peer_id().to_base58(), home.rt().identity.peer_id) << "the stored identity's peer id";

  const auto a = p2p::Ed25519Keypair::generate().peer_id();
  const auto b = p2p::Ed25519Keypair::generate().peer_id();
  const struct {
    std::string addr;
    std::optional<p2p::PeerId> peer;  // nullopt: refused
    std::string routed;               // the address Kademlia then knows for the peer
    const char* why;
  } kCases[] = {
      {"/ip4/1.2.3.4/tcp/4311/p2p/" + a.to_base58(), a, "/ip4/1.2.3.4/tcp/4311", "one /p2p component"},
      {"/p2p/" + a.to_base58() + "/ip4/1.2.3.5/tcp/4311/p2p/" + b.to_base58(), b, "/ip4/1.2.3.5/tcp/4311",
       "two /p2p components: the last names the peer, both are taken out"},
      {"/ip4/1.2.3.4/tcp/4311", std::nullopt, "", "no peer id"},
  };
  for (const auto& c : kCases) {
    auto r = node->add_bootstrap(*p2p::Multiaddr::parse(c.addr));
    if (!c.peer) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().what(), "bootstrap address must include /p2p/<peer_id>") << c.why;
      continue;
    }
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(*r, *c.peer) << c.why;
    std::vector<std::string> known;
    for (const auto& addr : node->swarm().behaviour().kademlia.addresses_of_peer(*c.peer))
      known.push_back(addr.to_string());
    EXPECT_NE(std::find(known.begin(), known.end(), c.routed), known.end()) << c.why;
  }

  auto gone = node->disconnect_peer(a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "failed to disconnect peer " + a.to_base58());

  // Provider records and the block store.
  EXPECT_TRUE(node->start_providing("some-cid", p2p::Clock::now()));
  const std::vector<std::string> chunks{"bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"};
  EXPECT_TRUE(node->register_share_bitswap("share", chunks, home.root / "chunks"));
  EXPECT_TRUE(node->unregister_share_bitswap("share"));
  EXPECT_FALSE(node->dial(*p2p::Multiaddr::parse("/p2p/" + node->local_peer_id().to_base58())))
      << "dialling oneself is refused";
}

// The Kademlia operations count from the instant their caller gives (the
// swarm loop's `now`), not from a clock of their own: the local provider
// record lives its 48 hours from that instant.
TEST(NetworkNode, KademliaOperationsCountFromTheCallersInstant) {
  p2p::asio::io_context io;
  velquin::testing::TempHome home;
  auto node = NetworkNode::create(io.get_executor(), home.rt().identity);
  ASSERT_TRUE(node) << node.error().full();
  for (const auto offset : {std::chrono::hours(-5), std::chrono::hours(7)}) {
    const p2p::TimePoint given = p2p::Clock::now() + offset;
    const std::string cid = "cid-" + std::to_string(offset.count());
    ASSERT_TRUE(node->start_providing(cid, given));
    const auto records =
        node->swarm().behaviour().kademlia.core().store().providers(p2p::KadBytes(cid.begin(), cid.end()), given);
    ASSERT_EQ(records.size(), 1u) << offset.count();
    EXPECT_EQ(records[0].provider, node->local_peer_id());
    EXPECT_TRUE(records[0].expires == given + std::chrono::hours(48)) << offset.count() << " h from now";
  }
}

TEST(NetworkNode, TwelveSubBehavioursInFieldOrder) {
  p2p::asio::io_context io;
  velquin::testing::TempHome home;
  auto node = NetworkNode::create(io.get_executor(), home.rt().identity);
  ASSERT_TRUE(node);
  auto& b = node->swarm().behaviour();
  EXPECT_TRUE(b.relay_server.enabled()) << "the relay server is on";
  EXPECT_FALSE(b.upnp.has_value()) << "UPnP is off";
  std::vector<p2p::SubBehaviour*> order;
  b.for_each([&](p2p::SubBehaviour& s) { order.push_back(&s); });
  const std::vector<p2p::SubBehaviour*> want{
      &b.identify, &b.kademlia, &b.mdns,     &b.relay_client, &b.relay_server,     &b.autonat,
      &b.dcutr,    &b.bitswap,  &b.manifest, &b.ping,         &b.connection_limits};
  EXPECT_EQ(order, want);
  EXPECT_EQ(std::variant_size_v<VelquinBehaviourEvent>, 12u);
}

// The relay client is the transport of relayed addresses (TCP takes every
// other one); the node answers the relay's stop protocol and DCUtR always,
// the relay's hop protocol only while it serves as a relay.
TEST(NetworkNode, RelayAndHolePunchingProtocols) {
  const auto relay = p2p::Ed25519Keypair::generate().peer_id().to_base58();
  const auto target = p2p::Ed25519Keypair::generate().peer_id().to_base58();
  for (const bool serve : {true, false}) {
    p2p::asio::io_context io;
    velquin::testing::TempHome home;
    NetworkNodeSettings settings;
    settings.enable_relay_server = serve;
    auto node = NetworkNode::create(io.get_executor(), home.rt().identity, settings);
    ASSERT_TRUE(node) << node.error().full();
    auto& b = node->swarm().behaviour();
    EXPECT_EQ(b.relay_server.enabled(), serve);
    const struct {
      std::string addr;
      bool relayed;
    } kAddrs[] = {
        {"/ip4/5.6.7.8/tcp/4311/p2p/" + relay + "/p2p-circuit/p2p/" + target, true},
        {"/ip4/5.6.7.8/tcp/4311/p2p/" + relay + "/p2p-circuit", true},
        {"/ip4/5.6.7.8/tcp/4311/p2p/" + target, false},
        {"/dns4/boot.example/tcp/4311", false},
    };
    for (const auto& a : kAddrs) EXPECT_EQ(b.relay_client.handles(*p2p::Multiaddr::parse(a.addr)), a.relayed) << a.addr;
    const auto protocols = node->swarm().supported_protocols();
    auto has = [&](std::string_view p) { return std::find(protocols.begin(), protocols.end(), p) != protocols.end(); };
    EXPECT_TRUE(has("/libp2p/circuit/relay/0.2.0/stop"));
    EXPECT_TRUE(has("/libp2p/dcutr"));
    EXPECT_EQ(has("/libp2p/circuit/relay/0.2.0/hop"), serve) << "serve=" << serve;
  }
}

// /dnsaddr needs the resolver configuration: a node that cannot read it is not
// created, and the error is the resolver's own.
TEST(NetworkNode, UnreadableResolverConfigurationFailsCreation) {
  p2p::asio::io_context io;
  velquin::testing::TempHome home;
  NetworkNodeSettings settings;
  settings.resolv_conf = (home.root / "no-resolv.conf").string();
  auto node = NetworkNode::create(io.get_executor(), home.rt().identity, settings);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().full().rfind("failed to read the resolver configuration " + settings.resolv_conf, 0), 0u)
      << node.error().full();
}

}  // namespace
}  // namespace velquin
