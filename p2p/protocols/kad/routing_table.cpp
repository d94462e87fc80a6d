/*
 * Maps peer ids to 256-bit positions with SHA-256 and keeps them in 256 buckets, indexed by how
 * many leading bits a position shares with the local one. update() is the one path that inserts,
 * refreshes or evicts. It keeps each bucket ordered least recently seen first, so refresh and
 * eviction work by position in the vector. size_ is adjusted on every insert, eviction and remove.
 * closest() ignores the buckets and ranks every stored entry by XOR distance.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace p2p {

KadKey kad_key_of(std::span<const std::uint8_t> bytes) {
  KadKey k;
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

KadKey kad_distance(const KadKey& a, const KadKey& b) {
  KadKey d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

unsigned common_prefix_length(const KadKey& a, const KadKey& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint8_t x = a[i] ^ b[i];
    // This is the bit index of the first difference. For x = 0x01 at byte 0, countl_zero gives 7,
    // so 7 bits are shared and the peer belongs to bucket 7.
    if (x != 0) return static_cast<unsigned>(i * 8) + static_cast<unsigned>(std::countl_zero(x));
  }
  return 256;
}

RoutingTable::RoutingTable(PeerId local, std::size_t k)
    : local_(std::move(local)), local_key_(kad_key_of(local_)), k_(k) {}

RoutingEntry* RoutingTable::find_mut(const PeerId& peer, std::size_t* bucket) {
  const unsigned cpl = common_prefix_length(local_key_, kad_key_of(peer));
  // Equal positions give 256, one past the last bucket, so returning here keeps buckets_[cpl] in
  // range.
  if (cpl >= 256) return nullptr;
  if (bucket) *bucket = cpl;
  for (auto& e : buckets_[cpl]) {
    if (e.peer == peer) return &e;
  }
  return nullptr;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  // find_mut only reads when bucket is null, so casting away const lets both lookups share one
  // search without modifying the table.
  return const_cast<RoutingTable*>(this)->find_mut(peer, nullptr);
}

namespace {
constexpr std::size_t kMaxAddrsPerPeer = 16;
}  // namespace

static bool merge_addrs(std::vector<MultiaddrBytes>& into, std::span<const MultiaddrBytes> addrs) {
  bool changed = false;
  for (const auto& a : addrs) {
    if (a.empty() || std::find(into.begin(), into.end(), a) != into.end()) continue;
    into.push_back(a);
    changed = true;
  }
  // Bounded: the newest addresses win.
  if (into.size() > kMaxAddrsPerPeer) {
    // Appended addresses sit at the back, so erasing from the front keeps the newest. For example,
    // 15 stored plus 3 new make 18, and the two oldest are erased to leave 16.
    into.erase(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(into.size() - kMaxAddrsPerPeer));
  }
  return changed;
}

RoutingUpdate RoutingTable::update(const PeerId& peer, std::span<const MultiaddrBytes> addrs, bool connected) {
  const KadKey key = kad_key_of(peer);
  const unsigned cpl = common_prefix_length(local_key_, key);
  if (cpl >= 256 || peer == local_) return {RoutingUpdateKind::LocalPeer, std::nullopt};
  auto& bucket = buckets_[cpl];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != bucket.end()) {
    // A known peer is taken out and pushed back at the end, which makes it most recently seen;
    // size_ does not change on this path.
    RoutingEntry e = std::move(*it);
    bucket.erase(it);
    const bool changed = merge_addrs(e.addrs, addrs);
    e.connected = connected;
    bucket.push_back(std::move(e));
    return {RoutingUpdateKind::Updated, std::nullopt, changed};
  }
  std::optional<PeerId> evicted;
  if (bucket.size() >= k_) {
    // A front-to-back search finds the least recently seen disconnected entry, and that is the one
    // evicted.
    auto stale = std::find_if(bucket.begin(), bucket.end(), [](const RoutingEntry& e) { return !e.connected; });
    if (stale == bucket.end()) return {RoutingUpdateKind::BucketFull, std::nullopt};
    evicted = stale->peer;
    bucket.erase(stale);
    --size_;
  }
  RoutingEntry e{peer, key, {}, connected};
  merge_addrs(e.addrs, addrs);
  bucket.push_back(std::move(e));
  ++size_;
  return {RoutingUpdateKind::Inserted, std::move(evicted), true};
}

void RoutingTable::set_connected(const PeerId& peer, bool connected) {
  if (auto* e = find_mut(peer, nullptr)) e->connected = connected;
}

bool RoutingTable::remove(const PeerId& peer) {
  std::size_t b = 0;
  if (!find_mut(peer, &b)) return false;
  // update() keeps at most one entry per peer, so erase_if removes exactly one entry and size_
  // drops by one.
  std::erase_if(buckets_[b], [&](const RoutingEntry& e) { return e.peer == peer; });
  --size_;
  return true;
}

std::vector<RoutingEntry> RoutingTable::closest(const KadKey& target, std::size_t count) const {
  std::vector<std::pair<KadKey, const RoutingEntry*>> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) all.emplace_back(kad_distance(e.key, target), &e);
  }
  // A count larger than the table is clamped, so asking for more returns every entry.
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RoutingEntry> out;
  out.reserve(n);
  // Entries are copied out, so the result does not depend on later changes to the buckets.
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

}  // namespace p2p
