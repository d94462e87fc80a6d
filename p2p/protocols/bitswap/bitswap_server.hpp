// Sans-I/O server half of Bitswap 1.2.0: answers peers' wantlists from the
// block store.
//
// Each peer has a ledger of its wants (CID -> want type, priority,
// send-dont-have). A want-block is answered with the block, then leaves the
// ledger; when the block is not held, with DONT_HAVE if the peer asked for it.
// A want-have is answered with HAVE (and leaves the ledger) or DONT_HAVE. An
// unanswered want stays in the ledger and is served when blocks_added()
// reports its block. A cancel removes the want, also when its answer was not
// yet built; a full wantlist replaces the ledger.
//
// An answer leaves the ledger when its message is built, but the ledger
// remembers it until the driver says the message was written
// (answer_written); when the driver could not write the peer's messages
// (answers_lost), every answer not yet written goes back into the ledger as
// the want it answered (unless the peer cancelled or replaced that want
// meanwhile) and is built again: a peer that stays connected never loses
// what it asked for to a failed write.
//
// Answers are built lazily: next_outbound() reads the blocks for one message
// of at most `max_message_bytes`, higher priority first, so the driver pulls
// the next message only when the peer's stream can take it. Peers take turns;
// a peer the driver says cannot take more keeps its turn for later, without
// holding up the others.
//
// With a BlockReads (set_reads), the server never reads the store itself:
// answers take the blocks read for their peer, a message ends before a want
// whose block is still being read, and each time a peer's message is built
// the reads of the blocks it is to get next are started (see BlockReads).
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/bitswap/bitswap_message.hpp"
#include "p2p/protocols/bitswap/block_store.hpp"

namespace p2p {

// Blocks read for the server's answers away from its owner's thread.
// Thread: the server's owner.
class BlockReads {
 public:
  // The store's answer for `cid` (the block, none, or its failure) once it
  // was read for `peer`, taken out; nothing while it is being read or was
  // not started.
  using Outcome = velquin::Result<std::optional<BlockBytes>>;
  virtual ~BlockReads() = default;
  virtual std::optional<Outcome> take(const PeerId& peer, const Cid& cid) = 0;
  // `next`: the blocks `peer` is to be answered with next, first first (at
  // most window() of them). What was read or is being read for the peer and
  // is not among them is dropped; with `start`, reads of those not yet
  // started begin, in order, as far as the reads' bounds allow.
  virtual void want(const PeerId& peer, std::span<const Cid> next, bool start) = 0;
  virtual std::size_t window() const = 0;
};

struct BitswapServerConfig {
  // Largest message written, bytes (without the length prefix). Default 8 MiB.
  std::size_t max_message_bytes = kBitswapMaxMessageBytes;
  // Wants kept per peer; further new wants are ignored. Default 8192.
  std::size_t max_wants_per_peer = 8192;
};

class BitswapServer {
 public:
  // Requires: `store` outlives the server.
  BitswapServer(BlockStore& store, BitswapServerConfig config = {}) : store_(store), config_(config) {}

  // Applies the wantlist of a message from `peer`.
  void on_message(const PeerId& peer, const BitswapMessage& msg);
  void on_peer_disconnected(const PeerId& peer);
  // The oldest message built for `peer` and not yet reported was written whole.
  void answer_written(const PeerId& peer);
  // No message built for `peer` and not yet reported written will reach it:
  // their answers are owed again.
  void answers_lost(const PeerId& peer);
  // Blocks that became available: wants waiting for them are answered again.
  void blocks_added(std::span<const Cid> cids);

  // The next answer, to the next peer in turn for which `may_take(peer)` holds.
  template <class MayTake>
  std::optional<std::pair<PeerId, BitswapMessage>> next_outbound(MayTake&& may_take) {
    for (std::size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
      PeerId peer = std::move(ready_.front());
      ready_.pop_front();
      if (!ledgers_.contains(peer)) continue;
      if (!may_take(std::as_const(peer))) {
        ready_.push_back(std::move(peer));
        continue;
      }
      if (auto msg = build_for(peer)) return std::make_pair(std::move(peer), std::move(*msg));
    }
    return std::nullopt;
  }
  std::optional<std::pair<PeerId, BitswapMessage>> next_outbound() {
    return next_outbound([](const PeerId&) { return true; });
  }

  std::size_t ledger_size(const PeerId& peer) const;

  // Blocks come from `reads` from now on instead of the store. Requires:
  // `reads` outlives the server; called before any other call.
  void set_reads(BlockReads* reads) { reads_ = reads; }

 private:
  struct Entry {
    std::int32_t priority;
    WantType type;
    bool send_dont_have;
    std::uint64_t seq;  // ties of priority: first asked first answered
  };
  using Task = std::tuple<std::int64_t, std::uint64_t, std::vector<std::uint8_t>>;  // (-priority, seq, cid)
  struct Ledger {
    std::map<std::vector<std::uint8_t>, Entry> wants;
    std::set<Task> tasks;
    // A block read for a message that had no room left, kept for the next one.
    std::optional<std::pair<std::vector<std::uint8_t>, BlockBytes>> carry;
    // The answers of each message built and not yet written, oldest first.
    std::deque<std::vector<std::pair<std::vector<std::uint8_t>, Entry>>> unwritten;
    bool idle() const { return wants.empty() && unwritten.empty(); }
  };

  void schedule(const PeerId& peer, Ledger& ledger, const std::vector<std::uint8_t>& cid, const Entry& e);
  std::optional<BitswapMessage> build(const PeerId& peer, Ledger& ledger);
  // Tells reads_ which blocks the peer is to get next (see BlockReads::want).
  void update_reads(const PeerId& peer, bool start);
  // Builds the peer's next message and puts it back in line while it has tasks.
  std::optional<BitswapMessage> build_for(const PeerId& peer);

  BlockStore& store_;
  BitswapServerConfig config_;
  BlockReads* reads_ = nullptr;
  std::map<PeerId, Ledger> ledgers_;
  std::deque<PeerId> ready_;  // peers with tasks, round robin
  std::uint64_t next_seq_ = 0;
};

}  // namespace p2p
