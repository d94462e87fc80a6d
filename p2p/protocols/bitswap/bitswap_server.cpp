/*
 * Answers peers' wantlists one message at a time. on_message updates a per-peer Ledger: wants
 * keyed by CID bytes, and tasks in a set ordered by (-priority, seq). schedule puts a peer with
 * tasks into the round-robin ready_ queue. build_for and build drain tasks in order into one
 * message of at most max_message_bytes. Each built message adds one batch to unwritten;
 * answer_written pops the oldest batch, and answers_lost turns every batch back into wants and
 * tasks. A ledger is erased as soon as it is idle. update_reads tells BlockReads which CIDs to
 * read next, and an empty list drops all reads for the peer.
 */
#include "p2p/protocols/bitswap/bitswap_server.hpp"

#include <algorithm>

namespace p2p {

// A peer enters ready_ only when its task set goes from empty to non-empty. Negating the priority
// makes the ascending set put higher priority first: priority 5 gives -5, which sorts before
// priority 1's -1. Re-adding an identical task (same priority, seq and CID) leaves the set
// unchanged.
void BitswapServer::schedule(const PeerId& peer, Ledger& ledger, const std::vector<std::uint8_t>& cid, const Entry& e) {
  if (ledger.tasks.empty() && std::find(ready_.begin(), ready_.end(), peer) == ready_.end()) ready_.push_back(peer);
  ledger.tasks.emplace(-static_cast<std::int64_t>(e.priority), e.seq, cid);
}

void BitswapServer::on_message(const PeerId& peer, const BitswapMessage& msg) {
  // A full message with an empty wantlist still gets through and clears the ledger.
  if (msg.wantlist.empty() && !msg.full) return;
  Ledger& ledger = ledgers_[peer];
  // Answers on their way that are no longer wanted are not owed again if
  // they are lost (the batches stay, one per message, for answer_written).
  const auto forget_unwritten = [&](const std::vector<std::uint8_t>* cid) {
    // A null cid means every answer. Emptied batches are kept so that answer_written still pops
    // one batch per message.
    for (auto& batch : ledger.unwritten) std::erase_if(batch, [&](const auto& a) { return !cid || a.first == *cid; });
  };
  if (msg.full) {
    ledger.wants.clear();
    ledger.tasks.clear();
    forget_unwritten(nullptr);
  }
  for (const auto& e : msg.wantlist) {
    auto it = ledger.wants.find(e.cid);
    if (e.cancel) {
      if (it != ledger.wants.end()) {
        // Erasing needs the exact tuple, so it is rebuilt from the stored priority and seq.
        ledger.tasks.erase(Task{-static_cast<std::int64_t>(it->second.priority), it->second.seq, e.cid});
        ledger.wants.erase(it);
      }
      forget_unwritten(&e.cid);
      continue;
    }
    if (it != ledger.wants.end()) {
      ledger.tasks.erase(Task{-static_cast<std::int64_t>(it->second.priority), it->second.seq, e.cid});
      // A want-block supersedes a want-have, never the other way round.
      const WantType type = it->second.type == WantType::Block ? WantType::Block : e.want_type;
      // The want gets a new seq, so among equal priorities a repeated want moves behind the
      // others.
      it->second = Entry{e.priority, type, e.send_dont_have, next_seq_++};
    } else {
      // The cap applies only to new CIDs. Updates to wants already held still go through.
      if (ledger.wants.size() >= config_.max_wants_per_peer) continue;
      it = ledger.wants.emplace(e.cid, Entry{e.priority, e.want_type, e.send_dont_have, next_seq_++}).first;
    }
    schedule(peer, ledger, e.cid, it->second);
  }
  // The peer may stay in ready_ after this; next_outbound skips peers that have no ledger.
  if (ledger.idle()) ledgers_.erase(peer);
  // Reads for wants that were cancelled or replaced go; none start here, only
  // when the peer's answers are built.
  update_reads(peer, false);
}

// Walks tasks in answer order and collects at most window() parseable CIDs. Stale tasks whose want
// is gone are skipped, as is the carried CID.
void BitswapServer::update_reads(const PeerId& peer, bool start) {
  if (!reads_) return;
  std::vector<Cid> next;
  if (auto it = ledgers_.find(peer); it != ledgers_.end()) {
    const std::size_t window = reads_->window();
    const auto& carry = it->second.carry;
    for (const auto& task : it->second.tasks) {
      if (next.size() >= window) break;
      const auto& cid_bytes = std::get<2>(task);
      if (!it->second.wants.contains(cid_bytes)) continue;
      if (carry && carry->first == cid_bytes) continue;  // read already, waiting for the next message
      if (auto cid = Cid::from_bytes(cid_bytes)) next.push_back(std::move(*cid));
    }
  }
  reads_->want(peer, next, start);
}

void BitswapServer::on_peer_disconnected(const PeerId& peer) {
  ledgers_.erase(peer);
  std::erase(ready_, peer);
  // With the ledger gone, update_reads passes an empty list, which drops the peer's reads.
  update_reads(peer, false);
}

void BitswapServer::answer_written(const PeerId& peer) {
  auto it = ledgers_.find(peer);
  if (it == ledgers_.end() || it->second.unwritten.empty()) return;
  // Batches are pushed one per built message, in build order, so the front batch is the message
  // just written.
  it->second.unwritten.pop_front();
  if (it->second.idle()) ledgers_.erase(it);
}

void BitswapServer::answers_lost(const PeerId& peer) {
  auto it = ledgers_.find(peer);
  if (it == ledgers_.end()) return;
  Ledger& ledger = it->second;
  for (auto& batch : ledger.unwritten) {
    for (auto& [cid, entry] : batch) {
      // A want still in the ledger (DONT_HAVE keeps it there, or the peer
      // asked again) stands as it is; its answer is built again.
      auto want = ledger.wants.find(cid);
      if (want == ledger.wants.end()) {
        if (ledger.wants.size() >= config_.max_wants_per_peer) continue;
        // Reuses the old Entry, seq included, so the want returns to its former place among equal
        // priorities; the cap still applies.
        want = ledger.wants.emplace(cid, entry).first;  // its old place in the order
      }
      schedule(peer, ledger, cid, want->second);
    }
  }
  // Every batch has been turned back into wants, so none remains waiting for answer_written.
  ledger.unwritten.clear();
  if (ledger.idle()) ledgers_.erase(it);
}

void BitswapServer::blocks_added(std::span<const Cid> cids) {
  for (const auto& cid : cids) {
    const auto bytes = cid.to_bytes();
    for (auto& [peer, ledger] : ledgers_) {
      auto it = ledger.wants.find(bytes);
      if (it == ledger.wants.end()) continue;
      // The task for a want that already has one collapses into it.
      schedule(peer, ledger, bytes, it->second);
    }
  }
}

std::size_t BitswapServer::ledger_size(const PeerId& peer) const {
  auto it = ledgers_.find(peer);
  return it == ledgers_.end() ? 0 : it->second.wants.size();
}

std::optional<BitswapMessage> BitswapServer::build(const PeerId& peer, Ledger& ledger) {
  BitswapMessage msg;
  std::vector<std::pair<std::vector<std::uint8_t>, Entry>> answered;
  std::size_t size = 16;
  auto carry = std::move(ledger.carry);
  ledger.carry.reset();
  while (!ledger.tasks.empty()) {
    auto task_it = ledger.tasks.begin();
    const auto& cid_bytes = std::get<2>(*task_it);
    auto want = ledger.wants.find(cid_bytes);
    if (want == ledger.wants.end()) {
      // The task's want was cancelled, answered or replaced.
      ledger.tasks.erase(task_it);
      continue;
    }
    const Entry entry = want->second;
    std::optional<BlockBytes> block;
    const auto cid = Cid::from_bytes(cid_bytes);
    if (cid) {
      if (entry.type == WantType::Block && carry && carry->first == cid_bytes) {
        block = std::move(carry->second);
        carry.reset();
      } else if (reads_) {
        auto read = reads_->take(peer, *cid);
        // The task stays, so the same want starts the next message.
        if (!read) break;  // still being read: the message ends here
        // A failed read or a missing block counts as not held. For want-have the bytes are
        // dropped, and an empty BlockBytes marks presence.
        if (*read && **read) block = entry.type == WantType::Block ? std::move(***read) : BlockBytes{};
      } else if (entry.type == WantType::Block) {
        // A store error is treated like a missing block.
        if (auto r = store_.get(*cid); r && *r) block = std::move(**r);
      } else if (auto r = store_.get(*cid); r && *r) {
        block = BlockBytes{};  // presence only
      }
    }
    const bool have = block.has_value();
    std::size_t add = cid_bytes.size() + 16;
    std::vector<std::uint8_t> prefix;
    if (have && entry.type == WantType::Block) {
      prefix = cid_prefix(*cid);
      add = bitswap_block_wire_size(prefix.size(), block->size());
      // Example: with an 8 MiB limit, an 8 MiB block can never fit, so it gets DONT_HAVE or no
      // answer.
      if (add + 16 > config_.max_message_bytes) {
        block.reset();  // can never be sent: answer as not held
        add = cid_bytes.size() + 16;
      }
    }
    // An entry may overflow only an empty message; for blocks, the check above already keeps them
    // within the limit.
    if (size + add > config_.max_message_bytes && !msg.empty()) {
      // Starts the next message; the block read is kept for it.
      if (block && entry.type == WantType::Block) ledger.carry.emplace(cid_bytes, std::move(*block));
      break;
    }
    std::vector<std::uint8_t> key = cid_bytes;
    ledger.tasks.erase(task_it);
    // Answered wants leave the ledger. A not-held want stays for blocks_added, and if
    // send_dont_have is off it gets no answer now, although its size is still counted.
    if (block && entry.type == WantType::Block) {
      msg.payload.push_back(BitswapBlock{std::move(prefix), std::move(*block)});
      answered.emplace_back(key, entry);
      ledger.wants.erase(key);
    } else if (block) {
      answered.emplace_back(key, entry);
      msg.block_presences.push_back(BlockPresence{std::move(key), BlockPresenceType::Have});
      ledger.wants.erase(want);
    } else if (entry.send_dont_have) {
      answered.emplace_back(key, entry);
      msg.block_presences.push_back(BlockPresence{std::move(key), BlockPresenceType::DontHave});
    }
    size += add;
  }
  // No batch is pushed for an empty message, which keeps exactly one batch per message written.
  if (msg.empty()) return std::nullopt;
  ledger.unwritten.push_back(std::move(answered));
  return msg;
}

std::optional<BitswapMessage> BitswapServer::build_for(const PeerId& peer) {
  auto it = ledgers_.find(peer);
  if (it == ledgers_.end()) return std::nullopt;
  auto msg = build(peer, it->second);
  // Tasks remain when the message filled up or a read is still pending.
  if (!it->second.tasks.empty()) ready_.push_back(peer);
  if (it->second.idle()) ledgers_.erase(it);
  // start is true here only, so reads of the next window begin right after a message is built.
  update_reads(peer, true);
  return msg;
}

}  // namespace p2p
