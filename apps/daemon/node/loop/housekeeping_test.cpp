// Connection trimming and relay reservations on the loop's tables, against a
// scripted node, with the instants set by hand.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "apps/daemon/node/loop/scripted_node_test.hpp"
#include "apps/daemon/node/loop/loop_steps.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedNode;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1000);

PeerId new_peer() { return p2p::Ed25519Keypair::generate().peer_id(); }
Multiaddr ma(const std::string& text) { return *Multiaddr::parse(text); }

LoopState fresh_state() {
  LoopState s;
  s.max_connections = 96;
  s.trim_target = 64;
  s.startup_grace_until = kT0 + 30s;
  return s;
}

TEST(Trimming, CountsTagsAndProviders) {
  const struct {
    std::size_t peers;
    std::size_t providers;  // the first ones, tagged DownloadProvider
    std::size_t tagged;     // the next ones, tagged Bootstrap
    bool in_grace;
    std::size_t want_trimmed;
    std::size_t want_tagged_trimmed;
    const char* why;
  } kCases[] = {
      {96, 0, 0, false, 0, 0, "96 peers are within bounds"},
      {97, 0, 0, false, 33, 0, "97 peers: down to 64"},
      {97, 0, 0, true, 0, 0, "nothing is trimmed during the start-up grace"},
      {97, 90, 0, false, 7, 0, "providers are skipped and do not count"},
      {97, 97, 0, false, 0, 0, "only providers: nothing to trim"},
      {97, 0, 70, false, 33, 6, "tagged peers go only after every untagged one"},
  };
  for (const auto& c : kCases) {
    boost::asio::io_context io;
    ScriptedNode node(io.get_executor());
    LoopState s = fresh_state();
    std::vector<PeerId> peers;
    for (std::size_t i = 0; i < c.peers; ++i) {
      peers.push_back(new_peer());
      // Peer i connected i seconds after the first: the first is the oldest.
      s.connected_peers[peers.back()] = kT0 + std::chrono::seconds(i);
      node.connected.insert(peers.back());
      if (i < c.providers) add_peer_tag(s, peers.back(), PeerTag::DownloadProvider);
      else if (i < c.providers + c.tagged) add_peer_tag(s, peers.back(), PeerTag::Bootstrap);
    }
    const TimePoint now = c.in_grace ? kT0 + 29s : kT0 + 200s;
    trim_connections(node, s, now);
    EXPECT_EQ(node.disconnects.size(), c.want_trimmed) << c.why;
    EXPECT_EQ(s.connected_peers.size(), c.peers - c.want_trimmed) << c.why;
    std::size_t tagged_trimmed = 0;
    for (const auto& p : node.disconnects) {
      EXPECT_FALSE(s.connected_peers.contains(p)) << c.why;
      EXPECT_FALSE(s.peer_tags.contains(p)) << c.why;
      const auto i = static_cast<std::size_t>(std::find(peers.begin(), peers.end(), p) - peers.begin());
      EXPECT_GE(i, c.providers) << "a provider was trimmed: " << c.why;
      if (i < c.providers + c.tagged) ++tagged_trimmed;
    }
    EXPECT_EQ(tagged_trimmed, c.want_tagged_trimmed) << c.why;
    // Among the untagged the longest connected go first: what is trimmed of
    // them is a prefix of the untagged peers in connection order.
    if (c.want_trimmed > 0 && c.tagged == 0 && c.providers == 0) {
      for (std::size_t i = 0; i < c.peers; ++i)
        EXPECT_EQ(s.connected_peers.contains(peers[i]), i >= c.want_trimmed) << c.why << " peer " << i;
    }
    if (c.tagged > 0) {
      // The tagged ones trimmed are the longest connected of the tagged.
      for (std::size_t i = c.providers; i < c.providers + c.tagged; ++i)
        EXPECT_EQ(s.connected_peers.contains(peers[i]), i - c.providers >= c.want_tagged_trimmed) << c.why;
    }
  }
}

struct RelayFixture {
  boost::asio::io_context io;
  ScriptedNode node{io.get_executor()};
  LoopState s = fresh_state();
  std::vector<PeerId> relays;

  explicit RelayFixture(std::size_t candidates) {
    for (std::size_t i = 0; i < candidates; ++i) {
      relays.push_back(new_peer());
      s.relay_candidates[relays.back()] = ma("/ip4/5.6.7." + std::to_string(i + 1) + "/tcp/4311");
    }
  }
  std::set<PeerId> asked() const { return s.requested_relays; }
};

// Relays that never answer: the outstanding requests count toward the three,
// so further calls ask nobody new until the requests are given up.
TEST(RelayReservations, SilentRelaysAreNotAllAskedAtOnce) {
  RelayFixture f(5);
  maybe_request_relay_reservations(f.node, f.s, kT0);
  EXPECT_EQ(f.node.listens.size(), 3u);
  EXPECT_EQ(f.s.pending_relay_reservations.size(), 3u);
  for (const auto& l : f.node.listens) EXPECT_TRUE(l.ends_with("/p2p-circuit")) << l;

  // Every identify answer calls again: nobody new is asked while three are outstanding.
  for (int i = 0; i < 10; ++i) maybe_request_relay_reservations(f.node, f.s, kT0 + std::chrono::seconds(i));
  EXPECT_EQ(f.node.listens.size(), 3u);

  expire_relay_reservations(f.node, f.s, kT0 + 59s);
  EXPECT_TRUE(f.node.removed_listeners.empty());
  const auto first_three = f.asked();

  // Given up after the time-out: their listeners are removed and the two
  // remaining candidates are asked; the silent ones are not asked again.
  expire_relay_reservations(f.node, f.s, kT0 + 60s);
  EXPECT_EQ(f.node.removed_listeners.size(), 3u);
  EXPECT_EQ(f.node.listens.size(), 5u);
  EXPECT_EQ(f.asked().size(), 5u);
  for (const auto& p : first_three) EXPECT_TRUE(f.asked().contains(p));
  expire_relay_reservations(f.node, f.s, kT0 + 121s);
  EXPECT_EQ(f.node.listens.size(), 5u) << "every candidate was asked once";
}

TEST(RelayReservations, TargetCountsAndFailures) {
  {
    RelayFixture f(4);
    for (int i = 0; i < 3; ++i) add_peer_tag(f.s, new_peer(), PeerTag::Relay);
    maybe_request_relay_reservations(f.node, f.s, kT0);
    EXPECT_TRUE(f.node.listens.empty()) << "three active relays are enough";
  }
  {
    RelayFixture f(4);
    add_peer_tag(f.s, new_peer(), PeerTag::Relay);
    maybe_request_relay_reservations(f.node, f.s, kT0);
    EXPECT_EQ(f.node.listens.size(), 2u) << "one active: at most two asked";
  }
  {
    // An accepted reservation turns an outstanding request into an active relay.
    RelayFixture f(4);
    maybe_request_relay_reservations(f.node, f.s, kT0);
    // Candidates are asked in random order: accept one that was asked.
    ASSERT_EQ(f.asked().size(), 3u);
    on_relay_reservation_accepted(f.s, *f.asked().begin(), false);
    EXPECT_EQ(f.s.pending_relay_reservations.size(), 2u);
    maybe_request_relay_reservations(f.node, f.s, kT0 + 1s);
    EXPECT_EQ(f.node.listens.size(), 3u);
    expire_relay_reservations(f.node, f.s, kT0 + 61s);
    EXPECT_EQ(f.node.removed_listeners.size(), 2u) << "the accepted one is not given up";
    EXPECT_EQ(f.node.listens.size(), 4u) << "the fourth candidate takes a given-up place";
  }
  {
    // A failed listen is not retried, and does not count as outstanding.
    RelayFixture f(3);
    f.node.refuse_listen.insert(relay_reservation_addr(f.s.relay_candidates[f.relays[0]], f.relays[0]).to_string());
    maybe_request_relay_reservations(f.node, f.s, kT0);
    EXPECT_EQ(f.node.listens.size(), 3u);
    EXPECT_EQ(f.s.pending_relay_reservations.size(), 2u);
    maybe_request_relay_reservations(f.node, f.s, kT0 + 1s);
    EXPECT_EQ(f.node.listens.size(), 3u) << "the failed candidate stays requested";
  }
}

TEST(DialedCircuits, ForgetEveryAddressNamingThePeer) {
  const PeerId p = new_peer(), q = new_peer(), r = new_peer();
  std::set<std::string> circuits{
      "/ip4/1.2.3.4/tcp/4311/p2p/" + p.to_base58() + "/p2p-circuit/p2p/" + q.to_base58(),
      "/ip4/1.2.3.4/tcp/4311/p2p/" + q.to_base58() + "/p2p-circuit/p2p/" + p.to_base58(),
      "/ip4/1.2.3.4/tcp/4311/p2p/" + q.to_base58() + "/p2p-circuit/p2p/" + r.to_base58(),
  };
  forget_dialed_circuits(circuits, p);
  EXPECT_EQ(circuits, (std::set<std::string>{"/ip4/1.2.3.4/tcp/4311/p2p/" + q.to_base58() + "/p2p-circuit/p2p/" +
                                             r.to_base58()}));
}

}  // namespace
}  // namespace velquin::daemon
