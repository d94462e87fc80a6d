// Sans-I/O core of the Kademlia DHT "/ipfs/kad/1.0.0" in server mode: the
// routing table, the record store, the answers to peers' requests and the
// iterative queries (provider lookup, provider announcement, bootstrap).
//
// The core owns no socket and reads no clock. Its driver (the swarm):
//   * runs each KadOutboundRequest from next_request() on a new stream to the
//     peer (dialling `addrs` if needed): writes frame_kad_message(message),
//     then, when `expects_response`, reads one frame and calls on_response(),
//     otherwise calls on_sent() once written; any failure calls on_failure();
//   * answers each inbound stream: every frame read is decoded and passed to
//     handle_request(); a returned message is written back, an error resets
//     the stream, nothing returned means no answer is due;
//   * tells the core about peers: add_address() for peers known to speak
//     the protocol, set_connected() when connections come and go, and
//     set_local_addresses() with the addresses providers records announce;
//   * drains next_event() after every call and arms one timer from
//     next_deadline(), calling on_deadline() when it fires.
//
//   KademliaCore kad{local_peer, KadConfig{}};
//   auto q = kad.get_providers(key, now);
//   while (auto req = kad.next_request()) send(*req);
//   while (auto ev = kad.next_event()) dispatch(*ev);
//
// Thread: one owner (the swarm task); no locking. Cancel: never suspends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

struct KadConfig {
  // k: bucket size, peers a lookup converges on, peers an announcement goes to. Default 20.
  std::size_t replication_factor = 20;
  // alpha: requests in flight per query. Default 3.
  std::size_t parallelism = 3;
  // Whole-query bound (for a bootstrap, each of its lookups); a query still
  // running then ends with KadQueryError::Timeout. Default 60 s.
  std::chrono::milliseconds query_timeout = std::chrono::seconds{60};
  // One peer's answer; a silent peer counts as failed after it. Default 10 s.
  std::chrono::milliseconds request_timeout = std::chrono::seconds{10};
  // Largest message read or written, bytes (without the length prefix). Default 16384.
  std::size_t max_message_bytes = 16384;
  // Lifetime of a provider record, local or received. Default 48 h.
  std::chrono::milliseconds provider_record_ttl = std::chrono::hours{48};
  // Period at which the local provider records are announced again. Default 12 h.
  std::chrono::milliseconds provider_publication_interval = std::chrono::hours{12};
  // After the local addresses change, the local provider records are
  // announced again this much later (a further change within it moves the
  // announcement on, so that one change of network announces once). Default 1 s.
  std::chrono::milliseconds address_change_delay = std::chrono::seconds{1};
  // Period of the bootstrap that keeps the routing table fresh; the first one
  // starts as soon as the table holds a peer. Zero disables it. Default 300 s.
  std::chrono::milliseconds bootstrap_interval = std::chrono::seconds{300};
  // Period at which expired provider records are dropped from memory. Default 60 s.
  std::chrono::milliseconds cleanup_interval = std::chrono::seconds{60};
  RecordStoreConfig store{};
};

using KadQueryId = std::uint64_t;
using KadRequestId = std::uint64_t;

struct KadOutboundRequest {
  KadRequestId id;
  PeerId peer;
  std::vector<MultiaddrBytes> addrs;  // known addresses of `peer` (may be empty)
  KadMessage message;
  bool expects_response;  // false for ADD_PROVIDER
};

// Position of a progress report within its query: `count` from 1; `last` on the final one.
struct ProgressStep {
  std::size_t count;
  bool last;
  bool first() const { return count == 1; }
};

struct KadQueryError {
  enum class Kind : std::uint8_t { Timeout };
  Kind kind;
  KadBytes key;
  // Debug form, e.g. `Timeout { key: "abc" }`.
  std::string debug_string() const;
};

// A batch of providers not reported before; `providers` carry the addresses learned with them.
struct FoundProviders {
  KadBytes key;
  std::vector<KadPeer> providers;
};
// The lookup ended and found no providers beyond those reported.
struct FinishedWithNoAdditionalRecord {
  KadBytes key;
  std::vector<PeerId> closest_peers;
};
using GetProvidersOk = std::variant<FoundProviders, FinishedWithNoAdditionalRecord>;
using GetProvidersResult = std::expected<GetProvidersOk, KadQueryError>;

struct AddProviderOk {
  KadBytes key;
  std::size_t peers_reached;  // peers the record was written to
};
using StartProvidingResult = std::expected<AddProviderOk, KadQueryError>;

struct BootstrapOk {
  PeerId peer;                // the looked-up peer: the local one, then one in each bucket refreshed
  std::size_t num_remaining;  // bootstrap steps still to come
};
using BootstrapResult = std::expected<BootstrapOk, KadQueryError>;

using KadQueryResult = std::variant<GetProvidersResult, StartProvidingResult, BootstrapResult>;

struct KadOutboundQueryProgressed {
  KadQueryId id;
  KadQueryResult result;
  ProgressStep step;
};

struct KadRoutingUpdated {
  PeerId peer;
  bool is_new_peer;
  std::vector<MultiaddrBytes> addresses;  // all addresses the entry now holds
  std::optional<PeerId> old_peer;         // evicted to make room
};

using KadEvent = std::variant<KadOutboundQueryProgressed, KadRoutingUpdated>;

class KademliaCore {
 public:
  KademliaCore(PeerId local, KadConfig config = {});

  const PeerId& local_peer() const { return routing_.local_peer(); }
  const KadConfig& config() const { return config_; }
  const RoutingTable& routing_table() const { return routing_; }
  const MemoryRecordStore& store() const { return store_; }

  // ---- peers ----
  // A peer that serves the protocol at `addr`; emits KadRoutingUpdated when the table changed.
  RoutingUpdate add_address(const PeerId& peer, const MultiaddrBytes& addr, TimePoint now);
  void set_connected(const PeerId& peer, bool connected);
  void remove_peer(const PeerId& peer);
  // The local node's addresses, sent with its provider records.
  void set_local_addresses(std::vector<MultiaddrBytes> addrs) { local_addrs_ = std::move(addrs); }
  // The same on a running node: addresses that differ from the present ones
  // bring the announcement of every local provider record forward to
  // `now` + address_change_delay, so that look-ups find the node where it is now.
  void set_local_addresses(std::vector<MultiaddrBytes> addrs, TimePoint now);

  // ---- queries ----
  // Starts a provider lookup of `key`. Its first report is a FoundProviders batch
  // (never empty) or, when nobody provides the key, the final report.
  KadQueryId get_providers(const KadBytes& key, TimePoint now);
  // Stores the local provider record of `key` (republished every
  // provider_publication_interval) and announces it to the k closest peers.
  // Errors: the record store's refusal (kProviderStoreFull).
  [[nodiscard]] velquin::Result<KadQueryId> start_providing(const KadBytes& key, TimePoint now);
  // Removes the local provider record of `key` and stops republishing it, so
  // that this node no longer names itself as a provider. Records already sent
  // to other peers expire on their own.
  void stop_providing(const KadBytes& key);
  // Self-lookup, then, one after another, a lookup of a peer in each bucket
  // farther than the closest neighbour's (up to bucket 11). A lookup reaches the
  // peers closest to a key only when each bucket whose range holds peers holds
  // one of them; without these lookups the far buckets fill only from requests
  // that happen to come in. Each lookup reports a BootstrapOk, the last one with
  // num_remaining 0. Errors: "no known peers" when the routing table is empty.
  [[nodiscard]] velquin::Result<KadQueryId> bootstrap(TimePoint now);

  // ---- driver input ----
  void on_response(KadRequestId id, const KadMessage& response, TimePoint now);
  void on_sent(KadRequestId id, TimePoint now);
  void on_failure(KadRequestId id, TimePoint now);
  // Answer to one inbound request from `from`. Nothing when no answer is due (ADD_PROVIDER).
  // Errors: "kademlia record requests are not served" (PUT_VALUE, GET_VALUE),
  // "kademlia request without key" (ADD_PROVIDER, GET_PROVIDERS).
  [[nodiscard]] velquin::Result<std::optional<KadMessage>> handle_request(const PeerId& from, const KadMessage& req,
                                                                          TimePoint now);

  // ---- driver output ----
  std::optional<KadOutboundRequest> next_request();
  std::optional<KadEvent> next_event();
  std::optional<TimePoint> next_deadline() const;
  void on_deadline(TimePoint now);

  std::size_t running_queries() const { return queries_.size(); }

 private:
  enum class QueryKind : std::uint8_t { GetProviders, StartProviding, Bootstrap };
  enum class PeerState : std::uint8_t { NotContacted, Waiting, Succeeded, Failed };
  struct Candidate {
    PeerId peer;
    KadKey distance;
    std::vector<MultiaddrBytes> addrs;
    PeerState state = PeerState::NotContacted;
    TimePoint deadline{};
  };
  struct Query {
    QueryKind kind;
    KadBytes key;
    KadKey target;
    TimePoint deadline;
    bool putting = false;               // StartProviding: ADD_PROVIDER phase
    std::vector<Candidate> candidates;  // ordered by distance
    std::size_t in_flight = 0;
    std::size_t steps = 0;
    std::set<PeerId> providers_seen;
    std::size_t put_pending = 0;
    std::size_t put_reached = 0;
    // Bootstrap: after the self-lookup, one peer in each of the buckets
    // [refresh_next, refresh_end) is looked up in turn; refresh_peer is the present one.
    bool refresh_planned = false;
    unsigned refresh_next = 0;
    unsigned refresh_end = 0;
    PeerId refresh_peer;
  };
  struct PendingRequest {
    KadQueryId query;
    PeerId peer;
    TimePoint deadline;
  };

  KadQueryId start_query(QueryKind kind, KadBytes key, TimePoint now);
  // Points `q` at `key`: new target, deadline and candidates from the routing table.
  void restart(Query& q, KadBytes key, TimePoint now);
  void add_candidate(Query& q, const PeerId& peer, std::span<const MultiaddrBytes> addrs);
  Candidate* candidate_of(Query& q, const PeerId& peer);
  void advance(KadQueryId id, TimePoint now);
  void finish(KadQueryId id, KadQueryResult result);
  void report(KadQueryId id, Query& q, KadQueryResult result, bool last);
  void request_failed(KadRequestId id, TimePoint now);
  void note_routing(const PeerId& peer, const RoutingUpdate& u, TimePoint now);
  KadMessage request_for(const Query& q) const;
  std::vector<KadPeer> closer_peers(const KadKey& target, const PeerId& exclude) const;

  KadConfig config_;
  RoutingTable routing_;
  MemoryRecordStore store_;
  std::vector<MultiaddrBytes> local_addrs_;
  std::map<KadQueryId, Query> queries_;
  std::map<KadRequestId, PendingRequest> requests_;
  std::map<KadBytes, TimePoint> republish_;  // local provider keys -> next announcement
  std::deque<KadOutboundRequest> outbound_;
  std::deque<KadEvent> events_;
  std::optional<TimePoint> next_bootstrap_;
  std::optional<TimePoint> next_cleanup_;
  KadQueryId next_query_id_ = 1;
  KadRequestId next_request_id_ = 1;
};

}  // namespace p2p
