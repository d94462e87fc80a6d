/*
 * Implements a yamux session as a sans-I/O state machine over one connection. on_bytes reassembles
 * 12-byte headers and their payloads across calls, and on_header and on_stream_flags apply them to
 * the per-stream table. Results surface as queued events read with next_event. Payload goes
 * straight into a reader's sink span when one is set, otherwise into a pooled segment buffer
 * drained by read. Outbound frames collect in out_, with large payloads held by reference in
 * out_refs_, until take_outbound gathers them. Receive windows are credited back as data is
 * consumed, and their sum is capped by max_connection_window.
 */
#include "p2p/muxer/yamux.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace p2p {

namespace {
constexpr std::uint16_t flag(YamuxFlag f) { return static_cast<std::uint16_t>(f); }
// The four low flag bits; a header with any other bit set is refused.
constexpr std::uint16_t kKnownFlags = 0x0f;

// Big-endian: 0x01020304 goes out as 01 02 03 04, and get32 reads it back.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
}  // namespace

// Twelve bytes: version 0, type, 16-bit flags, stream id and length, all big-endian.
void YamuxHeader::encode(std::vector<std::uint8_t>& out) const {
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(flags >> 8));
  out.push_back(static_cast<std::uint8_t>(flags));
  put32(out, stream_id);
  put32(out, length);
}

NetResult<YamuxHeader> YamuxHeader::decode(std::span<const std::uint8_t, kYamuxHeaderSize> in) {
  if (in[0] != 0) return net_fail(Errc::ProtocolViolation, "yamux: unsupported version " + std::to_string(in[0]));
  // Relies on GoAway having the largest type value; any type byte above it is refused.
  if (in[1] > static_cast<std::uint8_t>(YamuxType::GoAway)) {
    return net_fail(Errc::ProtocolViolation, "yamux: unknown frame type " + std::to_string(in[1]));
  }
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  if ((h.flags & ~kKnownFlags) != 0) {
    return net_fail(Errc::ProtocolViolation, "yamux: unknown flags " + std::to_string(h.flags));
  }
  h.stream_id = get32(in.data() + 4);
  h.length = get32(in.data() + 8);
  return h;
}

// Only full kSegment blocks are recycled. Other sizes are allocated fresh and left uninitialised,
// since append writes bytes before read reads them.
std::unique_ptr<std::uint8_t[]> YamuxSession::SegmentPool::take(std::size_t cap) {
  if (cap == kSegment && !spare_.empty()) {
    auto block = std::move(spare_.back());
    spare_.pop_back();
    return block;
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(cap);
}

void YamuxSession::SegmentPool::give(std::unique_ptr<std::uint8_t[]> block, std::size_t cap) {
  // Blocks of other sizes, or spares beyond kKept, are freed when `block` goes out of scope.
  if (cap == kSegment && spare_.size() < kKept) spare_.push_back(std::move(block));
}

void YamuxSession::RecvBuffer::append(std::span<const std::uint8_t> in, std::size_t more, SegmentPool& pool) {
  // A new segment is sized for what is buffered and known to follow: a
  // small message takes a small block, a backlog or a large frame full ones.
  constexpr std::size_t kSmallest = 4u << 10;
  // Counted first, so the size of a new segment includes this input.
  size_ += in.size();
  while (!in.empty()) {
    if (segs_.empty() || segs_.back().end == segs_.back().cap) {
      // Example: 100 bytes into an empty buffer with nothing more announced gives bit_ceil(100) =
      // 128, raised to 4096. A 10000-byte backlog gives 16384, capped at kSegment.
      const std::size_t want = std::bit_ceil(std::min(size_ + more, SegmentPool::kSegment));
      const std::size_t cap = std::clamp(want, kSmallest, SegmentPool::kSegment);
      segs_.push_back(Segment{pool.take(cap), cap, 0, 0});
    }
    auto& seg = segs_.back();
    // Fills the tail segment before opening another.
    const std::size_t n = std::min(in.size(), seg.cap - seg.end);
    std::memcpy(seg.data.get() + seg.end, in.data(), n);
    seg.end += n;
    in = in.subspan(n);
  }
}

std::size_t YamuxSession::RecvBuffer::read(std::span<std::uint8_t> out, SegmentPool& pool) {
  std::size_t done = 0;
  // Drains front to back and frees each emptied segment, so the front always holds the oldest
  // unread byte.
  while (done < out.size() && !segs_.empty()) {
    auto& seg = segs_.front();
    const std::size_t n = std::min(out.size() - done, seg.end - seg.begin);
    std::memcpy(out.data() + done, seg.data.get() + seg.begin, n);
    seg.begin += n;
    done += n;
    if (seg.begin == seg.end) {
      // Emptied: the tail too, since nothing follows an emptied front.
      pool.give(std::move(seg.data), seg.cap);
      segs_.pop_front();
    }
  }
  size_ -= done;
  return done;
}

void YamuxSession::RecvBuffer::clear(SegmentPool& pool) {
  // Every block goes back to the pool, which keeps the full-size ones it has room for.
  for (auto& seg : segs_) pool.give(std::move(seg.data), seg.cap);
  segs_.clear();
  size_ = 0;
}

YamuxSession::YamuxSession(Role role, YamuxConfig config)
    : role_(role), cfg_(config), next_id_(role == Role::Client ? 1 : 2) {
  // The floors keep the settings usable: a stream window no smaller than the initial one, a
  // connection budget of at least 1 MiB, and a split size of at least 1 so that write's loop
  // always advances.
  cfg_.max_stream_window = std::max(cfg_.max_stream_window, kYamuxInitialWindow);
  cfg_.max_connection_window = std::max<std::uint64_t>(cfg_.max_connection_window, 1u << 20);
  cfg_.split_send_size = std::max<std::uint32_t>(cfg_.split_send_size, 1);
}

void YamuxSession::frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  YamuxHeader{type, flags, id, length}.encode(out_);
}

bool YamuxSession::window_budget_left() const {
  // True while one more stream at the initial window fits in the budget. total_window_ grows by
  // each stream's window_size as the stream is opened or its window grows, and shrinks when
  // release erases the stream.
  return total_window_ + kYamuxInitialWindow <= cfg_.max_connection_window;
}

// The peer opens ids of the other parity: a server sees odd ids as remote, a client sees even
// ones.
bool YamuxSession::is_remote_id(std::uint32_t id) const { return (id % 2 == 1) == (role_ == Role::Server); }

std::size_t YamuxSession::open_streams() const {
  // Streams for which done() holds are not counted against max_streams, even before release.
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& kv) { return !kv.second.done(); }));
}

void YamuxSession::take_outbound(std::vector<std::uint8_t>& out) {
  // Example: head holds header A then header B, with refs at 12 and 24; out becomes header A,
  // payload A, header B, payload B. refs and its owners are dropped on return, after the bytes
  // have been copied.
  if (!out_refs_.refs.empty()) {
    // Splices the referenced bytes in.
    std::vector<std::uint8_t> head;
    YamuxOutRefs refs;
    take_outbound(head, refs);
    out.reserve(out.size() + head.size() + refs.bytes);
    std::size_t pos = 0;
    for (const auto& r : refs.refs) {
      out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(pos),
                 head.begin() + static_cast<std::ptrdiff_t>(r.at));
      out.insert(out.end(), r.bytes.begin(), r.bytes.end());
      pos = r.at;
    }
    out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(pos), head.end());
    return;
  }
  if (out_.empty()) return;
  // When the caller's vector is empty, a swap hands over out_'s storage without copying.
  if (out.empty()) {
    out.swap(out_);
  } else {
    out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
  }
}

void YamuxSession::take_outbound(std::vector<std::uint8_t>& out, YamuxOutRefs& refs) {
  // Ref offsets are relative to out_; base shifts them past whatever the caller's vector already
  // held.
  const std::size_t base = out.size();
  if (!out_.empty()) {
    if (out.empty()) {
      out.swap(out_);
    } else {
      out.insert(out.end(), out_.begin(), out_.end());
      out_.clear();
    }
  }
  // The caller now holds the spans and their owners and must splice each payload in at its `at`
  // before sending.
  refs = std::exchange(out_refs_, {});
  if (base > 0)
    for (auto& r : refs.refs) r.at += base;
}

std::optional<YamuxEvent> YamuxSession::next_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Only the first error sends GoAway. failed_ then makes on_bytes refuse every later call and stops
// the frames of close_write, reset and consumed.
void YamuxSession::protocol_error(const std::string&) {
  if (!failed_) go_away(YamuxGoAway::ProtocolError);
  failed_ = true;
}

void YamuxSession::notify_read(std::uint32_t id, Stream& s) {
  // One YamuxStreamReadable per wait: read, set_sink and take_sink clear the flag, so the next
  // arrival notifies again.
  if (!s.read_notified) {
    s.read_notified = true;
    events_.push_back(YamuxStreamReadable{id});
  }
}

NetResult<void> YamuxSession::on_bytes(std::span<const std::uint8_t> in) {
  if (failed_) return net_fail(Errc::ProtocolViolation, "yamux: session failed");
  while (!in.empty()) {
    // Payload phase: the rest of a Data frame whose header has already been applied. A
    // data_stream_ of 0 marks a payload being skipped for a refused or unknown stream.
    if (data_left_ > 0) {
      const std::size_t take = std::min<std::size_t>(data_left_, in.size());
      auto it = data_stream_ ? streams_.find(data_stream_) : streams_.end();
      // Payload for a reset stream, or for a stream not in the table, is taken from the input and
      // dropped.
      if (it != streams_.end() && !it->second.reset) {
        auto& s = it->second;
        std::size_t direct = 0;
        if (s.sink_len < s.sink.size()) {
          // A reader waits for these bytes: no stop in the stream's buffer.
          // (What the buffer holds came before the sink was set; the reader
          // takes that itself.)
          direct = std::min(take, s.sink.size() - s.sink_len);
          std::memcpy(s.sink.data() + s.sink_len, in.data(), direct);
          s.sink_len += direct;
          // Bytes handed to the sink count as consumed at once, crediting the window as read()
          // would.
          consumed(data_stream_, s, direct);
          // A full sink always notifies; a partial fill notifies only with wake-on-arrival.
          if (s.sink_len == s.sink.size() || s.sink_wake_on_arrival) notify_read(data_stream_, s);
        }
        if (direct < take) {
          // data_left_ - take is what this frame has still to deliver, so the buffer can size its
          // next segment for it.
          s.buf.append(in.subspan(direct, take - direct), data_left_ - take, pool_);
          notify_read(data_stream_, s);
        }
      }
      data_left_ -= static_cast<std::uint32_t>(take);
      in = in.subspan(take);
      // When the payload was skipped, `it` is end() and the frame's flags are not applied.
      if (data_left_ == 0 && it != streams_.end()) {
        // Flags of a Data frame take effect after its payload.
        YamuxHeader h{YamuxType::Data, data_flags_, data_stream_, 0};
        Stream* sp = &it->second;
        auto r = on_stream_flags(data_stream_, sp, h);
        if (!r) return r;
      }
      continue;
    }
    // Header phase: a header split across calls is gathered in hdr_, with hdr_len_ counting its
    // bytes.
    const std::size_t take = std::min(kYamuxHeaderSize - hdr_len_, in.size());
    std::memcpy(hdr_.data() + hdr_len_, in.data(), take);
    hdr_len_ += take;
    in = in.subspan(take);
    // in is empty here, so the loop ends and waits for the rest of the header.
    if (hdr_len_ < kYamuxHeaderSize) break;
    hdr_len_ = 0;
    auto h = YamuxHeader::decode(hdr_);
    // Decoding errors and handling errors both fail the session and send GoAway before the error
    // is returned.
    if (!h) {
      protocol_error(h.error().what());
      return std::unexpected(std::move(h.error()));
    }
    auto r = on_header(*h);
    if (!r) {
      protocol_error(r.error().what());
      return r;
    }
  }
  return {};
}

NetResult<void> YamuxSession::on_header(const YamuxHeader& h) {
  switch (h.type) {
    case YamuxType::Ping:
      // A SYN ping is echoed with ACK and the same opaque value; an ACK ping in reply surfaces as
      // a YamuxPong carrying its length field.
      if (h.has(YamuxFlag::SYN)) frame(YamuxType::Ping, flag(YamuxFlag::ACK), 0, h.length);
      else if (h.has(YamuxFlag::ACK)) events_.push_back(YamuxPong{h.length});
      return {};
    case YamuxType::GoAway:
      // Only the first GoAway is reported, and from then on open_stream refuses.
      if (!remote_go_away_) {
        remote_go_away_ = true;
        events_.push_back(YamuxGoAwayReceived{h.length});
      }
      return {};
    case YamuxType::Data:
    case YamuxType::WindowUpdate: break;
  }
  if (h.stream_id == 0) return net_fail(Errc::ProtocolViolation, "yamux: stream frame on stream 0");
  const bool is_data = h.type == YamuxType::Data;
  auto it = streams_.find(h.stream_id);
  Stream* s = it == streams_.end() ? nullptr : &it->second;

  // A SYN may ride on either frame type; the stream is created before the frame's window update or
  // data is applied.
  if (h.has(YamuxFlag::SYN)) {
    if (s) return net_fail(Errc::ProtocolViolation, "yamux: SYN for an open stream " + std::to_string(h.stream_id));
    if (!is_remote_id(h.stream_id)) {
      return net_fail(Errc::ProtocolViolation,
                      "yamux: peer opened stream " + std::to_string(h.stream_id) + " of our parity");
    }
    // The stream is refused with RST. A refused Data frame's payload must still be skipped to stay
    // in step with the framing.
    if (local_go_away_ || open_streams() >= cfg_.max_streams || !window_budget_left()) {
      frame(YamuxType::WindowUpdate, flag(YamuxFlag::RST), h.stream_id, 0);
      if (is_data) {
        data_stream_ = 0;
        data_left_ = h.length;
      }
      return {};
    }
    s = &streams_[h.stream_id];
    // The new stream's window joins the connection total, and the ACK accepts the stream.
    total_window_ += s->window_size;
    frame(YamuxType::WindowUpdate, flag(YamuxFlag::ACK), h.stream_id, 0);
    events_.push_back(YamuxStreamOpened{h.stream_id});
  }

  if (!s) {
    // A stream we already reset or forgot: drop what is in flight.
    if (is_data) {
      data_stream_ = 0;
      data_left_ = h.length;
    }
    return {};
  }

  if (!is_data) {
    // Example: a send_window of 0xfffffff0 plus an update of 0x20 exceeds 32 bits and fails the
    // session.
    if (static_cast<std::uint64_t>(s->send_window) + h.length > 0xffffffffu) {
      return net_fail(Errc::ProtocolViolation, "yamux: send window overflow");
    }
    s->send_window += h.length;
    // Only a writer that write() left short is woken, and only by a non-zero update.
    if (h.length > 0 && s->write_blocked) {
      s->write_blocked = false;
      events_.push_back(YamuxStreamWritable{h.stream_id});
    }
    return on_stream_flags(h.stream_id, s, h);
  }

  if (h.length > 0) {
    // After a remote FIN only a reset stream may still receive data, and on_bytes then drops it.
    if (s->remote_fin && !s->reset) return net_fail(Errc::ProtocolViolation, "yamux: data after FIN");
    // Example: with recv_window 1000, a 1200-byte frame fails; a 600-byte frame leaves 400 until
    // consumed() credits the window back.
    if (h.length > s->recv_window) {
      return net_fail(Errc::ProtocolViolation,
                      "yamux: data exceeds the receive window on stream " + std::to_string(h.stream_id));
    }
    // The window is charged for the whole frame up front. The bytes arrive in the payload phase,
    // and the flags wait in data_flags_ until the payload ends.
    s->recv_window -= h.length;
    data_stream_ = h.stream_id;
    data_left_ = h.length;
    data_flags_ = h.flags;
    return {};
  }
  // An empty Data frame applies its flags at once.
  return on_stream_flags(h.stream_id, s, h);
}

NetResult<void> YamuxSession::on_stream_flags(std::uint32_t id, Stream*& s, const YamuxHeader& h) {
  // RST wins over a FIN in the same frame, and each of RST and FIN takes effect only once.
  if (h.has(YamuxFlag::RST)) {
    if (!s->reset) {
      // What arrived before the reset stays readable: a peer may send its
      // last message and reset at once (the bytes are still within the
      // stream's window, so the connection's budget bounds them). read()
      // reports the reset once they are read; release() frees them.
      s->reset = true;
      notify_read(id, *s);
      // A writer blocked on the window is woken too, so that it sees the reset from write().
      events_.push_back(YamuxStreamWritable{id});
    }
  } else if (h.has(YamuxFlag::FIN) && !s->remote_fin) {
    s->remote_fin = true;
    notify_read(id, *s);
  }
  return {};
}

NetResult<std::uint32_t> YamuxSession::open_stream() {
  // A GoAway from either side stops new streams.
  if (failed_ || local_go_away_ || remote_go_away_) return net_fail(Errc::Closed, "yamux: session is going away");
  if (open_streams() >= cfg_.max_streams) {
    return net_fail(Errc::StreamLimit, "yamux: stream limit of " + std::to_string(cfg_.max_streams) + " reached");
  }
  if (!window_budget_left()) {
    return net_fail(Errc::StreamLimit, "yamux: the streams' receive windows fill the connection's budget");
  }
  // The last ids handed out are 0xfffffffd for a client and 0xfffffffc for a server. next_id_
  // stays at most 0xffffffff, so the += 2 cannot wrap.
  if (next_id_ > 0xfffffffd) return net_fail(Errc::Closed, "yamux: stream ids exhausted");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  auto& s = streams_[id];
  total_window_ += s.window_size;
  // The stream is announced with a zero-length WindowUpdate carrying SYN.
  frame(YamuxType::WindowUpdate, flag(YamuxFlag::SYN), id, 0);
  return id;
}

NetResult<std::size_t> YamuxSession::write(std::uint32_t id, std::span<const std::uint8_t> data,
                                           std::shared_ptr<const void> owner) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return net_fail(Errc::Closed, "yamux: unknown stream");
  auto& s = it->second;
  if (s.reset) return net_fail(Errc::StreamReset, "stream reset");
  if (s.local_fin) return net_fail(Errc::Closed, "stream closed for writing");
  if (failed_) return net_fail(Errc::Closed, "yamux: session failed");
  // Example: 10000 bytes with send_window 6000 and split_send_size 4096 gives n = 6000 and sets
  // write_blocked. Two frames go out: 4096 bytes, referenced when an owner is given, and 1904
  // bytes, copied.
  const std::size_t n = std::min<std::size_t>(data.size(), s.send_window);
  if (n < data.size()) s.write_blocked = true;  // StreamWritable follows the next window update
  if (n == 0) return 0;
  s.send_window -= static_cast<std::uint32_t>(n);
  // Payloads this large are worth a reference; smaller ones are copied.
  constexpr std::size_t kRefMin = 4096;
  bool referenced = false;
  for (std::size_t off = 0; off < n;) {
    const std::size_t len = std::min<std::size_t>(n - off, cfg_.split_send_size);
    frame(YamuxType::Data, 0, id, static_cast<std::uint32_t>(len));
    if (owner && len >= kRefMin) {
      // The ref points just past its own frame header, where take_outbound splices the payload in.
      out_refs_.refs.push_back(YamuxOutRef{out_.size(), data.subspan(off, len)});
      out_refs_.bytes += len;
      referenced = true;
    } else {
      out_.insert(out_.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
    off += len;
  }
  // One owner per write covers all of that write's referenced chunks.
  if (referenced) out_refs_.owners.push_back(std::move(owner));
  return n;
}

// Counts buffered bytes only, not bytes already delivered to a sink.
std::size_t YamuxSession::readable(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.buf.size();
}

YamuxRead YamuxSession::read(std::uint32_t id, std::span<std::uint8_t> out) {
  auto it = streams_.find(id);
  // An unknown stream reads as 0 bytes with the last flag set, like a reset stream whose buffer is
  // drained.
  if (it == streams_.end()) return {0, false, true};
  auto& s = it->second;
  s.read_notified = false;
  const std::size_t n = s.buf.read(out, pool_);
  // A reset stream is not credited, so no window update goes out for it.
  if (s.reset) {
    // The bytes that arrived before the peer's reset, then the reset.
    return {n, false, n == 0};
  }
  consumed(id, s, n);
  // End of stream shows only on a call that returns nothing, so the read that returns the last
  // bytes reports no eof.
  const bool eof = n == 0 && s.remote_fin && s.buf.empty();
  return {n, eof, false};
}

void YamuxSession::consumed(std::uint32_t id, Stream& s, std::size_t n) {
  s.credit += static_cast<std::uint32_t>(n);
  // Credit goes back in batches of at least half the window, and not after the remote FIN, when no
  // more data may arrive.
  if (!s.remote_fin && !failed_ && s.credit >= s.window_size / 2) {
    std::uint32_t grow = 0;
    // Growth stops at three quarters of the connection budget, so growth alone cannot use the last
    // quarter, which window_budget_left still offers to new streams.
    const std::uint64_t growth_limit = cfg_.max_connection_window - cfg_.max_connection_window / 4;
    if (s.window_size < cfg_.max_stream_window) {
      // Example: with window_size 100, max_stream_window 300 and credit 50, want = min(100, 200) =
      // 100; if it fits, the window becomes 200 and the update carries 150.
      const std::uint64_t want = std::min(s.window_size, cfg_.max_stream_window - s.window_size);
      if (total_window_ + want <= growth_limit) grow = static_cast<std::uint32_t>(want);
    }
    s.window_size += grow;
    total_window_ += grow;
    const std::uint32_t delta = s.credit + grow;
    s.recv_window += delta;
    s.credit = 0;
    frame(YamuxType::WindowUpdate, 0, id, delta);
  }
}

// Payload that arrives after this goes into dest before the buffer; bytes already buffered stay
// there for read().
void YamuxSession::set_sink(std::uint32_t id, std::span<std::uint8_t> dest, SinkWake wake) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.sink = dest;
  it->second.sink_len = 0;
  it->second.sink_wake_on_arrival = wake == SinkWake::Arrival;
  it->second.read_notified = false;
}

std::size_t YamuxSession::sink_filled(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.sink_len;
}

// Detaches the sink and returns how many bytes it received; those bytes have already been
// credited.
std::size_t YamuxSession::take_sink(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second.sink = {};
  it->second.read_notified = false;
  return std::exchange(it->second.sink_len, 0);
}

// FIN is carried on a zero-length WindowUpdate. A repeated call, or a call after a reset, does
// nothing.
void YamuxSession::close_write(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_fin || it->second.reset) return;
  it->second.local_fin = true;
  if (!failed_) frame(YamuxType::WindowUpdate, flag(YamuxFlag::FIN), id, 0);
}

void YamuxSession::reset(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.done()) return;
  // Unread data is discarded, but the stream stays in the table, and in total_window_, until
  // release().
  it->second.reset = true;
  it->second.buf.clear(pool_);
  if (!failed_) frame(YamuxType::WindowUpdate, flag(YamuxFlag::RST), id, 0);
}

void YamuxSession::release(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // reset returns early for done streams, so the buffer is cleared again here before the window is
  // taken out of the total.
  reset(id);
  total_window_ -= it->second.window_size;
  it->second.buf.clear(pool_);
  streams_.erase(it);
}

// The peer's ACK in reply surfaces as a YamuxPong carrying its length field.
void YamuxSession::ping(std::uint32_t opaque) { frame(YamuxType::Ping, flag(YamuxFlag::SYN), 0, opaque); }

void YamuxSession::go_away(YamuxGoAway code) {
  // GoAway is sent at most once.
  if (local_go_away_) return;
  local_go_away_ = true;
  frame(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

}  // namespace p2p
