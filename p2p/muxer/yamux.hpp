// Yamux stream multiplexing over one secured connection.
//
// Frame: a 12-byte header {version 0, type, flags (u16), stream id (u32),
// length (u32)}, big-endian, followed by `length` bytes for Data frames only.
// WindowUpdate carries a window delta, Ping an opaque value and GoAway an
// error code in `length`. Stream 0 is the session. The client (dialer) opens
// odd stream ids, the server even ones. A stream is opened by a frame with
// SYN, answered with ACK, half-closed with FIN and aborted with RST.
//
// Flow control: each side may send on a stream at most the window the other
// side has granted (initially 256 KiB). Our receive window starts at 256 KiB
// and doubles each time it is replenished, up to `max_stream_window`.
//
// Memory: a stream buffers at most its receive window of unread bytes, so
// the sum of the windows bounds what the session holds for the peer. That
// sum, counting the initial window of every open stream, never passes
// `max_connection_window`: a stream that would pass it is refused (an
// inbound SYN is answered with RST, a local open fails with StreamLimit),
// and windows grow only within the part of it left for new streams. Our own
// reset drops a stream's unread bytes at once; after the peer's reset the
// bytes that arrived before it are still read (then the reset), and are freed
// by release. A stream's unread bytes sit in segments of at most 64 KiB that
// are filled at the back and read from the front: bytes never move once
// stored, and a session keeps a few emptied segments for reuse.
//
// YamuxSession is sans-I/O: bytes in with on_bytes, frames out with
// take_outbound, events with next_event; the driver reads and writes stream
// data through read/write. Thread: one thread at a time. No clock is needed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "p2p/net_error.hpp"

namespace p2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum class YamuxFlag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };
enum class YamuxGoAway : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool has(YamuxFlag f) const { return (flags & static_cast<std::uint16_t>(f)) != 0; }
  void encode(std::vector<std::uint8_t>& out) const;
  // Errors: ProtocolViolation for a version other than 0, an unknown type or unknown flags.
  static NetResult<YamuxHeader> decode(std::span<const std::uint8_t, kYamuxHeaderSize> in);
};

struct YamuxConfig {
  // Streams open at once (both directions); an inbound stream past it is reset
  // and a local open fails with StreamLimit. Default 512. The receive windows
  // count too (max_connection_window): by default they admit 128 streams.
  std::uint32_t max_streams = 512;
  // Sum of the receive windows over all streams, initial windows included,
  // bytes: what the peer may make us buffer on this connection. At least
  // 1 MiB. Default 32 MiB (two streams at the largest window, or 128 at the
  // initial one). Windows grow only while a quarter of it stays free, so
  // that new streams find room.
  std::uint64_t max_connection_window = 32ull << 20;
  // Largest receive window of one stream, bytes, at least 256 KiB. Default 16 MiB.
  std::uint32_t max_stream_window = 16u << 20;
  // Largest Data frame payload we send, bytes. Default 16 KiB.
  std::uint32_t split_send_size = 16 * 1024;
};

struct YamuxStreamOpened {
  std::uint32_t id;
};  // the peer opened a stream
struct YamuxStreamReadable {
  std::uint32_t id;
};  // data, FIN or RST arrived
struct YamuxStreamWritable {
  std::uint32_t id;
};  // the send window grew
struct YamuxPong {
  std::uint32_t opaque;
};  // an answer to our ping
struct YamuxGoAwayReceived {
  std::uint32_t code;
};
using YamuxEvent =
    std::variant<YamuxStreamOpened, YamuxStreamReadable, YamuxStreamWritable, YamuxPong, YamuxGoAwayReceived>;

// Stream bytes queued by reference rather than copied (YamuxSession::write
// with an owner): they belong at offset `at` of the queued frame bytes, and
// `owner` keeps them alive until they are sent.
struct YamuxOutRef {
  std::size_t at = 0;
  std::span<const std::uint8_t> bytes;
};
struct YamuxOutRefs {
  std::vector<YamuxOutRef> refs;
  std::vector<std::shared_ptr<const void>> owners;
  std::size_t bytes = 0;  // sum of the refs' sizes
};

struct YamuxRead {
  std::size_t n = 0;   // bytes copied
  bool eof = false;    // the peer half-closed and every byte was read
  bool reset = false;  // the stream was reset
};

class YamuxSession {
 public:
  enum class Role { Client, Server };

  YamuxSession(Role role, YamuxConfig config = {});

  // Consumes received bytes (any split). Errors: ProtocolViolation; the
  // session then has queued a GoAway and must be closed after flushing.
  NetResult<void> on_bytes(std::span<const std::uint8_t> in);
  // Moves the frames to send into `out` (appended). Cheap when nothing is queued.
  void take_outbound(std::vector<std::uint8_t>& out);
  // The same, leaving the bytes queued by reference as references: the
  // frames to send are `out` with each ref's bytes spliced in at its offset
  // (offsets count from out's start). Requires: `refs` empty.
  void take_outbound(std::vector<std::uint8_t>& out, YamuxOutRefs& refs);
  // Bytes queued to send, those queued by reference included.
  std::size_t outbound_size() const { return out_.size() + out_refs_.bytes; }
  std::optional<YamuxEvent> next_event();

  // Errors: StreamLimit, Closed (after a GoAway either way).
  NetResult<std::uint32_t> open_stream();
  // Accepts up to the peer's window of `data`; 0 means wait for StreamWritable.
  // Errors: StreamReset, Closed (we closed our side, or the stream is unknown).
  // With an `owner` that keeps `data` alive, large frame payloads are queued
  // by reference (see take_outbound) instead of copied.
  NetResult<std::size_t> write(std::uint32_t id, std::span<const std::uint8_t> data,
                               std::shared_ptr<const void> owner = nullptr);
  YamuxRead read(std::uint32_t id, std::span<std::uint8_t> out);
  // When a sink's reader is woken (StreamReadable).
  enum class SinkWake {
    Full,     // once `dest` is full: a reader that needs all of it
    Arrival,  // once bytes are in it: a reader that takes what has come
  };
  // Lets the stream's payload that arrives from now on go straight into
  // `dest` (a reader waiting for bytes) instead of through the stream's
  // buffer, until `dest` is full; later bytes are buffered again. The bytes
  // count as read; a StreamReadable event follows as `wake` says (and at
  // FIN/RST, as usual). In the stream's order the readable(id) bytes
  // buffered now come before the sink's: the reader reads those with read()
  // while the sink fills. `dest` must stay valid until take_sink() or the
  // stream's release.
  void set_sink(std::uint32_t id, std::span<std::uint8_t> dest, SinkWake wake = SinkWake::Full);
  // Bytes the sink has received so far.
  std::size_t sink_filled(std::uint32_t id) const;
  // Ends the sink; returns the bytes it received.
  std::size_t take_sink(std::uint32_t id);
  std::size_t readable(std::uint32_t id) const;
  // Half-close (FIN). Idempotent.
  void close_write(std::uint32_t id);
  // Abort (RST) unless already closed both ways; the stream is forgotten.
  void reset(std::uint32_t id);
  // Forgets a stream the owner no longer uses, resetting it if still open.
  void release(std::uint32_t id);
  bool stream_exists(std::uint32_t id) const { return streams_.contains(id); }

  void ping(std::uint32_t opaque);
  void go_away(YamuxGoAway code);
  bool go_away_received() const { return remote_go_away_; }
  std::size_t open_streams() const;
  // Sum of the receive windows of the streams held (see max_connection_window).
  std::uint64_t receive_window_total() const { return total_window_; }

 private:
  // Emptied full-size segments kept for reuse, so that a busy stream neither
  // allocates nor touches fresh pages for every segment.
  class SegmentPool {
   public:
    static constexpr std::size_t kSegment = 64u << 10;  // largest segment
    // A block of `cap` bytes (kSegment or less); pooled when cap == kSegment.
    std::unique_ptr<std::uint8_t[]> take(std::size_t cap);
    void give(std::unique_ptr<std::uint8_t[]> block, std::size_t cap);

   private:
    static constexpr std::size_t kKept = 16;  // 1 MiB per session at most
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  };

  // A stream's unread bytes in order: segments filled at the back and read
  // from the front. Appending and reading cost O(1) per segment and O(n) per
  // byte copied; nothing stored is ever moved or reallocated.
  class RecvBuffer {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Appends `in`; `more` is how many further bytes are known to follow
    // (sizes a new segment: small for small messages, full for bulk).
    void append(std::span<const std::uint8_t> in, std::size_t more, SegmentPool& pool);
    // Moves up to out.size() bytes from the front into `out`; returns the count.
    std::size_t read(std::span<std::uint8_t> out, SegmentPool& pool);
    void clear(SegmentPool& pool);

   private:
    struct Segment {
      std::unique_ptr<std::uint8_t[]> data;
      std::size_t cap = 0;
      std::size_t begin = 0;  // first unread byte
      std::size_t end = 0;    // one past the last stored byte
    };
    std::deque<Segment> segs_;
    std::size_t size_ = 0;
  };

  struct Stream {
    std::uint32_t send_window = kYamuxInitialWindow;
    std::uint32_t recv_window = kYamuxInitialWindow;  // what the peer may still send
    std::uint32_t window_size = kYamuxInitialWindow;  // current target of recv_window
    std::uint32_t credit = 0;                         // bytes read but not yet granted again
    RecvBuffer buf;
    std::span<std::uint8_t> sink;  // set_sink's destination, empty when none
    std::size_t sink_len = 0;      // bytes of it filled
    bool sink_wake_on_arrival = false;
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    bool need_ack = false;  // inbound stream not yet acknowledged
    bool read_notified = false;
    bool write_blocked = false;
    bool done() const { return reset || (local_fin && remote_fin); }
  };

  void frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  NetResult<void> on_header(const YamuxHeader& h);
  NetResult<void> on_stream_flags(std::uint32_t id, Stream*& s, const YamuxHeader& h);
  void notify_read(std::uint32_t id, Stream& s);
  // Counts `n` bytes as read: grants them back (and grows the window) once
  // half the window has been read.
  void consumed(std::uint32_t id, Stream& s, std::size_t n);
  void protocol_error(const std::string& why);
  bool is_remote_id(std::uint32_t id) const;
  bool window_budget_left() const;

  Role role_;
  YamuxConfig cfg_;
  std::uint32_t next_id_;
  SegmentPool pool_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint64_t total_window_ = 0;  // sum of window_size over streams
  std::vector<std::uint8_t> out_;
  YamuxOutRefs out_refs_;
  std::deque<YamuxEvent> events_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool failed_ = false;

  // Decoder state.
  std::array<std::uint8_t, kYamuxHeaderSize> hdr_{};
  std::size_t hdr_len_ = 0;
  std::uint32_t data_left_ = 0;    // payload bytes of the current Data frame still to come
  std::uint32_t data_stream_ = 0;  // its stream, 0 = discard
  std::uint16_t data_flags_ = 0;   // its flags, applied after the payload
};

}  // namespace p2p
