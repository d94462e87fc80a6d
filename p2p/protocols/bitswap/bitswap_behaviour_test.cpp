// The Bitswap behaviour's outbound streams against a scripted peer
// (tests/support/hostile_peer.hpp) that fails our first streams to it while
// it stays connected: it sleeps through a message (a closed lid), or resets
// the stream. Neither what the peer asked for nor our own wants of it are
// lost: the peer is answered on a later stream without asking again, and our
// wants reach it. The node runs on a thread of its own; the scripted peer on
// the test's. When the node gave up on a stream is read from its own log.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/work_pool.hpp"
#include "p2p/transport/tcp.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/hostile_peer.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using hostile::ScriptedPeer;
using Bytes = std::vector<std::uint8_t>;
using NodeBehaviour = ComposedBehaviour<BitswapBehaviour>;
using NodeSwarm = Swarm<NodeBehaviour>;

// Blocks in memory, read from any thread (on the work pool, as the node's
// chunk files are).
class SharedMemoryStore final : public BlockStore {
 public:
  Cid add(const Bytes& bytes) {
    const Cid cid = Cid::raw_sha256(bytes);
    std::lock_guard lock(mutex_);
    blocks_.emplace(cid.to_bytes(), BlockBytes(bytes));
    return cid;
  }
  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::nullopt;
    return it->second;
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) override {
    std::lock_guard lock(mutex_);
    for (auto& [cid, data] : blocks) blocks_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }
  bool concurrent_get() const override { return true; }

 private:
  std::mutex mutex_;
  std::map<Bytes, BlockBytes> blocks_;
};

// The lines the Bitswap behaviour logs (debug and up), counted as written.
class BitswapLog {
 public:
  BitswapLog() {
    velquin::log_set_filter("warn,p2p::bitswap=debug");
    velquin::log_set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~BitswapLog() {
    velquin::log_set_sink(nullptr);
    velquin::log_init_from_env();
  }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.contains(needle); }));
  }
  // Waits until `needle` was logged `n` times; false after `limit`.
  bool wait_for(std::string_view needle, std::size_t n, std::chrono::milliseconds limit = 20s) {
    for (const auto end = hostile::SteadyClock::now() + limit; count(needle) < n;) {
      if (hostile::SteadyClock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A node of ours with Bitswap alone, listening on loopback and run by a
// thread of its own; the Bitswap events it reports are kept.
class LoopNode {
 public:
  explicit LoopNode(std::shared_ptr<BlockStore> store, const std::function<void(BitswapBehaviourConfig&)>& tweak) {
    BitswapBehaviourConfig c;
    c.store = store;
    c.work = work_.get_executor();
    tweak(c);
    swarm_ = std::make_unique<NodeSwarm>(io_.get_executor(), Ed25519Keypair::generate(),
                                         std::make_unique<NodeBehaviour>(std::move(c)));
    EXPECT_TRUE(swarm_->listen_on(testing::kLoopback));
    port_ = tcp_endpoint(swarm_->listen_addrs().at(0))->port();
    asio::co_spawn(
        io_,
        [this]() -> awaitable<void> {
          while (auto e = co_await swarm_->next_event()) {
            std::lock_guard lock(mutex_);
            if (std::holds_alternative<SwarmConnectionEstablished>(*e)) ++connections_;
            if (auto* b = std::get_if<BehaviourEvent<NodeBehaviour::Event>>(&*e))
              events_.push_back(std::get<BitswapEvent>(b->event));
          }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopNode() {
    asio::post(io_, [this] {
      swarm_->stop();
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const PeerId& peer_id() const { return swarm_->local_peer_id(); }
  // Runs `f` on the node's thread and returns its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  BitswapBehaviour& bitswap() { return swarm_->behaviour().get<BitswapBehaviour>(); }
  // The Bitswap events reported so far.
  std::vector<BitswapEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Connections established so far.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Returns once the node has nothing left to do but wait on the network:
  // round after round, its thread runs what was posted to it and its work
  // pool the jobs posted to it, until a round in which `progress` (what the
  // jobs do: blocks read) did not move. Requires: no job waits for another.
  void settle(const std::function<std::size_t()>& progress) {
    for (std::size_t before = SIZE_MAX; before != progress();) {
      before = progress();
      call([] {});
      // Jobs start in the order posted: once every thread runs one of these
      // markers, every job posted before them has ended.
      // (Shared: a marker may still be leaving its wait when this round ends.)
      auto all = std::make_shared<std::latch>(kWorkThreads + 1);
      for (std::size_t i = 0; i < kWorkThreads; ++i)
        asio::post(work_.get_executor(), [all] { all->arrive_and_wait(); });
      all->arrive_and_wait();
    }
  }

 private:
  asio::io_context io_;
  static constexpr std::size_t kWorkThreads = 2;
  WorkPool work_{kWorkThreads};  // after `io_`: joined before it is destroyed
  std::unique_ptr<NodeSwarm> swarm_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<BitswapEvent> events_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// A scripted peer connected to `node`, giving it 20 s for each answer (a
// loaded machine is slow, not absent).
std::unique_ptr<ScriptedPeer> connect(const LoopNode& node) {
  return ScriptedPeer::connect(node.port(), node.peer_id(), "127.0.0.1", nullptr, 20s);
}

// Reads the next length-prefixed Bitswap message of stream `id`; nothing
// when the stream ends or is reset first.
std::optional<BitswapMessage> read_message(ScriptedPeer& peer, std::uint32_t id) {
  std::uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    auto b = peer.read(id, 1);
    if (!b || shift > 56) return std::nullopt;
    len |= static_cast<std::uint64_t>((*b)[0] & 0x7f) << shift;
    if (!((*b)[0] & 0x80)) break;
  }
  auto body = peer.read(id, static_cast<std::size_t>(len));
  if (!body) return std::nullopt;
  auto msg = decode_bitswap_message(*body);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

// The streams the node opened to a scripted peer for its answers, agreed
// to as a peer speaking Bitswap would.
class AnswerStreams {
 public:
  explicit AnswerStreams(ScriptedPeer& peer) : peer_(peer) {}
  // Agrees to the streams opened since the last call (as far as the peer
  // has read); returns them.
  std::vector<std::uint32_t> take_new() {
    std::vector<std::uint32_t> fresh;
    for (auto id : peer_.accept_opened(kBitswapProtocol))
      if (std::find(taken_.begin(), taken_.end(), id) == taken_.end()) fresh.push_back(id);
    taken_.insert(taken_.end(), fresh.begin(), fresh.end());
    EXPECT_TRUE(peer_.flush());
    return fresh;
  }
  // Reads from the node until it has opened `n` streams in all; false after 20 s.
  bool wait(std::size_t n) {
    for (auto end = hostile::SteadyClock::now() + 20s; taken_.size() < n && hostile::SteadyClock::now() < end;) {
      peer_.pump(20ms);
      take_new();
    }
    return taken_.size() >= n;
  }
  const std::vector<std::uint32_t>& taken() const { return taken_; }

 private:
  ScriptedPeer& peer_;
  std::vector<std::uint32_t> taken_;
};

// What the scripted peer does with the first answer streams of the node.
enum class FirstStreams {
  Sleep,      // takes them and stops reading (the node's write runs out of time)
  ResetTwice  // takes the first two and resets them at once
};

// A peer wants a block of 1 MiB (more than the 256 KiB a new stream may
// carry before the peer reads) and fails the node's first answers to it.
// It never asks again: the node answers it on a later stream all the same.
TEST(BitswapOutbound, APeerWhoseAnswerFailedIsAnsweredLaterWithoutAskingAgain) {
  const struct {
    const char* why;
    FirstStreams first;
  } cases[] = {
      {"the peer sleeps through the first answer (a closed lid)", FirstStreams::Sleep},
      {"the peer resets the first two answer streams", FirstStreams::ResetTwice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BitswapLog log;
    auto store = std::make_shared<SharedMemoryStore>();
    Bytes block(1u << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 13 + i / 1000);
    const Cid cid = store->add(block);
    LoopNode node(store, [](BitswapBehaviourConfig& b) { b.message_timeout = 500ms; });

    auto peer = connect(node);
    ASSERT_TRUE(peer);
    BitswapMessage want;
    want.wantlist.push_back(WantlistEntry{cid.to_bytes(), 1, false, WantType::Block, true});
    const auto wants = peer->open(kBitswapProtocol);
    peer->write(wants, frame_bitswap_message(want));
    ASSERT_TRUE(peer->flush());

    AnswerStreams streams(*peer);
    ASSERT_TRUE(streams.wait(1)) << "the node answers";
    if (c.first == FirstStreams::Sleep) {
      // Asleep: nothing of the connection is read until the node's write
      // has run out of time (its own log says when).
      ASSERT_TRUE(log.wait_for("stream_write_failed", 1)) << "the node's write to a sleeping peer ends";
    } else {
      peer->reset(streams.taken()[0]);
      ASSERT_TRUE(streams.wait(2)) << "the node opens a second stream at once";
      peer->reset(streams.taken()[1]);
      ASSERT_TRUE(peer->flush());
      ASSERT_TRUE(log.wait_for("stream_write_failed", 1)) << "the second failure ends the node's attempts";
    }
    const std::size_t failed_streams = streams.taken().size();

    // Awake: the block comes on a later stream, unasked.
    std::optional<BitswapMessage> answer;
    for (auto end = hostile::SteadyClock::now() + 30s; !answer && hostile::SteadyClock::now() < end;) {
      peer->pump(50ms);
      for (auto id : streams.take_new()) {
        if (auto m = read_message(*peer, id); m && !m->payload.empty()) answer = std::move(m);
      }
    }
    ASSERT_TRUE(answer) << "the block never came after " << failed_streams << " failed streams";
    ASSERT_EQ(answer->payload.size(), 1u);
    EXPECT_EQ(answer->payload[0].data.to_vector(), block);
  }
}

// Our wants of a peer whose streams from us are not taken for a while (a
// peer too busy to answer the stream's opening in time, as under an attack)
// stay open: they reach it, as a whole wantlist, on a later stream, and its
// block is received; before, the want failed at once as though the peer had
// gone ("no connected peer to ask").
TEST(BitswapOutbound, OurWantsOfAPeerThatCouldNotTakeThemYetReachItLater) {
  BitswapLog log;
  auto store = std::make_shared<SharedMemoryStore>();
  LoopNode node(store, [](BitswapBehaviourConfig& b) { b.open_timeout = 300ms; });
  auto peer = connect(node);
  ASSERT_TRUE(peer);
  for (auto end = hostile::SteadyClock::now() + 20s; node.connections() == 0 && hostile::SteadyClock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(node.connections(), 1u);

  Bytes block(1000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  const Cid cid = Cid::raw_sha256(block);
  const auto query = node.call([&] { return node.bitswap().get(cid); });
  // The peer does not answer the node's streams until both attempts ran out of time.
  ASSERT_TRUE(log.wait_for("stream_write_failed", 1)) << "the node's opens to a silent peer end";

  std::optional<BitswapMessage> wants;
  AnswerStreams streams(*peer);
  const auto failed = [&]() -> std::string {
    for (auto& e : node.events())
      if (auto* f = std::get_if<BitswapQueryFailed>(&e)) return f->reason;
    return {};
  };
  for (auto end = hostile::SteadyClock::now() + 30s; !wants && hostile::SteadyClock::now() < end;) {
    ASSERT_EQ(failed(), "") << "our want failed while the peer stayed connected";
    peer->pump(50ms);
    for (auto id : streams.take_new())
      if (auto m = read_message(*peer, id); m && !m->wantlist.empty()) wants = std::move(m);
  }
  ASSERT_TRUE(wants) << "our wants never reached the peer";
  EXPECT_TRUE(wants->full) << "the whole wantlist, which replaces what the peer holds of ours";
  ASSERT_EQ(wants->wantlist.size(), 1u);
  EXPECT_EQ(wants->wantlist[0].cid, cid.to_bytes());
  EXPECT_FALSE(wants->wantlist[0].cancel);

  BitswapMessage answer;
  answer.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(block)});
  const auto id = peer->open(kBitswapProtocol);
  peer->write(id, frame_bitswap_message(answer));
  ASSERT_TRUE(peer->flush());
  std::optional<BitswapEvent> outcome;
  for (auto end = hostile::SteadyClock::now() + 20s; !outcome && hostile::SteadyClock::now() < end;) {
    peer->pump(20ms);
    for (auto& e : node.events())
      if (std::visit([](const auto& x) { return x.id; }, e) == query) outcome = e;
  }
  ASSERT_TRUE(outcome) << "no outcome for our want";
  auto* got = std::get_if<BitswapBlockReceived>(&*outcome);
  ASSERT_TRUE(got) << "the want failed: " << std::get<BitswapQueryFailed>(*outcome).reason;
  EXPECT_EQ(got->data.to_vector(), block);
}

// Blocks read into buffers of their own, each counted while it is alive:
// how many blocks the node holds at once. The first block's read waits
// until the second's has returned, so that they come back out of order, as
// reads on a pool do.
class CountingStore final : public BlockStore {
 public:
  explicit CountingStore(std::vector<Bytes> blocks) : blocks_(std::move(blocks)) {}
  Cid cid(std::size_t i) const { return Cid::raw_sha256(blocks_.at(i)); }

  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    std::size_t i = 0;
    while (i < blocks_.size() && Cid::raw_sha256(blocks_[i]) != cid) ++i;
    if (i == blocks_.size()) return std::nullopt;
    if (i == 0) {
      std::unique_lock lock(mutex_);
      second_back_.wait_for(lock, 20s, [&] { return second_read_; });
    }
    ++counts_->reads;
    const std::size_t now = ++counts_->live;
    for (std::size_t peak = counts_->peak; now > peak && !counts_->peak.compare_exchange_weak(peak, now);) {
    }
    std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[blocks_[i].size()], [counts = counts_](std::uint8_t* p) {
      delete[] p;
      --counts->live;
    });
    std::memcpy(buf.get(), blocks_[i].data(), blocks_[i].size());
    if (i == 1) {
      std::lock_guard lock(mutex_);
      second_read_ = true;
      second_back_.notify_all();
    }
    return BlockBytes(std::move(buf), std::span<const std::uint8_t>(buf.get(), blocks_[i].size()));
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>>) override { return {}; }
  bool concurrent_get() const override { return true; }

  std::size_t reads() const { return counts_->reads; }
  std::size_t live() const { return counts_->live; }
  std::size_t peak() const { return counts_->peak; }

 private:
  struct Counts {
    std::atomic<std::size_t> reads{0}, live{0}, peak{0};
  };
  const std::vector<Bytes> blocks_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();  // outlives the buffers
  std::mutex mutex_;
  std::condition_variable second_back_;
  bool second_read_ = false;
};

// A peer wants four blocks, each with room for one per message, and never
// reads its answers. The node holds the message being written and at most
// its reads' bound of blocks besides: a block read that found no room in
// the message just built is one of those reads, not one more.
TEST(BitswapReads, ABlockWithoutRoomInItsMessageIsCountedAsAHeldRead) {
  constexpr std::size_t kBlock = 300u << 10;  // more than a new stream carries before the peer reads
  constexpr std::size_t kReads = 2;
  std::vector<Bytes> blocks;
  for (std::size_t b = 0; b < 4; ++b) blocks.emplace_back(kBlock + b, static_cast<std::uint8_t>(b + 1));
  auto store = std::make_shared<CountingStore>(blocks);
  LoopNode node(store, [](BitswapBehaviourConfig& b) {
    b.server.max_message_bytes = 512u << 10;  // one block per message
    b.max_block_reads_per_peer = kReads;
    b.max_block_reads = kReads;
    b.max_queued_bytes_per_peer = 1;  // one message at a time
    b.held_block_grace = std::chrono::hours(1);
    b.message_timeout = std::chrono::minutes(10);
  });
  auto peer = connect(node);
  ASSERT_TRUE(peer);
  BitswapMessage want;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    want.wantlist.push_back(WantlistEntry{store->cid(b).to_bytes(), 1, false, WantType::Block, false});
  peer->write(peer->open(kBitswapProtocol), frame_bitswap_message(want));
  ASSERT_TRUE(peer->flush());
  AnswerStreams streams(*peer);
  ASSERT_TRUE(streams.wait(1)) << "the node answers";
  // From here on the peer reads nothing: the first message stays in the
  // node's writer, and the node does all it will do. (The first read waits
  // on a pool thread for the second: the node settles once both are back.)
  for (auto end = hostile::SteadyClock::now() + 20s; store->reads() < 2 && hostile::SteadyClock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(store->reads(), 2u);
  node.settle([&] { return store->reads(); });
  EXPECT_EQ(store->live(), kReads + 1) << "the message being written and the blocks read for the next ones";
  EXPECT_LE(store->peak(), kReads + 1) << "blocks held at once: the message being written and the reads' bound";
}

}  // namespace
}  // namespace p2p
