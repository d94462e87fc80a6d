// In-memory store of Kademlia records and provider records.
//
// Provider records are kept per key, at most `max_providers_per_key` each; a
// key that is new when `max_provided_keys` keys are held is refused with
// "the store cannot contain any more provider records". A full key takes a
// new provider only in place of a farther one (XOR distance of the peers'
// positions to the key's). Expired records are never returned and are dropped
// by remove_expired().
// Thread: one owner; no locking.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/clock.hpp"
#include "p2p/protocols/kad/kad_message.hpp"

namespace p2p {

inline constexpr std::string_view kProviderStoreFull = "the store cannot contain any more provider records";
inline constexpr std::string_view kRecordStoreFull = "the store cannot contain any more records";
inline constexpr std::string_view kRecordValueTooLarge = "the value is too large to be stored";

struct RecordStoreConfig {
  // Records held at most. Default 1024.
  std::size_t max_records = 1024;
  // Largest value of a record, bytes. Default 66560.
  std::size_t max_value_bytes = 65 * 1024;
  // Providers kept per key. Default 20.
  std::size_t max_providers_per_key = 20;
  // Distinct keys with provider records. Default 1024.
  std::size_t max_provided_keys = 1024;
};

struct ProviderRecord {
  KadBytes key;
  PeerId provider;
  std::vector<MultiaddrBytes> addresses;
  TimePoint expires;
};

class MemoryRecordStore {
 public:
  MemoryRecordStore(PeerId local, RecordStoreConfig config = {});

  // Errors: kRecordValueTooLarge, kRecordStoreFull (only for a new key).
  [[nodiscard]] velquin::Result<void> put(KadRecord record);
  std::optional<KadRecord> get(const KadBytes& key) const;
  void remove(const KadBytes& key);

  // Adds or refreshes the record of (key, provider).
  // Errors: kProviderStoreFull when the key is new and max_provided_keys keys are held.
  [[nodiscard]] velquin::Result<void> add_provider(ProviderRecord record);
  // The unexpired providers of `key`, closest to the key first.
  std::vector<ProviderRecord> providers(const KadBytes& key, TimePoint now) const;
  // The unexpired records whose provider is the local peer.
  std::vector<ProviderRecord> provided(TimePoint now) const;
  void remove_provider(const KadBytes& key, const PeerId& provider);
  // Drops every provider record with expires <= now.
  void remove_expired(TimePoint now);

  std::size_t record_count() const { return records_.size(); }
  std::size_t provider_key_count() const { return providers_.size(); }

 private:
  PeerId local_;
  RecordStoreConfig config_;
  std::map<KadBytes, KadBytes> records_;
  std::map<KadBytes, std::vector<ProviderRecord>> providers_;
};

}  // namespace p2p
