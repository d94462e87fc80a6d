// Chunk downloads against a scripted node and a manual clock.
#include "apps/daemon/node/loop/transfer/download_op.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"
#include "apps/daemon/node/loop/transfer/transfer_test_support.hpp"
#include "apps/daemon/node/loop/transfer/transfer_events.hpp"
#include "base/log.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::chunk_cids;
using testing::found;
using testing::indexes;

TEST(DownloadDeadline, AllowsThreeSecondsPerChunkWithinItsBounds) {
  const TimePoint now{};
  const struct {
    const char* why;
    std::uint64_t missing;
    std::uint64_t request_timeout;
    std::uint64_t want_secs;
  } kCases[] = {
      {"3 × 100 + 60", 100, 180, 360},
      {"capped at an hour", 2000, 180, 3600},
      {"at least the request time-out", 10, 180, 180},
      {"no chunks: the time-out", 0, 180, 180},
      {"a time-out past the cap is capped", 1, 100000, 3600},
      {"a count whose product would wrap", UINT64_MAX / 2, 180, 3600},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(download_deadline(c.missing, c.request_timeout, now) - now, std::chrono::seconds(c.want_secs)) << c.why;
}

struct Download : testing::TransferFixture {
  const std::string cid = "share-cid";
  PeerId provider = p2p::test::random_peer();
  std::vector<std::string> cids = chunk_cids(20);
  std::optional<OneshotReceiver<Result<void>>> rx;

  // A download of `missing` whose provider (found on Kademlia) is connected.
  OpId start(std::vector<std::uint64_t> missing, bool connect_provider = true) {
    auto [tx, r] = reply<Result<void>>();
    rx.emplace(std::move(r));
    const OpId op = cmd_run_download(node, s, cid, 7, std::move(missing), cids, std::move(tx), now);
    on_download_providers(node, s, op, found({provider}, cid), now);
    if (connect_provider) connect(provider);
    try_start_bitswap_queries(node, s, now);
    return op;
  }
  std::optional<Result<void>> outcome() { return take(std::move(*rx)); }

  // The loop's chunk stores: each ends at once, with `store_error` when set.
  std::optional<std::string> store_error;
  std::vector<std::uint64_t> stored_indexes;
  void SetUp() override {
    s.chunk_writes =
        std::make_shared<ChunkWrites>(io.get_executor(),
                                      [this](std::int64_t, std::uint64_t index, p2p::BlockBytes,
                                             std::optional<std::string>) -> boost::asio::awaitable<Result<void>> {
                                        stored_indexes.push_back(index);
                                        if (store_error) co_return fail(*store_error);
                                        co_return Result<void>{};
                                      });
  }
  // Bitswap answers want `q` with its block (the loop's handler): the
  // chunk's store starts.
  void receive(p2p::BitswapQueryId q) {
    const p2p::Cid block = *p2p::Cid::parse(node.wants.at(q));
    on_bitswap_event(node, s, p2p::BitswapBlockReceived{q, block, p2p::BlockBytes{}, provider}, now);
  }
  // The stores started so far end; their outcomes, in order, as the loop's step takes them.
  std::vector<StoredChunk> stores_ended() {
    io.poll();
    io.restart();
    std::vector<StoredChunk> out;
    auto& done = s.chunk_writes->results->done;
    while (!done.empty()) {
      out.push_back(std::move(done.front()));
      done.pop_front();
    }
    return out;
  }
  // The stores started so far end and the loop carries their downloads on.
  void stores_end() {
    for (auto& c : stores_ended()) on_chunk_stored(node, s, std::move(c), now);
  }
  // Answers want `q` with its block, stored at once.
  void deliver(p2p::BitswapQueryId q) {
    receive(q);
    stores_end();
  }
  // Bitswap fails want `q` (the loop's handler).
  void want_fails(p2p::BitswapQueryId q, p2p::BitswapFailure why, std::string_view reason) {
    on_bitswap_event(node, s, p2p::BitswapQueryFailed{q, *p2p::Cid::parse(node.wants.at(q)), why, std::string(reason)},
                     now);
  }
};

TEST_F(Download, KeepsEightWantsOutInChunkOrderAndCompletesWhenAllAreIn) {
  const OpId op = start(indexes(20));
  ASSERT_EQ(node.wants.size(), 8u);
  EXPECT_EQ(node.wants.at(1), cids[0]);
  EXPECT_EQ(node.wants.at(8), cids[7]);
  EXPECT_EQ(s.peer_tags.at(provider).count(PeerTag::DownloadProvider), 1u);
  for (p2p::BitswapQueryId q = 1; q <= 20; ++q) {
    deliver(q);
    if (q < 20) {
      EXPECT_EQ(s.download_ops.at(op).inflight.size(), std::min<std::size_t>(8, 20 - q)) << q;
    }
  }
  EXPECT_EQ(node.wants.size(), 20u);
  EXPECT_FALSE(s.download_ops.contains(op));
  EXPECT_FALSE(s.peer_tags.contains(provider)) << "the finished download leaves no tag";
  auto r = outcome();
  ASSERT_TRUE(r && *r);
}

// Blocks received and handed to their stores (as on_bitswap_event does), then
// the stores' outcomes: chunks being stored count in the want window and hold
// back the download's end.
TEST_F(Download, ChunksBeingStoredCountInTheWindowAndHoldBackTheEnd) {
  const OpId op = start(indexes(12));
  ASSERT_EQ(node.wants.size(), 8u);
  const auto received = [&](p2p::BitswapQueryId q) {
    receive(q);
    try_start_bitswap_queries(node, s, now);  // as after every event
  };
  for (p2p::BitswapQueryId q = 1; q <= 3; ++q) received(q);
  EXPECT_EQ(node.wants.size(), 8u) << "received but not stored: no new want";
  std::vector<StoredChunk> storing = stores_ended();
  ASSERT_EQ(storing.size(), 3u);
  for (auto& c : storing) on_chunk_stored(node, s, std::move(c), now);
  EXPECT_EQ(node.wants.size(), 11u);
  EXPECT_EQ(s.download_ops.at(op).completed, 3u);

  for (p2p::BitswapQueryId q = 4; q <= 11; ++q) received(q);
  EXPECT_EQ(node.wants.size(), 11u) << "eight chunks being stored fill the window";
  storing = stores_ended();
  ASSERT_EQ(storing.size(), 8u);
  on_chunk_stored(node, s, std::move(storing[0]), now);
  EXPECT_EQ(node.wants.size(), 12u);
  received(12);
  for (auto& c : stores_ended()) storing.push_back(std::move(c));
  ASSERT_TRUE(s.download_ops.at(op).pending.empty() && s.download_ops.at(op).inflight.empty());
  for (std::size_t i = 1; i + 1 < storing.size(); ++i) on_chunk_stored(node, s, std::move(storing[i]), now);
  EXPECT_TRUE(s.download_ops.contains(op)) << "nothing pending or wanted, but one chunk is still being stored";
  try_start_bitswap_queries(node, s, now);
  EXPECT_TRUE(s.download_ops.contains(op));
  on_chunk_stored(node, s, std::move(storing.back()), now);
  EXPECT_FALSE(s.download_ops.contains(op));
  EXPECT_EQ(node.wants.size(), 12u);
  auto r = outcome();
  ASSERT_TRUE(r && *r);
}

TEST_F(Download, AChunkThatCannotBeStoredEndsTheDownloadWithItsError) {
  const OpId op = start(indexes(12));
  store_error = "no space left on device";
  deliver(1);
  EXPECT_FALSE(s.download_ops.contains(op));
  EXPECT_TRUE(s.bitswap_queries.empty()) << "its other wants are forgotten";
  auto r = outcome();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().full().find("no space left on device"), std::string::npos);
}

// The caller records the outcome on the task ("paused" with the error); a
// chunk stored after that would set the task "downloading" again with
// nothing running. So a failure waits for the stores under way.
TEST_F(Download, AFailureIsAnsweredOnlyOnceTheChunksBeingStoredAre) {
  const OpId op = start(indexes(12));
  auto answer = std::make_shared<std::optional<Result<void>>>();
  boost::asio::co_spawn(
      io,
      [](OneshotReceiver<Result<void>> r, std::shared_ptr<std::optional<Result<void>>> o)
          -> boost::asio::awaitable<void> { *o = co_await r.receive(); }(std::move(*rx), answer),
      boost::asio::detached);
  const auto answered = [&] {
    io.poll();
    io.restart();
    return answer->has_value();
  };
  for (p2p::BitswapQueryId q = 1; q <= 3; ++q) receive(q);
  std::vector<StoredChunk> storing = stores_ended();
  ASSERT_EQ(storing.size(), 3u);
  complete_download_with_cancel(node, s, op, ContextError("the provider no longer shares this file"));
  EXPECT_FALSE(s.download_ops.contains(op));
  EXPECT_TRUE(s.bitswap_queries.empty()) << "its other wants are forgotten at once";
  EXPECT_FALSE(answered()) << "three chunks are still being stored";
  on_chunk_stored(node, s, std::move(storing[0]), now);
  on_chunk_stored(node, s, std::move(storing[1]), now);
  EXPECT_FALSE(answered());
  EXPECT_EQ(node.wants.size(), 8u) << "no want for an ended download";
  on_chunk_stored(node, s, std::move(storing[2]), now);
  ASSERT_TRUE(answered());
  ASSERT_FALSE(**answer);
  EXPECT_EQ((*answer)->error().full(), "the provider no longer shares this file");
  EXPECT_TRUE(s.ending_downloads.empty());
}
TEST_F(Download, NothingMissingCompletesOnceTheProviderIsConnectedWithoutAWant) {
  const OpId op = start({}, false);
  EXPECT_TRUE(s.download_ops.contains(op)) << "waits for the provider's connection";
  connect(provider);
  try_start_bitswap_queries(node, s, now);
  EXPECT_FALSE(s.download_ops.contains(op));
  EXPECT_TRUE(node.wants.empty());
  auto r = outcome();
  ASSERT_TRUE(r && *r);
}

TEST_F(Download, AChunkWithoutAUsableIdentifierFailsTheDownloadNamingIt) {
  const struct {
    const char* why;
    std::uint64_t bad_index;
    std::string cid_text;  // replaces the chunk's CID; empty: the list is cut before it
    std::string want;
  } kCases[] = {
      {"index past the list", 19, "", "chunk 19 of download task 7 has no chunk identifier (19 listed)"},
      {"text that is no CID", 3, "not-a-cid",
       "chunk 3 of download task 7 has an unusable chunk identifier \"not-a-cid\""},
  };
  for (const auto& c : kCases) {
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::TransferScriptedNode{};
    cids = chunk_cids(20);
    if (c.cid_text.empty()) cids.resize(c.bad_index);
    else cids[c.bad_index] = c.cid_text;
    const OpId op = start({0, 1, c.bad_index, 4});
    EXPECT_FALSE(s.download_ops.contains(op)) << c.why;
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << c.why;
    EXPECT_EQ(r->error().what(), c.want) << c.why;
    EXPECT_EQ(node.cancelled.size(), node.wants.size()) << c.why << ": the wants already out are cancelled";
    EXPECT_TRUE(s.bitswap_queries.empty()) << c.why;
  }
}

TEST_F(Download, AWantIsStalledOnlyWhenMoreThanThirtySecondsOld) {
  const OpId op = start({0, 1});
  const struct {
    const char* why;
    std::chrono::milliseconds after;
    bool stalled;
  } kCases[] = {
      {"exactly 30 s", 30000ms, false},
      {"30 s and a fraction", 30001ms, true},
  };
  for (const auto& c : kCases) {
    now = t0 + c.after;
    const auto before = node.wants.size();
    check_deadlines(node, s, now);
    EXPECT_EQ(node.wants.size() > before, c.stalled) << c.why;
    EXPECT_EQ(node.cancelled.size(), c.stalled ? 2u : 0u) << c.why;
  }
  const auto& d = s.download_ops.at(op);
  EXPECT_EQ(d.inflight.size(), 2u) << "asked again at once";
  EXPECT_EQ(s.bitswap_queries.size(), 2u);
}

TEST_F(Download, ProviderLookupsAreAtLeastTenSecondsApart) {
  auto [tx, r] = reply<Result<void>>();
  rx.emplace(std::move(r));
  cmd_run_download(node, s, cid, 7, indexes(3), cids, std::move(tx), now);
  ASSERT_EQ(node.lookups.size(), 1u);
  const struct {
    std::chrono::seconds at;
    std::size_t lookups;
  } kTicks[] = {{0s, 2}, {2s, 2}, {9s, 2}, {10s, 3}, {12s, 3}, {20s, 4}};
  for (const auto& t : kTicks) {
    now = t0 + t.at;
    check_deadlines(node, s, now);
    EXPECT_EQ(node.lookups.size(), t.lookups) << "tick at " << t.at.count() << " s";
  }
}

// An unconnected provider is dialed directly and through every relay at
// once; the housekeeping tick waits for those dials, and only when every
// one of them has failed is the provider given up for the next one found
// (or a new look-up), at once: a relay dial that "started" no longer keeps
// a dead provider forever.
TEST_F(Download, AnUnreachableProviderIsGivenUpWhenEveryDialToItFailed) {
  const PeerId relay = p2p::test::random_peer();
  const PeerId second = p2p::test::random_peer();
  const struct {
    const char* why;
    bool lan;
    bool relay_candidate;
    bool second_provider;
    std::size_t dials_out;  // dials started to the first provider
  } kCases[] = {
      {"local-network provider: its addresses are redialed first", true, false, true, 0},
      {"direct dial only, the next provider known", false, false, true, 1},
      {"a relay and a direct dial, the next provider known", false, true, true, 2},
      {"a relay and a direct dial, nobody else: a new look-up", false, true, false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::TransferScriptedNode{};
    if (c.lan) s.lan_peers[provider] = {*p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311")};
    if (c.relay_candidate) s.relay_candidates[relay] = *p2p::Multiaddr::parse("/ip4/5.6.7.8/tcp/4311");
    auto [tx, r] = reply<Result<void>>();
    rx.emplace(std::move(r));
    const OpId op = cmd_run_download(node, s, cid, 7, indexes(3), cids, std::move(tx), now);
    if (c.lan) {
      // The local-network redial fails; then the relays and the direct dial.
      on_outgoing_connection_error(node, s, provider, "connection refused", now);
    }
    on_download_providers(node, s, op, c.second_provider ? found({provider, second}, cid) : found({provider}, cid),
                          now);
    ASSERT_EQ(s.download_ops.at(op).provider, provider);
    if (!c.lan) {
      EXPECT_EQ(s.download_ops.at(op).dials_out, c.dials_out);
    }
    const auto dials = node.dials.size() + node.peer_dials.size();
    const auto lookups = node.lookups.size();
    now += 10s;
    check_deadlines(node, s, now);
    EXPECT_EQ(s.download_ops.at(op).provider, provider) << "the dials under way decide";
    EXPECT_EQ(node.dials.size() + node.peer_dials.size(), dials) << "no circuit dialed again meanwhile";
    const std::size_t out = s.download_ops.at(op).dials_out;
    ASSERT_GT(out, 0u);
    for (std::size_t i = 0; i + 1 < out; ++i) {
      on_outgoing_connection_error(node, s, provider, "relay refused the circuit: NO_RESERVATION", now);
      EXPECT_EQ(s.download_ops.at(op).provider, provider) << "a dial to it is still out";
    }
    on_outgoing_connection_error(node, s, provider, "connection refused", now);
    auto& d = s.download_ops.at(op);
    EXPECT_EQ(d.last_error.value_or(ContextError()).what(),
              "provider " + provider.to_base58() + " unreachable: connection refused");
    if (c.second_provider) {
      EXPECT_EQ(d.provider, second) << "the next provider at once";
      EXPECT_EQ(node.lookups.size(), lookups);
    } else {
      EXPECT_FALSE(d.provider);
      now += 10s;  // look-ups stay at least ten seconds apart
      check_deadlines(node, s, now);
      EXPECT_EQ(node.lookups.size(), lookups + 1) << "a new look-up";
      // It finds the same provider again: tried last, but tried.
      on_download_providers(node, s, op, found({provider}, cid), now);
      EXPECT_EQ(s.download_ops.at(op).provider, provider);
    }
    EXPECT_TRUE(s.failed_providers.at(cid).contains(provider)) << "remembered for later look-ups";
    EXPECT_FALSE(outcome().has_value()) << "the download goes on";
  }
}

// A provider whose connection died may have moved: it is redialed where its
// record said and looked up again at once, and when the new record names
// other addresses it is dialed there too, kept while any of those dials runs.
TEST_F(Download, AProviderThatMovedIsLookedUpAgainAndDialedWhereItIsNow) {
  const auto record = [&](const char* addr) {
    p2p::FoundProviders f;
    f.key = p2p::KadBytes(cid.begin(), cid.end());
    f.providers.push_back(p2p::KadPeer{provider, {p2p::Multiaddr::parse(addr)->to_bytes()}, {}});
    return p2p::GetProvidersResult(p2p::GetProvidersOk(std::move(f)));
  };
  auto [tx, r] = reply<Result<void>>();
  rx.emplace(std::move(r));
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(12), cids, std::move(tx), now);
  on_download_providers(node, s, op, record("/ip4/5.5.5.20/tcp/4311"), now);
  EXPECT_EQ(node.dials_at, std::vector<std::string>{"/ip4/5.5.5.20/tcp/4311"}) << "where the record says";
  connect(provider);
  ASSERT_TRUE(s.download_ops.at(op).provider_connected);
  now += 30s;
  const auto lookups = node.lookups.size();
  disconnect(provider);
  EXPECT_EQ(node.dials_at.size(), 2u) << "redialed where it was";
  ASSERT_EQ(node.lookups.size(), lookups + 1) << "and looked up again at once";
  ASSERT_EQ(s.download_ops.at(op).dials_out, 1u);
  // The same record again changes nothing; a new one is dialed at once.
  on_download_providers(node, s, op, record("/ip4/5.5.5.20/tcp/4311"), now);
  EXPECT_EQ(node.dials_at.size(), 2u);
  on_download_providers(node, s, op, record("/ip4/5.5.5.40/tcp/4311"), now);
  ASSERT_EQ(node.dials_at.size(), 3u);
  EXPECT_EQ(node.dials_at.back(), "/ip4/5.5.5.40/tcp/4311");
  EXPECT_EQ(s.download_ops.at(op).dials_out, 2u);
  on_outgoing_connection_error(node, s, provider, "connection set-up timed out", now);
  EXPECT_EQ(s.download_ops.at(op).provider, provider) << "its new address is still being dialed";
  connect(provider);
  EXPECT_TRUE(s.download_ops.at(op).provider_connected);
  EXPECT_FALSE(outcome().has_value());
}

// A dial that fails at once is said in the log with its error, and counts as
// no dial: with none started the provider is given up at once.
TEST_F(Download, AProviderDialThatFailsAtOnceIsLoggedAndTheNextProviderUsed) {
  const PeerId relay = p2p::test::random_peer();
  const PeerId second = p2p::test::random_peer();
  const auto relay_addr = *p2p::Multiaddr::parse("/ip4/5.6.7.8/tcp/4311");
  const auto circuit = relay_target_addr(relay_addr, relay, provider);
  const struct {
    const char* why;
    bool relay_candidate;
    std::string line;
  } kCases[] = {
      {"direct dial", false,
       "WARN velquin::swarm_loop: download_provider_dial_failed peer=" + provider.to_base58() + " error=no addresses"},
      {"dial through a relay", true,
       "WARN velquin::swarm_loop: provider_relay_dial_failed peer=" + provider.to_base58() +
           " address=" + circuit.to_string() + " error=no transport for " + circuit.to_string()},
  };
  for (const auto& c : kCases) {
    s = LoopState{};
    s.startup_grace_until = t0;
    node = testing::TransferScriptedNode{};
    node.dial_peer_fails = true;
    node.dial_fails = true;
    if (c.relay_candidate) s.relay_candidates[relay] = relay_addr;
    std::vector<std::string> lines;
    log_set_sink([&](std::string_view l) {
      if (l.find(" WARN ") != std::string_view::npos) lines.emplace_back(l);
    });
    connect(second);
    auto [tx, r] = reply<Result<void>>();
    rx.emplace(std::move(r));
    const OpId op = cmd_run_download(node, s, cid, 7, indexes(3), cids, std::move(tx), now);
    on_download_providers(node, s, op, found({provider, second}, cid), now);
    log_set_sink(nullptr);
    ASSERT_GE(lines.size(), 1u) << c.why;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.why << ": " << lines[0];
    EXPECT_EQ(s.download_ops.at(op).provider, second) << c.why;
    EXPECT_EQ(s.download_ops.at(op).last_error.value_or(ContextError()).what(),
              "provider " + provider.to_base58() + " unreachable: no dial could start")
        << c.why;
    EXPECT_FALSE(outcome().has_value()) << c.why << ": the download goes on";
  }
}

// Each chunk is wanted from the provider alone: another connected peer that
// holds the share is not asked too (which would send every block twice).
// A provider that sends a block failing its CID check is given up at once
// for the rest of the download, its wants go to the next provider; a block
// of the share that merely came late is no lie. With nobody left the
// download ends at once with "no provider available", naming the liar.
TEST_F(Download, WantsGoToTheProviderAloneAndALiarIsDroppedAtOnce) {
  const PeerId second = p2p::test::random_peer();
  connect(second);
  const OpId op = start(indexes(12));
  ASSERT_EQ(node.wants.size(), 8u);
  for (const auto& [q, _] : node.wants) EXPECT_EQ(node.want_peers.at(q), provider) << "want " << q;
  const std::vector<p2p::BitswapQueryId> first_wants{1, 2, 3, 4, 5, 6, 7, 8};

  // A late block of the share: nothing happens.
  on_unwanted_block(node, s, provider, p2p::Cid::parse(cids[11]), now);
  EXPECT_EQ(s.download_ops.at(op).provider, provider);

  // Wrong bytes: their CID is none of the share's.
  const std::string junk = "not a chunk of this share";
  const auto lie = p2p::Cid::raw_sha256(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  on_download_providers(node, s, op, found({provider, second}, cid), now);  // a later look-up knows both
  on_unwanted_block(node, s, provider, lie, now);
  auto& d = s.download_ops.at(op);
  EXPECT_EQ(d.provider, second) << "the next provider, at once";
  EXPECT_TRUE(d.dropped_providers.contains(provider));
  for (auto q : first_wants)
    EXPECT_NE(std::find(node.cancelled.begin(), node.cancelled.end(), q), node.cancelled.end());
  ASSERT_EQ(d.inflight.size(), 8u) << "the window refilled";
  for (const auto& [q, _] : d.inflight) EXPECT_EQ(node.want_peers.at(q), second);
  EXPECT_EQ(d.pending.size() + d.inflight.size(), 12u) << "no chunk lost";
  EXPECT_TRUE(s.failed_providers.at(cid).contains(provider));

  // The second one lies too (an unreadable block): nobody is left.
  on_unwanted_block(node, s, second, std::nullopt, now);
  EXPECT_FALSE(s.download_ops.at(op).provider);
  on_download_providers(node, s, op, found({provider, second}, cid), now);
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "no provider available");
  EXPECT_EQ(r->error().full(),
            "no provider available: provider " + second.to_base58() + " sent a block that fails its CID check");
}

// Providers that failed a share lately come last in later look-ups of it.
TEST(ProviderOrder, LocalNetworkFirstAndProvidersThatFailedLast) {
  LoopState s;
  const TimePoint now = TimePoint{} + std::chrono::hours(2);
  const PeerId a = p2p::test::random_peer(), b = p2p::test::random_peer(), lan = p2p::test::random_peer();
  s.lan_peers[lan] = {};
  EXPECT_EQ(order_providers(s, "c", {a, b, lan}, now), (std::deque<PeerId>{lan, a, b}));
  note_failed_provider(s, "c", a, now);
  note_failed_provider(s, "c", lan, now);
  EXPECT_EQ(order_providers(s, "c", {a, b, lan}, now), (std::deque<PeerId>{b, a, lan}));
  EXPECT_EQ(order_providers(s, "other", {a, b, lan}, now), (std::deque<PeerId>{lan, a, b})) << "per share";
  EXPECT_EQ(order_providers(s, "c", {a, b, lan}, now + std::chrono::hours(1)), (std::deque<PeerId>{lan, a, b}))
      << "forgotten after a while";
}

TEST_F(Download, AConnectedLocalNetworkPeerIsPreferredAndUsedAtOnce) {
  const PeerId lan = p2p::test::random_peer();
  s.lan_peers[lan] = {*p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311")};
  connect(lan);
  auto [tx, r] = reply<Result<void>>();
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(3), cids, std::move(tx), now);
  EXPECT_EQ(s.download_ops.at(op).provider, lan);
  EXPECT_EQ(node.wants.size(), 3u) << "the window is filled at once";
  EXPECT_EQ(node.lookups.size(), 1u) << "Kademlia is asked all the same";
  on_download_providers(node, s, op, found({provider}, cid), now);
  EXPECT_EQ(s.download_ops.at(op).provider, lan) << "a provider set stays";
}

TEST_F(Download, AProviderThatKeepsAnsweringDontHaveIsDroppedForTheNextOne) {
  const OpId op = start(indexes(20));
  const PeerId other = p2p::test::random_peer();
  for (std::uint32_t i = 0; i + 1 < kMaxWantFailuresInARow; ++i) {
    on_download_want_failed(node, s, node.last_want, p2p::BitswapFailure::AllDontHave,
                            "every asked peer answered DONT_HAVE", now);
    ASSERT_EQ(s.download_ops.at(op).provider, provider) << "failure " << i + 1 << " is not yet enough";
  }
  const auto lookups = node.lookups.size();
  on_download_want_failed(node, s, node.last_want, p2p::BitswapFailure::AllDontHave,
                          "every asked peer answered DONT_HAVE", now);
  auto& d = s.download_ops.at(op);
  EXPECT_FALSE(d.provider) << "dropped";
  EXPECT_FALSE(s.peer_tags.contains(provider) && s.peer_tags.at(provider).contains(PeerTag::DownloadProvider));
  ASSERT_EQ(node.lookups.size(), lookups + 1) << "another provider is looked for at once";
  on_download_providers(node, s, op, found({provider, other}, cid), now);
  EXPECT_EQ(s.download_ops.at(op).provider, other) << "the dropped provider is passed over";
  EXPECT_EQ(d.pending.size() + d.inflight.size(), 20u) << "no chunk is lost";
}

// A share revoked at its only provider: every want is answered DONT_HAVE, the
// provider is dropped, and the new look-up names nobody else. The download
// ends then, not at its deadline minutes later.
TEST_F(Download, WhenEveryProviderHasDroppedTheShareTheDownloadEndsAtOnce) {
  const struct {
    const char* why;
    bool lookup_finds_the_dropped_provider;  // else it finishes without any
  } kCases[] = {
      {"the look-up names the dropped provider again", true},
      {"the look-up names nobody", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const OpId op = start(indexes(20));
    for (std::uint32_t i = 0; i < kMaxWantFailuresInARow; ++i) {
      on_download_want_failed(node, s, node.last_want, p2p::BitswapFailure::AllDontHave,
                              "every asked peer answered DONT_HAVE", now);
    }
    ASSERT_TRUE(s.download_ops.contains(op));
    ASSERT_FALSE(s.download_ops.at(op).provider) << "dropped after the failures in a row";
    if (c.lookup_finds_the_dropped_provider) on_download_providers(node, s, op, found({provider}, cid), now);
    else on_download_providers(node, s, op, testing::finished(cid), now);
    EXPECT_FALSE(s.download_ops.contains(op));
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << "ended";
    EXPECT_EQ(r->error().what(), "the provider answered that it does not have this file");
  }
}

// The deadline counts from the last stored chunk: a download that keeps
// making progress is never ended by the one-hour cap, and one that stalls
// ends after the time its remaining chunks allow.
TEST_F(Download, TheDeadlineCountsFromTheLastProgress) {
  // 40 chunks, one stored every 170 s: each stays within the 180 s a stall
  // may last (40 × 3 + 60 is below the 180 s request time-out), and together
  // they take nearly two hours.
  const std::uint64_t kChunks = 40;
  cids = chunk_cids(kChunks);
  const OpId op = start(indexes(kChunks));
  const auto first_deadline = s.download_ops.at(op).deadline;
  ASSERT_EQ(first_deadline - t0, 180s);
  for (std::uint64_t stored = 0; stored + 1 < kChunks; ++stored) {
    now += 170s;
    check_deadlines(node, s, now);
    ASSERT_TRUE(s.download_ops.contains(op)) << "ended after " << (now - t0).count() << " of steady progress";
    auto& d = s.download_ops.at(op);
    ASSERT_FALSE(d.inflight.empty());
    deliver(d.inflight.begin()->first);
    ASSERT_TRUE(s.download_ops.contains(op));
    EXPECT_EQ(s.download_ops.at(op).deadline, now + 180s) << "after chunk " << stored + 1;
  }
  EXPECT_GT(now - t0, std::chrono::seconds(kMaxDownloadDeadlineSecs)) << "the run outlasted the hour";
  // Then nothing more arrives: the stall ends it at the limit, not before.
  const auto last_progress = now;
  now = last_progress + 179s;
  check_deadlines(node, s, now);
  EXPECT_TRUE(s.download_ops.contains(op));
  now = last_progress + 180s;
  check_deadlines(node, s, now);
  EXPECT_FALSE(s.download_ops.contains(op));
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "download_timeout");
}

// With its provider away a download asks nobody: a Bitswap want then fails at
// once for want of a peer to ask, and asking again at each failure or stored
// chunk would spin until the deadline and count against the provider.
TEST_F(Download, WithoutAConnectedProviderChunksWaitInsteadOfBeingAskedAgain) {
  const PeerId other = p2p::test::random_peer();
  {
    SCOPED_TRACE("a chunk stored after its provider went away");
    s.lan_peers[provider] = {*p2p::Multiaddr::parse("/ip4/192.168.1.5/tcp/4311")};
    const OpId op = start(indexes(20));
    ASSERT_EQ(node.wants.size(), 8u);
    auto& d = s.download_ops.at(op);
    receive(1);
    disconnect(provider);
    ASSERT_EQ(d.provider, provider) << "kept while its local address is redialed";
    stores_end();
    EXPECT_EQ(node.wants.size(), 8u) << "nobody to ask";
    EXPECT_EQ(d.completed, 1u);
    connect(provider);
    EXPECT_EQ(node.wants.size(), 16u) << "the provider back, the window fills again";
    complete_download(node, s, op, {});
    s.lan_peers.clear();
  }
  {
    SCOPED_TRACE("wants of a provider given up go back to the queue");
    node.wants.clear();
    const OpId op = start(indexes(20));
    for (std::uint32_t i = 0; i < kMaxWantFailuresInARow; ++i)
      on_download_want_failed(node, s, node.last_want, p2p::BitswapFailure::AllDontHave,
                              "every asked peer answered DONT_HAVE", now);
    auto& d = s.download_ops.at(op);
    ASSERT_FALSE(d.provider) << "given up";
    const auto wants = node.wants.size();
    EXPECT_TRUE(d.inflight.empty()) << "its wants went to it alone: cancelled, their chunks queued again";
    EXPECT_EQ(d.pending.size(), 20u) << "no chunk is lost";
    EXPECT_EQ(d.failures_in_a_row, 0u);
    on_download_providers(node, s, op, found({other}, cid), now);
    connect(other);
    EXPECT_EQ(d.provider, other);
    EXPECT_EQ(node.wants.size(), wants + 8);
    complete_download(node, s, op, {});
  }
  {
    SCOPED_TRACE("wants failing because their peers left, before the loop saw the provider go");
    node.wants.clear();
    const OpId op = start(indexes(20));
    auto& d = s.download_ops.at(op);
    for (int round = 0; round < 2; ++round) {
      std::vector<p2p::BitswapQueryId> out;
      for (const auto& [q, _] : d.inflight) out.push_back(q);
      ASSERT_EQ(out.size(), 8u);
      for (auto q : out) want_fails(q, p2p::BitswapFailure::NoPeers, p2p::kBitswapNoPeers);
      try_start_bitswap_queries(node, s, now);
      EXPECT_TRUE(d.inflight.empty()) << "round " << round << ": nobody to ask, nobody is asked at once";
      now += 2s * (round + 1);  // past the wait (see WaitsForABitswapPeerLongerEachRoundAndSaysSoOnce)
      check_deadlines(node, s, now);
    }
    EXPECT_EQ(d.provider, provider) << "not held against the provider";
    EXPECT_EQ(d.failures_in_a_row, 0u);
  }
}

// A want is stalled when nothing arrives from its provider, not when its
// block takes long: over a slow line eight 4 MiB blocks take minutes, and
// the wants behind the block arriving wait their turn.
TEST_F(Download, AWantIsStalledOnlyWhenNothingArrivesFromItsProviderForThirtySeconds) {
  const struct {
    const char* why;
    int ticks;             // housekeeping ticks, 2 s apart
    int bytes_until_tick;  // bytes arrive from the provider before each tick up to this one
    bool asked_again;
  } kCases[] = {
      {"bytes all along: a want 60 s old is not asked again", 30, 30, false},
      {"bytes until 32 s, then 28 s of silence", 30, 16, false},
      {"bytes until 28 s, then 32 s of silence", 30, 14, true},
      {"nothing ever: asked again after 30 s", 16, 0, true},
      {"nothing for 30 s: not yet", 15, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    now = t0;
    node.wants.clear();
    node.cancelled.clear();
    node.received.clear();
    const OpId op = start(indexes(20));
    ASSERT_EQ(node.wants.size(), 8u);
    for (int tick = 1; tick <= c.ticks; ++tick) {
      now = t0 + 2s * tick;
      if (tick <= c.bytes_until_tick) node.received[provider] += 65536;
      check_deadlines(node, s, now);
    }
    EXPECT_EQ(node.wants.size() > 8u, c.asked_again);
    EXPECT_EQ(node.cancelled.empty(), !c.asked_again);
    EXPECT_EQ(s.download_ops.at(op).inflight.size(), 8u);
    complete_download(node, s, op, {});
  }
}

// Wants asked again after a stall and still unanswered, nothing at all from
// the provider in between: its Bitswap no longer answers on this connection
// (it gave us up), so the connection is made anew. Bytes in between start
// the count again.
TEST_F(Download, AProviderSilentThroughTwoStallsIsConnectedAnew) {
  const struct {
    const char* why;
    int bytes_at_tick;  // 0: never
    bool reconnected;
  } kCases[] = {
      {"nothing after the wants were asked again", 0, true},
      {"bytes between the two stalls", 20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    now = t0;
    node.disconnected.clear();
    node.received.clear();
    const OpId op = start(indexes(20));
    for (int tick = 1; tick <= 36; ++tick) {
      now = t0 + 2s * tick;
      if (tick == c.bytes_at_tick) node.received[provider] += 65536;
      check_deadlines(node, s, now);
      if (tick == 16) {
        ASSERT_TRUE(node.disconnected.empty()) << "one stall: the wants are asked again";
      }
    }
    EXPECT_EQ(node.disconnected == std::vector<PeerId>{provider}, c.reconnected);
    complete_download(node, s, op, {});
  }
}

// Bitswap has nobody to ask while the loop counts the provider as connected
// (its peers just went, or it gave the provider up while the connection
// stays): the download waits, 1 s, then twice as long each round, and says
// so once; it asks nobody in between (no spinning between the failure and
// the next event), and after the longest wait the connection is closed to
// be made anew. Bytes still arriving meanwhile do not end the wait.
TEST_F(Download, WaitsForABitswapPeerLongerEachRoundAndSaysSoOnce) {
  const OpId op = start(indexes(20));
  auto& d = s.download_ops.at(op);
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  const auto count = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  const auto fail_all = [&] {
    std::vector<p2p::BitswapQueryId> out;
    for (const auto& [q, _] : d.inflight) out.push_back(q);
    for (auto q : out) want_fails(q, p2p::BitswapFailure::NoPeers, p2p::kBitswapNoPeers);
    try_start_bitswap_queries(node, s, now);  // as after every event
  };
  fail_all();
  EXPECT_TRUE(d.inflight.empty()) << "nobody asked at once";
  for (const int wait : {1, 2, 4, 8}) {
    SCOPED_TRACE(wait);
    const TimePoint began = now;
    node.received[provider] += 65536;  // blocks asked before still arrive meanwhile
    check_deadlines(node, s, began + std::chrono::seconds(wait) - 1ms);
    try_start_bitswap_queries(node, s, began + std::chrono::seconds(wait) - 1ms);
    EXPECT_TRUE(d.inflight.empty()) << "still waiting";
    now = began + std::chrono::seconds(wait);
    check_deadlines(node, s, now);
    ASSERT_EQ(d.inflight.size(), 8u) << "asked again after the wait";
    fail_all();
  }
  EXPECT_EQ(count("download_waiting_for_bitswap_peer"), 1) << "said once";
  EXPECT_EQ(count("bitswap_chunk_failed_requeued"), 0) << "not per want";
  EXPECT_TRUE(node.disconnected.empty());
  check_deadlines(node, s, now + 16s - 1ms);
  EXPECT_TRUE(d.inflight.empty()) << "the longest wait";
  now += 16s;
  check_deadlines(node, s, now);
  ASSERT_EQ(d.inflight.size(), 8u);
  fail_all();
  EXPECT_EQ(node.disconnected, std::vector<PeerId>{provider}) << "the longest wait passed: the connection is made anew";
  EXPECT_EQ(count("download_provider_reconnecting"), 1);
  // Connected anew (and the wait begun again meanwhile): the wait ends.
  connect(provider);
  ASSERT_EQ(d.inflight.size(), 8u);
  fail_all();
  ASSERT_TRUE(d.inflight.empty());
  now += 1s;
  check_deadlines(node, s, now);
  ASSERT_EQ(d.inflight.size(), 8u);
  deliver(d.inflight.begin()->first);
  EXPECT_EQ(d.inflight.size(), 8u) << "a stored block: the window is refilled";
  log_set_sink(nullptr);
  EXPECT_EQ(d.provider, provider);
  EXPECT_EQ(d.pending.size() + d.inflight.size(), 19u) << "no chunk lost";
}

// Failed wants count against the provider only in a row: a stored chunk in
// between starts the count again.
TEST_F(Download, AProviderIsDroppedOnlyForFailuresInARow) {
  const auto k = kMaxWantFailuresInARow;
  const struct {
    const char* why;
    std::uint32_t before, after;  // failures before and after one stored chunk
    bool dropped;
  } kCases[] = {
      {"k-1 failures, a stored chunk, k-1 failures: kept", k - 1, k - 1, false},
      {"k-1 failures, a stored chunk, k failures: dropped", k - 1, k, true},
      {"k failures before any chunk: dropped", k, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const OpId op = start(indexes(20));
    const auto fail_next = [&] {
      const auto& d = s.download_ops.at(op);
      if (d.provider)
        want_fails(d.inflight.rbegin()->first, p2p::BitswapFailure::AllDontHave,
                   p2p::kBitswapAllDontHave);  // none once dropped
    };
    for (std::uint32_t i = 0; i < c.before; ++i) fail_next();
    if (s.download_ops.at(op).provider) {
      deliver(s.download_ops.at(op).inflight.begin()->first);
      for (std::uint32_t i = 0; i < c.after; ++i) fail_next();
    }
    EXPECT_EQ(!s.download_ops.at(op).provider, c.dropped);
    complete_download(node, s, op, {});
  }
}

TEST_F(Download, DeadlinesWaitForTheStartUpGraceButADepartedCallerDoesNot) {
  s.startup_grace_until = t0 + 30s;
  const OpId op = start(indexes(2));
  now = t0 + 200s;
  s.startup_grace_until = t0 + 300s;
  check_deadlines(node, s, now);
  EXPECT_TRUE(s.download_ops.contains(op)) << "in grace, the passed deadline waits";
  std::vector<p2p::BitswapQueryId> out;
  for (const auto& [q, _] : s.download_ops.at(op).inflight) out.push_back(q);
  ASSERT_EQ(out.size(), 2u);
  rx->close();
  check_deadlines(node, s, now);
  EXPECT_FALSE(s.download_ops.contains(op)) << "a caller gone ends it even in grace";
  for (auto q : out)
    EXPECT_NE(std::ranges::find(node.cancelled, q), node.cancelled.end()) << "want " << q << " cancelled";
  EXPECT_TRUE(s.bitswap_queries.empty());
}

TEST_F(Download, TheDeadlineEndsTheDownloadWithItsText) {
  const OpId op = start(indexes(2));
  now = t0 + 180s;
  check_deadlines(node, s, now);
  EXPECT_FALSE(s.download_ops.contains(op));
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "download_timeout");
  EXPECT_EQ(node.cancelled.size(), 2u);
}

TEST_F(Download, TheFirstProviderStaysAndLookupErrorsEndOnlyAProviderlessDownload) {
  auto [tx, r] = reply<Result<void>>();
  rx.emplace(std::move(r));
  const OpId op = cmd_run_download(node, s, cid, 7, indexes(2), cids, std::move(tx), now);
  on_download_providers(node, s, op, std::unexpected(p2p::KadQueryError{p2p::KadQueryError::Kind::Timeout, {}}), now);
  auto out = outcome();
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(out->error().what().starts_with("provider lookup failed: ")) << out->error().what();

  auto [tx2, r2] = reply<Result<void>>();
  rx.emplace(std::move(r2));
  const OpId op2 = cmd_run_download(node, s, cid, 8, indexes(2), cids, std::move(tx2), now);
  on_download_providers(node, s, op2, testing::finished(cid), now);
  out = outcome();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().what(), "no provider found");
}

}  // namespace
}  // namespace velquin::daemon
