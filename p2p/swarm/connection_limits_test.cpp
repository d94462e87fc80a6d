// The connection limits as the swarm consults them: pending slots taken by
// the set-up questions and given back by failures, established counts per peer
// and in all given back by closed connections.
#include "p2p/swarm/connection_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace p2p {
namespace {

using namespace std::chrono_literals;

const Multiaddr kAddr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
// The swarm's clock as the limits are asked; only differences count.
const TimePoint kT0 = TimePoint{} + 24h;

TEST(ConnectionLimits, PendingSlotsAreTakenAndGivenBack) {
  ConnectionLimits l({.max_pending_incoming = 2, .max_pending_outgoing = 1});
  EXPECT_TRUE(l.handle_pending_inbound(1, kAddr, kAddr, kT0));
  EXPECT_TRUE(l.handle_pending_inbound(2, kAddr, kAddr, kT0));
  auto third = l.handle_pending_inbound(3, kAddr, kAddr, kT0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Errc::Denied);
  l.on_swarm_event(FromSwarmListenFailure{1, kAddr, kAddr, NetError(Errc::Io, "x")}, {});
  EXPECT_TRUE(l.handle_pending_inbound(4, kAddr, kAddr, kT0)) << "a failed upgrade frees its slot";

  EXPECT_TRUE(l.handle_pending_outbound(5, std::nullopt, {kAddr}, kT0));
  EXPECT_FALSE(l.handle_pending_outbound(6, std::nullopt, {kAddr}, kT0));
  const PeerId p = Ed25519Keypair::generate().peer_id();
  EXPECT_TRUE(l.handle_established_outbound(5, p, kAddr, kT0)) << "an established dial leaves the pending set";
  EXPECT_TRUE(l.handle_pending_outbound(7, std::nullopt, {kAddr}, kT0));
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
    auto r = l.handle_established_inbound(s.id, *s.peer, kAddr, kAddr, kT0);
    EXPECT_EQ(static_cast<bool>(r), s.ok) << s.why;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::Denied) << s.why;
    }
  }
  EXPECT_EQ(l.established_total(), 3u);
  l.on_swarm_event(FromSwarmConnectionClosed{1, a, {}, 1}, {});
  EXPECT_TRUE(l.handle_established_outbound(6, c, kAddr, kT0)) << "a closed connection frees its place";
  // A connection refused by a later sub-behaviour is reported as a failure and forgotten.
  l.on_swarm_event(FromSwarmDialFailure{6, c, NetError(Errc::Denied, "x")}, {});
  EXPECT_EQ(l.established_total(), 2u);
  EXPECT_TRUE(l.handle_established_inbound(7, a, kAddr, kAddr, kT0));
}

// Incoming connections are counted per IP address, pending and established
// apart; the node's own dials are not, nor circuits through a relay (whose
// address begins with the relay's IP address). Without a swarm to ask
// whether a connection has stalled, nothing gives way.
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
    auto r = l.handle_pending_inbound(c.id, kAddr, *c.from, kT0);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().code, Errc::Denied) << c.why;
    }
  }
  const PeerId p = Ed25519Keypair::generate().peer_id();
  const PeerId q = Ed25519Keypair::generate().peer_id();
  const PeerId r = Ed25519Keypair::generate().peer_id();
  EXPECT_TRUE(l.handle_established_inbound(1, p, kAddr, a1, kT0));
  EXPECT_TRUE(l.handle_pending_inbound(6, kAddr, a1, kT0))
      << "an upgraded connection leaves the pending count of its IP";
  EXPECT_TRUE(l.handle_established_inbound(2, q, kAddr, a2, kT0));
  EXPECT_FALSE(l.handle_established_inbound(6, r, kAddr, a1, kT0)) << "a third established from A";
  EXPECT_TRUE(l.handle_established_inbound(20, Ed25519Keypair::generate().peer_id(), kAddr, circuit1, kT0));
  EXPECT_TRUE(l.handle_established_inbound(21, Ed25519Keypair::generate().peer_id(), kAddr, circuit2, kT0))
      << "circuits through the relay at A's address are not A's";
  l.on_swarm_event(FromSwarmListenFailure{6, kAddr, a1, NetError(Errc::Denied, "x")}, {});
  for (ConnectionId id = 7; id < 10; ++id) {
    EXPECT_TRUE(l.handle_pending_outbound(id, std::nullopt, {a1}, kT0));
    EXPECT_TRUE(l.handle_established_outbound(id, Ed25519Keypair::generate().peer_id(), a1, kT0))
        << "our own dials to A are not counted against it";
  }
  l.on_swarm_event(FromSwarmConnectionClosed{1, p, {}, 0}, {});
  EXPECT_TRUE(l.handle_pending_inbound(10, kAddr, a1, kT0));
  EXPECT_TRUE(l.handle_established_inbound(10, r, kAddr, a1, kT0)) << "a closed connection gives its IP's place back";
}

// What the limits ask of the swarm when they look for a connection that may
// give way: which set-ups have heard from their remote, which connections have
// run a protocol and how long they have been idle; what they drop and close.
class FakeSwarm final : public SwarmContext {
 public:
  std::set<ConnectionId> heard;
  std::set<ConnectionId> ran;
  std::map<ConnectionId, Duration> idle;
  std::vector<ConnectionId> dropped;
  std::vector<ConnectionId> closed;

  Executor executor() const override { return io_.get_executor(); }
  const Ed25519Keypair& local_key() const override { return key_; }
  const PeerId& local_peer_id() const override { return peer_; }
  void set_stream_handler(std::string, StreamHandler) override {}
  std::vector<std::string> supported_protocols() const override { return {}; }
  std::vector<Multiaddr> listen_addrs() const override { return {}; }
  std::vector<Multiaddr> external_addrs() const override { return {}; }
  std::shared_ptr<Connection> connection(ConnectionId) const override { return nullptr; }
  std::vector<ConnectionId> connections_to(const PeerId&) const override { return {}; }
  NetResult<ConnectionId> dial_peer(const PeerId&, std::vector<Multiaddr>) override {
    return net_fail(Errc::Denied, "no dials here");
  }
  void close_connection(ConnectionId id) override { closed.push_back(id); }
  void wake() override {}
  std::optional<Duration> idle_for(ConnectionId id) const override {
    auto it = idle.find(id);
    return it == idle.end() ? std::nullopt : std::optional(it->second);
  }
  bool has_run_protocol(ConnectionId id) const override { return ran.contains(id); }
  bool drop_pending(ConnectionId id) override {
    dropped.push_back(id);
    return true;
  }
  bool pending_heard(ConnectionId id) const override { return heard.contains(id); }

 private:
  mutable boost::asio::io_context io_;
  Ed25519Keypair key_ = Ed25519Keypair::generate();
  PeerId peer_ = key_.peer_id();
};

const Multiaddr kHost = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1");   // the crowded address
const Multiaddr kOther = *Multiaddr::parse("/ip4/10.0.0.2/tcp/1");  // another one
const Multiaddr kQuiet = *Multiaddr::parse("/ip4/10.0.0.3/tcp/1");  // a third

// Set-ups of one address at its quota: the newcomer takes the place of a
// silent one at once, of one that has heard from its remote only after the
// grace. A silent one goes before an older one that has heard. (Expected
// victims follow from the rule: silent first, then oldest past the grace.)
TEST(ConnectionLimits, AStalledSetUpGivesWayWithinItsAddress) {
  const struct {
    std::string_view why;
    Duration grace;
    std::set<ConnectionId> heard;  // of the three set-ups 1, 2, 3 (oldest first)
    std::optional<ConnectionId> victim;
  } kCases[] = {
      {"all silent: the oldest goes, however young", 1h, {}, 1},
      {"one silent among speakers: it goes", 1h, {1, 3}, 2},
      {"all heard from, none past the grace: the newcomer is refused", 1h, {1, 2, 3}, std::nullopt},
      {"all heard from, past the grace: the oldest goes", 0ms, {1, 2, 3}, 1},
      {"a silent one goes before an older one past the grace", 0ms, {1, 2}, 3},
  };
  for (const auto& c : kCases) {
    FakeSwarm swarm;
    ConnectionLimits l({.max_pending_incoming_per_ip = 3, .eviction_grace = c.grace});
    l.attach(swarm);
    for (ConnectionId id = 1; id <= 3; ++id) ASSERT_TRUE(l.handle_pending_inbound(id, kAddr, kHost, kT0)) << c.why;
    EXPECT_TRUE(l.handle_pending_inbound(4, kAddr, kOther, kT0)) << c.why << ": another address has its own quota";
    swarm.heard = c.heard;
    auto r = l.handle_pending_inbound(5, kAddr, kHost, kT0);
    EXPECT_EQ(static_cast<bool>(r), c.victim.has_value()) << c.why;
    if (c.victim) {
      EXPECT_EQ(swarm.dropped, std::vector<ConnectionId>{*c.victim}) << c.why;
      EXPECT_EQ(l.pending_incoming(), 4u) << c.why;
    } else {
      EXPECT_TRUE(swarm.dropped.empty()) << c.why;
      EXPECT_EQ(r.error().code, Errc::Denied) << c.why;
    }
  }
}

// Set-ups that have heard from their remote give way by their age on the
// swarm's clock: not a moment before the grace, the oldest first.
TEST(ConnectionLimits, AHeardSetUpGivesWayOnceItHasRunForTheGrace) {
  FakeSwarm swarm;
  swarm.heard = {1, 2, 3, 4, 5, 6};
  ConnectionLimits l({.max_pending_incoming_per_ip = 2, .eviction_grace = 1s});
  l.attach(swarm);
  ASSERT_TRUE(l.handle_pending_inbound(1, kAddr, kHost, kT0));
  ASSERT_TRUE(l.handle_pending_inbound(2, kAddr, kHost, kT0 + 500ms));
  const struct {
    std::string_view why;
    ConnectionId id;
    Duration at;  // since 1 began
    bool admitted;
    std::vector<ConnectionId> dropped;  // so far
  } kSteps[] = {
      {"1 has run 999 ms: the newcomer is refused", 3, 999ms, false, {}},
      {"1 has run the grace: it goes", 4, 1000ms, true, {1}},
      {"2 has run 900 ms, 4 400 ms: refused", 5, 1400ms, false, {1}},
      {"2 has run the grace: it goes, not the younger 4", 6, 1500ms, true, {1, 2}},
  };
  for (const auto& c : kSteps) {
    const auto r = l.handle_pending_inbound(c.id, kAddr, kHost, kT0 + c.at);
    EXPECT_EQ(static_cast<bool>(r), c.admitted) << c.why;
    EXPECT_EQ(swarm.dropped, c.dropped) << c.why;
    EXPECT_EQ(l.pending_incoming(), 2u) << c.why;
  }
}

// A full pending set: the busiest address gives way to a quieter one (two
// slots more than the newcomer's at least), silent set-ups first.
TEST(ConnectionLimits, AFullPendingSetTakesFromTheBusiestAddress) {
  FakeSwarm swarm;
  ConnectionLimits l({.max_pending_incoming = 5, .max_pending_incoming_per_ip = 4, .eviction_grace = 1h});
  l.attach(swarm);
  for (ConnectionId id = 1; id <= 3; ++id) ASSERT_TRUE(l.handle_pending_inbound(id, kAddr, kHost, kT0));
  ASSERT_TRUE(l.handle_pending_inbound(4, kAddr, kOther, kT0));
  ASSERT_TRUE(l.handle_pending_inbound(5, kAddr, kOther, kT0));
  swarm.heard = {1, 2, 3, 4, 5};
  EXPECT_FALSE(l.handle_pending_inbound(6, kAddr, kQuiet, kT0)) << "everyone speaks and is young";
  swarm.heard = {1, 3, 4};
  EXPECT_TRUE(l.handle_pending_inbound(7, kAddr, kQuiet, kT0)) << "the silent set-up of the busiest address goes";
  EXPECT_EQ(swarm.dropped, std::vector<ConnectionId>{2});
  swarm.heard = {1, 3, 4, 7};
  EXPECT_FALSE(l.handle_pending_inbound(8, kAddr, kOther, kT0))
      << "the address of 5 holds two, the busiest no more than two beyond it: nobody goes";
  swarm.heard = {1, 3, 4, 7};
  EXPECT_FALSE(l.handle_pending_inbound(9, kAddr, kQuiet, kT0)) << "only 5 is silent, and its address holds two slots";
}

// Incoming connections of one address at its quota, and the node at its
// total: one that never ran a protocol goes at once (the oldest such), an
// idle one after the grace (the longest idle); busy ones stay. Our own dials
// give way only when idle.
TEST(ConnectionLimits, AConnectionThatRunsNoProtocolGivesWay) {
  const PeerId p[] = {Ed25519Keypair::generate().peer_id(), Ed25519Keypair::generate().peer_id(),
                      Ed25519Keypair::generate().peer_id(), Ed25519Keypair::generate().peer_id(),
                      Ed25519Keypair::generate().peer_id(), Ed25519Keypair::generate().peer_id()};
  const struct {
    std::string_view why;
    std::set<ConnectionId> ran;             // of the incoming 1, 2, 3 (oldest first)
    std::map<ConnectionId, Duration> idle;  // grace 1 s
    std::optional<ConnectionId> victim;
  } kPerAddress[] = {
      {"none ran a protocol: the oldest goes", {}, {}, 1},
      {"the one that never ran goes, however young", {1, 2}, {{1, 5s}}, 3},
      {"all ran, one idle past the grace", {1, 2, 3}, {{1, 500ms}, {2, 3s}}, 2},
      {"all ran, none idle long enough: refused", {1, 2, 3}, {{1, 999ms}}, std::nullopt},
      {"all ran and busy: refused", {1, 2, 3}, {}, std::nullopt},
  };
  for (const auto& c : kPerAddress) {
    FakeSwarm swarm;
    ConnectionLimits l({.max_established_incoming_per_ip = 3});
    l.attach(swarm);
    for (ConnectionId id = 1; id <= 3; ++id)
      ASSERT_TRUE(l.handle_established_inbound(id, p[id], kAddr, kHost, kT0)) << c.why;
    swarm.ran = c.ran;
    swarm.idle = c.idle;
    auto r = l.handle_established_inbound(4, p[4], kAddr, kHost, kT0);
    EXPECT_EQ(static_cast<bool>(r), c.victim.has_value()) << c.why;
    if (c.victim) {
      EXPECT_EQ(swarm.closed, std::vector<ConnectionId>{*c.victim}) << c.why;
      EXPECT_EQ(l.established_total(), 3u) << c.why;
    } else {
      EXPECT_TRUE(swarm.closed.empty()) << c.why;
    }
  }

  FakeSwarm swarm;
  ConnectionLimits l({.max_established_per_peer = 1, .max_established_total = 3});
  l.attach(swarm);
  ASSERT_TRUE(l.handle_established_outbound(1, p[1], kHost, kT0));
  ASSERT_TRUE(l.handle_established_inbound(2, p[2], kAddr, kOther, kT0));
  ASSERT_TRUE(l.handle_established_inbound(3, p[3], kAddr, kQuiet, kT0));
  swarm.ran = {2, 3};
  EXPECT_FALSE(l.handle_established_inbound(4, p[4], kAddr, kHost, kT0)) << "our own dial that ran nothing yet stays";
  swarm.idle = {{1, 2s}, {3, 3s}};
  EXPECT_TRUE(l.handle_established_inbound(5, p[5], kAddr, kHost, kT0))
      << "the total gives the longest idle one's place";
  EXPECT_EQ(swarm.closed, std::vector<ConnectionId>{3});
  l.on_swarm_event(FromSwarmConnectionClosed{3, p[3], {}, 0}, {});
  EXPECT_EQ(l.established_total(), 3u) << "the close that follows is not counted twice";
  EXPECT_FALSE(l.handle_established_inbound(6, p[5], kAddr, kHost, kT0)) << "a peer past its own limit";
  EXPECT_EQ(swarm.closed.size(), 1u) << "makes no room for itself";
}

// A total full of busy connections: the address holding the most gives way
// to a quieter one (and to our own dials) with its newest connection; an
// address about as busy as the newcomer's does not.
TEST(ConnectionLimits, ABusyCrowdGivesWayToAQuieterAddress) {
  std::vector<PeerId> p;
  for (int i = 0; i < 9; ++i) p.push_back(Ed25519Keypair::generate().peer_id());
  FakeSwarm swarm;
  ConnectionLimits l({.max_established_total = 5});
  l.attach(swarm);
  const Multiaddr* from[] = {nullptr, &kHost, &kHost, &kHost, &kOther, &kOther};
  for (ConnectionId id = 1; id <= 5; ++id) {
    // Each younger than the one before.
    ASSERT_TRUE(l.handle_established_inbound(id, p[id], kAddr, *from[id], kT0 + id * 1ms));
  }
  swarm.ran = {1, 2, 3, 4, 5};
  EXPECT_FALSE(l.handle_established_inbound(6, p[6], kAddr, kOther, kT0 + 10ms)) << "3 is not 2 more than 2";
  EXPECT_TRUE(swarm.closed.empty());
  EXPECT_TRUE(l.handle_established_inbound(7, p[7], kAddr, kQuiet, kT0 + 10ms));
  EXPECT_EQ(swarm.closed, std::vector<ConnectionId>{3}) << "the newest of the busiest address";
  swarm.ran.insert(7);
  EXPECT_TRUE(l.handle_established_outbound(8, p[8], kQuiet, kT0 + 10ms));
  EXPECT_EQ(swarm.closed, (std::vector<ConnectionId>{3, 5})) << "the newest of the two busiest";
}

}  // namespace
}  // namespace p2p
