/*
 * Bounds the block reads started for peers: want() drops each peer's reads no longer wanted and
 * starts new ones through `start_`, finished() marks a job back, and release() frees a held read
 * once it is sent. `counted_` is the one shared tally; it falls either when a held read leaves
 * (release, drop) or, for a read dropped while still out, in finished().
 */
#include "p2p/protocols/bitswap/peer_reads.hpp"

#include <algorithm>

namespace p2p {

// Clamps the bounds: per_peer 0 and total 0 become 1 and 1, so want() can always start at least
// one read.
PeerReads::PeerReads(std::size_t per_peer, std::size_t total, std::chrono::milliseconds grace, Start start, Wake wake)
    : per_peer_(std::max<std::size_t>(per_peer, 1)),
      total_(std::max(total, per_peer_)),
      grace_(grace),
      start_(std::move(start)),
      wake_(std::move(wake)) {}

const PeerReads::Outcome* PeerReads::held(const PeerId& peer, const Cid& cid) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;
  auto& reads = it->second;
  auto r = std::find_if(reads.begin(), reads.end(), [&](const ReadPtr& x) { return x->cid == cid; });
  return r == reads.end() || !(*r)->outcome ? nullptr : &*(*r)->outcome;
}

void PeerReads::release(const PeerId& peer, const Cid& cid) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& reads = it->second;
  auto r = std::find_if(reads.begin(), reads.end(), [&](const ReadPtr& x) { return x->cid == cid; });
  // A read still out is not erased here: its job still holds the Read and counts a place.
  if (r == reads.end() || !(*r)->outcome) return;
  reads.erase(r);
  --counted_;
  if (reads.empty()) peers_.erase(it);
}

void PeerReads::want(const PeerId& peer, std::span<const Cid> next, bool start, TimePoint now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Only a starting want with blocks creates a peer entry, so `peers_` holds no empty vectors.
    if (!start || next.empty()) return;
    it = peers_.emplace(peer, std::vector<ReadPtr>{}).first;
  }
  auto& reads = it->second;
  std::erase_if(reads, [&](const ReadPtr& r) {
    if (std::find(next.begin(), next.end(), r->cid) != next.end()) return false;
    drop(*r);
    return true;
  });
  if (start) {
    for (const auto& cid : next) {
      if (reads.size() >= per_peer_) break;
      if (std::any_of(reads.begin(), reads.end(), [&](const ReadPtr& r) { return r->cid == cid; })) continue;
      // With the total reached, a place comes only from another peer's block held past its grace;
      // breaking keeps `next` in order.
      if (counted_ >= total_ && !give_up_oldest_held(peer, now)) break;
      auto r = std::make_shared<Read>(peer, cid);
      reads.push_back(r);
      ++counted_;
      start_(std::move(r));
    }
  }
  if (reads.empty()) peers_.erase(it);
}

void PeerReads::finished(Read& r, TimePoint now) {
  r.held_since = now;
  if (r.dropped) --counted_;
}

void PeerReads::drop(Read& r) {
  r.dropped = true;
  // The outcome's reset frees the held bytes at once.
  if (r.outcome) --counted_;  // else when its job is back
  r.outcome.reset();
}

// Drops the oldest block read for a peer other than `keep` and held past
// the grace. When none is, asks to be woken when the first grace ends.
bool PeerReads::give_up_oldest_held(const PeerId& keep, TimePoint now) {
  auto owner = peers_.end();
  std::size_t at = 0;
  auto oldest = TimePoint::max();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->first == keep) continue;
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const auto& r = it->second[i];
      // Strict < picks, among equal times, the first peer in map order and its earliest read.
      if (r->outcome && r->held_since < oldest) {
        oldest = r->held_since;
        owner = it;
        at = i;
      }
    }
  }
  if (owner == peers_.end()) return false;  // all still being read: the next one back wakes the loop
  // Grace 1000 ms, held since 0, now 999: wakes at 1000 and starts nothing; at 1000 the block is
  // given up.
  if (now - oldest < grace_) {
    wake_(oldest + grace_);
    return false;
  }
  drop(*owner->second[at]);
  owner->second.erase(owner->second.begin() + static_cast<std::ptrdiff_t>(at));
  if (owner->second.empty()) peers_.erase(owner);
  return true;
}

}  // namespace p2p
