#include "p2p/swarm/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "p2p/swarm/negotiate.hpp"
#include "p2p/transport/work_pool.hpp"

namespace p2p {

namespace {

constexpr std::string_view kLog = "p2p::connection";

// How long a coroutine works through bytes that are already here before it
// lets the event loop run others: copying into memory touched for the first
// time is slow (page faults), so a large read or batch can otherwise hold the
// loop for many milliseconds.
constexpr auto kTurnBudget = std::chrono::microseconds(500);

// The time a coroutine has run since it last let others run.
class TurnClock {
 public:
  TurnClock() = default;
  // A turn that began at `start`.
  explicit TurnClock(std::chrono::steady_clock::time_point start) : start_(start) {}
  std::chrono::steady_clock::time_point started() const { return start_; }
  bool spent() const { return std::chrono::steady_clock::now() - start_ >= kTurnBudget; }
  // Lets others run once the budget is spent.
  awaitable<void> yield_if_spent() {
    if (!spent()) co_return;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    restart();
  }
  // After a wait: others ran meanwhile.
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::vector<std::string> ProtocolRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers) out.push_back(name);
  return out;
}

// ---- Stream ----

Stream::Stream(Stream&& o) noexcept
    : conn_(std::move(o.conn_)), id_(std::exchange(o.id_, 0)), protocol_(std::move(o.protocol_)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->release(id_);
    conn_ = std::move(o.conn_);
    id_ = std::exchange(o.id_, 0);
    protocol_ = std::move(o.protocol_);
  }
  return *this;
}

Stream::~Stream() {
  if (conn_) conn_->release(id_);
}

namespace {
// A read_exact that still waits for at least this many bytes beyond those
// buffered has Yamux put them straight into the caller's buffer as they
// arrive; so does a read_some into at least this many bytes when nothing is
// buffered.
constexpr std::size_t kDirectReadMin = 64u << 10;
// Bytes already here are copied in slices of this size, so that a slow copy
// lets others run between them.
constexpr std::size_t kSlice = 256u << 10;
}  // namespace

awaitable<NetResult<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  if (!conn_) co_return net_fail(Errc::Closed, "stream is not open");
  if (buf.empty()) co_return 0;
  auto& c = *conn_;
  if (buf.size() >= kDirectReadMin && !c.closed_) {
    const auto& slot = c.slot(id_);
    if (slot.unread_pos == slot.unread.size() && c.mux_.readable(id_) == 0) co_return co_await read_arrival(buf);
  }
  for (;;) {
    auto& slot = c.slot(id_);
    if (slot.unread_pos < slot.unread.size()) {
      const std::size_t n = std::min(buf.size(), slot.unread.size() - slot.unread_pos);
      std::memcpy(buf.data(), slot.unread.data() + slot.unread_pos, n);
      slot.unread_pos += n;
      if (slot.unread_pos == slot.unread.size()) {
        slot.unread.clear();
        slot.unread_pos = 0;
      }
      co_return n;
    }
    const auto r = c.mux_.read(id_, buf);
    if (c.mux_.outbound_size() > 0) c.kick_writer();
    if (r.n > 0) co_return r.n;
    if (r.reset) co_return net_fail(Errc::StreamReset, "stream reset");
    if (r.eof) co_return 0;
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    co_await Connection::wait(slot.read_wake);
  }
}

awaitable<NetResult<std::size_t>> Stream::read_arrival(std::span<std::uint8_t> buf) {
  auto conn = conn_;
  auto& c = *conn;
  c.mux_.set_sink(id_, buf, YamuxSession::SinkWake::Arrival);
  // Ends the sink however this read ends (see read_direct).
  struct SinkGuard {
    std::shared_ptr<Connection> conn;
    std::uint32_t id;
    ~SinkGuard() { conn->mux_.take_sink(id); }
  } guard{conn, id_};
  auto& slot = c.slot(id_);
  for (;;) {
    if (const std::size_t n = c.mux_.sink_filled(id_); n > 0) co_return n;
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    const auto r = c.mux_.read(id_, {});  // no bytes: only the stream's state
    if (c.mux_.outbound_size() > 0) c.kick_writer();
    if (r.reset) co_return net_fail(Errc::StreamReset, "stream reset");
    if (r.eof) co_return 0;
    co_await Connection::wait(slot.read_wake);
  }
}

awaitable<NetResult<void>> Stream::read_exact(std::span<std::uint8_t> buf) {
  TurnClock turn;
  while (!buf.empty()) {
    if (conn_ && !conn_->closed_) {
      const auto& slot = conn_->slot(id_);
      if (slot.unread_pos == slot.unread.size() && buf.size() >= conn_->mux_.readable(id_) + kDirectReadMin) {
        co_return co_await read_direct(buf, turn.started());
      }
    }
    auto n = co_await read_some(buf.first(std::min(buf.size(), kSlice)));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::Closed, "stream ended early");
    buf = buf.subspan(*n);
    if (!buf.empty() && turn.spent()) co_await turn.yield_if_spent();
  }
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> Stream::read_direct(std::span<std::uint8_t> buf,
                                               std::chrono::steady_clock::time_point turn_start) {
  auto conn = conn_;
  auto& c = *conn;
  const std::size_t buffered = std::min(c.mux_.readable(id_), buf.size());
  const auto tail = buf.subspan(buffered);
  c.mux_.set_sink(id_, tail);
  // Ends the sink however this read ends (also when the caller is cancelled
  // and this frame destroyed), so that Yamux never writes into a buffer
  // nobody waits on.
  struct SinkGuard {
    std::shared_ptr<Connection> conn;
    std::uint32_t id;
    ~SinkGuard() { conn->mux_.take_sink(id); }
  } guard{conn, id_};
  TurnClock turn(turn_start);
  // The bytes buffered before the sink was set come first: they are copied
  // here while the rest arrives in place.
  for (std::size_t off = 0; off < buffered;) {
    const auto r = c.mux_.read(id_, buf.subspan(off, std::min(buffered - off, kSlice)));
    if (c.mux_.outbound_size() > 0) c.kick_writer();
    if (r.n == 0) {
      // Only a reset drops buffered bytes.
      co_return r.reset ? net_fail(Errc::StreamReset, "stream reset") : net_fail(Errc::Closed, "stream ended early");
    }
    off += r.n;
    if (turn.spent()) co_await turn.yield_if_spent();
  }
  auto& slot = c.slot(id_);
  for (;;) {
    if (c.mux_.sink_filled(id_) == tail.size()) break;
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    const auto r = c.mux_.read(id_, {});  // no bytes: only the stream's state
    if (c.mux_.outbound_size() > 0) c.kick_writer();
    if (r.reset) co_return net_fail(Errc::StreamReset, "stream reset");
    if (r.eof) co_return net_fail(Errc::Closed, "stream ended early");
    co_await Connection::wait(slot.read_wake);
  }
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> Stream::write(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) {
  if (!conn_) co_return net_fail(Errc::Closed, "stream is not open");
  auto& c = *conn_;
  const std::size_t high = c.cfg_.write_high_watermark;
  c.slot(id_).window_shut_since.reset();  // left by a write that was abandoned
  while (!data.empty()) {
    if (c.closed_) co_return std::unexpected(NetError(Errc::Closed, c.error_->error).context("connection closed"));
    // The connection's queue takes stream bytes only up to its watermark, so
    // that however many streams write, it holds at most that much of theirs.
    // The wait also ends when the stream is reset (a write of nothing then
    // fails), so that a reset stream's handler ends without the queue draining.
    if (c.mux_.outbound_size() >= high) {
      if (auto r = c.mux_.write(id_, {}); !r) co_return std::unexpected(std::move(r.error()));
      auto& slot = c.slot(id_);
      slot.waits_for_drain = true;
      co_await Connection::wait(slot.write_wake);
      continue;
    }
    auto r = c.mux_.write(id_, data.first(std::min(data.size(), high - c.mux_.outbound_size())), owner);
    if (!r) co_return std::unexpected(std::move(r.error()));
    data = data.subspan(*r);
    auto& slot = c.slot(id_);
    if (*r > 0) {
      slot.window_shut_since.reset();
      c.kick_writer();
      continue;
    }
    // The window opens when the peer reads; a peer that never does gets the
    // stream reset rather than holding the writer. The time counts from when
    // this write first found the window shut, whatever woke it since.
    const auto now = Clock::now();
    if (!slot.window_shut_since) slot.window_shut_since = now;
    if (now - *slot.window_shut_since >= c.cfg_.write_timeout) {
      slot.window_shut_since.reset();
      reset();
      co_return net_fail(Errc::Timeout, "stream write: the peer's window stayed shut for " +
                                            std::to_string(c.cfg_.write_timeout.count()) + " ms");
    }
    co_await Connection::wait(slot.write_wake);
  }
  co_return NetResult<void>{};
}

void Stream::close_write() {
  if (!conn_) return;
  conn_->mux_.close_write(id_);
  conn_->kick_writer();
}

void Stream::reset() {
  if (!conn_) return;
  conn_->mux_.reset(id_);
  conn_->kick_writer();
  // A read or write of this stream waiting in another task ends with the reset.
  if (auto it = conn_->slots_.find(id_); it != conn_->slots_.end()) {
    it->second->read_wake.cancel();
    it->second->write_wake.cancel();
  }
}

void Stream::ignore_for_keep_alive() {
  if (!conn_) return;
  conn_->slot(id_).keep_alive = false;
}

void Stream::unread(std::vector<std::uint8_t> bytes) {
  if (!conn_ || bytes.empty()) return;
  auto& slot = conn_->slot(id_);
  slot.unread.erase(slot.unread.begin(), slot.unread.begin() + static_cast<std::ptrdiff_t>(slot.unread_pos));
  slot.unread_pos = 0;
  slot.unread.insert(slot.unread.begin(), bytes.begin(), bytes.end());
}

// ---- Connection ----

namespace {

constexpr std::size_t kRxBuffer = 1u << 20;  // largest receive batch
// Bytes of kRxBuffer buffers all connections of the process hold at most
// (in batches, queued, spare); past it a connection reads into kRxSmall
// buffers. A few busy connections read at full speed; a crowd of them
// (peers flooding the node) holds a few hundred KiB each rather than megabytes.
constexpr std::size_t kRxLargeBudget = 32u << 20;
constexpr std::size_t kRxSmall = 128u << 10;    // buffer for a read of less than this
constexpr std::size_t kRxEager = 512u << 10;    // an idle demuxer gets a batch once it has this much
constexpr std::size_t kOffloadMin = 64u << 10;  // smaller batches are processed inline
constexpr std::size_t kPart = 256u << 10;       // bytes per crypto job
constexpr std::size_t kRxDepth = 3;             // batches queued for the demuxer
constexpr std::size_t kTxDepth = 2;             // batches queued for the sender
constexpr std::size_t kSpares = 2;              // recycled buffers per kind
// Bytes of our own frames (beyond the stream data a full queue holds) that
// may wait for the peer to read before we stop reading from it. An honest
// peer makes us queue about 12 bytes per 128 KiB it sends, so only a peer
// that keeps asking while reading nothing reaches it.
constexpr std::size_t kControlSlack = 256u << 10;

}  // namespace

// A range of a batch's messages processed as one crypto job.
struct Connection::Part {
  std::size_t first = 0;
  std::size_t last = 0;
  bool done = false;
  bool ok = true;
};

struct Connection::RxBatch {
  Buffer buf;
  NoiseOpenBatch plan;
  std::vector<Part> parts;
  std::optional<NetError> end;  // the input ended here, with this reason
};

struct Connection::TxBatch {
  std::vector<std::uint8_t> plain;
  // Stream bytes queued by reference: the batch's plaintext is `plain` with
  // them spliced in, listed in order by `segments`. The crypto jobs gather
  // each message's plaintext into its place in `wire` and encrypt it there.
  YamuxOutRefs refs;
  struct Segment {
    std::size_t at = 0;  // offset in the batch's plaintext
    const std::uint8_t* src = nullptr;
    std::size_t len = 0;
  };
  std::vector<Segment> segments;
  Buffer wire;
  NoiseSealBatch plan;
  std::vector<Part> parts;
  bool close = false;  // flush what came before, then close
};

Connection::Connection(ByteSocket sock, std::unique_ptr<NoiseTransport> noise, std::vector<std::uint8_t> early,
                       Direction dir, PeerId remote, Multiaddr remote_addr,
                       std::shared_ptr<const ProtocolRegistry> protocols, ConnectionConfig cfg)
    : ex_(sock.get_executor()),
      sock_(std::move(sock)),
      noise_(std::move(noise)),
      mux_(dir == Direction::Outbound ? YamuxSession::Role::Client : YamuxSession::Role::Server, cfg.yamux),
      dir_(dir),
      remote_(std::move(remote)),
      remote_addr_(std::move(remote_addr)),
      protocols_(std::move(protocols)),
      cfg_(cfg),
      writer_wake_(ex_, Clock::time_point::max()),
      drained_(ex_, Clock::time_point::max()),
      rx_ready_(ex_, Clock::time_point::max()),
      tx_ready_(ex_, Clock::time_point::max()),
      rx_ch_(ex_, kRxDepth),
      tx_ch_(ex_, kTxDepth),
      early_(std::move(early)),
      tasks_(ex_,
             [](const std::string& what) {
               VQ_LOG(Warn, kLog, "connection_task_failed", {"error", velquin::log_debug(what)});
             }),
      handlers_(ex_, [](const std::string& what) {
        // A stream handler that threw has already dropped (and so reset) its
        // stream; the connection itself is unaffected.
        VQ_LOG(Warn, kLog, "stream_handler_failed", {"error", velquin::log_debug(what)});
      }) {
  cfg_.write_high_watermark = std::max<std::size_t>(cfg_.write_high_watermark, 64u << 10);
}

Connection::~Connection() = default;

awaitable<void> Connection::wait(asio::steady_timer& t) {
  // The timer never expires: a wait ends when someone cancels it (a wake-up).
  co_await t.async_wait(use_nothrow);
}

Connection::Slot& Connection::slot(std::uint32_t id) {
  auto& s = slots_[id];
  if (!s) {
    s = std::make_unique<Slot>(ex_);
    s->read_wake.expires_at(Clock::time_point::max());
    s->write_wake.expires_at(Clock::time_point::max());
  }
  return *s;
}

bool Connection::has_keep_alive_streams() const {
  for (const auto& [_, s] : slots_)
    if (s->keep_alive) return true;
  return false;
}

void Connection::release(std::uint32_t id) {
  mux_.release(id);
  if (auto it = slots_.find(id); it != slots_.end()) {
    if (it->second->keep_alive) last_activity_ = Clock::now();
    slots_.erase(it);
  }
  kick_writer();
}

void Connection::kick_writer() { writer_wake_.cancel(); }

TaskGroup::OnFailure Connection::fail_on_exception() {
  return [weak = weak_from_this()](const std::string& what) {
    VQ_LOG(Warn, kLog, "connection_task_failed", {"error", velquin::log_debug(what)});
    if (auto self = weak.lock()) self->fail(NetError(Errc::Io, ContextError(what).context("connection task failed")));
  };
}

void Connection::start(std::function<void(const NetError&)> on_closed) {
  on_closed_ = std::move(on_closed);
  tasks_.spawn(reader(), fail_on_exception());
  tasks_.spawn(demuxer(), fail_on_exception());
  tasks_.spawn(encryptor(), fail_on_exception());
  tasks_.spawn(sender(), fail_on_exception());
  tasks_.spawn(write_watchdog(), fail_on_exception());
}

awaitable<void> Connection::write_watchdog() {
  auto self = shared_from_this();
  // Checked four times per time-out: a stalled write fails within 1.25 of it.
  const auto tick = std::max<Duration>(cfg_.write_timeout / 4, Duration{1});
  asio::steady_timer t(ex_);
  while (!closed_) {
    t.expires_after(tick);
    auto [ec] = co_await t.async_wait(use_nothrow);
    if (ec || closed_) co_return;
    const auto now = Clock::now();
    if (writing_ && now - write_progress_ >= cfg_.write_timeout) {
      fail(NetError(Errc::Timeout,
                    "connection write made no progress for " + std::to_string(cfg_.write_timeout.count()) + " ms"));
      co_return;
    }
    for (auto& [_, s] : slots_) {
      if (s->window_shut_since && now - *s->window_shut_since >= cfg_.write_timeout) s->write_wake.cancel();
    }
  }
}

awaitable<void> Connection::close_deadline() {
  auto self = shared_from_this();
  asio::steady_timer t(ex_, cfg_.write_timeout);
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec || closed_) co_return;
  VQ_LOG(Debug, kLog, "close_flush_timed_out", {"timeout_ms", std::to_string(cfg_.write_timeout.count())});
  fail(NetError(Errc::Closed, "connection closed before its output was flushed"));
}

void Connection::dispatch_events() {
  while (auto e = mux_.next_event()) {
    if (auto* o = std::get_if<YamuxStreamOpened>(&*e)) {
      // An inbound stream counts as use once its protocol is agreed.
      slot(o->id).keep_alive = false;
      handlers_.spawn(serve_inbound(o->id));
    } else if (auto* r = std::get_if<YamuxStreamReadable>(&*e)) {
      if (auto it = slots_.find(r->id); it != slots_.end()) it->second->read_wake.cancel();
    } else if (auto* w = std::get_if<YamuxStreamWritable>(&*e)) {
      if (auto it = slots_.find(w->id); it != slots_.end()) it->second->write_wake.cancel();
    }
    // Pongs and GoAway need no action: no new stream is opened after a GoAway
    // (the session refuses), and open streams run to their end.
  }
}

std::size_t crypto_threads() {
  // A thread seals or opens about 3.7 GB/s, so two already keep up with the
  // fastest single connection measured here (about 3 GB/s each way on
  // loopback); more threads mostly add wake-ups on hosts with few cores.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
}

template <class Batch, class OffsetOf, class Work>
void Connection::run_crypto(const std::shared_ptr<Batch>& b, asio::steady_timer Connection::*ready, std::size_t bytes,
                            std::size_t messages, OffsetOf offset_of, Work work) {
  if (!cfg_.crypto || bytes < kOffloadMin) {
    b->parts.push_back(Part{0, messages, true, work(0, messages)});
    return;
  }
  // Parts of about kPart bytes, message-aligned, so that the first ones are
  // ready early and the consumer overlaps with the rest.
  for (std::size_t i = 0; i < messages;) {
    const std::size_t first = i;
    const std::size_t limit = offset_of(first) + kPart;
    while (++i < messages && offset_of(i) < limit) {
    }
    b->parts.push_back(Part{first, i});
  }
  // One post from this thread: the first crypto thread posts the other parts
  // (waking idle threads costs a system call each) and runs the first. Each
  // finished part goes back to the connection's thread. Crypto jobs own what
  // they touch (the batch; `work` holds the transport) but not the
  // connection, which is only ever destroyed on its own thread: a part that
  // finishes after it is gone wakes nothing. The program joins the pool
  // before it destroys the io_context, so every post finds it.
  auto run_part = [conn = weak_from_this(), home = ex_, b, work, ready](std::size_t j) {
    const bool ok = work(b->parts[j].first, b->parts[j].last);
    asio::post(home, [conn, b, j, ok, ready] {
      b->parts[j].ok = ok;
      b->parts[j].done = true;
      if (auto self = conn.lock()) ((*self).*ready).cancel();
    });
  };
  // A pool that refuses the job (it has been joined) destroys it unrun: the
  // connection then fails instead of waiting for parts that never come.
  auto refused = answer_if_dropped(asio::bind_executor(ex_, [conn = weak_from_this()] {
    if (auto self = conn.lock()) self->fail(NetError(Errc::Closed, work_refused().what()));
  }));
  asio::post(cfg_.crypto, [run_part, pool = cfg_.crypto, n = b->parts.size(), refused = std::move(refused)]() mutable {
    refused.dismiss();
    for (std::size_t j = 1; j < n; ++j) asio::post(pool, [run_part, j] { run_part(j); });
    run_part(0);
  });
}

namespace {
std::atomic<std::size_t> large_rx_bytes{0};  // see kRxLargeBudget
}  // namespace

Connection::LargeRxGrant::~LargeRxGrant() {
  if (held) large_rx_bytes -= kRxBuffer;
}

Connection::Buffer Connection::take_buffer(std::vector<Buffer>& spare, std::size_t cap) {
  if (!spare.empty() && spare.back().cap >= cap) {
    Buffer b = std::move(spare.back());
    spare.pop_back();
    b.size = 0;
    return b;
  }
  if (cap == kRxBuffer && &spare == &spare_rx_) {
    if (large_rx_bytes.fetch_add(kRxBuffer) + kRxBuffer > kRxLargeBudget) {
      large_rx_bytes -= kRxBuffer;
      return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(kRxSmall), kRxSmall, 0, {}};
    }
    Buffer b{std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap, 0, {}};
    b.grant.held = true;
    return b;
  }
  return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap, 0, {}};
}

awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  // Bytes of a message that the negotiation read but could not finish.
  std::vector<std::uint8_t> carry = noise_->take_partial();
  bool drained = false;  // the last read found the socket empty
  for (;;) {
    if (drained) {
      // Idle: wait for data without holding a buffer. (The connection's
      // thread also runs the reactor, so no readiness is lost between the
      // empty read and this wait.)
      if (rx_in_flight_ == 0) spare_rx_.clear();
      auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (closed_) co_return;
      if (ec) {
        auto end = std::make_shared<RxBatch>();
        end->end = io_error(ec, "connection read failed");
        co_await rx_ch_.async_send({}, std::move(end), use_nothrow);
        co_return;
      }
    }
    if (rx_fault_) rx_fault_();
    boost::system::error_code aec;
    const std::size_t avail = sock_.available(aec);
    Buffer buf =
        carry.size() + avail >= kRxSmall ? take_buffer(spare_rx_, kRxBuffer) : take_buffer(spare_rx_, kRxSmall);
    if (!carry.empty()) std::memcpy(buf.data.get(), carry.data(), carry.size());
    buf.size = carry.size();
    carry.clear();

    std::optional<NetError> end;
    drained = false;
    const int fd = sock_.native_handle();
    while (buf.size < buf.cap) {
      const ssize_t n = ::recv(fd, buf.data.get() + buf.size, buf.cap - buf.size, MSG_DONTWAIT);
      if (n > 0) {
        buf.size += static_cast<std::size_t>(n);
        last_received_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (rx_in_flight_ == 0 && buf.size >= kRxEager) break;
        continue;
      }
      if (n == 0) {
        end = NetError(Errc::Closed, "connection closed by the peer");
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained = true;
        break;
      }
      end = io_error(boost::system::error_code(errno, boost::system::system_category()), "connection read failed");
      break;
    }

    auto plan = noise_->plan_open(buf.bytes());
    carry.assign(buf.data.get() + plan.end, buf.data.get() + buf.size);
    buf.size = plan.end;
    if (!plan.starts.empty()) {
      auto b = std::make_shared<RxBatch>();
      b->plan = std::move(plan);
      if (buf.size < kOffloadMin && buf.cap == kRxBuffer) {
        // A few messages: move them out so that the large buffer stays free.
        b->buf = Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(buf.size), buf.size, buf.size, {}};
        std::memcpy(b->buf.data.get(), buf.data.get(), buf.size);
        if (spare_rx_.size() < kSpares) spare_rx_.push_back(std::move(buf));
      } else {
        b->buf = std::move(buf);
      }
      auto* bp = b.get();
      run_crypto(
          b, &Connection::rx_ready_, bp->buf.size, bp->plan.starts.size(),
          [bp](std::size_t i) { return std::size_t{bp->plan.starts[i]}; },
          [noise = noise_, bp](std::size_t first, std::size_t last) {
            return noise->open(bp->plan, first, last, bp->buf.bytes());
          });
      ++rx_in_flight_;
      auto [sec] = co_await rx_ch_.async_send({}, std::move(b), use_nothrow);
      if (sec) co_return;
    } else if (buf.cap == kRxBuffer && spare_rx_.size() < kSpares) {
      spare_rx_.push_back(std::move(buf));
    }
    if (closed_) co_return;
    if (end) {
      // The demuxer fails the connection after what came before.
      auto e = std::make_shared<RxBatch>();
      e->end = std::move(end);
      co_await rx_ch_.async_send({}, std::move(e), use_nothrow);
      co_return;
    }
  }
}

awaitable<void> Connection::demuxer() {
  auto self = shared_from_this();
  TurnClock turn;
  if (!early_.empty()) {
    auto r = mux_.on_bytes(early_);
    early_.clear();
    dispatch_events();
    kick_writer();
    if (!r) {
      fail(std::move(r.error()));
      co_return;
    }
  }
  for (;;) {
    auto [ec, b] = co_await rx_ch_.async_receive(use_nothrow);
    if (ec || closed_) co_return;
    turn.restart();
    if (b->end) {
      fail(std::move(*b->end));
      co_return;
    }
    const auto bytes = b->buf.bytes();
    for (const auto& part : b->parts) {
      while (!part.done) {
        co_await wait(rx_ready_);
        if (closed_) co_return;
        turn.restart();
      }
      if (!part.ok) {
        fail(NetError(Errc::ProtocolViolation, "noise: failed to decrypt a message"));
        co_return;
      }
      NetResult<void> r;
      for (std::size_t i = part.first; i < part.last && r; ++i) {
        // Our answers to the peer (acknowledgements, pongs, resets) pile up
        // when it does not read them: stop taking its input until they drain.
        while (mux_.outbound_size() > cfg_.write_high_watermark + kControlSlack) {
          kick_writer();
          co_await wait(drained_);
          if (closed_) co_return;
        }
        r = mux_.on_bytes(b->plan.plaintext(i, bytes));
      }
      dispatch_events();
      if (mux_.outbound_size() > 0) kick_writer();
      if (!r) {
        fail(std::move(r.error()));
        co_return;
      }
      // A batch that has taken long lets the streams woken above and
      // everything else run before its next part is taken in.
      if (&part != &b->parts.back() && turn.spent()) {
        co_await turn.yield_if_spent();
        if (closed_) co_return;
      }
    }
    --rx_in_flight_;
    if (b->buf.cap == kRxBuffer && spare_rx_.size() < kSpares) spare_rx_.push_back(std::move(b->buf));
  }
}

awaitable<void> Connection::encryptor() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return;
    if (mux_.outbound_size() == 0) {
      if (closing_) {
        auto b = std::make_shared<TxBatch>();
        b->close = true;
        co_await tx_ch_.async_send({}, std::move(b), use_nothrow);
        co_return;
      }
      if (tx_in_flight_ == 0) {
        // Idle: give back the batch buffers, which may be megabytes each.
        spare_wire_.clear();
        spare_plain_.clear();
      }
      co_await wait(writer_wake_);
      continue;
    }
    auto b = std::make_shared<TxBatch>();
    if (!spare_plain_.empty()) {
      b->plain = std::move(spare_plain_.back());
      spare_plain_.pop_back();
    }
    mux_.take_outbound(b->plain, b->refs);
    drained_.cancel();
    for (auto& [_, slot] : slots_) {
      if (std::exchange(slot->waits_for_drain, false)) slot->write_wake.cancel();
    }
    b->plan = noise_->plan_seal(b->plain.size() + b->refs.bytes);
    b->wire = take_buffer(spare_wire_, b->plan.wire_size);
    b->wire.size = b->plan.wire_size;
    auto* bp = b.get();
    if (bp->refs.refs.empty()) {
      run_crypto(
          b, &Connection::tx_ready_, bp->plain.size(), bp->plan.frames,
          [bp](std::size_t i) { return bp->plan.plain_offset(i); },
          [noise = noise_, bp](std::size_t first, std::size_t last) {
            noise->seal(bp->plan, first, last, bp->plain, bp->wire.bytes());
            return true;
          });
    } else {
      std::size_t at = 0, pos = 0;
      for (const auto& r : bp->refs.refs) {
        if (r.at > pos) bp->segments.push_back({at, bp->plain.data() + pos, r.at - pos});
        at += r.at - pos;
        pos = r.at;
        bp->segments.push_back({at, r.bytes.data(), r.bytes.size()});
        at += r.bytes.size();
      }
      if (bp->plain.size() > pos) bp->segments.push_back({at, bp->plain.data() + pos, bp->plain.size() - pos});
      run_crypto(
          b, &Connection::tx_ready_, bp->plan.plain_size, bp->plan.frames,
          [bp](std::size_t i) { return bp->plan.plain_offset(i); },
          [noise = noise_, bp](std::size_t first, std::size_t last) {
            // The part's plaintext into place (it stays in cache), then encrypted there.
            const auto& segs = bp->segments;
            const auto wire = bp->wire.bytes();
            auto seg = std::upper_bound(segs.begin(), segs.end(), bp->plan.plain_offset(first),
                                        [](std::size_t off, const TxBatch::Segment& s) { return off < s.at; });
            --seg;
            for (std::size_t i = first; i < last; ++i) {
              std::size_t off = bp->plan.plain_offset(i);
              std::size_t left = bp->plan.plain_length(i);
              std::uint8_t* dst = wire.data() + bp->plan.wire_offset(i) + 2;
              while (left > 0) {
                while (off >= seg->at + seg->len) ++seg;
                const std::size_t skip = off - seg->at;
                const std::size_t n = std::min(left, seg->len - skip);
                std::memcpy(dst, seg->src + skip, n);
                dst += n;
                off += n;
                left -= n;
              }
            }
            noise->seal_in_place(bp->plan, first, last, wire);
            return true;
          });
    }
    ++tx_in_flight_;
    auto [ec] = co_await tx_ch_.async_send({}, std::move(b), use_nothrow);
    if (ec) co_return;
  }
}

awaitable<void> Connection::sender() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, b] = co_await tx_ch_.async_receive(use_nothrow);
    if (ec || closed_) co_return;
    if (b->close) {
      boost::system::error_code ignore;
      sock_.shutdown(asio::socket_base::shutdown_send, ignore);
      fail(NetError(Errc::Closed, "connection closed"));
      co_return;
    }
    // Write each run of finished parts as soon as it is ready.
    const auto wire = b->wire.bytes();
    for (std::size_t j = 0; j < b->parts.size();) {
      while (!b->parts[j].done) {
        co_await wait(tx_ready_);
        if (closed_) co_return;
      }
      std::size_t k = j + 1;
      while (k < b->parts.size() && b->parts[k].done) ++k;
      const std::size_t from = b->plan.wire_offset(b->parts[j].first);
      const std::size_t to = k == b->parts.size() ? wire.size() : b->plan.wire_offset(b->parts[k].first);
      // write_some in a loop: async_write would hand the kernel 64 KiB per call.
      writing_ = true;
      write_progress_ = Clock::now();
      for (std::size_t off = from; off < to;) {
        auto [wec, n] = co_await sock_.async_write_some(asio::buffer(wire.data() + off, to - off), use_nothrow);
        if (closed_) co_return;
        if (wec) {
          fail(io_error(wec, "connection write failed"));
          co_return;
        }
        write_progress_ = Clock::now();
        off += n;
      }
      writing_ = false;
      j = k;
    }
    --tx_in_flight_;
    b->refs = {};  // the referenced bytes go back to their owners now
    b->plain.clear();
    if (spare_plain_.size() < kSpares) spare_plain_.push_back(std::move(b->plain));
    if (spare_wire_.size() < kSpares) spare_wire_.push_back(std::move(b->wire));
  }
}

awaitable<void> Connection::serve_inbound(std::uint32_t id) {
  auto self = shared_from_this();
  Stream s(self, id);
  // Counted while it is agreed, however that ends (this frame may be destroyed mid-way).
  struct Negotiating {
    std::size_t& count;
    explicit Negotiating(std::size_t& c) : count(c) { ++count; }
    ~Negotiating() { --count; }
    Negotiating(const Negotiating&) = delete;
    Negotiating& operator=(const Negotiating&) = delete;
  };
  std::optional<Negotiating> negotiating(std::in_place, inbound_negotiations_);
  auto proto = co_await with_timeout(negotiate_inbound(s, protocols_->names()), cfg_.stream_negotiation_timeout,
                                     "inbound stream negotiation");
  negotiating.reset();
  if (!proto) co_return;  // dropping `s` resets the stream
  auto it = protocols_->handlers.find(*proto);
  if (it == protocols_->handlers.end()) co_return;
  s.protocol_ = std::move(*proto);
  slot(id).keep_alive = true;
  ran_protocol_ = true;
  auto handler = it->second;  // a copy: the registry may change while it runs
  co_await handler(std::move(s));
}

awaitable<NetResult<Stream>> Connection::open_stream(std::vector<std::string> protocols, bool keep_alive) {
  if (closed_) co_return std::unexpected(NetError(Errc::Closed, error_->error).context("connection closed"));
  auto id = mux_.open_stream();
  if (!id) co_return std::unexpected(std::move(id.error()));
  slot(*id).keep_alive = keep_alive;
  kick_writer();
  Stream s(shared_from_this(), *id);
  auto proto = co_await with_timeout(negotiate_outbound(s, std::move(protocols)), cfg_.stream_negotiation_timeout,
                                     "outbound stream negotiation");
  if (!proto) co_return std::unexpected(std::move(proto.error()));
  s.protocol_ = std::move(*proto);
  ran_protocol_ = true;
  co_return std::move(s);
}

void Connection::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  mux_.go_away(YamuxGoAway::Normal);
  kick_writer();
  tasks_.spawn(close_deadline(), fail_on_exception());
}

void Connection::fail(NetError why) {
  if (closed_) return;
  closed_ = true;
  if (closing_ && why.code != Errc::Closed) why = NetError(Errc::Closed, "connection closed");
  error_ = why;
  boost::system::error_code ignore;
  sock_.close(ignore);
  writer_wake_.cancel();
  drained_.cancel();
  rx_ready_.cancel();
  tx_ready_.cancel();
  // close() wakes waiting receivers only: a pipeline stage waiting to send
  // into a full channel (the reader behind a paused demuxer, the encryptor
  // behind a blocked socket) would wait forever and keep the connection
  // alive, so pending operations are cancelled first.
  rx_ch_.cancel();
  tx_ch_.cancel();
  rx_ch_.close();
  tx_ch_.close();
  for (auto& [_, s] : slots_) {
    s->read_wake.cancel();
    s->write_wake.cancel();
  }
  tasks_.stop();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    cb(why);
  }
}

}  // namespace p2p
