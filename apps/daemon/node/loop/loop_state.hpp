// The swarm loop's tables (LoopState), the records of its running
// operations, its settings and its clock.
//
// LoopState belongs to the swarm task alone and is never locked: the loop
// lends it to the command dispatch, the event handling and the housekeeping,
// one step at a time. The tables are ordered containers; no code relies on
// their order beyond "the first met".
//
// Thread: the swarm task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "apps/daemon/node/channel/swarm_controller.hpp"
#include "apps/daemon/node/loop/swarm_node.hpp"
#include "core/app/shared_runtime.hpp"
#include "p2p/transport/spawn.hpp"

namespace velquin::daemon {

inline constexpr std::string_view kSwarmLoopTarget = "velquin::swarm_loop";

using OpId = std::uint64_t;

// What the service start-up passes to DaemonSwarm.
struct SwarmLoopSettings {
  std::vector<Multiaddr> bootstrap_addrs;  // the --bootstrap addresses, each with its /p2p part
  std::vector<Multiaddr> fallback_addrs;   // default_bootstrap_dial_addrs()
  std::set<PeerId> bootstrap_peer_ids;     // what NetworkNode::add_bootstrap returned for them
  // Redial period. At least 1 (a smaller value is raised to 1).
  std::uint64_t bootstrap_retry_secs = 120;
  // Re-announce period. At least 1.
  std::uint64_t provider_refresh_secs = 20;
  std::uint64_t request_timeout_secs = 180;
  std::uint64_t startup_grace_secs = 30;
  std::uint32_t max_connections = 96;
};

// The loop's clock: the real steady clock, or a test's.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual TimePoint now() const = 0;
};
class SteadyLoopClock final : public LoopClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// `t` plus `secs` seconds, saturating at the largest instant.
TimePoint add_secs(TimePoint t, std::uint64_t secs);

enum class FetchPeerSource : std::uint8_t { Lan, Provider };

// Providers' addresses as the records of a look-up name them, by provider.
using RecordAddrs = std::map<PeerId, std::vector<Multiaddr>>;

// A running manifest fetch.
struct ManifestFetchOp {
  std::optional<p2p::OutboundRequestId> request_id;
  std::optional<PeerId> asked_peer;
  std::optional<FetchPeerSource> request_source;
  OneshotSender<Result<ShareManifest>> reply;
  std::string cid;
  std::string password_hash;
  TimePoint deadline{};
  // Peers asked already (or given up), local or found by a look-up.
  std::set<PeerId> tried_peers;
  // Providers of the first look-up batch not asked yet, in the order to ask them.
  std::deque<PeerId> providers;
  // Their addresses as their records name them.
  RecordAddrs record_addrs;
  // Whether the provider look-up has reported.
  bool lookup_done = false;
  // The last error answer or failure: the fetch's end when every candidate failed.
  std::optional<std::string> last_error;
  // Dials started for `asked_peer` (direct and through relays) that have
  // not failed yet: the peer is given up only when the last one fails.
  std::size_t dials_out = 0;
  // Whether `last_error` is a peer that no dial reached (as against a
  // request that failed or an answer it gave).
  bool unreachable = false;
};

struct InflightWant {
  std::uint64_t chunk_index = 0;
  TimePoint sent{};
};

// A running chunk download.
struct ChunkDownloadOp {
  std::optional<PeerId> provider;
  bool provider_connected = false;
  ReplyTo reply;
  std::string cid;
  std::deque<std::uint64_t> pending;
  std::vector<std::string> chunk_cids;
  TimePoint deadline{};
  std::optional<TimePoint> last_provider_query;
  std::map<p2p::BitswapQueryId, InflightWant> inflight;
  std::int64_t task_id = 0;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t secs_per_chunk = 3;
  // Failed wants since the last block received.
  std::uint32_t failures_in_a_row = 0;
  // Received chunks whose store (ChunkWrites) has not ended yet.
  std::uint64_t writing = 0;
  // The task's source peer is written with the op's first stored chunk; set
  // once that store has started.
  bool source_recorded = false;
  // Providers given up for this download.
  std::set<PeerId> dropped_providers;
  // Providers the last look-up found and not tried yet, in the order to try them.
  std::deque<PeerId> candidates;
  // The addresses the look-ups' records name for providers, the latest kept.
  RecordAddrs record_addrs;
  // Dials started to the unconnected provider (direct and through relays)
  // that have not failed yet; when the last one fails the next provider is used.
  std::size_t dials_out = 0;
  TimePoint dials_started{};
  // Why the last provider was given up: the cause when none is left (of
  // kind NotFound when it answered that it does not have the file).
  std::optional<ContextError> last_error;
  // Bytes Bitswap had read from the provider at the last look, and when they
  // last grew: a want is stalled only when nothing arrives for a while, not
  // while its block (or one ahead of it) is on its way.
  std::uint64_t provider_bytes = 0;
  TimePoint last_progress{};
  // Rounds of stalled wants since the last progress.
  std::uint32_t stalls_in_a_row = 0;
  // Bitswap had nobody to ask while the provider counted as connected: no
  // want is sent before `retry_at`; each round without a peer doubles the
  // wait (retry_wait), up to kNoPeerRetryMax.
  std::optional<TimePoint> retry_at;
  std::chrono::seconds retry_wait{0};
};

// What a running Kademlia query is for.
struct RefreshProviding {
  std::string cid;
};
struct StartProvidingQuery {
  std::string cid;
  ReplyTo reply;
};
struct ManifestProviders {
  OpId op_id;
};
struct DownloadProviders {
  OpId op_id;
};
using PendingKadQuery = std::variant<RefreshProviding, StartProvidingQuery, ManifestProviders, DownloadProviders>;

// A relay reservation asked for and neither accepted nor given up yet.
struct PendingRelayReservation {
  p2p::ListenerId listener = 0;
  TimePoint requested{};
};

struct LanRedial {
  std::size_t outstanding = 0;
  TimePoint started{};
};

// A received chunk whose store has ended (see ChunkWrites).
struct StoredChunk {
  OpId op_id = 0;
  std::uint64_t chunk_index = 0;
  p2p::Cid cid;
  Result<void> result;
};

// The stores of received chunks: each runs as a task of its own (the
// decryption and write on the blocking pool, the records under the runtime
// lock), so that the loop goes on with its events and the next blocks while
// chunks are written. A store touches nothing of the loop: it leaves its
// outcome in `results` and calls `notify`, and the loop carries on the
// download from there. Created by the loop's first step.
struct ChunkWrites {
  struct Results {
    std::deque<StoredChunk> done;
    std::function<void()> notify;  // wakes the loop; empty when nobody waits
  };
  // Stores chunk `index` of download task `task_id` (its source peer with the first).
  using Store = std::function<boost::asio::awaitable<Result<void>>(
      std::int64_t task_id, std::uint64_t index, p2p::BlockBytes data, std::optional<std::string> source_peer)>;
  // Stores into `rt` (store_received_chunk).
  ChunkWrites(p2p::Executor ex, std::shared_ptr<SharedRuntime> rt);
  // Stores with `store`; `runtime` stays empty.
  ChunkWrites(p2p::Executor ex, Store store);
  p2p::TaskGroup tasks;
  std::shared_ptr<SharedRuntime> runtime;
  Store store;
  std::shared_ptr<Results> results = std::make_shared<Results>();
};

// A download that ended while some of its received chunks were still being
// stored: its outcome is sent once the last of them is, so that nothing is
// written to the task after its caller has recorded the outcome.
struct EndingDownload {
  ReplyTo reply;
  Result<void> result;
  std::uint64_t writing = 0;
};

struct LoopState {
  // Told of an active share this node cannot serve (its manifest unreadable):
  // the cid and why. May be empty (nobody to tell).
  std::function<void(const std::string& cid, const std::string& reason)> on_share_unservable;
  std::map<OpId, ManifestFetchOp> manifest_fetches;
  std::map<OpId, ChunkDownloadOp> download_ops;
  std::map<OpId, EndingDownload> ending_downloads;
  std::map<p2p::KadQueryId, PendingKadQuery> pending_kad;
  std::map<p2p::OutboundRequestId, OpId> manifest_requests;
  std::map<p2p::BitswapQueryId, OpId> bitswap_queries;
  std::set<std::string> provided_cids;
  // Peers from an established connection until the next closed connection of that peer.
  std::map<PeerId, TimePoint> connected_peers;
  // A peer without tags has no entry.
  std::map<PeerId, std::set<PeerTag>> peer_tags;
  std::map<PeerId, std::vector<Multiaddr>> lan_peers;
  // Providers being redialed at their local-network addresses: the dials
  // still out and when they started. mDNS keeps an address for its whole
  // time to live, also after the peer has gone (or come back on another
  // port), so a redial that fails sends the downloads on to relays and
  // Kademlia rather than waiting on that address.
  std::map<PeerId, LanRedial> lan_redials;
  // Peers being dialed because mDNS announced them, with the dial's start:
  // a peer announces several addresses, and one announcement after another
  // arrives before the first connection is up, so that every one of them
  // dialed would leave several connections to the same peer.
  std::map<PeerId, TimePoint> mdns_dials;
  std::map<PeerId, Multiaddr> relay_candidates;
  // Relays asked for a reservation; not asked again while here.
  std::set<PeerId> requested_relays;
  // Of those, the requests still outstanding: they count toward the relay
  // target until accepted or given up (kRelayReservationTimeout).
  std::map<PeerId, PendingRelayReservation> pending_relay_reservations;
  // Relayed dial addresses already dialled, in text form.
  std::set<std::string> dialed_circuits;
  // Providers that failed a download of a share (unreachable, or serving
  // wrong blocks) and when, by share cid: later look-ups of the same share
  // try them last.
  std::map<std::string, std::map<PeerId, TimePoint>> failed_providers;
  std::set<PeerId> bootstrap_peer_ids;
  // Connected peers whose Identify showed a node of this system: the only
  // peers a manifest request (with its password hash) goes to.
  std::set<PeerId> velquin_peers;
  OpId next_op_id = 1;
  std::uint64_t request_timeout_secs = 180;
  std::size_t max_connections = 96;
  std::size_t trim_target = 64;
  TimePoint startup_grace_until{};
  // Created by the loop's first step; absent (or stopped), a received block
  // cannot be stored and its chunk is asked again.
  std::shared_ptr<ChunkWrites> chunk_writes;
};

// Adds a tag (creating the peer's entry); removes one (dropping an entry left empty).
void add_peer_tag(LoopState& s, const PeerId& peer, PeerTag tag);
void remove_peer_tag(LoopState& s, const PeerId& peer, PeerTag tag);

// The snapshot of `s` at `now`.
SwarmInfo swarm_info(const LoopState& s, TimePoint now);

}  // namespace velquin::daemon
