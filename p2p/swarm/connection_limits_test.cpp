// The connection limits as the swarm consults them: pending slots taken by
// the set-up questions and given back by failures, established counts per peer
// and in all given back by closed connections.
#include "p2p/swarm/connection_limits.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

const Multiaddr kAddr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");

TEST(ConnectionLimits, PendingSlotsAreTakenAndGivenBack) {
  ConnectionLimits l({.max_pending_incoming = 2, .max_pending_outgoing = 1});
  EXPECT_TRUE(l.handle_pending_inbound(1, kAddr, kAddr));
  EXPECT_TRUE(l.handle_pending_inbound(2, kAddr, kAddr));
  auto third = l.handle_pending_inbound(3, kAddr, kAddr);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Errc::Denied);
  l.on_swarm_event(FromSwarmListenFailure{1, kAddr, kAddr, NetError(Errc::Io, "x")}, {});
  EXPECT_TRUE(l.handle_pending_inbound(4, kAddr, kAddr)) << "a failed upgrade frees its slot";

  EXPECT_TRUE(l.handle_pending_outbound(5, std::nullopt, {kAddr}));
  EXPECT_FALSE(l.handle_pending_outbound(6, std::nullopt, {kAddr}));
  const PeerId p = Ed25519Keypair::generate().peer_id();
  EXPECT_TRUE(l.handle_established_outbound(5, p, kAddr)) << "an established dial leaves the pending set";
  EXPECT_TRUE(l.handle_pending_outbound(7, std::nullopt, {kAddr}));
  EXPECT_EQ(l.pending_outgoing(), 1u);
}

TEST(ConnectionLimits, EstablishedPerPeerAndTotal) {
  ConnectionLimits l({.max_established_per_peer = 2, .max_established_total = 3});
  const PeerId a = Ed25519Keypair::generate().peer_id();
  const PeerId b = Ed25519Keypair::generate().peer_id();
  const PeerId c = Ed25519Keypair::generate().peer_id();
  const struct {
    std::string_view why;
    ConnectionId id;
    const PeerId* peer;
    bool ok;
  } kSteps[] = {
      {"first to a", 1, &a, true},
      {"second to a", 2, &a, true},
      {"third to a: per-peer limit", 3, &a, false},
      {"first to b", 4, &b, true},
      {"first to c: total limit", 5, &c, false},
  };
  for (const auto& s : kSteps) {
    auto r = l.handle_established_inbound(s.id, *s.peer, kAddr, kAddr);
    EXPECT_EQ(static_cast<bool>(r), s.ok) << s.why;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::Denied) << s.why;
    }
  }
  EXPECT_EQ(l.established_total(), 3u);
  l.on_swarm_event(FromSwarmConnectionClosed{1, a, {}, 1}, {});
  EXPECT_TRUE(l.handle_established_outbound(6, c, kAddr)) << "a closed connection frees its place";
  // A connection refused by a later sub-behaviour is reported as a failure and forgotten.
  l.on_swarm_event(FromSwarmDialFailure{6, c, NetError(Errc::Denied, "x")}, {});
  EXPECT_EQ(l.established_total(), 2u);
  EXPECT_TRUE(l.handle_established_inbound(7, a, kAddr, kAddr));
}

// Incoming connections are counted per IP address, pending and established
// apart; the node's own dials are not, nor circuits through a relay (whose
// address begins with the relay's IP address). (Eviction needs a swarm: the hostile
// peer tests of p2p-peer show it.)
TEST(ConnectionLimits, IncomingConnectionsPerIpAddress) {
  ConnectionLimits l({.max_pending_incoming_per_ip = 2, .max_established_incoming_per_ip = 2});
  const Multiaddr a1 = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1");
  const Multiaddr a2 = *Multiaddr::parse("/ip4/10.0.0.1/tcp/2");
  const Multiaddr b = *Multiaddr::parse("/ip4/10.0.0.2/tcp/1");
  const Multiaddr v6 = *Multiaddr::parse("/ip6/::1/tcp/1");
  const std::string relay = Ed25519Keypair::generate().peer_id().to_base58();
  const Multiaddr circuit1 = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" +
                                               Ed25519Keypair::generate().peer_id().to_base58());
  const Multiaddr circuit2 = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" +
                                               Ed25519Keypair::generate().peer_id().to_base58());
  const struct {
    std::string_view why;
    ConnectionId id;
    const Multiaddr* from;
    bool ok;
  } kPending[] = {
      {"first from A", 1, &a1, true},
      {"second from A, another port", 2, &a2, true},
      {"third from A: per-IP limit", 3, &a1, false},
      {"a circuit through a relay at A's address", 20, &circuit1, true},
      {"a second circuit through it", 21, &circuit2, true},
      {"first from B", 4, &b, true},
      {"IPv6 counts apart", 5, &v6, true},
  };
  for (const auto& c : kPending) {
    auto r = l.handle_pending_inbound(c.id, kAddr, *c.from);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::Denied) << c.why;
    }
  }
  const PeerId p = Ed25519Keypair::generate().peer_id();
  const PeerId q = Ed25519Keypair::generate().peer_id();
  const PeerId r = Ed25519Keypair::generate().peer_id();
  EXPECT_TRUE(l.handle_established_inbound(1, p, kAddr, a1));
  EXPECT_TRUE(l.handle_pending_inbound(6, kAddr, a1)) << "an upgraded connection leaves the pending count of its IP";
  EXPECT_TRUE(l.handle_established_inbound(2, q, kAddr, a2));
  EXPECT_FALSE(l.handle_established_inbound(6, r, kAddr, a1)) << "a third established from A";
  EXPECT_TRUE(l.handle_established_inbound(20, Ed25519Keypair::generate().peer_id(), kAddr, circuit1));
  EXPECT_TRUE(l.handle_established_inbound(21, Ed25519Keypair::generate().peer_id(), kAddr, circuit2))
      << "circuits through the relay at A's address are not A's";
  l.on_swarm_event(FromSwarmListenFailure{6, kAddr, a1, NetError(Errc::Denied, "x")}, {});
  for (ConnectionId id = 7; id < 10; ++id) {
    EXPECT_TRUE(l.handle_pending_outbound(id, std::nullopt, {a1}));
    EXPECT_TRUE(l.handle_established_outbound(id, Ed25519Keypair::generate().peer_id(), a1))
        << "our own dials to A are not counted against it";
  }
  l.on_swarm_event(FromSwarmConnectionClosed{1, p, {}, 0}, {});
  EXPECT_TRUE(l.handle_pending_inbound(10, kAddr, a1));
  EXPECT_TRUE(l.handle_established_inbound(10, r, kAddr, a1)) << "a closed connection gives its IP's place back";
}

}  // namespace
}  // namespace p2p
