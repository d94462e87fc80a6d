// The swarm loop's operations on the road of one download: manifest fetches
// and chunk downloads, the Kademlia queries they wait for, and the peer
// bookkeeping they read and write.
//
// Everything here is sans-I/O: the tables are plain data, every operation
// takes `now` and reaches the network only through RoadNode, whose calls
// start work and return at once (their outcomes come back as swarm events).
// The loop lends its RoadState and its RoadNode to each call.
//
// Thread: the swarm task only; nothing here locks or suspends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "apps/daemon/node/oneshot.hpp"
#include "apps/daemon/node/swarm_command.hpp"
#include "base/error.hpp"
#include "core/records/manifest.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/protocols/bitswap/bitswap_client.hpp"
#include "p2p/protocols/clock.hpp"
#include "p2p/protocols/kad/kad_core.hpp"
#include "p2p/protocols/request_response/request_response.hpp"

namespace velquin::daemon {

inline constexpr std::string_view kSwarmLog = "velquin::swarm_loop";

using OpId = std::uint64_t;
using p2p::PeerId;
using p2p::TimePoint;

// Wants in flight per download.
inline constexpr std::size_t kWantWindow = 8;
// A want unanswered for longer than this is sent again.
inline constexpr std::chrono::seconds kWantStallAfter{30};
// Least time between two provider look-ups (or redials) of one download.
inline constexpr std::chrono::seconds kProviderRequeryEvery{10};
// Seconds of deadline allowed per missing chunk, on top of kDeadlineSlackSecs.
inline constexpr std::uint64_t kSecsPerChunk = 3;
inline constexpr std::uint64_t kDeadlineSlackSecs = 60;
inline constexpr std::uint64_t kMaxDownloadDeadlineSecs = 3600;
// Failed wants in a row (no block in between) after which a download's
// provider is given up for the rest of the download and another one looked for.
inline constexpr std::uint32_t kMaxWantFailuresInARow = 8;

enum class FetchPeerSource : std::uint8_t { Lan, Provider };

struct ManifestFetchOp {
  std::optional<p2p::OutboundRequestId> request_id;
  std::optional<PeerId> asked_peer;
  std::optional<FetchPeerSource> request_source;
  OneshotSender<Result<ShareManifest>> reply;
  std::string cid;
  std::string password_hash;
  TimePoint deadline;
  // Peers asked already (or given up), local or found by a look-up.
  std::set<PeerId> tried_peers;
  // Providers of the first look-up batch not asked yet, in the order found.
  std::deque<PeerId> providers;
  // Whether the provider look-up has reported.
  bool lookup_done = false;
  // The last error answer or failure, for the end when every candidate failed.
  std::optional<std::string> last_error;
};

struct InflightWant {
  std::uint64_t chunk_index;
  TimePoint sent;
};

struct ChunkDownloadOp {
  std::optional<PeerId> provider;
  bool provider_connected = false;
  OneshotSender<Result<void>> reply;
  std::string cid;
  std::deque<std::uint64_t> pending;
  std::vector<std::string> chunk_cids;
  TimePoint deadline;
  std::optional<TimePoint> last_provider_query;
  std::map<p2p::BitswapQueryId, InflightWant> inflight;
  std::int64_t task_id = 0;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t secs_per_chunk = kSecsPerChunk;
  // Failed wants since the last block received.
  std::uint32_t failures_in_a_row = 0;
  // Providers given up for this download.
  std::set<PeerId> dropped_providers;
};

// What a running Kademlia query is for.
struct RefreshProviding {
  std::string cid;
};
struct StartProvidingQuery {
  std::string cid;
  OneshotSender<Result<void>> reply;
};
struct ManifestProviders {
  OpId op_id;
};
struct DownloadProviders {
  OpId op_id;
};
using PendingKadQuery = std::variant<RefreshProviding, StartProvidingQuery, ManifestProviders, DownloadProviders>;

// The tables of the swarm loop this road works on.
struct RoadState {
  std::map<OpId, ManifestFetchOp> manifest_fetches;
  std::map<OpId, ChunkDownloadOp> downloads;
  std::map<p2p::KadQueryId, PendingKadQuery> pending_kad;
  std::map<p2p::OutboundRequestId, OpId> manifest_requests;
  std::map<p2p::BitswapQueryId, OpId> bitswap_queries;
  std::set<std::string> provided_cids;
  std::map<PeerId, TimePoint> connected_peers;
  std::map<PeerId, std::set<PeerTag>> peer_tags;
  std::map<PeerId, std::vector<p2p::Multiaddr>> lan_peers;
  std::map<PeerId, p2p::Multiaddr> relay_candidates;
  std::set<PeerId> requested_relays;
  std::set<std::string> dialed_circuits;  // text forms
  std::set<PeerId> bootstrap_peer_ids;
  // Connected peers whose Identify showed a node of this system.
  std::set<PeerId> velquin_peers;
  OpId next_op_id = 1;
  std::uint64_t request_timeout_secs = 180;
  TimePoint startup_grace_until{};
};

// What the road needs of the network node. Each call starts work and returns.
class RoadNode {
 public:
  virtual ~RoadNode() = default;
  virtual p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) = 0;
  virtual void bitswap_cancel(p2p::BitswapQueryId id) = 0;
  virtual p2p::KadQueryId get_providers(const std::string& cid) = 0;
  virtual p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                                       const std::string& password_hash) = 0;
  virtual void add_peer_address(const PeerId& peer, const p2p::Multiaddr& addr) = 0;
  [[nodiscard]] virtual Result<void> dial(const p2p::Multiaddr& addr) = 0;
  // Dials the peer at the addresses the swarm knows for it.
  [[nodiscard]] virtual Result<void> dial_peer(const PeerId& peer) = 0;
  // Drops a block received into memory once it is stored elsewhere.
  virtual void forget_received_block(const p2p::Cid& cid) = 0;
};

// Adds or removes a tag; a peer left without tags leaves the table.
void add_tag(RoadState& s, const PeerId& peer, PeerTag tag);
void remove_tag(RoadState& s, const PeerId& peer, PeerTag tag);

}  // namespace velquin::daemon
