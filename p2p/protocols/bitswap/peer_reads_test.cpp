#include "p2p/protocols/bitswap/peer_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Peers 'A', 'B', 'C' and blocks 'x', 'y', 'z', named by a letter.
PeerId peer(char name) {
  return PeerId::from_bytes(Multihash::sha2_256(Bytes{static_cast<std::uint8_t>(name)}).to_bytes()).value();
}
Cid block(char name) { return Cid::raw_sha256(Bytes{static_cast<std::uint8_t>(name)}); }

// One call into the reads at `at_ms` on the fake clock:
//   'w' the peer's answers are built: it is to get `blocks` next (want with start)
//   'c' the peer's wants changed: it is to get `blocks` next (want without start)
//   'f' the read of the peer's block (blocks[0]) is back
//   't' the peer's held block (blocks[0]) is put into a message
struct Step {
  int at_ms;
  char op;
  char peer;
  const char* blocks;
};

// A PeerReads on a fake clock that keeps what it asks of its owner: the
// reads it starts and the wake-ups it asks for.
struct ReadsOnAClock {
  ReadsOnAClock(std::size_t per_peer, std::size_t total)
      : reads(
            per_peer, total, 1000ms, [this](PeerReads::ReadPtr r) { started.push_back(std::move(r)); },
            [this](TimePoint at) { wakes.push_back(static_cast<int>((at - t0) / 1ms)); }) {}

  void run(const Step& s) {
    const TimePoint now = t0 + std::chrono::milliseconds(s.at_ms);
    std::vector<Cid> cids;
    for (const char* b = s.blocks; *b; ++b) cids.push_back(block(*b));
    switch (s.op) {
      case 'w':
      case 'c': reads.want(peer(s.peer), cids, s.op == 'w', now); break;
      case 'f':
        for (auto& r : started) {
          if (r->peer != peer(s.peer) || r->cid != cids.at(0) || r->outcome) continue;
          r->outcome.emplace(std::optional<BlockBytes>(BlockBytes(Bytes{1, 2, 3})));
          reads.finished(*r, now);
          return;
        }
        ADD_FAILURE() << "no read of " << s.blocks[0] << " for " << s.peer << " is out";
        break;
      case 't':
        EXPECT_NE(reads.held(peer(s.peer), cids.at(0)), nullptr) << "taken at " << s.at_ms << " ms but not held";
        reads.release(peer(s.peer), cids.at(0));
        break;
      default: FAIL() << "unknown step " << s.op;
    }
  }
  // "Ax By": the reads started, in order.
  std::string started_text() const {
    std::string out;
    for (const auto& r : started)
      for (char p : {'A', 'B', 'C'})
        for (char b : {'x', 'y', 'z'})
          if (r->peer == peer(p) && r->cid == block(b)) out += (out.empty() ? "" : " ") + std::string{p, b};
    return out;
  }
  // "Ax": the blocks held at the end.
  std::string held_text() {
    std::string out;
    for (char p : {'A', 'B', 'C'})
      for (char b : {'x', 'y', 'z'})
        if (reads.held(peer(p), block(b))) out += (out.empty() ? "" : " ") + std::string{p, b};
    return out;
  }

  const TimePoint t0 = TimePoint{} + 24h;
  std::vector<PeerReads::ReadPtr> started;
  std::vector<int> wakes;  // ms after t0
  PeerReads reads;
};

// The grace of a held block, its give-up and the wake-up at its end, on a
// fake clock (grace 1 s). A read counts from its start until its block is
// put into a message or dropped; a place is taken from another peer only
// from a block held (read and back) for the whole grace.
TEST(PeerReads, GraceGiveUpAndWakeUpOnAFakeClock) {
  const struct {
    const char* why;
    std::size_t per_peer, total;
    std::vector<Step> steps;
    const char* started;     // reads started, in order
    const char* held;        // blocks held at the end
    std::vector<int> wakes;  // wake-ups asked for, ms
    std::size_t counted;     // places taken at the end
  } cases[] = {
      {"a block held within its grace keeps its place; the waiting peer asks to be woken at its end",
       1,
       1,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {999, 'w', 'B', "y"}},
       "Ax",
       "Ax",
       {1000},
       1},
      {"a block held for the whole grace is given up to a waiting peer",
       1,
       1,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {1000, 'w', 'B', "y"}},
       "Ax By",
       "",
       {},
       1},
      {"the grace runs from the read's return, not its start; woken then, the waiting peer reads",
       1,
       1,
       {{0, 'w', 'A', "x"}, {400, 'f', 'A', "x"}, {500, 'w', 'B', "y"}, {1399, 'w', 'B', "y"}, {1400, 'w', 'B', "y"}},
       "Ax By",
       "",
       {1400, 1400},
       1},
      {"a block still being read is never given up, nor a wake-up asked for: its return wakes",
       1,
       1,
       {{0, 'w', 'A', "x"}, {5000, 'w', 'B', "y"}},
       "Ax",
       "",
       {},
       1},
      {"a block taken into a message frees its place at once",
       1,
       1,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {10, 't', 'A', "x"}, {10, 'w', 'B', "y"}},
       "Ax By",
       "",
       {},
       1},
      {"the oldest held block is given up first",
       1,
       2,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {300, 'w', 'C', "z"}, {300, 'f', 'C', "z"}, {1300, 'w', 'B', "y"}},
       "Ax Cz By",
       "Cz",
       {},
       2},
      {"the wake-up asked for is the end of the first grace",
       1,
       2,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {400, 'w', 'C', "z"}, {400, 'f', 'C', "z"}, {600, 'w', 'B', "y"}},
       "Ax Cz",
       "Ax Cz",
       {1000},
       2},
      {"past the total a peer's next read takes the place of another's block held past its grace, never its own",
       2,
       2,
       {{0, 'w', 'A', "xy"},
        {0, 'f', 'A', "x"},
        {0, 'f', 'A', "y"},
        {0, 't', 'A', "x"},
        {0, 'w', 'B', "z"},
        {100, 'f', 'B', "z"},
        {5000, 'w', 'A', "yx"}},
       "Ax Ay Bz Ax",
       "Ay",
       {},
       2},
      {"a dropped read keeps its place until it is back, then frees it",
       1,
       1,
       {{0, 'w', 'A', "x"}, {10, 'c', 'A', ""}, {20, 'w', 'B', "y"}, {30, 'f', 'A', "x"}, {30, 'w', 'B', "y"}},
       "Ax By",
       "",
       {},
       1},
      {"a held block no longer wanted is dropped at once",
       1,
       1,
       {{0, 'w', 'A', "x"}, {0, 'f', 'A', "x"}, {10, 'c', 'A', ""}, {10, 'w', 'B', "y"}},
       "Ax By",
       "",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ReadsOnAClock r(c.per_peer, c.total);
    for (const auto& s : c.steps) r.run(s);
    EXPECT_EQ(r.started_text(), c.started);
    EXPECT_EQ(r.held_text(), c.held);
    EXPECT_EQ(r.wakes, c.wakes);
    EXPECT_EQ(r.reads.counted(), c.counted);
  }
}

}  // namespace
}  // namespace p2p
