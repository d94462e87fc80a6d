/*
 * Holds Kademlia value records and per-key provider lists in ordered maps, checking the
 * RecordStoreConfig limits on each insert. keys_per_provider_ counts, for each remote peer, the
 * keys that list it; every path that adds or drops a remote provider entry goes through count_key,
 * so this count stays exact for the per-peer bound in add_provider.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <algorithm>

#include "p2p/protocols/kad/routing_table.hpp"

namespace p2p {

using velquin::fail;
using velquin::Result;

MemoryRecordStore::MemoryRecordStore(PeerId local, RecordStoreConfig config)
    : local_(std::move(local)), config_(config) {}

// An existing key is overwritten before the capacity check, so replacing a value succeeds even
// when the store is full.
Result<void> MemoryRecordStore::put(KadRecord record) {
  if (record.value.size() > config_.max_value_bytes) return fail(std::string(kRecordValueTooLarge));
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record.value);
    return {};
  }
  if (records_.size() >= config_.max_records) return fail(std::string(kRecordStoreFull));
  records_.emplace(std::move(record.key), std::move(record.value));
  return {};
}

std::optional<KadRecord> MemoryRecordStore::get(const KadBytes& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return KadRecord{it->first, it->second};
}

void MemoryRecordStore::remove(const KadBytes& key) { records_.erase(key); }

std::size_t MemoryRecordStore::provided_key_count(const PeerId& provider) const {
  auto it = keys_per_provider_.find(provider);
  return it == keys_per_provider_.end() ? 0 : it->second;
}

// Any positive delta adds one, otherwise one is taken. The local peer is never counted, and an
// entry reaching zero is erased.
void MemoryRecordStore::count_key(const PeerId& provider, int delta) {
  if (provider == local_) return;
  auto& n = keys_per_provider_[provider];
  n = delta > 0 ? n + 1 : n - 1;
  if (n == 0) keys_per_provider_.erase(provider);
}

// Trims a remote record, then refuses it or stores it as a new key, a refresh of the same
// provider, an extra provider of the key, or a replacement of the key's farthest provider.
Result<void> MemoryRecordStore::add_provider(ProviderRecord record) {
  const bool remote = record.provider != local_;
  if (remote) {
    if (record.key.size() > config_.max_provider_record_bytes) return fail(std::string(kProviderKeyTooLarge));
    std::erase_if(record.addresses, [](const MultiaddrBytes& a) { return a.empty(); });
    std::size_t bytes = record.key.size();
    std::size_t keep = 0;
    // Keeps the longest prefix that fits both bounds: a 24-byte key with 100-byte addresses keeps
    // ten (exactly 1024 bytes), since an eleventh would make 1124.
    while (keep < record.addresses.size() && keep < config_.max_provider_addrs &&
           bytes + record.addresses[keep].size() <= config_.max_provider_record_bytes) {
      bytes += record.addresses[keep].size();
      ++keep;
    }
    record.addresses.resize(keep);
    record.addresses.shrink_to_fit();
  }
  auto it = providers_.find(record.key);
  const bool refresh =
      it != providers_.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [&](const ProviderRecord& r) { return r.provider == record.provider; });
  // A refresh adds no key to the peer's count, so it passes; the local peer is never checked here.
  if (remote && !refresh && provided_key_count(record.provider) >= config_.max_provided_keys_per_peer) {
    return fail(std::string(kProviderPeerFull));
  }
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys) return fail(std::string(kProviderStoreFull));
    count_key(record.provider, +1);
    // The record, key included, is moved into the vector before emplace uses its arguments, so the
    // key is copied out first.
    KadBytes key = record.key;
    providers_.emplace(std::move(key), std::vector<ProviderRecord>{std::move(record)});
    return {};
  }
  auto& list = it->second;
  for (auto& existing : list) {
    if (existing.provider == record.provider) {
      existing = std::move(record);
      return {};
    }
  }
  if (list.size() < config_.max_providers_per_key) {
    count_key(record.provider, +1);
    list.push_back(std::move(record));
    return {};
  }
  // Full: the farthest provider makes room for a closer one; the local peer's own
  // record always gets a place.
  const KadKey target = kad_key_of(record.key);
  // Orders by ascending distance to the key, so max_element yields the farthest provider and
  // farther(record, *farthest) means the new record is strictly closer.
  auto farther = [&](const ProviderRecord& a, const ProviderRecord& b) {
    return kad_distance(kad_key_of(a.provider), target) < kad_distance(kad_key_of(b.provider), target);
  };
  auto farthest = std::max_element(list.begin(), list.end(), farther);
  // A remote record no closer than the farthest provider is not stored, yet success is still
  // returned.
  if (record.provider == local_ || farther(record, *farthest)) {
    count_key(farthest->provider, -1);
    count_key(record.provider, +1);
    *farthest = std::move(record);
  }
  return {};
}

// Records expiring exactly at now are left out; the rest come back closest to the key first.
std::vector<ProviderRecord> MemoryRecordStore::providers(const KadBytes& key, TimePoint now) const {
  std::vector<ProviderRecord> out;
  auto it = providers_.find(key);
  if (it == providers_.end()) return out;
  for (const auto& r : it->second) {
    if (r.expires > now) out.push_back(r);
  }
  const KadKey target = kad_key_of(key);
  std::sort(out.begin(), out.end(), [&](const ProviderRecord& a, const ProviderRecord& b) {
    return kad_distance(kad_key_of(a.provider), target) < kad_distance(kad_key_of(b.provider), target);
  });
  return out;
}

std::vector<ProviderRecord> MemoryRecordStore::provided(TimePoint now) const {
  std::vector<ProviderRecord> out;
  for (const auto& [key, list] : providers_) {
    for (const auto& r : list) {
      if (r.provider == local_ && r.expires > now) out.push_back(r);
    }
  }
  return out;
}

void MemoryRecordStore::remove_provider(const KadBytes& key, const PeerId& provider) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return;
  // Each provider appears at most once per key, so one match means one key less in its count; an
  // emptied key is dropped to free its place under max_provided_keys.
  const auto n = std::erase_if(it->second, [&](const ProviderRecord& r) { return r.provider == provider; });
  if (n > 0) count_key(provider, -1);
  if (it->second.empty()) providers_.erase(it);
}

// Counts are decremented inside the predicate for each dropped record, and the iterator returned
// by erase steps past emptied keys.
void MemoryRecordStore::remove_expired(TimePoint now) {
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& r) {
      if (r.expires > now) return false;
      count_key(r.provider, -1);
      return true;
    });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p
