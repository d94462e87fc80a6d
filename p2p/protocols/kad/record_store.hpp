// In-memory store of Kademlia records and provider records.
//
// Provider records are kept per key, at most `max_providers_per_key` each; a
// key that is new when `max_provided_keys` keys are held is refused with
// "the store cannot contain any more provider records". A full key takes a
// new provider only in place of a farther one (XOR distance of the peers'
// positions to the key's). Expired records are never returned and are dropped
// by remove_expired().
//
// What one remote peer can make the store hold is bounded too: a provider
// record takes at most `max_provider_record_bytes` (key plus addresses) and
// `max_provider_addrs` addresses, and
// one peer provides for at most `max_provided_keys_per_peer` keys, so that a
// single peer cannot take every key's place from the others. The local
// peer's own records are bound by neither.
// Thread: one owner; no locking.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

inline constexpr std::string_view kProviderStoreFull = "the store cannot contain any more provider records";
inline constexpr std::string_view kRecordStoreFull = "the store cannot contain any more records";
inline constexpr std::string_view kRecordValueTooLarge = "the value is too large to be stored";
inline constexpr std::string_view kProviderKeyTooLarge = "the provider record's key is too large to be stored";
inline constexpr std::string_view kProviderPeerFull = "the peer provides for too many keys already";

struct RecordStoreConfig {
  // Records held at most. Default 1024.
  std::size_t max_records = 1024;
  // Largest value of a record, bytes. Default 66560.
  std::size_t max_value_bytes = 65 * 1024;
  // Providers kept per key. Default 20.
  std::size_t max_providers_per_key = 20;
  // Distinct keys with provider records. Default 1024.
  std::size_t max_provided_keys = 1024;
  // Bytes of one remote provider record: its key plus its addresses. A key
  // alone past it is refused; addresses past it are dropped, the first ones
  // kept. Default 1024 (a multihash key and a dozen addresses fit).
  std::size_t max_provider_record_bytes = 1024;
  // Addresses kept in one remote provider record, the first ones; empty
  // addresses are dropped. Default 16.
  std::size_t max_provider_addrs = 16;
  // Keys one remote peer holds provider records for. Default 128.
  std::size_t max_provided_keys_per_peer = 128;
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

  // Adds or refreshes the record of (key, provider), without the addresses
  // that would take it past max_provider_record_bytes.
  // Errors: kProviderStoreFull when the key is new and max_provided_keys keys
  // are held; kProviderKeyTooLarge; kProviderPeerFull when a remote provider
  // is new to the key and already provides for max_provided_keys_per_peer keys.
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
  // Keys `provider` holds records for.
  std::size_t provided_key_count(const PeerId& provider) const;

 private:
  void count_key(const PeerId& provider, int delta);

  PeerId local_;
  RecordStoreConfig config_;
  std::map<KadBytes, KadBytes> records_;
  std::map<KadBytes, std::vector<ProviderRecord>> providers_;
  std::map<PeerId, std::size_t> keys_per_provider_;  // remote providers only; no zero entries
};

}  // namespace p2p
