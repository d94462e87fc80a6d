// An upgraded libp2p connection (TCP + Noise + Yamux) and its streams.
//
// A Connection owns its socket, its Noise transport and its YamuxSession, and
// runs two pipelines of two coroutines each: receiving (socket -> Noise ->
// Yamux -> stream buffers) and sending (Yamux frames -> Noise -> socket).
// Bulk Noise work runs on the crypto threads, a batch split by message over
// several of them, while the connection's thread goes on with socket I/O and
// Yamux. Streams are handles on the connection: reads and writes suspend on
// per-stream wake-ups, so many streams share one connection with Yamux flow
// control as backpressure.
//
//   auto conn = swarm.connection(id);                           // Swarm, swarm.hpp
//   auto s = co_await (*conn)->open_stream({"/ipfs/ping/1.0.0"});
//   co_await s->write(bytes); s->close_write();
//   auto n = co_await s->read_some(buf);                        // 0 = end of stream
//
// Thread: every member runs on the connection's executor, an io_context run
// by one thread (the receive path relies on that thread also running the
// reactor). Crypto jobs touch only the transport and their own batch, and
// hold both; a job finishing after its connection is gone posts a wake-up
// that finds nothing.
// Cancel: close() ends the connection; every waiting stream operation then
// fails with Errc::Closed, and the connection's own tasks are cancelled.
// Stream handlers run on: they may still read what arrived before the end,
// and end with their streams. A Stream dropped while open is reset. A task
// of the connection that ends by an exception fails the connection
// (Errc::Io); a stream handler that throws only loses its stream.
//
// Memory held for the peer is bounded: received stream bytes by Yamux's
// connection window (YamuxConfig::max_connection_window); bytes to send by
// the write watermark, plus a fixed slack for our own frames, beyond which
// the connection stops reading from the peer until it reads from us; the
// pipelines by a few batches each way.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/muxer/yamux.hpp"
#include "p2p/security/noise.hpp"
#include "p2p/transport/asio.hpp"
#include "p2p/transport/spawn.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

namespace p2p {

// The byte stream under a connection: a TCP socket, or one end of a local
// socket pair whose other end carries a relayed circuit. Connection reads
// and writes it with the same large system calls either way.
using ByteSocket = asio::generic::stream_protocol::socket;

class Connection;

class Stream {
 public:
  Stream() = default;
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Reads at least one byte; 0 at the end of the stream (the peer half-closed).
  // Errors: StreamReset, Closed (connection gone).
  awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Reads exactly buf.size() bytes. Errors: as read_some, and Closed on an early end.
  awaitable<NetResult<void>> read_exact(std::span<std::uint8_t> buf);
  // Writes everything, waiting for the peer's window. Errors: StreamReset,
  // Closed, Timeout (the peer's window stayed shut for the connection's
  // write_timeout; the stream is then reset).
  // With an `owner` that keeps `data` alive, large writes are queued by
  // reference and copied only by the encryption (the owner is held until then).
  awaitable<NetResult<void>> write(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner = nullptr);
  // Half-closes our side; reading goes on. Idempotent.
  void close_write();
  // Aborts both directions; a read or write of it waiting elsewhere ends with StreamReset.
  void reset();
  // Puts bytes back in front of the read buffer (bytes pipelined behind negotiation).
  void unread(std::vector<std::uint8_t> bytes);
  // This stream no longer counts as use of its connection for the idle
  // time-out (ping and identify streams). Default: every stream counts once
  // its protocol is agreed. Call it before the first suspension.
  void ignore_for_keep_alive();

  const std::string& protocol() const { return protocol_; }
  std::uint32_t id() const { return id_; }
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  bool valid() const { return conn_ != nullptr; }

 private:
  friend class Connection;
  // Fills `buf`: its front from the bytes Yamux holds for the stream
  // (copied in slices that let others run, counting the caller's turn from
  // `turn_start`), the rest put straight into place by Yamux as it arrives.
  // Requires: nothing put back for the stream.
  awaitable<NetResult<void>> read_direct(std::span<std::uint8_t> buf, std::chrono::steady_clock::time_point turn_start);
  // read_some's path when nothing is buffered: Yamux puts the bytes
  // straight into `buf` as they arrive, and the read ends once some have.
  // Requires: nothing buffered or put back for the stream.
  awaitable<NetResult<std::size_t>> read_arrival(std::span<std::uint8_t> buf);
  Stream(std::shared_ptr<Connection> c, std::uint32_t id) : conn_(std::move(c)), id_(id) {}
  std::shared_ptr<Connection> conn_;
  std::uint32_t id_ = 0;
  std::string protocol_;
};

// An inbound stream handler, called with the negotiated stream. It owns the stream.
using StreamHandler = std::function<awaitable<void>(Stream)>;

// Protocols this side answers on inbound streams. Shared by every connection of a host.
struct ProtocolRegistry {
  std::map<std::string, StreamHandler, std::less<>> handlers;
  std::vector<std::string> names() const;
};

struct ConnectionConfig {
  YamuxConfig yamux;
  // Time an inbound stream has to agree on a protocol. Default 10 s.
  Duration stream_negotiation_timeout{10000};
  // Stream bytes the send queue holds at most, plaintext: writers wait while
  // it is full, whatever window the peer grants. At least 64 KiB. Default
  // 1 MiB: more only holds data back from the peer's stream window.
  std::size_t write_high_watermark = 1u << 20;
  // The threads for Noise encryption of bulk data: batches of at least 64 KiB
  // are split by message across them, so that crypto overlaps socket I/O and
  // the protocol work. Default empty: everything runs on the connection's
  // thread. The program owns the pool (crypto_threads() threads are the
  // measured choice) and joins it after the connections' io_context has
  // stopped and before it is destroyed. Read when a batch is processed.
  Executor crypto;
  // The longest a write may go without progress, in milliseconds: the
  // socket taking no bytes (the connection then fails with Errc::Timeout),
  // a stream write waiting for the peer's window (that write fails with
  // Errc::Timeout and its stream is reset), and close() flushing what is
  // queued (the connection is then dropped unflushed). The first two are
  // checked four times per time-out, so they end within 1.25 of it. Default
  // 30 s; must be positive. Read at each wait.
  Duration write_timeout{30000};
};

// Threads for ConnectionConfig::crypto: a quarter of the hardware threads, from 2 to 4.
std::size_t crypto_threads();

enum class Direction { Inbound, Outbound };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Requires (cfg): write_timeout > 0.
  // Takes an upgraded socket. `early` holds plaintext that followed the muxer
  // negotiation and belongs to Yamux. Call start() next.
  Connection(ByteSocket sock, std::unique_ptr<NoiseTransport> noise, std::vector<std::uint8_t> early, Direction dir,
             PeerId remote, Multiaddr remote_addr, std::shared_ptr<const ProtocolRegistry> protocols,
             ConnectionConfig cfg);
  ~Connection();

  // Spawns the reader and writer. `on_closed` runs once when the connection ends,
  // with the reason (Errc::Closed for a local close()).
  void start(std::function<void(const NetError&)> on_closed);

  // Opens a stream and negotiates the first protocol the peer accepts (multistream-select).
  // Errors: StreamLimit, ProtocolNotSupported, StreamReset, Closed.
  // `keep_alive` false: the stream does not count as use of the connection
  // (see Stream::ignore_for_keep_alive).
  awaitable<NetResult<Stream>> open_stream(std::vector<std::string> protocols, bool keep_alive = true);
  // Sends GoAway, flushes and closes the socket. Idempotent.
  void close();
  // Closes the socket at once, nothing flushed, the connection ending with
  // `why`: for a peer known to be gone, whom a flush would wait for in vain.
  void abort(NetError why) { fail(std::move(why)); }
  bool closed() const { return closed_; }

  const PeerId& remote_peer() const { return remote_; }
  const Multiaddr& remote_addr() const { return remote_addr_; }
  Direction direction() const { return dir_; }
  std::size_t open_streams() const { return mux_.open_streams(); }
  // Whether a stream that counts as use is open (see
  // Stream::ignore_for_keep_alive), and the last instant one of them ended;
  // the swarm's idle time-out reads both.
  bool has_keep_alive_streams() const;
  Clock::time_point last_activity() const { return last_activity_; }
  // The last instant bytes arrived from the peer (the connection's set-up
  // until the first); any thread may read it. A connection that has heard
  // nothing for long while a ping went unanswered is dead.
  Clock::time_point last_received() const {
    return Clock::time_point(Clock::duration(last_received_.load(std::memory_order_relaxed)));
  }
  // Whether a stream of this connection has agreed on a protocol, in either
  // direction, or the peer has asked for one that we have not answered yet (a
  // peer that only holds the connection open does neither; one that speaks
  // first to a busy node is not taken for it).
  bool has_run_protocol() const { return ran_protocol_ || inbound_negotiations_ > 0; }
  // The swarm's identifier of this connection (0 until the swarm sets it).
  std::uint64_t id() const { return id_; }
  void set_id(std::uint64_t id) { id_ = id; }

 private:
  friend class Stream;
  struct Slot {
    explicit Slot(Executor ex) : read_wake(ex), write_wake(ex) {}
    // Wake-ups, never armed: a wait on them ends only when something
    // cancels it, so that a writer or reader sleeps until something changes.
    asio::steady_timer read_wake;
    asio::steady_timer write_wake;
    std::vector<std::uint8_t> unread;  // bytes put back, read from unread_pos on
    std::size_t unread_pos = 0;
    bool keep_alive = true;        // counts as use of the connection
    bool waits_for_drain = false;  // its writer waits for the send queue to drain
    // Its writer waits for the peer's window, which has stayed shut since
    // this instant; write_watchdog wakes it once that is write_timeout ago.
    std::optional<Clock::time_point> window_shut_since;
  };

  // A large receive buffer's place in the process's budget for them
  // (connection.cpp), given back with the buffer.
  struct LargeRxGrant {
    bool held = false;
    LargeRxGrant() = default;
    LargeRxGrant(LargeRxGrant&& o) noexcept : held(std::exchange(o.held, false)) {}
    LargeRxGrant& operator=(LargeRxGrant&& o) noexcept {
      std::swap(held, o.held);
      return *this;
    }
    ~LargeRxGrant();
  };
  // Bytes without zero-filling, for the pipelines.
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::size_t size = 0;
    LargeRxGrant grant;
    std::span<std::uint8_t> bytes() const { return {data.get(), size}; }
  };
  struct Part;
  // Received messages on their way to Yamux, decrypted in place (or the end
  // of the input when `end` is set).
  struct RxBatch;
  // Yamux output on its way to the socket (or the request to close).
  struct TxBatch;
  using RxChannel = asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<RxBatch>)>;
  using TxChannel = asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<TxBatch>)>;

  // Receive pipeline: reader (socket, message boundaries, decryption started)
  // -> rx_ch_ -> demuxer (waits for each batch in order, Yamux, events).
  // Send pipeline: encryptor (Yamux frames, encryption started) -> tx_ch_
  // -> sender (waits for each batch in order, socket).
  awaitable<void> reader();
  awaitable<void> demuxer();
  awaitable<void> encryptor();
  awaitable<void> sender();
  // Splits a batch's messages into parts and runs `work(first, last)` on
  // each: inline when the batch is small, else on the crypto threads. A
  // finished part is marked done and `ready` is cancelled (a wake-up).
  template <class Batch, class OffsetOf, class Work>
  void run_crypto(const std::shared_ptr<Batch>& b, asio::steady_timer Connection::*ready, std::size_t bytes,
                  std::size_t messages, OffsetOf offset_of, Work work);
  Buffer take_buffer(std::vector<Buffer>& spare, std::size_t cap);
  awaitable<void> serve_inbound(std::uint32_t id);
  void dispatch_events();
  void kick_writer();
  void fail(NetError why);
  Slot& slot(std::uint32_t id);
  void release(std::uint32_t id);
  static awaitable<void> wait(asio::steady_timer& t);
  // Fails the connection when a socket write makes no progress for
  // write_timeout, and wakes a stream writer whose window has stayed shut as long.
  awaitable<void> write_watchdog();
  // Drops the connection when close() has not finished within write_timeout.
  awaitable<void> close_deadline();
  TaskGroup::OnFailure fail_on_exception();

  // A fault the tests inject into the receive path (swarm_test.cpp, through
  // ConnectionTestSeam, which only a test defines); empty otherwise.
  friend struct ConnectionTestSeam;
  std::function<void()> rx_fault_;

  Executor ex_;
  ByteSocket sock_;
  std::shared_ptr<NoiseTransport> noise_;  // shared with running crypto jobs
  YamuxSession mux_;
  Direction dir_;
  PeerId remote_;
  Multiaddr remote_addr_;
  std::shared_ptr<const ProtocolRegistry> protocols_;
  ConnectionConfig cfg_;
  std::map<std::uint32_t, std::unique_ptr<Slot>> slots_;
  asio::steady_timer writer_wake_;
  asio::steady_timer drained_;   // the send queue was taken (wakes the paused demuxer)
  asio::steady_timer rx_ready_;  // a receive part finished
  asio::steady_timer tx_ready_;  // a send part finished
  RxChannel rx_ch_;
  TxChannel tx_ch_;
  // Recycled pipeline buffers, given back when the pipeline runs empty.
  std::vector<Buffer> spare_rx_;
  std::vector<Buffer> spare_wire_;
  std::vector<std::vector<std::uint8_t>> spare_plain_;
  // A socket write is under way and when it last made progress (write_watchdog).
  bool writing_ = false;
  Clock::time_point write_progress_{};
  std::size_t rx_in_flight_ = 0;  // batches between reader and demuxer
  std::size_t tx_in_flight_ = 0;  // batches between encryptor and sender
  std::vector<std::uint8_t> early_;
  Clock::time_point last_activity_ = Clock::now();
  std::atomic<Clock::rep> last_received_{Clock::now().time_since_epoch().count()};
  bool ran_protocol_ = false;
  std::size_t inbound_negotiations_ = 0;  // inbound streams whose protocol is being agreed
  std::uint64_t id_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::optional<NetError> error_;
  std::function<void(const NetError&)> on_closed_;
  TaskGroup tasks_;     // the pipelines and the watchdogs, stopped when the connection ends
  TaskGroup handlers_;  // the inbound stream handlers, which end with their streams
};

}  // namespace p2p
