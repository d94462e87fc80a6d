// The reads of blocks for the Bitswap server's answers (BlockReads), each a
// job started elsewhere (on a work pool): at most `per_peer` for one peer
// and `total` in all, counting those being read and those read but not yet
// put into a message.
//
// Past the total, a block read for another peer and held, not taken, for
// `grace` gives its place up, the oldest first: a peer that takes its blocks
// within the grace, however slowly it reads, never has one read again; a
// peer that cannot take them (or never reads) holds a place for no longer
// than the grace. A block still being read is never given up (its return
// makes room or wakes the waiting peers). When the only places to give up
// are held within their grace, the reads ask to be woken when the first of
// them ends (`wake`): the caller then offers the waiting peers' reads again
// (want() with `start`), as nothing else may happen before.
//
// No clock is read here: the caller passes `now` into every call that
// needs it.
// Thread: one owner (the swarm's executor); only the jobs run elsewhere, on
// a Read of their own that the owner leaves alone until the job is back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/bitswap/bitswap_server.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

class PeerReads {
 public:
  using Outcome = BlockReads::Outcome;
  struct Read {
    Read(PeerId p, Cid c) : peer(std::move(p)), cid(std::move(c)) {}
    PeerId peer;
    Cid cid;
    std::optional<Outcome> outcome;  // set by the owner when the job is back
    TimePoint held_since;            // when the job was back (finished())
    bool dropped = false;            // no longer wanted; still counted while being read
  };
  using ReadPtr = std::shared_ptr<Read>;
  // Starts the job of a read; its owner sets the outcome and calls
  // finished() when it is back.
  using Start = std::function<void(ReadPtr)>;
  // Asks for want() of the peers waiting for a place again at that time.
  using Wake = std::function<void(TimePoint)>;

  // `per_peer` is at least 1, `total` at least `per_peer`.
  PeerReads(std::size_t per_peer, std::size_t total, std::chrono::milliseconds grace, Start start, Wake wake);

  // The outcome read for `peer`'s `cid`, held; nullptr while it is being
  // read or when it was not started. Valid until the next call.
  const Outcome* held(const PeerId& peer, const Cid& cid);
  // The held outcome for `cid` went into a message: its place is free.
  void release(const PeerId& peer, const Cid& cid);
  // `next`: the blocks `peer` is to get next, first first. Its reads of
  // others are dropped; with `start`, reads of the first of `next` not yet
  // started are, as far as the bounds allow (giving up blocks held past
  // their grace at `now`).
  void want(const PeerId& peer, std::span<const Cid> next, bool start, TimePoint now);
  // At most this many reads for one peer.
  std::size_t window() const { return per_peer_; }
  // The job of `r` is back, its outcome set, at `now`.
  void finished(Read& r, TimePoint now);
  // Reads being done or held, in all.
  std::size_t counted() const { return counted_; }

 private:
  void drop(Read& r);
  bool give_up_oldest_held(const PeerId& keep, TimePoint now);

  std::size_t per_peer_;
  std::size_t total_;
  std::chrono::milliseconds grace_;
  Start start_;
  Wake wake_;
  std::map<PeerId, std::vector<ReadPtr>> peers_;  // at most per_peer_ each
  std::size_t counted_ = 0;                       // the reads of peers_ plus dropped ones still being read
};

}  // namespace p2p
