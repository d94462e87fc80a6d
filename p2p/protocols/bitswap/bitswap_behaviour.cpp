#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <cstring>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "base/log.hpp"
#include "p2p/protocols/bitswap/peer_reads.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "p2p::bitswap";
// The pieces a message is written by: each message time-out must see one
// written, so a block's bytes go at 256 KiB per 30 s, about 70 kbit/s, at least.
constexpr std::size_t kWritePace = 256u << 10;
// The pause after a failed write to a peer that stays connected, before a
// stream is opened to it again: doubled for each failure in a row, up to the
// longest. A peer that sleeps (a closed lid) leaves each attempt to open
// waiting for it for the open time-out, and takes it at once on waking; the
// pauses only space out attempts that fail at once (a stream reset by the
// peer), and bound how long after waking a sleeper that misses an attempt
// waits for the next.
constexpr std::chrono::milliseconds kFirstRetryPause{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{8000};

// Ends when a `timeout` passes in which `moved` (bytes read or written by the
// awaiter beside it) grew by less than `least`, or when cancelled: the other
// side of the `||` finished first, and waiting on would hold its outcome.
awaitable<void> watch_pace(asio::steady_timer& t, const std::uint64_t& moved, Duration timeout, std::uint64_t least) {
  for (;;) {
    const std::uint64_t mark = moved;
    t.expires_after(timeout);
    auto [ec] = co_await t.async_wait(use_nothrow);
    if (ec || moved - mark < least) co_return;
  }
}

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
    auto r = co_await (rest(s) || watch_pace(deadline, read_, timeout_, kBitswapMinMessagePace));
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

// A message read from a peer while its blocks are hashed.
struct Received {
  explicit Received(Executor ex) : ready(ex, asio::steady_timer::time_point::max()) {}
  BitswapMessage msg;
  std::vector<std::optional<Cid>> cids;
  bool done = false;
  bool failed = false;       // the work ended by an exception: the stream is reset
  asio::steady_timer ready;  // cancelled when done
  Charge charge;             // the message's bytes, until the core has it
};
using ReceivedPtr = std::shared_ptr<Received>;
using ReceivedChannel = asio::experimental::channel<void(boost::system::error_code, ReceivedPtr)>;

// Messages read and being prepared ahead of the one handed to the core, per stream.
constexpr std::size_t kMessagesAhead = 2;

// The server's reads (PeerReads) on the steady clock, read as the server asks.
class ServerReads final : public BlockReads {
 public:
  explicit ServerReads(PeerReads& reads) : reads_(reads) {}
  const Outcome* held(const PeerId& peer, const Cid& cid) override { return reads_.held(peer, cid); }
  void release(const PeerId& peer, const Cid& cid) override { reads_.release(peer, cid); }
  void want(const PeerId& peer, std::span<const Cid> next, bool start) override {
    reads_.want(peer, next, start, std::chrono::steady_clock::now());
  }
  std::size_t window() const override { return reads_.window(); }

 private:
  PeerReads& reads_;
};
}  // namespace

// The outbound side of one peer: its queue and the task that writes it.
struct PeerOut {
  explicit PeerOut(Executor ex)
      : wake(ex, asio::steady_timer::time_point::max()), rest(ex, asio::steady_timer::time_point::max()) {}
  struct Queued {
    BitswapMessage msg;
    std::size_t size;  // queued_size
    bool answer;       // Bitswap::is_answer
  };
  std::deque<Queued> queue;
  std::size_t bytes = 0;
  asio::steady_timer wake;  // cancelled when the queue grows or the peer goes
  // After a failed write the peer rests: no answers are built for it until
  // `rest` expires (or is cancelled when the peer goes).
  bool resting = false;
  std::size_t failures = 0;  // writes failed in a row
  asio::steady_timer rest;
  bool closed = false;
};
using PeerOutPtr = std::shared_ptr<PeerOut>;

struct BitswapBehaviour::State : std::enable_shared_from_this<BitswapBehaviour::State> {
  BitswapBehaviourConfig cfg;
  std::shared_ptr<BlockStore> store;
  Bitswap core;
  // The reads of blocks for answers, off the swarm's thread (when the store
  // allows reads from other threads and a pool is given).
  std::optional<PeerReads> reads;
  std::optional<ServerReads> server_reads;  // the server's view of `reads`
  // Wakes the peers waiting for a read when a held block's grace ends (from attach() on).
  std::optional<asio::steady_timer> reads_timer;
  std::optional<TimePoint> reads_wake;  // when reads_timer is set to expire
  SwarmContext* ctx = nullptr;
  bool stopped = false;
  std::optional<TaskGroup> tasks;  // from attach() on
  std::deque<BitswapEvent> events;
  std::map<PeerId, PeerOutPtr> outs;
  std::size_t queued_total = 0;  // the sum of the outs' bytes
  // Peers that do not speak Bitswap (they refused its stream), or whose
  // writer ended by an exception, until they connect anew.
  std::set<PeerId> given_up;
  std::map<ConnectionId, std::shared_ptr<Inbound>> inbound;  // connections with inbound streams
  // Bytes read from each connected peer's inbound streams (shared with their FrameStreams).
  std::map<PeerId, std::shared_ptr<std::uint64_t>> received;

  State(BitswapBehaviourConfig c, std::shared_ptr<BlockStore> s)
      : cfg(std::move(c)), store(std::move(s)), core(*store, cfg.server) {
    core.client().report_unwanted_blocks(cfg.report_unwanted_blocks);
    if (store->concurrent_get() && cfg.work) {
      reads.emplace(
          cfg.max_block_reads_per_peer, cfg.max_block_reads, cfg.held_block_grace,
          [this](PeerReads::ReadPtr r) {
            if (stopped || !tasks) return;
            tasks->spawn(read_block(shared_from_this(), std::move(r)));
          },
          [this](TimePoint at) { wake_reads_at(at); });
      server_reads.emplace(*reads);
      core.server().set_reads(&*server_reads);
    }
  }

  // Reads a block for an answer on the work pool and hands it to the server.
  static awaitable<void> read_block(std::shared_ptr<State> st, PeerReads::ReadPtr r) {
    std::optional<BlockReads::Outcome> got;
    auto ran = co_await run_on(st->cfg.work, read_on_pool(st->store, r->cid, &got));
    // A failed read (the store's error, or the job's) is the read's outcome:
    // the server answers as for a block not held.
    if (!ran) got.emplace(std::unexpected(std::move(ran.error())));
    if (!got) got.emplace(std::optional<BlockBytes>{});
    r->outcome = std::move(got);
    if (st->stopped) co_return;
    st->reads->finished(*r, std::chrono::steady_clock::now());
    // A dropped read gave its place back: a peer may be waiting for it.
    st->after_core();
  }

  // Tries the peers waiting for a read again at `at` (the earliest asked for wins).
  void wake_reads_at(TimePoint at) {
    if (stopped || !reads_timer) return;
    if (reads_wake && *reads_wake <= at) return;
    reads_wake = at;
    reads_timer->expires_at(at);
    reads_timer->async_wait([weak = weak_from_this(), at](const boost::system::error_code&) {
      auto st = weak.lock();
      if (!st || st->stopped || st->reads_wake != at) return;  // stopped, or a later wait replaced this one
      st->reads_wake.reset();
      st->after_core();
    });
  }
  static awaitable<void> read_on_pool(std::shared_ptr<BlockStore> store, Cid cid,
                                      std::optional<BlockReads::Outcome>* out) {
    out->emplace(store->get(cid));
    co_return;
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
  // queues together have room or its own is empty, it does not rest after a
  // failed write, and it has not been given up.
  bool may_queue(const PeerId& peer) const {
    if (given_up.contains(peer)) return false;
    auto it = outs.find(peer);
    if (it != outs.end() && it->second->resting) return false;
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
      tasks->spawn(writer(shared_from_this(), peer, it->second), [weak = weak_from_this(), peer,
                                                                  out = it->second](const std::string& what) {
        VQ_LOG(Warn, kLog, "writer_failed", {"peer", peer.to_base58()}, {"error", velquin::log_debug(what)});
        auto st = weak.lock();
        if (!st || st->stopped) return;
        if (auto o = st->outs.find(peer); o != st->outs.end() && o->second == out) st->give_up(peer);
      });
    }
    const std::size_t size = queued_size(msg);
    const bool answer = Bitswap::is_answer(msg);
    auto& out = *it->second;
    out.queue.push_back(PeerOut::Queued{std::move(msg), size, answer});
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
    out.rest.cancel();
    outs.erase(it);
  }

  // A write to `peer` failed (the message `failed`, a wantlist when
  // `wants_failed`) while it may stay connected: its queue is dropped, what
  // it asked for is owed again and our wants go to it again, and it rests
  // before its next stream.
  void write_failed(const PeerId& peer, PeerOut& out, bool wants_failed, const NetError& why) {
    bool wants_lost = wants_failed;
    for (const auto& q : out.queue) wants_lost = wants_lost || !q.answer;
    queued_total -= out.bytes;
    out.bytes = 0;
    out.queue.clear();
    ++out.failures;
    const auto pause = std::min<std::chrono::milliseconds>(
        kFirstRetryPause * (1u << std::min<std::size_t>(out.failures - 1, 8)), kLongestRetryPause);
    out.resting = true;
    out.rest.expires_after(pause);
    VQ_LOG(Debug, kLog, "stream_write_failed", {"peer", peer.to_base58()}, {"error", velquin::log_debug(why.what())},
           {"failures", std::to_string(out.failures)}, {"retry_ms", std::to_string(pause.count())});
    core.on_write_failed(peer, wants_lost);
    after_core();  // our wants are queued again; answers wait for the rest to end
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
    co_return co_await with_timeout(conn->open_stream(std::move(protocols), false), cfg.open_timeout, "bitswap stream");
  }

  static awaitable<void> writer(std::shared_ptr<State> st, PeerId peer, PeerOutPtr out) {
    std::optional<Stream> stream;
    for (;;) {
      if (st->stopped || out->closed) co_return;
      if (out->resting) {
        co_await out->rest.async_wait(use_nothrow);
        if (st->stopped || out->closed) co_return;
        out->resting = false;
        st->pump();  // answers to the peer may be built again
        continue;
      }
      if (out->queue.empty()) {
        out->wake.expires_at(asio::steady_timer::time_point::max());
        co_await out->wake.async_wait(use_nothrow);
        continue;
      }
      auto [msg, size, answer] = std::move(out->queue.front());
      out->queue.pop_front();
      // A better connection to the peer came up (a hole punch beside a
      // relayed one, a fresh one beside one gone quiet): move onto it.
      if (stream && !st->preferred(peer, *stream)) {
        stream->close_write();
        stream.reset();
      }
      const BitswapFrame frame(msg);
      msg = {};
      std::optional<NetError> failed;
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (!stream) {
          auto s = co_await st->open(peer);
          if (st->stopped || out->closed) co_return;
          if (!s) {
            failed = std::move(s.error());
            // A peer that does not speak Bitswap is no Bitswap peer.
            if (failed->code == Errc::ProtocolNotSupported) break;
            continue;
          }
          stream = std::move(*s);
        }
        auto w = co_await write_frame(*stream, frame, st->cfg.message_timeout);
        if (st->stopped || out->closed) co_return;
        if (w) {
          failed.reset();
          break;
        }
        failed = std::move(w.error());
        stream->reset();
        stream.reset();
        // A peer that does not take a message in time is not written to
        // again before its rest.
        if (failed->code == Errc::Timeout) break;
      }
      out->bytes -= size;
      st->queued_total -= size;
      if (failed && failed->code == Errc::ProtocolNotSupported) {
        st->give_up(peer);
        co_return;
      }
      if (failed) {
        st->write_failed(peer, *out, !answer, *failed);
        continue;
      }
      out->failures = 0;
      st->core.on_written(peer, answer);
      st->pump();
    }
  }

  // Writes the frame by pieces of at most kWritePace bytes, one after
  // another, while a single watch checks that every `timeout` sees at least
  // one piece written: a slow link takes as long as it needs, a peer that
  // stops reading is given up after at most twice `timeout`. (A deadline
  // armed for each piece cost a timer and a parallel group every 256 KiB.)
  static awaitable<NetResult<void>> write_frame(Stream& s, const BitswapFrame& frame, Duration timeout) {
    std::uint64_t written = 0;
    asio::steady_timer watch(co_await asio::this_coro::executor);
    auto r = co_await (write_pieces(s, frame, written) || watch_pace(watch, written, timeout, 1));
    if (r.index() == 1) {
      co_return net_fail(Errc::Timeout,
                         "bitswap message write timed out after " + std::to_string(timeout.count()) + " ms");
    }
    co_return std::move(std::get<0>(r));
  }

  static awaitable<NetResult<void>> write_pieces(Stream& s, const BitswapFrame& frame, std::uint64_t& written) {
    // Block bytes go to the connection by reference, with their owners.
    for (auto& [piece, owner] : frame.owned_pieces()) {
      for (std::size_t at = 0; at < piece.size(); at += kWritePace) {
        const auto part = piece.subspan(at, std::min(kWritePace, piece.size() - at));
        auto w = co_await s.write(part, owner);
        if (!w) co_return w;
        written += part.size();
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
      if (r->msg.payload.empty()) {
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
    r->cids = rebuild_block_cids(r->msg);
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
  std::erase_if(st_->events,
                [id](const BitswapEvent& e) { return std::visit([](const auto& x) { return x.id; }, e) == id; });
  st_->after_core();
}

BlockStore& BitswapBehaviour::store() { return *st_->store; }

std::size_t BitswapBehaviour::open_queries() const { return st_->core.client().open_queries(); }

std::uint64_t BitswapBehaviour::bytes_received_from(const PeerId& peer) const {
  auto it = st_->received.find(peer);
  return it == st_->received.end() ? 0 : *it->second;
}

std::size_t bitswap_work_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

void BitswapBehaviour::attach(SwarmContext& swarm) {
  st_->ctx = &swarm;
  st_->reads_timer.emplace(swarm.executor());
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
  if (st_->reads_timer) st_->reads_timer->cancel();
  for (auto& [_, out] : st_->outs) {
    out->closed = true;
    out->wake.cancel();
    out->rest.cancel();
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
