// The Bitswap behaviour's outbound streams against a scripted peer
// (tests/support/hostile_peer.hpp) that fails our first streams to it while
// it stays connected: it sleeps through a message (a closed lid), or resets
// the stream. Neither what the peer asked for nor our own wants of it are
// lost: the peer is answered on a later stream without asking again, and our
// wants reach it. The node runs on a thread of its own; the scripted peer on
// the test's. When the node gave up on a stream is read from its own log.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <future>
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
  explicit LoopNode(std::shared_ptr<SharedMemoryStore> store,
                    const std::function<void(BitswapBehaviourConfig&)>& tweak) {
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

 private:
  asio::io_context io_;
  WorkPool work_{2};  // after `io_`: joined before it is destroyed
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

    // The node's first answer stream.
    std::vector<std::uint32_t> taken;
    const auto take_new = [&] {
      std::vector<std::uint32_t> fresh;
      for (auto id : peer->accept_opened(kBitswapProtocol))
        if (std::find(taken.begin(), taken.end(), id) == taken.end()) fresh.push_back(id);
      taken.insert(taken.end(), fresh.begin(), fresh.end());
      EXPECT_TRUE(peer->flush());
      return fresh;
    };
    const auto wait_streams = [&](std::size_t n) {
      for (auto end = hostile::SteadyClock::now() + 20s; taken.size() < n && hostile::SteadyClock::now() < end;) {
        peer->pump(20ms);
        take_new();
      }
      return taken.size() >= n;
    };
    ASSERT_TRUE(wait_streams(1)) << "the node answers";
    if (c.first == FirstStreams::Sleep) {
      // Asleep: nothing of the connection is read until the node's write
      // has run out of time (its own log says when).
      ASSERT_TRUE(log.wait_for("stream_write_failed", 1)) << "the node's write to a sleeping peer ends";
    } else {
      peer->reset(taken[0]);
      ASSERT_TRUE(wait_streams(2)) << "the node opens a second stream at once";
      peer->reset(taken[1]);
      ASSERT_TRUE(peer->flush());
      ASSERT_TRUE(log.wait_for("stream_write_failed", 1)) << "the second failure ends the node's attempts";
    }
    const std::size_t failed_streams = taken.size();

    // Awake: the block comes on a later stream, unasked.
    std::optional<BitswapMessage> answer;
    for (auto end = hostile::SteadyClock::now() + 30s; !answer && hostile::SteadyClock::now() < end;) {
      peer->pump(50ms);
      for (auto id : take_new()) {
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
  std::vector<std::uint32_t> read;
  const auto failed = [&]() -> std::string {
    for (auto& e : node.events())
      if (auto* f = std::get_if<BitswapQueryFailed>(&e)) return f->reason;
    return {};
  };
  for (auto end = hostile::SteadyClock::now() + 30s; !wants && hostile::SteadyClock::now() < end;) {
    ASSERT_EQ(failed(), "") << "our want failed while the peer stayed connected";
    peer->pump(50ms);
    for (auto id : peer->accept_opened(kBitswapProtocol)) {
      if (std::find(read.begin(), read.end(), id) != read.end()) continue;
      read.push_back(id);
      ASSERT_TRUE(peer->flush());
      if (auto m = read_message(*peer, id); m && !m->wantlist.empty()) wants = std::move(m);
    }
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

}  // namespace
}  // namespace p2p
