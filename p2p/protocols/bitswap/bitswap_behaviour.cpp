#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <cstring>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "p2p::bitswap";
// The least of a message written per message time-out: 256 KiB per 30 s,
// about 70 kbit/s.
constexpr std::size_t kWritePace = 256u << 10;

// Blocks in memory: the store of a behaviour that was given none.
class MemoryBlockStore final : public BlockStore {
 public:
  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    auto it = blocks_.find(cid.to_bytes());
    if (it == blocks_.end()) return std::nullopt;
    return it->second;
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) override {
    for (auto& [cid, data] : blocks) blocks_.try_emplace(cid.to_bytes(), std::move(data));
    return {};
  }

 private:
  std::map<std::vector<std::uint8_t>, BlockBytes> blocks_;
};

// What a message costs while it waits: its blocks and a little per entry.
std::size_t queued_size(const BitswapMessage& m) {
  std::size_t n = 16 + 48 * (m.wantlist.size() + m.block_presences.size());
  for (const auto& b : m.payload) n += bitswap_block_wire_size(b.prefix.size(), b.data.size());
  return n;
}

// What one connection's inbound streams hold (see BitswapBehaviourConfig).
struct Inbound {
  explicit Inbound(Executor ex) : room(ex, asio::steady_timer::time_point::max()) {}
  std::size_t streams = 0;
  std::size_t bytes = 0;
  asio::steady_timer room;  // never expires: cancelled (a wake-up) whenever bytes are given back
};

// Bytes taken from a connection's inbound budget, given back when dropped.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<Inbound> in, std::size_t n) : in_(std::move(in)), n_(n) { in_->bytes += n_; }
  Charge(Charge&& o) noexcept : in_(std::move(o.in_)), n_(std::exchange(o.n_, 0)) {}
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      release();
      in_ = std::move(o.in_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Charge() { release(); }
  void release() {
    if (in_ && n_ > 0) {
      in_->bytes -= n_;
      in_->room.cancel();
    }
    in_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<Inbound> in_;
  std::size_t n_ = 0;
};

// Reads length-prefixed frames from a stream, each into a buffer of its own:
// the bytes of a large frame go from the stream straight into that buffer,
// only what was read ahead of it passes through a small buffer. Each frame is
// charged to its connection's budget from its prefix on.
class FrameStream {
 public:
  struct Frame {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    Charge charge;
  };

  // Requires: `limit` >= `max_frame`. Every byte read is added to `received`.
  FrameStream(std::size_t max_frame, std::shared_ptr<Inbound> budget, std::size_t limit, Duration timeout,
              std::shared_ptr<std::uint64_t> received)
      : max_(max_frame),
        budget_(std::move(budget)),
        limit_(limit),
        timeout_(timeout),
        received_(std::move(received)),
        ahead_(64u << 10) {}

  // The next frame; nullopt when the stream ended between frames. The stream
  // may stay quiet between frames for as long as it likes; once a frame's
  // first byte is in, every time-out must bring kBitswapMinMessagePace bytes
  // of it, or its end: a slow link takes as long as it needs, a trickle or a
  // stop does not hold the frame's room for long.
  // Errors: "invalid frame length prefix", "frame of {n} bytes exceeds the
  // limit of {max} bytes", "stream ended inside a frame", "message not
  // received at {pace} bytes per {t} ms", and the stream's.
  awaitable<Result<std::optional<Frame>>> next(Stream& s) {
    using namespace asio::experimental::awaitable_operators;
    if (pos_ == end_) {
      auto n = co_await read_some(s, ahead_);
      if (!n) co_return velquin::fail(n.error().what());
      if (*n == 0) co_return std::nullopt;
      pos_ = 0;
      end_ = *n;
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    auto r = co_await (rest(s) || paced(deadline));
    if (r.index() == 1) {
      co_return velquin::fail("message not received at " + std::to_string(kBitswapMinMessagePace) + " bytes per " +
                              std::to_string(timeout_.count()) + " ms");
    }
    auto frame = std::move(std::get<0>(r));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return std::optional<Frame>(std::move(*frame));
  }

 private:
  awaitable<NetResult<std::size_t>> read_some(Stream& s, std::span<std::uint8_t> into) {
    auto n = co_await s.read_some(into);
    if (n) {
      read_ += *n;
      *received_ += *n;
    }
    co_return n;
  }

  // Ends when a time-out passes with fewer than kBitswapMinMessagePace bytes read.
  awaitable<void> paced(asio::steady_timer& t) {
    for (;;) {
      const std::uint64_t mark = read_;
      t.expires_after(timeout_);
      auto [ec] = co_await t.async_wait(use_nothrow);
      // Cancelled: the frame is whole (or failed); waiting on would hold its delivery.
      if (ec || read_ - mark < kBitswapMinMessagePace) co_return;
    }
  }

  // The frame whose first byte is at ahead_[pos_].
  awaitable<Result<Frame>> rest(Stream& s) {
    std::uint64_t len = 0;
    for (std::size_t i = 0;; ++i) {
      if (pos_ == end_) {
        auto n = co_await read_some(s, ahead_);
        if (!n) co_return velquin::fail(n.error().what());
        if (*n == 0) co_return velquin::fail("stream ended inside a frame");
        pos_ = 0;
        end_ = *n;
      }
      const std::uint8_t b = ahead_[pos_++];
      // At most 9 bytes, minimally encoded (no trailing zero group).
      if (i == 8 && (b & 0x80)) co_return velquin::fail("invalid frame length prefix");
      if (i > 0 && b == 0) co_return velquin::fail("invalid frame length prefix");
      len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (len > max_) {
      co_return velquin::fail("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                              std::to_string(max_) + " bytes");
    }
    const auto size = static_cast<std::size_t>(len);
    // Room on the connection first: the buffer is only allocated once its
    // bytes are counted. (The timer never expires; only give-backs wake it.)
    while (budget_->bytes + size > limit_) co_await budget_->room.async_wait(use_nothrow);
    Frame frame{make_block_buffer(size), size, Charge(budget_, size)};
    const std::size_t have = std::min(size, end_ - pos_);
    std::memcpy(frame.bytes.get(), ahead_.data() + pos_, have);
    pos_ += have;
    // Read by pieces, so that the bytes count as they arrive.
    for (std::size_t at = have; at < size;) {
      auto r = co_await read_some(s, std::span(frame.bytes.get() + at, size - at));
      if (!r) {
        co_return velquin::fail(r.error().code == Errc::Closed ? std::string("stream ended inside a frame")
                                                               : r.error().what());
      }
      if (*r == 0) co_return velquin::fail("stream ended inside a frame");
      at += *r;
    }
    co_return frame;
  }

  std::size_t max_;
  std::shared_ptr<Inbound> budget_;
  std::size_t limit_;
  Duration timeout_;
  std::shared_ptr<std::uint64_t> received_;  // the peer's, all its streams
  std::uint64_t read_ = 0;                   // this stream's
  std::vector<std::uint8_t> ahead_;
  std::size_t pos_ = 0, end_ = 0;
};

// Blocks taken from the node's read-ahead allowance (kReadAheadBlocks, shared
// by every stream), given back when dropped. The count is shared with the
// work threads' side of a message, hence atomic.
class AheadSlots {
 public:
  AheadSlots() = default;
  AheadSlots(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t n) : count_(std::move(count)), n_(n) {
    *count_ += n_;
  }
  AheadSlots(AheadSlots&& o) noexcept : count_(std::move(o.count_)), n_(std::exchange(o.n_, 0)) {}
  AheadSlots& operator=(AheadSlots&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::move(o.count_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~AheadSlots() { release(); }
  void release() {
    if (count_ && n_ > 0) *count_ -= n_;
    count_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::size_t n_ = 0;
};

// A message read from a peer while its blocks are hashed and the blocks it
// wants are read.
struct Received {
  explicit Received(Executor ex) : ready(ex, asio::steady_timer::time_point::max()) {}
  BitswapMessage msg;
  std::vector<std::optional<Cid>> cids;
  std::vector<Cid> wanted;                             // want-blocks to read ahead
  std::shared_ptr<BlockStore> store;                   // ... from this store
  std::vector<std::pair<Cid, BlockBytes>> read_ahead;  // those found
  bool done = false;
  bool failed = false;  // the work ended by an exception: the stream is reset
  asio::steady_timer ready;  // cancelled when done
  Charge charge;             // the message's bytes, until the core has it
  AheadSlots ahead;          // the blocks read ahead, until the store holds them
};
using ReceivedPtr = std::shared_ptr<Received>;
using ReceivedChannel = asio::experimental::channel<void(boost::system::error_code, ReceivedPtr)>;

// Messages read and being prepared ahead of the one handed to the core, per stream.
constexpr std::size_t kMessagesAhead = 2;

// Want-blocks of one message read ahead, and blocks read ahead in all (being
// read, waiting in messages, held for the core), whoever wants them: peers
// that want every block again and again get no more read for them. A
// downloader keeps 8 wants out.
constexpr std::size_t kReadAheadPerMessage = 8;
constexpr std::size_t kReadAheadBlocks = 8;

// The store as the core sees it: blocks read ahead for wants first (each
// taken once), then the store itself.
class ReadAheadStore final : public BlockStore {
 public:
  explicit ReadAheadStore(BlockStore& inner) : inner_(inner) {}

  velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) override {
    if (auto it = held_.find(cid.to_bytes()); it != held_.end()) {
      auto block = std::move(it->second);
      held_.erase(it);
      return std::optional<BlockBytes>(std::move(block));
    }
    return inner_.get(cid);
  }
  velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) override {
    return inner_.put_many(std::move(blocks));
  }

  // Keeps blocks read ahead; the oldest go once more than kReadAheadBlocks
  // are held (their wants were cancelled or answered otherwise).
  void hold(std::vector<std::pair<Cid, BlockBytes>> blocks) {
    for (auto& [cid, data] : blocks) {
      auto key = cid.to_bytes();
      if (!held_.insert_or_assign(key, std::move(data)).second) continue;
      order_.push_back(std::move(key));
    }
    while (held_.size() > kReadAheadBlocks || order_.size() > 4 * kReadAheadBlocks) {
      held_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool holds(const std::vector<std::uint8_t>& key) const { return held_.contains(key); }
  std::size_t size() const { return held_.size(); }
  // Drops every block held (a peer left: what was read for it goes with it).
  void clear() {
    held_.clear();
    order_.clear();
  }

 private:
  BlockStore& inner_;
  std::map<std::vector<std::uint8_t>, BlockBytes> held_;
  std::deque<std::vector<std::uint8_t>> order_;  // may name blocks already taken
};
}  // namespace

// The outbound side of one peer: its queue and the task that writes it.
struct PeerOut {
  explicit PeerOut(Executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::pair<BitswapMessage, std::size_t>> queue;  // message, queued_size
  std::size_t bytes = 0;
  asio::steady_timer wake;  // cancelled when the queue grows or the peer goes
  bool closed = false;
};
using PeerOutPtr = std::shared_ptr<PeerOut>;

struct BitswapBehaviour::State : std::enable_shared_from_this<BitswapBehaviour::State> {
  BitswapBehaviourConfig cfg;
  std::shared_ptr<BlockStore> store;
  ReadAheadStore ahead;
  Bitswap core;
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;  // from attach() on
  std::deque<BitswapEvent> events;
  std::map<PeerId, PeerOutPtr> outs;
  std::size_t queued_total = 0;  // the sum of the outs' bytes
  // Blocks being read ahead or waiting in messages for the core (AheadSlots).
  std::shared_ptr<std::atomic<std::size_t>> reading_ahead = std::make_shared<std::atomic<std::size_t>>(0);
  std::set<PeerId> given_up;  // peers whose stream could not be written, until they reconnect
  std::map<ConnectionId, std::shared_ptr<Inbound>> inbound;  // connections with inbound streams
  // Bytes read from each connected peer's inbound streams (shared with their FrameStreams).
  std::map<PeerId, std::shared_ptr<std::uint64_t>> received;

  State(BitswapBehaviourConfig c, std::shared_ptr<BlockStore> s)
      : cfg(std::move(c)), store(std::move(s)), ahead(*store), core(ahead, cfg.server) {
    core.client().report_unwanted_blocks(cfg.report_unwanted_blocks);
  }

  // Collects the core's events and moves its outbound messages to their peers' queues.
  void after_core() {
    bool woke = false;
    while (auto e = core.next_event()) {
      events.push_back(std::move(*e));
      woke = true;
    }
    pump();
    if (woke && ctx) ctx->wake();
  }

  // Whether answers to `peer` may be built now: its queue has room, the
  // queues together have room or its own is empty, and its stream has not
  // been given up.
  bool may_queue(const PeerId& peer) const {
    if (given_up.contains(peer)) return false;
    auto it = outs.find(peer);
    const std::size_t mine = it == outs.end() ? 0 : it->second->bytes;
    if (mine >= cfg.max_queued_bytes_per_peer) return false;
    if (queued_total < cfg.max_queued_bytes_total) return true;
    return mine == 0 && queued_total < 2 * cfg.max_queued_bytes_total;
  }

  void pump() {
    if (stopped || !ctx) return;
    while (auto m = core.next_outbound([this](const PeerId& p) { return may_queue(p); }))
      enqueue(m->first, std::move(m->second));
  }

  void enqueue(const PeerId& peer, BitswapMessage msg) {
    if (given_up.contains(peer)) return;
    auto it = outs.find(peer);
    if (it == outs.end()) {
      if (ctx->connections_to(peer).empty()) return;
      it = outs.emplace(peer, std::make_shared<PeerOut>(ctx->executor())).first;
      tasks->spawn(writer(shared_from_this(), peer, it->second),
                   [weak = weak_from_this(), peer, out = it->second](const std::string& what) {
                     VQ_LOG(Warn, kLog, "writer_failed", {"peer", peer.to_base58()}, {"error", velquin::log_debug(what)});
                     auto st = weak.lock();
                     if (!st || st->stopped) return;
                     if (auto o = st->outs.find(peer); o != st->outs.end() && o->second == out) st->give_up(peer);
                   });
    }
    const std::size_t size = queued_size(msg);
    auto& out = *it->second;
    out.queue.emplace_back(std::move(msg), size);
    out.bytes += size;
    queued_total += size;
    out.wake.cancel();
  }

  // Forgets the peer's outbound side; its task ends.
  void drop_out(const PeerId& peer) {
    auto it = outs.find(peer);
    if (it == outs.end()) return;
    auto& out = *it->second;
    queued_total -= out.bytes;
    out.bytes = 0;
    out.queue.clear();
    out.closed = true;
    out.wake.cancel();
    outs.erase(it);
  }

  void give_up(const PeerId& peer) {
    drop_out(peer);
    given_up.insert(peer);
    core.on_peer_disconnected(peer);
    after_core();
  }

  // Whether `s` runs on the connection the swarm ranks first for `peer`.
  bool preferred(const PeerId& peer, const Stream& s) const {
    const auto ids = ctx->connections_to(peer);
    return ids.empty() || !s.connection() || s.connection()->id() == ids.front();
  }

  awaitable<NetResult<Stream>> open(const PeerId& peer) {
    auto ids = ctx->connections_to(peer);
    std::shared_ptr<Connection> conn;
    for (auto id : ids)
      if ((conn = ctx->connection(id))) break;
    if (!conn) co_return net_fail(Errc::Closed, "no connection to " + peer.to_base58());
    std::vector<std::string> protocols{std::string(kBitswapProtocol)};
    co_return co_await with_timeout(conn->open_stream(std::move(protocols), false), cfg.open_timeout,
                                    "bitswap stream");
  }

  static awaitable<void> writer(std::shared_ptr<State> st, PeerId peer, PeerOutPtr out) {
    std::optional<Stream> stream;
    for (;;) {
      if (st->stopped || out->closed) co_return;
      if (out->queue.empty()) {
        out->wake.expires_at(asio::steady_timer::time_point::max());
        co_await out->wake.async_wait(use_nothrow);
        continue;
      }
      auto [msg, size] = std::move(out->queue.front());
      out->queue.pop_front();
      // A better connection to the peer came up (a hole punch beside a
      // relayed one, a fresh one beside one gone quiet): move onto it.
      if (stream && !st->preferred(peer, *stream)) {
        stream->close_write();
        stream.reset();
      }
      const BitswapFrame frame(msg);
      msg = {};
      bool written = false;
      for (int attempt = 0; attempt < 2 && !written; ++attempt) {
        if (!stream) {
          auto s = co_await st->open(peer);
          if (st->stopped || out->closed) co_return;
          if (!s) continue;
          stream = std::move(*s);
        }
        auto w = co_await write_frame(*stream, frame, st->cfg.message_timeout);
        if (st->stopped || out->closed) co_return;
        if (w) {
          written = true;
        } else {
          stream->reset();
          stream.reset();
          // A peer that does not take a message in time is not read to again.
          if (w.error().code == Errc::Timeout) break;
        }
      }
      out->bytes -= size;
      st->queued_total -= size;
      if (!written) {
        st->give_up(peer);
        co_return;
      }
      st->pump();
    }
  }

  // Writes the frame by pieces of at most kWritePace bytes, each within
  // `timeout`: a slow link takes as long as it needs, a peer that stops
  // reading is given up after `timeout`.
  static awaitable<NetResult<void>> write_frame(Stream& s, const BitswapFrame& frame, Duration timeout) {
    // Block bytes go to the connection by reference, with their owners.
    for (auto& [piece, owner] : frame.owned_pieces()) {
      for (std::size_t at = 0; at < piece.size(); at += kWritePace) {
        auto w = co_await with_timeout(s.write(piece.subspan(at, std::min(kWritePace, piece.size() - at)), owner),
                                       timeout, "bitswap message write");
        if (!w) co_return w;
      }
    }
    co_return NetResult<void>{};
  }

  // One inbound stream of a connection, counted while it is served.
  class InboundSlot {
   public:
    InboundSlot(State& st, ConnectionId id) : st_(st), id_(id) {
      auto& in = st.inbound[id];
      if (!in) in = std::make_shared<Inbound>(st.ctx->executor());
      in_ = in;
      ++in_->streams;
    }
    ~InboundSlot() {
      if (--in_->streams > 0) return;
      if (auto it = st_.inbound.find(id_); it != st_.inbound.end() && it->second == in_) st_.inbound.erase(it);
    }
    InboundSlot(const InboundSlot&) = delete;
    InboundSlot& operator=(const InboundSlot&) = delete;
    const std::shared_ptr<Inbound>& budget() const { return in_; }

   private:
    State& st_;
    ConnectionId id_;
    std::shared_ptr<Inbound> in_;
  };

  // An inbound stream: frames are read and decoded here, their blocks hashed
  // on the hashing threads, and the messages handed to the core in order.
  static awaitable<void> serve(std::shared_ptr<State> st, Stream s) {
    if (st->stopped) co_return;
    s.ignore_for_keep_alive();
    const auto conn = s.connection();
    if (auto it = st->inbound.find(conn->id());
        it != st->inbound.end() && it->second->streams >= st->cfg.max_inbound_streams_per_connection) {
      VQ_LOG(Debug, kLog, "inbound_stream_refused", {"peer", conn->remote_peer().to_base58()},
             {"limit", std::to_string(st->cfg.max_inbound_streams_per_connection)});
      s.reset();
      co_return;
    }
    InboundSlot slot(*st, conn->id());
    const PeerId peer = conn->remote_peer();
    const Executor ex = co_await asio::this_coro::executor;
    ReceivedChannel ch(ex, kMessagesAhead);
    co_await (read_messages(st, s, ch, slot.budget()) && feed_messages(st, s, peer, ch));
  }

  static awaitable<void> read_messages(std::shared_ptr<State> st, Stream& s, ReceivedChannel& ch,
                                       std::shared_ptr<Inbound> budget) {
    const Executor ex = co_await asio::this_coro::executor;
    auto& received = st->received[s.connection()->remote_peer()];
    if (!received) received = std::make_shared<std::uint64_t>(0);
    FrameStream frames(kBitswapMaxMessageBytes, std::move(budget),
                       std::max(st->cfg.max_inbound_bytes_per_connection, kBitswapMaxMessageBytes),
                       st->cfg.message_timeout, received);
    for (;;) {
      auto frame = co_await frames.next(s);
      if (st->stopped) break;
      if (!frame || !*frame) {
        if (!frame) {
          VQ_LOG(Debug, kLog, "inbound_stream_failed", {"peer", s.connection()->remote_peer().to_base58()},
                 {"error", velquin::log_debug(frame.error().what())});
          s.reset();
        }
        break;
      }
      auto& f = **frame;
      auto msg = decode_bitswap_message(std::span<const std::uint8_t>(f.bytes.get(), f.size), f.bytes);
      if (!msg) {
        s.reset();
        break;
      }
      auto r = std::make_shared<Received>(ex);
      r->charge = std::move(f.charge);
      r->msg = std::move(*msg);
      // Blocks are read ahead only for a peer whose answers may be built now:
      // a peer that does not read its answers gets none read for it.
      if (st->store->concurrent_get() && st->may_queue(s.connection()->remote_peer())) {
        const std::size_t room = kReadAheadBlocks - std::min(kReadAheadBlocks, *st->reading_ahead + st->ahead.size());
        for (const auto& e : r->msg.wantlist) {
          if (r->wanted.size() == std::min(kReadAheadPerMessage, room)) break;
          if (e.cancel || e.want_type != WantType::Block || st->ahead.holds(e.cid)) continue;
          if (auto cid = Cid::from_bytes(e.cid)) r->wanted.push_back(std::move(*cid));
        }
        r->ahead = AheadSlots(st->reading_ahead, r->wanted.size());
        r->store = st->store;
      }
      if (r->msg.payload.empty() && r->wanted.empty()) {
        r->done = true;
      } else {
        st->tasks->spawn(prepare(r, st->cfg.work), [r](const std::string& what) {
          VQ_LOG(Warn, kLog, "message_work_failed", {"error", velquin::log_debug(what)});
          r->failed = true;
          r->done = true;
          r->ready.cancel();
        });
      }
      auto [ec] = co_await ch.async_send({}, std::move(r), use_nothrow);
      if (ec) co_return;
    }
    co_await ch.async_send({}, nullptr, use_nothrow);  // the end
  }

  static awaitable<void> prepare(ReceivedPtr r, Executor pool) {
    auto done = co_await run_on(std::move(pool), work(r));
    if (!done) {
      VQ_LOG(Warn, kLog, "message_work_failed", {"error", velquin::log_debug(done.error().what())});
      r->failed = true;
    }
    r->done = true;
    r->ready.cancel();
  }

  // Runs on a work thread; the swarm's thread leaves `r` alone meanwhile.
  static awaitable<void> work(ReceivedPtr r) {
    if (!r->msg.payload.empty()) r->cids = rebuild_block_cids(r->msg);
    for (const auto& cid : r->wanted) {
      // A failure is left for the core to meet when it asks itself.
      if (auto b = r->store->get(cid); b && *b) r->read_ahead.emplace_back(cid, std::move(**b));
    }
    co_return;
  }

  static awaitable<void> feed_messages(std::shared_ptr<State> st, Stream& s, PeerId peer, ReceivedChannel& ch) {
    for (;;) {
      auto [ec, r] = co_await ch.async_receive(use_nothrow);
      if (ec || !r) break;
      if (!r->done) co_await r->ready.async_wait(use_nothrow);
      if (st->stopped) break;
      if (r->failed) {
        s.reset();
        break;
      }
      st->ahead.hold(std::move(r->read_ahead));
      r->ahead.release();
      st->core.on_message(peer, std::move(r->msg), std::move(r->cids));
      r->charge.release();
      st->after_core();
    }
    ch.close();  // a reader waiting to hand over a message ends
  }
};

BitswapBehaviour::BitswapBehaviour(BitswapBehaviourConfig config) {
  auto store = config.store ? config.store : std::make_shared<MemoryBlockStore>();
  st_ = std::make_shared<State>(std::move(config), std::move(store));
}

BitswapBehaviour::~BitswapBehaviour() { detach(); }

BitswapQueryId BitswapBehaviour::get(const Cid& cid, const std::optional<PeerId>& only) {
  const auto id = st_->core.get(cid, only);
  st_->after_core();
  return id;
}

void BitswapBehaviour::cancel(BitswapQueryId id) {
  st_->core.cancel(id);
  // An answer already taken from the core but not yet polled goes too.
  std::erase_if(st_->events, [id](const BitswapEvent& e) {
    return std::visit([](const auto& x) { return x.id; }, e) == id;
  });
  st_->after_core();
}

BlockStore& BitswapBehaviour::store() { return *st_->store; }

std::size_t BitswapBehaviour::open_queries() const { return st_->core.client().open_queries(); }

std::size_t BitswapBehaviour::queued_bytes() const { return st_->queued_total; }

std::uint64_t BitswapBehaviour::bytes_received_from(const PeerId& peer) const {
  auto it = st_->received.find(peer);
  return it == st_->received.end() ? 0 : *it->second;
}

std::size_t bitswap_work_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

void BitswapBehaviour::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->tasks.emplace(swarm.executor(), [](const std::string& what) {
    VQ_LOG(Warn, kLog, "task_failed", {"error", velquin::log_debug(what)});
  });
  auto st = st_;
  swarm.set_stream_handler(std::string(kBitswapProtocol), [st](Stream s) { return State::serve(st, std::move(s)); });
}

void BitswapBehaviour::detach() {
  if (st_->stopped) return;
  st_->stopped = true;
  if (st_->tasks) st_->tasks->stop();
  for (auto& [_, out] : st_->outs) {
    out->closed = true;
    out->wake.cancel();
  }
  st_->outs.clear();
}

void BitswapBehaviour::on_swarm_event(const FromSwarm& event, TimePoint) {
  if (st_->stopped) return;
  if (auto* e = std::get_if<FromSwarmConnectionEstablished>(&event)) {
    if (e->other_established != 0) return;
    st_->given_up.erase(e->peer);
    st_->core.on_peer_connected(e->peer);
    st_->after_core();
  } else if (auto* c = std::get_if<FromSwarmConnectionClosed>(&event)) {
    if (c->remaining_established != 0) return;
    st_->given_up.erase(c->peer);
    st_->received.erase(c->peer);
    st_->drop_out(c->peer);
    st_->ahead.clear();
    st_->core.on_peer_disconnected(c->peer);
    st_->after_core();
  }
}

bool BitswapBehaviour::keep_alive(ConnectionId id) const {
  if (st_->core.client().open_queries() > 0) return true;
  auto conn = st_->ctx ? st_->ctx->connection(id) : nullptr;
  if (!conn) return false;
  auto it = st_->outs.find(conn->remote_peer());
  return it != st_->outs.end() && !it->second->queue.empty();
}

std::optional<BitswapEvent> BitswapBehaviour::poll_event(TimePoint) {
  if (st_->events.empty()) return std::nullopt;
  auto e = std::move(st_->events.front());
  st_->events.pop_front();
  return e;
}

}  // namespace p2p
