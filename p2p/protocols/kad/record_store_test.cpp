/*
 * Exercises MemoryRecordStore's bounds with default limits and random peers: the store-wide key
 * cap, the twenty-closest rule for a full key, the per-peer key cap, address trimming, expiry at
 * the exact deadline and value record limits. Times are offsets from a fixed t0, and most records
 * expire 48 hours after it, so remove_expired(t0 + 48h) clears every record not given a later
 * expiry.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/protocols/kad/test_peers.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::random_peer;
using test::test_addr;

const TimePoint t0 = TimePoint{} + 1000h;

// One address and a default expiry of t0 + 48h; passing a later expiry is how the tests mark
// records that should survive a purge.
ProviderRecord record(std::string_view key, const PeerId& p, TimePoint expires = t0 + 48h) {
  return ProviderRecord{bytes_of(key), p, {test_addr(1)}, expires};
}

TEST(RecordStore, DefaultLimits) {
  const RecordStoreConfig c;
  EXPECT_EQ(c.max_records, 1024u);
  EXPECT_EQ(c.max_value_bytes, 66560u);
  EXPECT_EQ(c.max_providers_per_key, 20u);
  EXPECT_EQ(c.max_provided_keys, 1024u);
}

TEST(RecordStore, The1025thProviderKeyIsRefused) {
  MemoryRecordStore store(random_peer());
  // Sixteen providers of 64 keys each: within the bound of one peer.
  std::vector<PeerId> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(random_peer());
  // i % 16 spreads the keys evenly, so key-7 goes to peers[7], the p used below.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(store.add_provider(record("key-" + std::to_string(i), peers[static_cast<std::size_t>(i % 16)])));
  }
  const PeerId p = peers[7];
  auto r = store.add_provider(record("key-1024", p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the store cannot contain any more provider records");
  EXPECT_EQ(store.provider_key_count(), 1024u);
  // Known keys still take new providers and refreshed records.
  EXPECT_TRUE(store.add_provider(record("key-7", random_peer())));
  // key-7 already lists p, so this is a refresh that moves its expiry to t0 + 50h; the random
  // provider added above keeps t0 + 48h.
  EXPECT_TRUE(store.add_provider(record("key-7", p, t0 + 50h)));
  EXPECT_EQ(store.providers(bytes_of("key-7"), t0).size(), 2u);
  // After expiry the slot is free again.
  store.remove_expired(t0 + 48h);
  // Only key-7 keeps a record, p's refreshed one, so the other 1023 keys are gone.
  EXPECT_EQ(store.provider_key_count(), 1u);
  EXPECT_TRUE(store.add_provider(record("key-1024", p, t0 + 96h)));
}

TEST(RecordStore, AFullKeyKeepsTheTwentyClosestProviders) {
  const PeerId local = random_peer();
  MemoryRecordStore store(local);
  const KadBytes key = bytes_of("shared-key");
  const KadKey target = kad_key_of(key);
  std::vector<PeerId> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(random_peer());
    // Every insert reports success, including those too far from the key to be kept.
    ASSERT_TRUE(store.add_provider(ProviderRecord{key, all.back(), {}, t0 + 48h}));
  }
  // Sorting the peers the same way the store does gives the expected ranking of the twenty
  // survivors.
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return kad_distance(kad_key_of(a), target) < kad_distance(kad_key_of(b), target);
  });
  const auto kept = store.providers(key, t0);
  ASSERT_EQ(kept.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(kept[i].provider, all[i]) << "rank " << i;

  // The local peer's own record always gets a place.
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, local, {}, t0 + 48h}));
  // The local record took the farthest provider's place, so the count stays at twenty.
  const auto with_local = store.providers(key, t0);
  EXPECT_EQ(with_local.size(), 20u);
  EXPECT_TRUE(std::any_of(with_local.begin(), with_local.end(), [&](auto& r) { return r.provider == local; }));
  EXPECT_EQ(store.provided(t0).size(), 1u);
}

TEST(RecordStore, OneRemotePeerProvidesForABoundedNumberOfKeys) {
  const PeerId local = random_peer();
  MemoryRecordStore store(local);
  const PeerId greedy = random_peer();
  EXPECT_EQ(RecordStoreConfig{}.max_provided_keys_per_peer, 128u);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(store.add_provider(record("g-" + std::to_string(i), greedy)));
  auto r = store.add_provider(record("g-128", greedy));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the peer provides for too many keys already");
  EXPECT_EQ(store.provided_key_count(greedy), 128u);
  EXPECT_TRUE(store.add_provider(record("g-5", greedy, t0 + 50h))) << "a refresh is no new key";
  EXPECT_TRUE(store.add_provider(record("honest", random_peer()))) << "other peers are not held back";
  // These 200 keys raise the store total to 329, still under max_provided_keys, so only the
  // per-peer bound is in play.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store.add_provider(record("mine-" + std::to_string(i), local))) << "the local peer has no such bound";
  }
  // Giving up a key makes room for another one.
  store.remove_provider(bytes_of("g-0"), greedy);
  EXPECT_EQ(store.provided_key_count(greedy), 127u);
  EXPECT_TRUE(store.add_provider(record("g-128", greedy)));
  // So does losing a key's place to a closer provider, or expiring.
  const KadBytes key = bytes_of("g-1");
  // With 400 random rivals greedy may or may not remain among the 20 closest, so the expected
  // count follows from the result.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(store.add_provider(ProviderRecord{key, random_peer(), {}, t0 + 48h}));
  const auto kept = store.providers(key, t0);
  const bool still_there = std::any_of(kept.begin(), kept.end(), [&](auto& k) { return k.provider == greedy; });
  EXPECT_EQ(store.provided_key_count(greedy), still_there ? 128u : 127u);
  store.remove_expired(t0 + 48h);
  EXPECT_EQ(store.provided_key_count(greedy), 1u) << "only the refreshed key g-5 lives on";
}

TEST(RecordStore, ARemoteProviderRecordKeepsOnlyTheAddressesThatFitItsBounds) {
  const PeerId local = random_peer();
  MemoryRecordStore store(local);
  const MultiaddrBytes addr(100, 4);  // ten fit in 1024 bytes beside a 24-byte key
  const std::vector<MultiaddrBytes> many(50, addr);
  const KadBytes key(24, 9);
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, random_peer(), many, t0 + 48h}));
  EXPECT_EQ(store.providers(key, t0).front().addresses.size(), 10u);
  // The same key now lists the local peer beside the remote one; its fifty addresses are not
  // trimmed.
  ASSERT_TRUE(store.add_provider(ProviderRecord{key, local, many, t0 + 48h}));
  EXPECT_EQ(store.provided(t0).front().addresses.size(), 50u) << "our own record is kept whole";

  // Tiny addresses fit the byte bound by the hundred; the count bound keeps 16.
  const KadBytes other(24, 8);
  std::vector<MultiaddrBytes> tiny(300, MultiaddrBytes(2, 7));
  tiny.insert(tiny.begin(), MultiaddrBytes{});  // an empty one is no address
  // Of 301 addresses the empty one goes first; the byte bound would allow 500 two-byte ones after
  // the 24-byte key, so the count bound of 16 decides.
  ASSERT_TRUE(store.add_provider(ProviderRecord{other, random_peer(), tiny, t0 + 48h}));
  const auto kept = store.providers(other, t0).front().addresses;
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const MultiaddrBytes& a) { return a.empty(); }));

  // A 1025-byte key alone exceeds max_provider_record_bytes and is refused before any lookup,
  // leaving the two earlier keys.
  auto big = store.add_provider(ProviderRecord{KadBytes(1025, 1), random_peer(), {}, t0 + 48h});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "the provider record's key is too large to be stored");
  EXPECT_EQ(store.provider_key_count(), 2u);
}

TEST(RecordStore, ProviderRecordsExpireAfter48Hours) {
  MemoryRecordStore store(random_peer());
  const PeerId p = random_peer();
  ASSERT_TRUE(store.add_provider(record("k", p, t0 + 48h)));
  // The deadline is exclusive: one second before it the record is returned, at it not.
  EXPECT_EQ(store.providers(bytes_of("k"), t0 + 48h - 1s).size(), 1u);
  EXPECT_TRUE(store.providers(bytes_of("k"), t0 + 48h).empty());
  EXPECT_EQ(store.provider_key_count(), 1u);  // still held until removed
  store.remove_expired(t0 + 48h - 1s);
  EXPECT_EQ(store.provider_key_count(), 1u);
  // remove_expired uses the same rule, so it keeps the record a second early and drops it at the
  // deadline, emptying the key.
  store.remove_expired(t0 + 48h);
  EXPECT_EQ(store.provider_key_count(), 0u);
}

TEST(RecordStore, RecordLimits) {
  MemoryRecordStore store(random_peer());
  // 66560 bytes equals max_value_bytes and is accepted; one byte more is refused.
  EXPECT_TRUE(store.put(KadRecord{bytes_of("a"), KadBytes(66560, 1)}));
  auto big = store.put(KadRecord{bytes_of("b"), KadBytes(66561, 1)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "the value is too large to be stored");
  // Together with a, these fill the store to 1024 records.
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(store.put(KadRecord{bytes_of("r" + std::to_string(i)), {1}}));
  auto full = store.put(KadRecord{bytes_of("one-more"), {1}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().what(), "the store cannot contain any more records");
  EXPECT_TRUE(store.put(KadRecord{bytes_of("a"), {2}}));  // replacing is allowed
  EXPECT_EQ(store.get(bytes_of("a"))->value, KadBytes{2});
}

}  // namespace
}  // namespace p2p
