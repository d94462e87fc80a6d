// Event handling against a scripted node and a manual clock.
#include "apps/daemon/node/loop/transfer/transfer_events.hpp"

#include <gtest/gtest.h>

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/loop/transfer/transfer_test_support.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::chunk_cids;
using testing::found;
using testing::indexes;

// Each download() starts a download of `chunks` chunks of one share, hands it `provider` as the
// look-up's answer, connects that peer and starts Bitswap, so a test begins with wants already
// out; the receivers are kept in the fixture instead of being dropped with the call.
struct Events : testing::TransferFixture {
  const std::string cid = "share-cid";
  PeerId provider = p2p::test::random_peer();
  std::vector<OneshotReceiver<Result<void>>> receivers;

  // With 12 chunks this leaves 8 wants in flight (kWantWindow) and 4 pending, the split the
  // disconnect cases below count from.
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

// Only the last connection to a provider ends its wants; the case table also checks what follows
// for the provider: a local-network redial, or giving it up for a new look-up.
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
      {"the last one, nothing to redial or dial", 0, false, true, false, 1},
  };
  // State and node are rebuilt for each case so wants, dials and look-ups of one case are not
  // counted in the next.
  for (const auto& c : kCases) {
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::TransferScriptedNode{};
    if (c.lan) s.lan_peers[provider] = {*p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311")};
    const OpId op = download(12);
    // The local-network case keeps its provider through the redial at its recorded address; in the
    // last case no dial succeeds, so the provider is dropped and one look-up is started.
    node.dial_peer_fails = !c.keeps_provider;  // no address left to dial it at
    const auto lookups = node.lookups.size();
    // `remaining` is how many connections to the peer are still open after this one closes: 1
    // keeps everything as it was.
    disconnect(provider, c.remaining);
    const auto& d = s.download_ops.at(op);
    EXPECT_EQ(s.connected_peers.contains(provider), !c.requeued) << c.why;
    EXPECT_EQ(d.inflight.empty(), c.requeued) << c.why;
    // Requeued means 8 in flight plus 4 pending gives 12 pending, and the 8 cancelled wants are
    // exactly those that were in flight.
    EXPECT_EQ(d.pending.size(), c.requeued ? 12u : 4u) << c.why;
    EXPECT_EQ(node.cancelled.size(), c.requeued ? 8u : 0u) << c.why;
    EXPECT_EQ(d.provider.has_value(), c.keeps_provider) << c.why;
    EXPECT_EQ(node.lookups.size() - lookups, c.new_lookups) << c.why;
    // The peer's tags go only with its last connection, so a second open connection keeps them.
    EXPECT_EQ(s.peer_tags.contains(provider), !c.requeued)
        << c.why << ": DownloadProvider ends with the last connection";
    if (c.lan) {
      EXPECT_EQ(node.dials.back(), "/ip4/192.168.1.5/tcp/4311/p2p/" + provider.to_base58()) << c.why;
    }
  }
}

// mDNS keeps a gone peer's address for its whole time to live: a provider
// redialed there that does not come back is looked up again in Kademlia
// instead of being waited for until the download's deadline.
TEST_F(Events, AProviderRedialedOnTheLocalNetworkIsGivenUpWhenTheRedialFails) {
  // Two addresses of the same host, so the disconnect redials the provider twice and each failure
  // below accounts for one of them.
  const auto addr1 = *p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311");
  const auto addr2 = *p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4312");
  enum class Then { BothFail, OneFails, Silence, SilenceThenTick, Reconnects };
  const struct {
    const char* why;
    Then then;
    bool keeps_provider;
    std::size_t new_lookups;
  } kCases[] = {
      {"every redial fails", Then::BothFail, false, 1},
      {"one of two fails: the other is still out", Then::OneFails, true, 0},
      {"no answer yet, the first housekeeping round", Then::Silence, true, 0},
      {"no answer within a requery period", Then::SilenceThenTick, false, 1},
      {"the provider comes back", Then::Reconnects, true, 0},
  };
  for (const auto& c : kCases) {
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::TransferScriptedNode{};
    now = t0;
    node.dial_peer_fails = true;  // gone: only its local-network addresses were left
    s.lan_peers[provider] = {addr1, addr2};
    const OpId op = download(12);
    const auto dials = node.dials.size();
    disconnect(provider);
    // Both local-network addresses are dialed at once, each with the provider's peer id appended.
    ASSERT_EQ(node.dials.size(), dials + 2) << c.why;
    EXPECT_EQ(node.dials[dials], addr1.with_p2p(provider).to_string()) << c.why << ": the dial names the peer";
    const auto lookups = node.lookups.size();
    auto fail_dial = [&] {
      event(p2p::OutgoingConnectionError{++last_connection, provider, p2p::NetError(p2p::Errc::Io, "refused")});
    };
    // Silence runs housekeeping 2 s later, inside kProviderRequeryEvery, so the redial is still
    // waited for; SilenceThenTick runs it again 10 s after that, and the unanswered redial is
    // given up for one look-up, like two failures.
    switch (c.then) {
      case Then::BothFail:
        fail_dial();
        fail_dial();
        break;
      case Then::OneFails: fail_dial(); break;
      case Then::Silence:
        now += 2s;
        check_download_deadlines(node, s, now);
        break;
      case Then::SilenceThenTick:
        now += 2s;
        check_download_deadlines(node, s, now);
        now += kProviderRequeryEvery;
        check_download_deadlines(node, s, now);
        break;
      case Then::Reconnects:
        fail_dial();
        connect(provider);
        fail_dial();  // a late failure of the other address changes nothing
        break;
    }
    const auto& d = s.download_ops.at(op);
    EXPECT_EQ(d.provider.has_value(), c.keeps_provider) << c.why;
    EXPECT_EQ(node.lookups.size() - lookups, c.new_lookups) << c.why;
    // No outcome redials: a redial still out, or one that failed, is not started again by
    // housekeeping or by a late error.
    EXPECT_EQ(node.dials.size(), dials + 2) << c.why << ": a redial still out is not repeated";
    if (c.then == Then::Reconnects) {
      EXPECT_TRUE(d.provider_connected);
      EXPECT_EQ(d.inflight.size(), 8u) << "the wants run again";
    }
  }
}

// A download that starts while the only peer of the local network is away
// waits for its redial; when that fails, the look-up's answer is used.
TEST_F(Events, ADownloadStartedOnAnUnreachableLanPeerTakesTheLookedUpProvider) {
  // The local-network peer is the download's only candidate, so cmd_run_download picks it before
  // any look-up answers.
  const PeerId lan = p2p::test::random_peer();
  s.lan_peers[lan] = {*p2p::Multiaddr::parse("/ip4/192.168.1.7/tcp/4311")};
  node.dial_peer_fails = true;  // no other address known for it
  auto [tx, r] = reply<Result<void>>();
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(4), chunk_cids(4), std::move(tx), now);
  EXPECT_EQ(s.download_ops.at(op).provider, lan);
  // Its failed dial drops it as provider and ends its DownloadProvider tag; the look-up result
  // afterwards installs the other peer, and connecting it sends all 4 wants, fewer than the
  // window.
  event(p2p::OutgoingConnectionError{++last_connection, lan, p2p::NetError(p2p::Errc::Io, "refused")});
  EXPECT_FALSE(s.download_ops.at(op).provider.has_value());
  EXPECT_FALSE(s.peer_tags.contains(lan) && s.peer_tags.at(lan).contains(PeerTag::DownloadProvider));
  node.dial_peer_fails = false;
  on_download_providers(node, s, op, found({provider}, cid), now);
  EXPECT_EQ(s.download_ops.at(op).provider, provider);
  connect(provider);
  EXPECT_EQ(s.download_ops.at(op).inflight.size(), 4u);
}

// The download never got a provider, so the close of any peer's connection starts a look-up for
// it.
TEST_F(Events, AnUnrelatedClosedConnectionStillLooksUpProvidersForOrphans) {
  auto [tx, r] = reply<Result<void>>();
  cmd_run_download(node, s, cid, 7, indexes(3), chunk_cids(3), std::move(tx), now);
  const auto lookups = node.lookups.size();
  const PeerId other = p2p::test::random_peer();
  connect(other);
  disconnect(other);
  EXPECT_EQ(node.lookups.size(), lookups + 1);
}

// Candidate deadline is now plus (3 s per chunk + 60 s slack), capped at 3600 s: 12 chunks give 96
// s; 2000 chunks give 6060 s, capped to 3600 s.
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
    // Disconnect may drop the provider; it is set back so the reconnection finds it as the
    // download's provider.
    s.download_ops.at(op).provider = provider;  // kept, as a redial would
    now = t0 + c.reconnect_at;
    connect(provider);
    // At 10 s the candidate is 106 s, earlier than the 180 s already set, so the deadline stays;
    // at 170 s the candidate 266 s replaces it.
    EXPECT_EQ(s.download_ops.at(op).deadline - t0, c.want_deadline) << c.why;
    EXPECT_TRUE(s.download_ops.at(op).provider_connected) << c.why;
  }
}

// One dial per peer covers all its addresses at once (dials_at), never one dial per address
// (dials).
TEST_F(Events, AnMdnsPeerIsDialedAtEveryAddressOnlyWhenNotConnected) {
  const auto loop = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4311");
  const auto addr = *p2p::Multiaddr::parse("/ip4/192.168.1.9/tcp/4311");
  const auto other = *p2p::Multiaddr::parse("/ip4/10.1.2.3/tcp/4311");
  using Found = std::vector<std::pair<PeerId, p2p::Multiaddr>>;
  // One announcement, the loopback address first (a node listening on
  // 0.0.0.0 announces it): one dial of the peer, loopback last.
  on_mdns_discovered(node, s, Found{{provider, loop}, {provider, addr}}, now);
  ASSERT_EQ(node.dials_at.size(), 1u);
  // The announcement listed loopback first; lan_dial_order puts it after the private address.
  EXPECT_EQ(node.dials_at.back(), addr.to_string() + " " + loop.to_string());
  EXPECT_TRUE(node.dials.empty()) << "no dial by address alone";
  EXPECT_TRUE(s.peer_tags.at(provider).contains(PeerTag::Lan));
  // Another address or announcement while that dial is out: no second dial.
  on_mdns_discovered(node, s, Found{{provider, other}}, now + std::chrono::seconds(5));
  on_mdns_discovered(node, s, Found{{provider, addr}}, now + std::chrono::seconds(5));
  EXPECT_EQ(node.dials_at.size(), 1u);
  // Every announced address is recorded even while no dial is made: loopback, private and the 10.x
  // one.
  EXPECT_EQ(s.lan_peers.at(provider).size(), 3u);
  // A failed dial lets the next announcement dial again, at every address
  // known, and so does one that never answered.
  on_outgoing_connection_error(node, s, provider, "connection refused", now + std::chrono::seconds(6));
  on_mdns_discovered(node, s, Found{{provider, other}}, now + std::chrono::seconds(7));
  ASSERT_EQ(node.dials_at.size(), 2u);
  // The redial uses all three recorded addresses, in recorded order with loopback moved last:
  // private, 10.x, loopback.
  EXPECT_EQ(node.dials_at.back(), addr.to_string() + " " + other.to_string() + " " + loop.to_string());
  // No error arrived for the dial made at 7 s, yet by 37 s a new announcement dials again.
  on_mdns_discovered(node, s, Found{{provider, other}}, now + std::chrono::seconds(37));
  EXPECT_EQ(node.dials_at.size(), 3u);
  connect(provider);
  on_mdns_discovered(node, s, Found{{provider, addr}}, now + std::chrono::seconds(80));
  EXPECT_EQ(node.dials_at.size(), 3u) << "already connected: no second connection";
  // Expiry removes one address at a time; the peer's entry goes only with its last address.
  on_mdns_expired(s, provider, other);
  on_mdns_expired(s, provider, loop);
  EXPECT_EQ(s.lan_peers.at(provider).size(), 1u);
  on_mdns_expired(s, provider, addr);
  EXPECT_FALSE(s.lan_peers.contains(provider));
  EXPECT_TRUE(s.peer_tags.at(provider).contains(PeerTag::Lan)) << "the tag outlives the address";
}

// A start-providing query answers its waiter once with success; a look-up feeds its download only
// with the first batch.
TEST_F(Events, KademliaResultsReachTheirWaiterOnlyWithTheFirstReport) {
  auto [tx, r] = reply<Result<void>>();
  s.pending_kad.emplace(41, StartProvidingQuery{cid, std::move(tx)});
  on_kad_query_result(node, s, 41, p2p::StartProvidingResult(p2p::AddProviderOk{{}, 3}), now);
  auto out = take(std::move(r));
  ASSERT_TRUE(out && *out);

  auto [tx2, r2] = reply<Result<void>>();
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(2), chunk_cids(2), std::move(tx2), now);
  // The download's provider look-up is the scripted node's last query, so its id routes the
  // results below.
  const auto q = node.last_lookup;
  on_kad_query_result(node, s, q, found({provider}, cid), now);
  const PeerId later = p2p::test::random_peer();
  s.download_ops.at(op).provider.reset();
  // The provider was cleared by hand, so a routed second batch would have set `later`; it stays
  // empty.
  on_kad_query_result(node, s, q, found({later}, cid), now);
  EXPECT_FALSE(s.download_ops.at(op).provider) << "a later batch of the same lookup is not routed";
}

// A peer is kept only when its version matches and the manifest protocol appears exactly in its
// list; otherwise it is disconnected and not recorded as a peer of this system.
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
    node = testing::TransferScriptedNode{};
    const PeerId p = p2p::test::random_peer();
    connect(p);
    identify(p, c.version, c.protocols);
    EXPECT_EQ(node.disconnected.empty(), c.accepted) << c.why;
    EXPECT_EQ(s.velquin_peers.contains(p), c.accepted) << c.why;
  }
}

}  // namespace
}  // namespace velquin::daemon
