/*
 * Checks the key helpers on hand-built keys and the routing table on random peers. It verifies
 * that the local peer is refused, that closest() agrees with a full sort, and that updates merge
 * addresses. It also checks that a full bucket evicts only disconnected entries, in
 * least-recently-seen order. Peers are drawn at random, so which bucket each peer lands in varies
 * between runs. The bucket-0 test therefore draws until it has enough peers with a zero common
 * prefix.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/protocols/kad/test_peers.hpp"

namespace p2p {
namespace {

using test::random_peer;
using test::test_addr;

TEST(KadKeys, DistanceAndCommonPrefix) {
  KadKey a{}, b{};
  EXPECT_EQ(common_prefix_length(a, b), 256u);
  b[0] = 0x80;
  // Only the top bit differs, so no leading bit is shared.
  EXPECT_EQ(common_prefix_length(a, b), 0u);
  b[0] = 0x01;
  EXPECT_EQ(common_prefix_length(a, b), 7u);
  b[0] = 0;
  b[31] = 0x01;
  // Only the very last bit differs, so 255 leading bits match.
  EXPECT_EQ(common_prefix_length(a, b), 255u);
  EXPECT_EQ(kad_distance(a, b)[31], 0x01);
  // SHA-256 of the empty input (FIPS 180-2 test value) starts e3 b0 c4 42.
  const KadKey e = kad_key_of(std::span<const std::uint8_t>{});
  EXPECT_EQ(e[0], 0xe3);
  EXPECT_EQ(e[3], 0x42);
}

TEST(RoutingTable, NeverStoresTheLocalPeer) {
  const PeerId local = random_peer();
  RoutingTable table(local, 20);
  // The local peer's position equals local_key, which gives a common prefix of 256, and update()
  // refuses it before touching any bucket.
  const auto u = table.update(local, std::vector<MultiaddrBytes>{test_addr(1)}, true);
  EXPECT_EQ(u.kind, RoutingUpdateKind::LocalPeer);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(local), nullptr);
  EXPECT_TRUE(table.closest(table.local_key(), 20).empty());
}

TEST(RoutingTable, ClosestMatchesBruteForceSort) {
  const PeerId local = random_peer();
  RoutingTable table(local, 20);
  std::vector<PeerId> stored;
  // With k = 20 and about half of random positions falling in bucket 0, 400 insertions overflow
  // that bucket. Every peer is connected, so the overflow is refused rather than evicting anyone.
  for (unsigned i = 0; i < 400; ++i) {
    const PeerId p = random_peer();
    const auto u = table.update(p, std::vector<MultiaddrBytes>{test_addr(i)}, true);
    if (u.kind == RoutingUpdateKind::Inserted) stored.push_back(p);
  }
  // Half of all peers fall in bucket 0, so it filled up and refused some.
  EXPECT_LT(stored.size(), 400u);
  EXPECT_EQ(table.size(), stored.size());

  for (int round = 0; round < 20; ++round) {
    const KadKey target = kad_key_of(random_peer());
    std::vector<PeerId> expect = stored;
    // The expected order ranks the stored peers by the same XOR distance, computed directly
    // without the buckets.
    std::sort(expect.begin(), expect.end(), [&](const PeerId& x, const PeerId& y) {
      return kad_distance(kad_key_of(x), target) < kad_distance(kad_key_of(y), target);
    });
    // The counts 1, 20 and more than stored check the nearest entry, a typical k, and clamping to
    // the table's size.
    for (std::size_t count : {std::size_t{1}, std::size_t{20}, stored.size() + 5}) {
      const auto got = table.closest(target, count);
      ASSERT_EQ(got.size(), std::min(count, stored.size()));
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].peer, expect[i]) << "rank " << i;
    }
  }
}

TEST(RoutingTable, FullBucketEvictsOnlyTheOldestDisconnectedEntry) {
  const PeerId local = random_peer();
  const KadKey lk = kad_key_of(local);
  RoutingTable table(local, 20);
  // Peers of bucket 0: their first bit differs from the local one.
  std::vector<PeerId> bucket0;
  // 23 peers are drawn: 20 fill the bucket and the remaining three try to enter it.
  while (bucket0.size() < 23) {
    PeerId p = random_peer();
    if (common_prefix_length(lk, kad_key_of(p)) == 0) bucket0.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_EQ(table.update(bucket0[i], std::vector<MultiaddrBytes>{test_addr(i)}, true).kind,
              RoutingUpdateKind::Inserted);
  }
  // All connected: the newcomer is refused.
  EXPECT_EQ(table.update(bucket0[20], {}, true).kind, RoutingUpdateKind::BucketFull);
  EXPECT_EQ(table.find(bucket0[20]), nullptr);

  // Two disconnect; peer 3 is then seen again (disconnected), so peer 7 is the least recently seen.
  table.set_connected(bucket0[3], false);
  table.set_connected(bucket0[7], false);
  // Refreshing peer 3 moves it to the back, behind peer 7, so peer 7 becomes the first
  // disconnected entry in the bucket.
  EXPECT_EQ(table.update(bucket0[3], {}, false).kind, RoutingUpdateKind::Updated);
  auto u = table.update(bucket0[21], {}, true);
  EXPECT_EQ(u.kind, RoutingUpdateKind::Inserted);
  ASSERT_TRUE(u.evicted);
  EXPECT_EQ(*u.evicted, bucket0[7]);
  EXPECT_EQ(table.find(bucket0[7]), nullptr);
  // Only peer 3 is still disconnected, so it is the one evicted next.
  u = table.update(bucket0[22], {}, true);
  ASSERT_TRUE(u.evicted);
  EXPECT_EQ(*u.evicted, bucket0[3]);
  EXPECT_EQ(table.size(), 20u);
  // After both evictions every entry is connected, so a returning peer is refused.
  EXPECT_EQ(table.update(bucket0[7], {}, true).kind, RoutingUpdateKind::BucketFull);
}

TEST(RoutingTable, UpdateMergesAddressesWithoutDuplicates) {
  RoutingTable table(random_peer(), 20);
  const PeerId p = random_peer();
  table.update(p, std::vector<MultiaddrBytes>{test_addr(1)}, false);
  // Address 1 is already stored, so only address 2 is appended and addresses_changed is true.
  auto u = table.update(p, std::vector<MultiaddrBytes>{test_addr(1), test_addr(2)}, true);
  EXPECT_EQ(u.kind, RoutingUpdateKind::Updated);
  EXPECT_TRUE(u.addresses_changed);
  EXPECT_FALSE(table.update(p, std::vector<MultiaddrBytes>{test_addr(2)}, true).addresses_changed);
  // Merging appends, so addresses keep the order in which they were first seen.
  EXPECT_EQ(table.find(p)->addrs, (std::vector<MultiaddrBytes>{test_addr(1), test_addr(2)}));
  EXPECT_TRUE(table.find(p)->connected);
  EXPECT_TRUE(table.remove(p));
  EXPECT_FALSE(table.remove(p));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace p2p
