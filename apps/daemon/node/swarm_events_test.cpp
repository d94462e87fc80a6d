// Event handling against a scripted node and a manual clock.
#include "apps/daemon/node/swarm_events.hpp"

#include <gtest/gtest.h>

#include "apps/daemon/node/download_op.hpp"
#include "apps/daemon/node/road_test_support.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::chunk_cids;
using testing::found;
using testing::indexes;

// Each download(n) starts a download of n chunks of `cid` (task id 7), has its provider lookup
// name `provider`, connects that provider and sends wants. With kWantWindow at 8, n = 12 leaves 8
// wants in flight and 4 chunk indexes pending.
struct Events : testing::RoadFixture {
  const std::string cid = "share-cid";
  PeerId provider = p2p::test::random_peer();
  // Holds each download's reply receiver for as long as the fixture lives.
  std::vector<OneshotReceiver<Result<void>>> receivers;

  OpId download(std::uint64_t chunks) {
    auto [tx, r] = reply<Result<void>>();
    receivers.push_back(std::move(r));
    const OpId op = cmd_run_download(node, s, cid, 7, indexes(chunks), chunk_cids(chunks), std::move(tx), now);
    on_download_providers(node, s, op, found({provider}, cid), now);
    connect(provider);
    try_start_bitswap_queries(node, s, now);
    return op;
  }
};

// `remaining` is the number of connections to the provider still open after the close. Requeuing
// puts all 12 indexes back in `pending` and cancels the 8 wants. A provider on the local network
// is redialed and kept; one with nothing to redial is dropped, and its orphaned download starts
// one new lookup.
TEST_F(Events, AClosedConnectionEndsAPeersWantsOnlyWhenNoneRemains) {
  const struct {
    const char* why;
    std::size_t remaining;
    bool lan;
    bool requeued;
    bool keeps_provider;
    std::size_t new_lookups;
  } kCases[] = {
      {"another connection stays open", 1, false, false, true, 0},
      {"the last one, provider on the local network", 0, true, true, true, 0},
      {"the last one, nothing to redial", 0, false, true, false, 1},
  };
  for (const auto& c : kCases) {
    // LoopState{} clears the start-up grace, so each case sets it again to t0.
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::RoadScriptedNode{};
    if (c.lan) s.lan_peers[provider] = {*p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311")};
    const OpId op = download(12);
    // Counted after download() so that only the lookups caused by the close are compared.
    const auto lookups = node.lookups.size();
    disconnect(provider, c.remaining);
    const auto& d = s.downloads.at(op);
    EXPECT_EQ(s.connected_peers.contains(provider), !c.requeued) << c.why;
    EXPECT_EQ(d.inflight.empty(), c.requeued) << c.why;
    EXPECT_EQ(d.pending.size(), c.requeued ? 12u : 4u) << c.why;
    EXPECT_EQ(node.cancelled.size(), c.requeued ? 8u : 0u) << c.why;
    EXPECT_EQ(d.provider.has_value(), c.keeps_provider) << c.why;
    EXPECT_EQ(node.lookups.size() - lookups, c.new_lookups) << c.why;
    EXPECT_EQ(s.peer_tags.contains(provider), !c.requeued) << c.why << ": DownloadProvider ends with the last connection";
    if (c.lan) { EXPECT_EQ(node.dials.back(), "/ip4/192.168.1.5/tcp/4311") << c.why; }
  }
}

// No provider report ever reaches this download, so it stays without a provider. Closing a
// connection to an unrelated peer still makes it look again: one lookup more.
TEST_F(Events, AnUnrelatedClosedConnectionStillLooksUpProvidersForOrphans) {
  auto [tx, r] = reply<Result<void>>();
  cmd_run_download(node, s, cid, 7, indexes(3), chunk_cids(3), std::move(tx), now);
  const auto lookups = node.lookups.size();
  const PeerId other = p2p::test::random_peer();
  connect(other);
  disconnect(other);
  EXPECT_EQ(node.lookups.size(), lookups + 1);
}

// The new deadline is the reconnection time plus 3 s per missing chunk plus 60 s, capped at 3600
// s, and it is taken only when later. With 12 chunks: 36 + 60 = 96 s. At 10 s the candidate is 106
// s, earlier than the first deadline of 180 s, which stays. With 2000 chunks: 6060 s, capped at
// 3600.
TEST_F(Events, AReconnectingProviderMovesTheDeadlineLaterOnly) {
  const struct {
    const char* why;
    std::uint64_t chunks;
    std::chrono::seconds reconnect_at;
    std::chrono::seconds want_deadline;  // from t0
  } kCases[] = {
      {"12 chunks: 96 s from the reconnection", 12, 170s, 170s + 96s},
      {"an earlier candidate leaves it", 12, 10s, 180s},
      {"2000 chunks: capped at an hour", 2000, 100s, 100s + 3600s},
  };
  for (const auto& c : kCases) {
    s = LoopState{};
    s.startup_grace_until = t0;
    now = t0;
    const OpId op = download(c.chunks);
    disconnect(provider);
    // With no local address to redial, the disconnect dropped the provider; restoring it lets the
    // reconnection count as the download's provider's.
    s.downloads.at(op).provider = provider;  // kept, as a redial would
    now = t0 + c.reconnect_at;
    connect(provider);
    EXPECT_EQ(s.downloads.at(op).deadline - t0, c.want_deadline) << c.why;
    EXPECT_TRUE(s.downloads.at(op).provider_connected) << c.why;
  }
}

// A discovered address is dialed only while the peer has no connection. Expiry removes the
// address, but the Lan tag stays.
TEST_F(Events, AnMdnsPeerIsDialedOnlyWhenNotConnected) {
  const auto addr = *p2p::Multiaddr::parse("/ip4/192.168.1.9/tcp/4311");
  on_mdns_discovered(node, s, provider, addr);
  EXPECT_EQ(node.dials.size(), 1u);
  EXPECT_TRUE(s.peer_tags.at(provider).contains(PeerTag::Lan));
  connect(provider);
  on_mdns_discovered(node, s, provider, addr);
  EXPECT_EQ(node.dials.size(), 1u) << "already connected: no second connection";
  EXPECT_EQ(s.lan_peers.at(provider).size(), 1u);
  on_mdns_expired(s, provider, addr);
  EXPECT_FALSE(s.lan_peers.contains(provider));
  EXPECT_TRUE(s.peer_tags.at(provider).contains(PeerTag::Lan)) << "the tag outlives the address";
}

// The first report of a query answers its waiter. After a download's first `found` report, another
// batch for the same query id is not routed to the download.
TEST_F(Events, KademliaResultsReachTheirWaiterOnlyWithTheFirstReport) {
  auto [tx, r] = reply<Result<void>>();
  s.pending_kad.emplace(41, PendingKadQuery::StartProviding{cid, std::move(tx)});
  on_kad_query_result(node, s, 41, p2p::StartProvidingResult(p2p::AddProviderOk{{}, 3}), now);
  auto out = take(std::move(r));
  ASSERT_TRUE(out && *out);

  auto [tx2, r2] = reply<Result<void>>();
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(2), chunk_cids(2), std::move(tx2), now);
  const auto q = node.last_lookup;
  on_kad_query_result(node, s, q, found({provider}, cid), now);
  const PeerId later = p2p::test::random_peer();
  s.downloads.at(op).provider.reset();
  on_kad_query_result(node, s, q, found({later}, cid), now);
  EXPECT_FALSE(s.downloads.at(op).provider) << "a later batch of the same lookup is not routed";
}

// Only a peer whose Identify shows both the expected version and kManifestProtocol exactly is kept
// in velquin_peers. Every other case is disconnected, including a protocol that merely starts with
// the same text.
TEST_F(Events, AnIdentifyOfAnotherSystemDisconnectsThePeer) {
  const struct {
    const char* why;
    std::string version;
    std::vector<std::string> protocols;
    bool accepted;
  } kCases[] = {
      {"this system", "/velquin/1", {"/ipfs/id/1.0.0", std::string(kManifestProtocol)}, true},
      {"no manifest protocol", "/velquin/1", {"/ipfs/id/1.0.0"}, false},
      {"another network's version", "/ipfs/0.1.0", {std::string(kManifestProtocol)}, false},
      {"a protocol that only starts alike", "/velquin/1", {std::string(kManifestProtocol) + "x"}, false},
  };
  for (const auto& c : kCases) {
    node = testing::RoadScriptedNode{};
    const PeerId p = p2p::test::random_peer();
    connect(p);
    identify(p, c.version, c.protocols);
    EXPECT_EQ(node.disconnected.empty(), c.accepted) << c.why;
    EXPECT_EQ(s.velquin_peers.contains(p), c.accepted) << c.why;
  }
}

}  // namespace
}  // namespace velquin::daemon
