// Sans-I/O client half of Bitswap 1.2.0: fetches blocks by CID.
//
// get() looks in the block store first; otherwise it sends a want-block with
// send-dont-have to every connected peer (and to peers that connect while the
// want is open), or, when given one, to that peer alone (a download that
// wants each block from one provider; it fails at once when that peer is not
// connected). A block received is rebuilt into its CID from its prefix,
// which hashes the data: a block whose bytes do not hash to a wanted CID is
// dropped, as is a block nobody wants. Wanted blocks go to the block store,
// then a BitswapBlockReceived event goes to every query that wanted them and
// the other asked peers get a cancel. A query fails when every peer asked
// answered DONT_HAVE or went away, when no peer is connected to ask, or when
// the block store refused the received block (its want ends, nothing is
// reported received); the peers that were told of the want then get a cancel,
// so that they do not keep it in their ledgers. A peer stays asked while it
// is connected, also when a message to it was lost (wants_lost).
//
// The driver feeds on_peer_connected/on_peer_disconnected and each message
// read from a peer (on_message), writes every (peer, message) from
// next_outbound() to that peer, and drains next_event(). No timers: the
// caller bounds a want with its own deadline and cancel().
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/bitswap/bitswap_message.hpp"
#include "p2p/protocols/bitswap/block_store.hpp"

namespace p2p {

using BitswapQueryId = std::uint64_t;

inline constexpr std::string_view kBitswapAllDontHave = "every asked peer answered DONT_HAVE";
inline constexpr std::string_view kBitswapNoPeers = "no connected peer to ask";
// Followed by ": " and the block store's error.
inline constexpr std::string_view kBitswapStoreFailed = "failed to store received block";

struct BitswapBlockReceived {
  BitswapQueryId id;
  Cid cid;
  BlockBytes data;
  std::optional<PeerId> from;  // nothing when found in the local block store
};

// Why a want failed; callers choose by this, never by the text.
enum class BitswapFailure : std::uint8_t {
  AllDontHave,  // every asked peer answered DONT_HAVE
  NoPeers,      // no connected peer to ask (none, or every asked one went)
  StoreFailed,  // the received block could not be stored
};

struct BitswapQueryFailed {
  BitswapQueryId id;
  Cid cid;
  BitswapFailure why;
  std::string reason;  // kBitswapAllDontHave, kBitswapNoPeers, or kBitswapStoreFailed and its cause
};

// A block that no want asked for: bytes that hash to no CID wanted (a peer
// that serves wrong bytes for what it was asked), a prefix that cannot be
// read (`cid` nothing), or a block that arrived after its want ended. Only
// reported when asked for (report_unwanted_blocks); `id` is always 0.
struct BitswapUnwantedBlock {
  BitswapQueryId id = 0;
  PeerId from;
  std::optional<Cid> cid;
};

using BitswapClientEvent = std::variant<BitswapBlockReceived, BitswapQueryFailed, BitswapUnwantedBlock>;

class BitswapClient {
 public:
  // Requires: `store` outlives the client.
  explicit BitswapClient(BlockStore& store) : store_(store) {}

  BitswapQueryId get(const Cid& cid, const std::optional<PeerId>& only = std::nullopt);
  // Report blocks nobody wants as BitswapUnwantedBlock events. Default off.
  void report_unwanted_blocks(bool on) { report_unwanted_ = on; }
  // Ends the query without an event; when nobody wants the CID any more, every peer
  // that was asked for it gets a cancel.
  void cancel(BitswapQueryId id);

  void on_peer_connected(const PeerId& peer);
  void on_peer_disconnected(const PeerId& peer);
  // A message of ours to `peer` may not have reached it (a write that
  // failed while it stays connected): its next message is our whole
  // wantlist for it (`full`: every want it was told of), which replaces
  // whatever of ours its ledger holds.
  void wants_lost(const PeerId& peer);
  // Handles the payload and block presences of a message (its wantlist is the server's).
  // Returns the CIDs of the blocks kept in the block store.
  std::vector<Cid> on_message(const PeerId& from, BitswapMessage msg) {
    auto cids = rebuild_block_cids(msg);
    return on_message(from, std::move(msg), std::move(cids));
  }
  // As above, with the blocks' CIDs already rebuilt from their bytes
  // (rebuild_block_cids), so that the hashing can run elsewhere.
  // Requires: block_cids.size() == msg.payload.size().
  std::vector<Cid> on_message(const PeerId& from, BitswapMessage msg, std::vector<std::optional<Cid>> block_cids);

  std::optional<std::pair<PeerId, BitswapMessage>> next_outbound();
  std::optional<BitswapClientEvent> next_event();

  std::size_t open_queries() const { return queries_.size(); }

 private:
  struct Want {
    Cid cid;
    std::set<BitswapQueryId> queries;
    std::set<PeerId> asked;  // asked and not yet answered
    std::set<PeerId> told;   // every connected peer whose ledger holds the want
    bool broadcast = false;  // peers that connect later are asked too
  };

  void send_entry(const PeerId& peer, const Cid& cid, bool cancel);
  void fail_want(std::map<std::vector<std::uint8_t>, Want>::iterator it, BitswapFailure why, std::string_view reason);

  BlockStore& store_;
  std::set<PeerId> peers_;
  std::map<BitswapQueryId, std::vector<std::uint8_t>> queries_;  // query -> CID bytes
  std::map<std::vector<std::uint8_t>, Want> wants_;
  std::map<PeerId, BitswapMessage> pending_;
  std::deque<PeerId> pending_order_;
  std::deque<BitswapClientEvent> events_;
  BitswapQueryId next_id_ = 1;
  bool report_unwanted_ = false;
};

}  // namespace p2p
