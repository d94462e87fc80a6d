// Bitswap between swarms of our own on loopback, over the node's block store:
// full-size chunks from a registered share, chunk files read off the swarm's
// thread within their bounds, messages split and paced in every way, a peer
// answering with a wrong block, DONT_HAVE from every peer, and a cancel
// reaching the peer.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/blockstore/blockstore.hpp"
#include "tests/support/blockstore_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "p2p/protocols/length_prefixed.hpp"
#include "core/network/velquin_behaviour.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/loop_fs_probe.hpp"
#include "base/fd.hpp"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using namespace p2p;
using namespace asio::experimental::awaitable_operators;

using p2p::testing::kLoopback;
using p2p::testing::run;

struct Node {
  std::shared_ptr<VelquinBlockstore> store = std::make_shared<VelquinBlockstore>();
  VelquinSwarm swarm;
  Multiaddr addr;

  using Tweak = std::function<void(BitswapBehaviourConfig&)>;

  // `crypto` and `work`: the program's pools (ConnectionConfig::crypto,
  // BitswapBehaviourConfig::work); empty runs that work on the io thread.
  // `tweak` changes the rest of the Bitswap settings (its store included).
  explicit Node(asio::io_context& io, Executor crypto = {}, Executor work = {}, const Tweak& tweak = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate(),
              std::make_unique<VelquinBehaviour>(config(store, work, tweak)), swarm_config(crypto)) {
    EXPECT_TRUE(swarm.listen_on(kLoopback));
    addr = swarm.listen_addrs().at(0).with_p2p(swarm.local_peer_id());
  }
  static VelquinBehaviourConfig config(std::shared_ptr<VelquinBlockstore> store, Executor work, const Tweak& tweak) {
    VelquinBehaviourConfig c;
    c.bitswap.store = std::make_shared<VelquinBitswapStore>(std::move(store));
    c.bitswap.work = std::move(work);
    if (tweak) tweak(c.bitswap);
    return c;
  }
  static SwarmConfig swarm_config(Executor crypto) {
    SwarmConfig c;
    c.connection.crypto = std::move(crypto);
    return c;
  }
  BitswapBehaviour& bitswap() { return swarm.behaviour().bitswap; }

  // The next Bitswap event, skipping everything else; nullopt after `limit`.
  awaitable<std::optional<BitswapEvent>> next_bitswap(std::chrono::milliseconds limit = 20s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      auto r = co_await (swarm.next_event() || timer.async_wait(use_nothrow));
      if (r.index() == 1) co_return std::nullopt;
      auto e = std::get<0>(std::move(r));
      if (!e) co_return std::nullopt;
      if (auto* b = std::get_if<NodeBehaviourEvent>(&*e))
        if (auto* bs = std::get_if<BitswapEvent>(&b->event)) co_return std::move(*bs);
    }
  }
  // Wants every block of `cids`.
  std::map<BitswapQueryId, Cid> want_all(const std::vector<Cid>& cids) {
    std::map<BitswapQueryId, Cid> want;
    for (const auto& cid : cids) want.emplace(bitswap().get(cid), cid);
    return want;
  }
  // Waits for the blocks of `want`; false (with the test failed) when one
  // fails, differs from `blocks` or is late.
  awaitable<bool> receive_all(std::map<BitswapQueryId, Cid> want, const std::map<std::string, Bytes>& blocks,
                              std::chrono::milliseconds limit = 20s) {
    while (!want.empty()) {
      auto e = co_await next_bitswap(limit);
      if (!e) {
        ADD_FAILURE() << want.size() << " blocks did not arrive";
        co_return false;
      }
      auto* got = std::get_if<BitswapBlockReceived>(&*e);
      if (!got) {
        ADD_FAILURE() << "query failed: " << std::get<BitswapQueryFailed>(*e).reason;
        co_return false;
      }
      auto it = want.find(got->id);
      if (it == want.end()) continue;
      EXPECT_EQ(got->data, blocks.at(it->second.to_string()));
      want.erase(it);
    }
    co_return true;
  }
  awaitable<bool> fetch_all(const std::vector<Cid>& cids, const std::map<std::string, Bytes>& blocks,
                            std::chrono::milliseconds limit = 20s) {
    co_return co_await receive_all(want_all(cids), blocks, limit);
  }
  // Dials `other` and waits until the connection is established.
  awaitable<bool> connect(const Node& other) {
    if (!swarm.dial(other.addr)) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    for (;;) {
      auto r = co_await (swarm.next_event() || timer.async_wait(use_nothrow));
      if (r.index() == 1) co_return false;
      auto e = std::get<0>(std::move(r));
      if (!e) co_return false;
      if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->peer == other.swarm.local_peer_id())
        co_return true;
    }
  }
};

TEST(BitswapSwarm, SixteenFullChunksArriveIntactFromARegisteredShare) {
  constexpr std::size_t kChunk = 4194320;  // an encrypted chunk: 4 MiB plus its tag
  testing::TempDir dir;
  std::vector<std::string> cids;
  std::vector<Bytes> chunks;
  for (int i = 0; i < 16; ++i) {
    chunks.push_back(random_bytes(kChunk));
    ASSERT_TRUE(write_file_atomic(dir.path() / (std::to_string(i) + ".bin"), chunks.back()));
    cids.push_back(Cid::raw_sha256(chunks.back()).to_string());
  }
  asio::io_context io;
  asio::thread_pool crypto(2), work(2);  // after `io`: joined before it is destroyed
  Node server(io, crypto.get_executor(), work.get_executor());
  Node client(io, crypto.get_executor(), work.get_executor());
  ASSERT_TRUE(server.store->register_share("share-1", cids, dir.path()));
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (co_await server.swarm.next_event()) {
        }
      },
      asio::detached);
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.connect(server));
    std::map<BitswapQueryId, std::size_t> want;
    for (std::size_t i = 0; i < cids.size(); ++i) want[client.bitswap().get(*Cid::parse(cids[i]))] = i;
    while (!want.empty()) {
      auto e = co_await client.next_bitswap();
      if (!e) {
        ADD_FAILURE() << want.size() << " blocks did not arrive";
        break;
      }
      auto* got = std::get_if<BitswapBlockReceived>(&*e);
      if (!got) {
        ADD_FAILURE() << "query failed: " << std::get<BitswapQueryFailed>(*e).reason;
        break;
      }
      auto it = want.find(got->id);
      if (it == want.end()) {
        ADD_FAILURE() << "an event for an unknown query";
        continue;
      }
      EXPECT_EQ(got->data, chunks[it->second]) << "block " << it->second;
      EXPECT_EQ(got->from, server.swarm.local_peer_id());
      EXPECT_TRUE(testing::holds_block(*client.store, got->cid)) << "received blocks go to the store";
      want.erase(it);
    }
    EXPECT_EQ(client.bitswap().open_queries(), 0u);
    client.swarm.stop();
    server.swarm.stop();
  });
}

// A peer of ours whose Bitswap handler is replaced: it records the wantlist
// entries it reads and answers each want through `answer`, or else writes the
// raw byte strings of `raw` each on a stream of its own, `piece` bytes per
// write (`pause` between two), one stream after the other has been let go by
// the reader.
struct FakePeer {
  Node node;
  std::vector<WantlistEntry> seen;
  std::function<BitswapMessage(const WantlistEntry&)> answer;
  std::vector<Bytes> raw;
  std::size_t piece = SIZE_MAX;
  std::chrono::milliseconds pause{0};

  explicit FakePeer(asio::io_context& io) : node(io) {
    node.swarm.set_stream_handler(std::string(kBitswapProtocol), [this](Stream s) { return serve(std::move(s)); });
    asio::co_spawn(
        io,
        [this]() -> awaitable<void> {
          while (co_await node.swarm.next_event()) {
          }
        },
        asio::detached);
  }
  awaitable<void> serve(Stream s) {
    LengthPrefixedReader reader(kBitswapMaxMessageBytes);
    std::vector<std::uint8_t> buf(65536);
    std::optional<Stream> out;
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n || *n == 0) co_return;
      if (!reader.on_bytes(std::span<const std::uint8_t>(buf.data(), *n))) co_return;
      while (auto f = reader.next_frame()) {
        auto msg = decode_bitswap_message(*f);
        if (!msg) co_return;
        for (const auto& w : msg->wantlist) {
          seen.push_back(w);
          if (!w.cancel && !raw.empty()) co_await write_raw(*s.connection());
          if (w.cancel || !answer) continue;
          if (!out) {
            std::vector<std::string> protocols{std::string(kBitswapProtocol)};
            auto o = co_await s.connection()->open_stream(std::move(protocols));
            if (!o) co_return;
            out = std::move(*o);
          }
          (void)co_await out->write(frame_bitswap_message(answer(w)));
        }
      }
    }
  }
  awaitable<void> write_raw(Connection& conn) {
    const std::vector<Bytes> streams = std::move(raw);
    raw.clear();
    for (const auto& bytes : streams) {
      std::vector<std::string> protocols{std::string(kBitswapProtocol)};
      auto o = co_await conn.open_stream(std::move(protocols));
      if (!o) co_return;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0 && pause.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, pause);
          co_await t.async_wait(use_nothrow);
        }
        const auto n = std::min(piece, bytes.size() - at);
        if (!co_await o->write(std::span(bytes).subspan(at, n))) break;
      }
      o->close_write();
      // The reader lets go of the stream (ends or resets it) once it is done with it.
      Bytes sink(64);
      for (;;) {
        auto n = co_await o->read_some(sink);
        if (!n || *n == 0) break;
      }
    }
  }
};

// Waits on the io thread, `step` at a time, until `done()` holds or `limit` passed.
awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto waited = 0ms; !done(); waited += 10ms) {
    if (waited >= limit) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(use_nothrow);
  }
  co_return true;
}

// The swarm's thread hands chunk files over but never opens them: every
// read of a block for a peer runs on the work pool, also for wants that
// arrive while the peer's queue is full and are answered once it drains.
TEST(BitswapSwarm, ChunkFilesAreReadOffTheSwarmThread) {
  constexpr std::size_t kChunks = 24;
  testing::TempDir dir;
  std::vector<std::string> texts;
  std::vector<Cid> cids;
  std::map<std::string, Bytes> blocks;
  for (std::size_t i = 0; i < kChunks; ++i) {
    Bytes chunk = random_bytes((256u << 10) + i);
    ASSERT_TRUE(write_file_atomic(dir.path() / (std::to_string(i) + ".bin"), chunk));
    cids.push_back(Cid::raw_sha256(chunk));
    texts.push_back(cids.back().to_string());
    blocks.emplace(texts.back(), std::move(chunk));
  }
  asio::io_context io;
  asio::thread_pool crypto(2), work(2);  // after `io`: joined before it is destroyed
  Node server(io, crypto.get_executor(), work.get_executor(),
              [](BitswapBehaviourConfig& c) { c.max_queued_bytes_per_peer = 1u << 20; });
  Node client(io, crypto.get_executor(), work.get_executor());
  ASSERT_TRUE(server.store->register_share("share-1", texts, dir.path()));
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (co_await server.swarm.next_event()) {
        }
      },
      asio::detached);
  testing::LoopFsProbe::clear();
  testing::LoopFsProbe::watch_this_thread();
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.connect(server));
    // Twice: a second round finds the reads' bookkeeping as the first left it.
    for (int round = 0; round < 2; ++round) {
      for (const auto& cid : cids) client.store->remove(cid);
      EXPECT_TRUE(co_await client.fetch_all(cids, blocks)) << "round " << round;
    }
    client.swarm.stop();
    server.swarm.stop();
  });
  testing::LoopFsProbe::unwatch_this_thread();
  std::vector<std::string> chunk_calls;
  for (auto& call : testing::LoopFsProbe::calls())
    if (call.find(dir.path().string()) != std::string::npos) chunk_calls.push_back(call);
  EXPECT_EQ(chunk_calls, std::vector<std::string>{}) << "chunk files touched on the swarm's thread";
}

// A store whose reads of some blocks wait at a gate until it opens (or 30 s
// pass), counting how many of each group are inside at once.
class GatedStore final : public BlockStore {
 public:
  // Each block's group; group 0 is never held at the gate.
  void add(const Cid& cid, Bytes bytes, int group) {
    blocks_.emplace(cid.to_bytes(), std::make_pair(BlockBytes(std::move(bytes)), group));
  }
  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::nullopt;
    const int group = it->second.second;
    if (group != 0) {
      std::unique_lock lock(mutex_);
      auto& n = inside_[group];
      ++n;
      most_[group] = std::max(most_[group], n);
      ++inside_total_;
      most_total_ = std::max(most_total_, inside_total_);
      changed_.wait_for(lock, 30s, [&] { return open_; });
      --inside_[group];
      --inside_total_;
    }
    return std::optional<BlockBytes>(it->second.first);
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>>) override { return {}; }
  bool concurrent_get() const override { return true; }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Reads of `group` inside now, and the most there were at once.
  std::size_t inside(int group) {
    std::lock_guard lock(mutex_);
    return inside_[group];
  }
  std::size_t most(int group) {
    std::lock_guard lock(mutex_);
    return most_[group];
  }
  std::size_t most_total() {
    std::lock_guard lock(mutex_);
    return most_total_;
  }

 private:
  std::map<std::vector<std::uint8_t>, std::pair<BlockBytes, int>> blocks_;  // not changed once reads begin
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::map<int, std::size_t> inside_, most_;
  std::size_t inside_total_ = 0, most_total_ = 0;
};

// Reads are bounded per peer and in all: a peer that wants everything, from
// a disk that does not answer, holds its own few reads and the pool keeps
// serving the others; a second such peer gets only what is left of the total.
TEST(BitswapSwarm, ReadsForPeersAreBoundedPerPeerAndInAll) {
  constexpr std::size_t kPerPeer = 2, kTotal = 3;
  auto gated = std::make_shared<GatedStore>();
  std::map<std::string, Bytes> blocks;
  std::map<int, std::vector<Cid>> groups;  // 0: the honest peer's, 1 and 2: the greedy peers'
  for (int group = 0; group < 3; ++group) {
    for (int i = 0; i < (group == 0 ? 6 : 20); ++i) {
      Bytes b = random_bytes(4096 + static_cast<std::size_t>(i));
      const Cid cid = Cid::raw_sha256(b);
      gated->add(cid, b, group);
      groups[group].push_back(cid);
      blocks.emplace(cid.to_string(), std::move(b));
    }
  }
  asio::io_context io;
  asio::thread_pool crypto(2), work(8);  // more threads than the bounds: the bounds are what is seen
  struct OpenAtEnd {
    GatedStore& s;
    ~OpenAtEnd() { s.open(); }  // before the pools are joined
  } open_at_end{*gated};
  Node server(io, crypto.get_executor(), work.get_executor(), [&](BitswapBehaviourConfig& c) {
    c.store = gated;
    c.max_block_reads_per_peer = kPerPeer;
    c.max_block_reads = kTotal;
  });
  Node honest(io), greedy1(io), greedy2(io);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (co_await server.swarm.next_event()) {
        }
      },
      asio::detached);
  run(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await greedy1.connect(server));
    CO_ASSERT(co_await honest.connect(server));
    auto wants1 = greedy1.want_all(groups[1]);
    EXPECT_TRUE(co_await eventually([&] { return gated->inside(1) == kPerPeer; }));
    EXPECT_TRUE(co_await honest.fetch_all(groups[0], blocks, 10s)) << "the greedy peer took the reads";
    EXPECT_EQ(gated->most(1), kPerPeer) << "reads for one peer";

    CO_ASSERT(co_await greedy2.connect(server));
    auto wants2 = greedy2.want_all(groups[2]);
    EXPECT_TRUE(co_await eventually([&] { return gated->inside(2) == kTotal - kPerPeer; }));
    co_await eventually([] { return false; }, 200ms);  // time for reads past the bound, if any
    EXPECT_EQ(gated->most_total(), kTotal) << "reads in all";
    EXPECT_EQ(gated->most(2), kTotal - kPerPeer);

    // Once the disk answers, every want is served.
    gated->open();
    EXPECT_TRUE(co_await greedy1.receive_all(std::move(wants1), blocks));
    EXPECT_TRUE(co_await greedy2.receive_all(std::move(wants2), blocks));
    honest.swarm.stop();
    greedy1.swarm.stop();
    greedy2.swarm.stop();
    server.swarm.stop();
  });
}

// Blocks in memory, each read taking a little while (as from a disk), with
// the number of reads of each.
class CountingStore final : public BlockStore {
 public:
  void add(const Cid& cid, Bytes bytes) { blocks_.emplace(cid.to_bytes(), BlockBytes(std::move(bytes))); }
  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::nullopt;
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(mutex_);
    ++reads_[cid.to_string()];
    return std::optional<BlockBytes>(it->second);
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>>) override { return {}; }
  bool concurrent_get() const override { return true; }
  std::map<std::string, int> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::map<std::vector<std::uint8_t>, BlockBytes> blocks_;  // not changed once reads begin
  std::mutex mutex_;
  std::map<std::string, int> reads_;
};

// Three peers that read fetch the same blocks at once, more than the reads'
// total bound lets them have read ahead together, and each can take only
// one message at a time: a block read for one of them waits for its queue
// while the others wait for places, yet is never given up and read again.
TEST(BitswapSwarm, BlocksHeldForPeersThatReadAreReadOnceWhileOthersWait) {
  constexpr std::size_t kBlocks = 24, kBlockBytes = 256u << 10;
  auto counting = std::make_shared<CountingStore>();
  std::vector<Cid> cids;
  std::map<std::string, Bytes> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    Bytes b = random_bytes(kBlockBytes + i);
    cids.push_back(Cid::raw_sha256(b));
    counting->add(cids.back(), b);
    blocks.emplace(cids.back().to_string(), std::move(b));
  }
  asio::io_context io;
  asio::thread_pool crypto(2), work(4);
  Node server(io, crypto.get_executor(), work.get_executor(), [&](BitswapBehaviourConfig& c) {
    c.store = counting;
    c.max_block_reads_per_peer = 2;
    c.max_block_reads = 3;
    c.max_queued_bytes_per_peer = kBlockBytes;  // one message waits for each peer's stream
    // Every peer here reads: however slowly a loaded machine lets one take
    // its block, it is within this grace. (What the end of a grace does, the
    // give-up and the wake-up, is tested on a fake clock with PeerReads.)
    c.held_block_grace = std::chrono::seconds(10);
  });
  Node a(io), b(io), c(io);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (co_await server.swarm.next_event()) {
        }
      },
      asio::detached);
  run(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await a.connect(server));
    CO_ASSERT(co_await b.connect(server));
    CO_ASSERT(co_await c.connect(server));
    const auto [got_a, got_b, got_c] =
        co_await (a.fetch_all(cids, blocks) && b.fetch_all(cids, blocks) && c.fetch_all(cids, blocks));
    EXPECT_TRUE(got_a && got_b && got_c);
    a.swarm.stop();
    b.swarm.stop();
    c.swarm.stop();
    server.swarm.stop();
  });
  // At most once for each peer: the downloaders may also have found some
  // blocks at one another.
  std::vector<int> again;
  for (const auto& [cid, n] : counting->reads())
    if (n > 3) again.push_back(n);
  EXPECT_EQ(again, std::vector<int>{}) << "reads of the blocks read more than once for each of the three peers";
}

TEST(BitswapSwarm, FramesAreReadWhateverTheirSplitAndBadOnesEndTheirStream) {
  const Bytes block = random_bytes(3000);
  const Cid cid = Cid::raw_sha256(block);
  BitswapMessage with_block;
  with_block.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(block)});
  const Bytes good = frame_bitswap_message(with_block);
  BitswapMessage dont_have;
  dont_have.block_presences.push_back(BlockPresence{cid.to_bytes(), BlockPresenceType::DontHave});
  const auto then = [&](Bytes head) {
    head.insert(head.end(), good.begin(), good.end());  // the block behind a bad frame is never read
    return std::vector<Bytes>{head, frame_bitswap_message(dont_have)};
  };
  const struct {
    const char* why;
    std::vector<Bytes> streams;
    std::size_t piece;
    bool arrives;
  } cases[] = {
      {"a frame in 7-byte writes", {good}, 7, true},
      {"a frame in one write", {good}, SIZE_MAX, true},
      {"a frame over the 8 MiB limit", then({0x81, 0x80, 0x80, 0x04}), SIZE_MAX, false},
      {"a length prefix that is not minimal", then({0x85, 0x00}), SIZE_MAX, false},
      {"bytes that are no message", then({0x02, 0xff, 0xff}), SIZE_MAX, false},
      {"a stream that ends inside a frame",
       {Bytes(good.begin(), good.begin() + 100), frame_bitswap_message(dont_have)},
       SIZE_MAX,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    Node client(io);
    FakePeer peer(io);
    peer.raw = c.streams;
    peer.piece = c.piece;
    run(io, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await client.connect(peer.node));
      client.bitswap().get(cid);
      auto e = co_await client.next_bitswap();
      CO_ASSERT(e);
      if (c.arrives) {
        auto* got = std::get_if<BitswapBlockReceived>(&*e);
        CO_ASSERT(got);
        EXPECT_EQ(got->data, block);
      } else {
        auto* failed = std::get_if<BitswapQueryFailed>(&*e);
        CO_ASSERT(failed);
        EXPECT_EQ(failed->reason, kBitswapAllDontHave);
        EXPECT_FALSE(testing::holds_block(*client.store, cid));
      }
      client.swarm.stop();
    });
  }
}

// A message being received must keep coming, not arrive whole within the
// time-out: over a slow link one block takes longer than that. A sender that
// stops, or trickles below the pace, has its stream ended.
TEST(BitswapSwarm, AMessageTakesAsLongAsItNeedsWhileItKeepsComing) {
  constexpr std::chrono::milliseconds kTimeout{400};  // 16 KiB per 400 ms is the least pace
  const Bytes block = random_bytes(160 * 1024);
  const Cid cid = Cid::raw_sha256(block);
  BitswapMessage with_block;
  with_block.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(block)});
  BitswapMessage dont_have;
  dont_have.block_presences.push_back(BlockPresence{cid.to_bytes(), BlockPresenceType::DontHave});
  const struct {
    const char* why;
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool arrives;
  } cases[] = {
      {"40 KiB every 200 ms: about 0.8 s, twice the time-out", 40 * 1024, 200ms, true},
      {"all at once", SIZE_MAX, 0ms, true},
      {"40 KiB, then nothing for longer than the time-out", 40 * 1024, 1500ms, false},
      {"2 KiB every 100 ms: 8 KiB per time-out", 2 * 1024, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    Node client(io, {}, {}, [&](BitswapBehaviourConfig& b) { b.message_timeout = kTimeout; });
    FakePeer peer(io);
    // When the block's stream is ended, DONT_HAVE on the next one fails the query.
    peer.raw = {frame_bitswap_message(with_block), frame_bitswap_message(dont_have)};
    peer.piece = c.piece;
    peer.pause = c.pause;
    run(io, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await client.connect(peer.node));
      client.bitswap().get(cid);
      auto e = co_await client.next_bitswap();
      CO_ASSERT(e);
      if (c.arrives) {
        auto* got = std::get_if<BitswapBlockReceived>(&*e);
        CO_ASSERT(got);
        EXPECT_EQ(got->data, block);
      } else {
        auto* failed = std::get_if<BitswapQueryFailed>(&*e);
        CO_ASSERT(failed);
        EXPECT_EQ(failed->reason, kBitswapAllDontHave);
      }
      EXPECT_GE(client.bitswap().bytes_received_from(peer.node.swarm.local_peer_id()), c.arrives ? block.size() : 1u)
          << "counted as they arrive";
      client.swarm.stop();
    });
  }
}

TEST(BitswapSwarm, AWrongBlockIsDroppedAndAllDontHaveFailsTheQuery) {
  asio::io_context io;
  Node client(io);
  FakePeer liar(io), empty(io);
  const Bytes real = random_bytes(1000);
  const Bytes wrong = random_bytes(1000);
  const Cid cid = Cid::raw_sha256(real);
  // The liar sends other bytes under the wanted CID's prefix, then DONT_HAVE.
  liar.answer = [&](const WantlistEntry& w) {
    BitswapMessage m;
    m.payload.push_back(BitswapBlock{cid_prefix(cid), BlockBytes(wrong)});
    m.block_presences.push_back(BlockPresence{w.cid, BlockPresenceType::DontHave});
    return m;
  };
  empty.answer = [](const WantlistEntry& w) {
    BitswapMessage m;
    m.block_presences.push_back(BlockPresence{w.cid, BlockPresenceType::DontHave});
    return m;
  };
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.connect(liar.node));
    EXPECT_TRUE(co_await client.connect(empty.node));
    const auto id = client.bitswap().get(cid);
    auto e = co_await client.next_bitswap();
    CO_ASSERT(e);
    auto* failed = std::get_if<BitswapQueryFailed>(&*e);
    CO_ASSERT(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->reason, kBitswapAllDontHave);
    EXPECT_FALSE(testing::holds_block(*client.store, cid)) << "the wrong block must not be kept";
    EXPECT_FALSE(testing::holds_block(*client.store, Cid::raw_sha256(wrong)));
    // Both peers were asked with send-dont-have.
    for (auto* p : {&liar, &empty}) {
      CO_ASSERT(!p->seen.empty());
      EXPECT_EQ(p->seen.front().cid, cid.to_bytes());
      EXPECT_TRUE(p->seen.front().send_dont_have);
    }
    client.swarm.stop();
  });
}

TEST(BitswapSwarm, CancelReachesThePeerAndEndsTheQuerySilently) {
  asio::io_context io;
  Node client(io);
  FakePeer mute(io);  // records wants, answers nothing
  const Cid cid = Cid::raw_sha256(random_bytes(100));
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client.connect(mute.node));
    const auto id = client.bitswap().get(cid);
    asio::steady_timer t(io);
    for (int i = 0; i < 200 && mute.seen.empty(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(use_nothrow);
    }
    CO_ASSERT(mute.seen.size() == 1);
    EXPECT_FALSE(mute.seen[0].cancel);
    client.bitswap().cancel(id);
    EXPECT_EQ(client.bitswap().open_queries(), 0u);
    for (int i = 0; i < 200 && mute.seen.size() < 2; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(use_nothrow);
    }
    CO_ASSERT(mute.seen.size() == 2);
    EXPECT_TRUE(mute.seen[1].cancel);
    EXPECT_EQ(mute.seen[1].cid, cid.to_bytes());
    auto e = co_await client.next_bitswap(300ms);
    EXPECT_FALSE(e) << "a cancelled query has no outcome";
    client.swarm.stop();
  });
}

}  // namespace
}  // namespace velquin
