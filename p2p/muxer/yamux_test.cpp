// Yamux sessions wired to each other in memory: frames, flow control,
// half-close, reset, ping, go-away, stream limits and protocol violations.
#include "p2p/muxer/yamux.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p {
namespace {

// Encodes one frame header the way a peer would put it on the wire. Data payload bytes are not
// included, so callers append them when forging a Data frame.
std::vector<std::uint8_t> header(YamuxType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  std::vector<std::uint8_t> v;
  YamuxHeader{t, flags, id, len}.encode(v);
  return v;
}

// Same bit values as YamuxFlag, so they can be OR-ed straight into the u16 flags field; for
// example kSyn | kFin is 5.
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

// Moves every queued frame from `from` to `to`, in pieces of `piece` bytes.
NetResult<void> pump(YamuxSession& from, YamuxSession& to, std::size_t piece = 1 << 30) {
  // Takes the whole outbound queue at once, then feeds it in slices. With the default piece of 1
  // << 30 that is one on_bytes call. The first error from the receiver is returned, so the
  // caller's ASSERT fails on the rejecting side.
  std::vector<std::uint8_t> buf;
  from.take_outbound(buf);
  for (std::size_t off = 0; off < buf.size(); off += piece) {
    // Each slice is min(piece, bytes left): 30 queued bytes with piece 12 arrive as 12, 12 and 6.
    auto r = to.on_bytes(std::span(buf).subspan(off, std::min(piece, buf.size() - off)));
    if (!r) return r;
  }
  return {};
}

// Drains the queue until next_event returns nothing. Callers also use it just to discard events
// they do not check.
std::vector<YamuxEvent> events(YamuxSession& s) {
  std::vector<YamuxEvent> out;
  while (auto e = s.next_event()) out.push_back(*e);
  return out;
}

// Reads in 4 KiB chunks until a read returns 0 bytes. The eof and reset flags are ignored here, so
// callers check them with one more read.
std::string read_all(YamuxSession& s, std::uint32_t id) {
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto r = s.read(id, buf);
    if (r.n == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  return out;
}

TEST(Yamux, HeaderCodec) {
  // 00 | 01 (window update) | 00 05 (SYN|FIN) | 00 00 00 07 | 00 01 00 00
  const std::vector<std::uint8_t> wire{0, 1, 0, 5, 0, 0, 0, 7, 0, 1, 0, 0};
  // The length 65536 appears as the last four bytes 00 01 00 00, which confirms the big-endian
  // layout.
  EXPECT_EQ(header(YamuxType::WindowUpdate, kSyn | kFin, 7, 65536), wire);
  auto h = YamuxHeader::decode(std::span<const std::uint8_t, 12>(wire.data(), 12));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, YamuxType::WindowUpdate);
  EXPECT_TRUE(h->has(YamuxFlag::SYN) && h->has(YamuxFlag::FIN) && !h->has(YamuxFlag::ACK));
  // Each bad header differs from a valid one in a single field, so each rejection can be traced to
  // that field.
  const struct {
    std::string_view why;
    std::array<std::uint8_t, 12> wire;
  } kBad[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"flag 0x10", {0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : kBad) {
    auto r = YamuxHeader::decode(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code, Errc::ProtocolViolation);
  }
}

// Client ids start at 1 and go up by two (1, 3); the server's first id is 2.
TEST(Yamux, StreamLifecycleWithOddAndEvenIds) {
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server);
  auto a = c.open_stream();
  auto b = c.open_stream();
  auto z = s.open_stream();
  ASSERT_TRUE(a && b && z);
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 3u);
  EXPECT_EQ(*z, 2u);
  ASSERT_TRUE(c.write(*a, std::vector<std::uint8_t>{'h', 'e', 'y'}));
  c.close_write(*a);
  // Every split of the bytes on the wire gives the same result.
  std::vector<std::uint8_t> wire;
  // The output is captured once and replayed into a fresh server per split size. Splits of 12 and
  // 13 land exactly on, and one past, the boundary between a header and its payload.
  c.take_outbound(wire);
  for (std::size_t piece : {1ul, 5ul, 12ul, 13ul, 1000ul}) {
    YamuxSession s2(YamuxSession::Role::Server);
    for (std::size_t off = 0; off < wire.size(); off += piece) {
      ASSERT_TRUE(s2.on_bytes(std::span(wire).subspan(off, std::min(piece, wire.size() - off))));
    }
    auto ev = events(s2);
    // Two StreamOpened events come first, in id order; the later events are not checked by type
    // here.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(std::get<YamuxStreamOpened>(ev[0]).id, 1u);
    EXPECT_EQ(std::get<YamuxStreamOpened>(ev[1]).id, 3u);
    EXPECT_EQ(read_all(s2, 1), "hey");
    std::array<std::uint8_t, 4> buf;
    // After read_all has drained "hey", the FIN from close_write shows as eof. Stream 3 never got
    // a FIN, so it does not report eof.
    EXPECT_TRUE(s2.read(1, buf).eof);
    EXPECT_FALSE(s2.read(3, buf).eof);
  }
}

TEST(Yamux, FinOnADataFrameTakesEffectAfterItsPayload) {
  YamuxSession s(YamuxSession::Role::Server);
  // A WindowUpdate with SYN and length 0 opens stream 1 without changing any window.
  auto syn = header(YamuxType::WindowUpdate, kSyn, 1, 0);
  ASSERT_TRUE(s.on_bytes(syn));
  auto frame = header(YamuxType::Data, kFin, 1, 4);
  frame.insert(frame.end(), {'a', 'b', 'c', 'd'});
  // 14 bytes are the 12-byte header plus "ab". The decoder still owes 2 payload bytes, and the FIN
  // flag is held until they arrive.
  ASSERT_TRUE(s.on_bytes(std::span(frame).first(14)));
  std::array<std::uint8_t, 8> buf;
  auto r = s.read(1, buf);
  // The two bytes that did arrive are readable at once; they do not wait for the rest of the
  // frame.
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(s.read(1, buf).eof) << "FIN must wait for the rest of the payload";
  // Delivers "cd"; only then is the FIN applied, so the read after "cd" reports eof.
  ASSERT_TRUE(s.on_bytes(std::span(frame).subspan(14)));
  EXPECT_EQ(s.read(1, buf).n, 2u);
  EXPECT_TRUE(s.read(1, buf).eof);
}

TEST(Yamux, FlowControlRespectsThePeerWindowAndGrowsOurs) {
  YamuxConfig small;
  // A 1 MiB cap lets the window double from 256 KiB to 512 KiB and then 1 MiB well within the
  // eight rounds below.
  small.max_stream_window = 1u << 20;
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server, small);
  auto id = *c.open_stream();
  std::vector<std::uint8_t> data(4u << 20, 0x5a);
  // Of the 4 MiB offered, write accepts only the peer's initial 256 KiB window.
  auto n = c.write(id, data);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kYamuxInitialWindow) << "only the initial window may be sent";
  // The window is spent, so write returns 0, meaning wait for StreamWritable.
  EXPECT_EQ(*c.write(id, data), 0u);
  // Data frames are split at 16 KiB.
  std::vector<std::uint8_t> wire;
  c.take_outbound(wire);
  std::size_t frames = 0;
  // Skips the first 12-byte frame, which opens the stream and has no payload here. Each following
  // Data frame is then skipped by its length field.
  for (std::size_t off = 12; off < wire.size(); ++frames) {
    const std::uint32_t len =
        static_cast<std::uint32_t>(wire[off + 8]) << 24 | wire[off + 9] << 16 | wire[off + 10] << 8 | wire[off + 11];
    EXPECT_LE(len, 16u * 1024);
    off += 12 + len;
  }
  // 256 KiB split at 16 KiB gives 16 frames.
  EXPECT_EQ(frames, kYamuxInitialWindow / (16 * 1024));
  ASSERT_TRUE(s.on_bytes(wire));
  events(s);
  // The reader drains; the window comes back larger each round, up to 1 MiB.
  std::vector<std::uint8_t> buf(8u << 20);
  std::uint64_t sent = kYamuxInitialWindow;
  std::uint64_t last_grant = 0;
  for (int round = 0; round < 8; ++round) {
    // Reading everything sent counts it as consumed, which queues a WindowUpdate for the client.
    ASSERT_EQ(s.read(id, buf).n, sent);
    ASSERT_TRUE(pump(s, c));
    bool writable = false;
    for (auto& e : events(c)) writable |= std::holds_alternative<YamuxStreamWritable>(e);
    EXPECT_TRUE(writable);
    auto m = c.write(id, data);
    ASSERT_TRUE(m);
    // Grants never shrink: 256 KiB, then 512 KiB, then 1 MiB, then they stay at 1 MiB.
    EXPECT_GE(*m, last_grant);
    EXPECT_LE(*m, 1u << 20);
    last_grant = *m;
    sent = *m;
    ASSERT_TRUE(pump(c, s));
    events(s);
  }
  EXPECT_EQ(last_grant, 1u << 20) << "the window reached its maximum";
}

// Moves every queued frame from `from` to `to` in pieces of `piece` bytes,
// adding the window `from` granted on stream `id` to `*granted`.
NetResult<void> pump_counting(YamuxSession& from, YamuxSession& to, std::uint32_t id, std::uint64_t* granted,
                              std::size_t piece = 1 << 30) {
  std::vector<std::uint8_t> buf;
  from.take_outbound(buf);
  // A first pass walks the frames without delivering them. Only Data frames carry a payload to
  // skip; for Ping, GoAway and WindowUpdate the length field is a value, not bytes that follow.
  for (std::size_t off = 0; off + kYamuxHeaderSize <= buf.size();) {
    // first<kYamuxHeaderSize>() makes the fixed-extent span that decode requires.
    auto h = YamuxHeader::decode(std::span(buf).subspan(off).first<kYamuxHeaderSize>());
    if (!h) return std::unexpected(h.error());
    if (h->type == YamuxType::WindowUpdate && h->stream_id == id) *granted += h->length;
    off += kYamuxHeaderSize + (h->type == YamuxType::Data ? h->length : 0);
  }
  // A second pass delivers the same bytes, in slices, as pump does.
  for (std::size_t off = 0; off < buf.size(); off += piece) {
    auto r = to.on_bytes(std::span(buf).subspan(off, std::min(piece, buf.size() - off)));
    if (!r) return r;
  }
  return {};
}

bool has_readable(YamuxSession& s) {
  // Drains every queued event, discarding the others, and reports whether any was StreamReadable.
  return std::ranges::any_of(events(s), [](auto& e) { return std::holds_alternative<YamuxStreamReadable>(e); });
}

// One stream's bytes, 0, 1, 2, ... scrambled, so that a byte out of place shows.
std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // i * 7 repeats every 256 bytes, while i / 251 grows by 1 or 2 over any 256 bytes. So bytes
  // shifted by 256 still differ from the expected ones (0, 7, 14, ...).
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// A fixed receive window (no growth), so that what is granted back can be
// checked exactly against what was read: never more, and never half a
// window less.
YamuxConfig fixed_window() {
  YamuxConfig cfg;
  // A largest window equal to the initial one means consumed() grants back but never grows the
  // window.
  cfg.max_stream_window = kYamuxInitialWindow;
  return cfg;
}

TEST(Yamux, InterleavedWritesAndReadsKeepEveryByteInOrderAndGrantWhatWasRead) {
  const struct {
    const char* why;
    std::vector<std::size_t> writes;  // sizes written in turn, repeated
    std::size_t read;                 // bytes asked for by each read
    std::size_t piece;                // wire bytes per on_bytes call
    std::size_t total;
  } kCases[] = {
      {"single bytes, read in sevens", {1}, 7, 5, 20000},
      {"around the smallest segment", {4095, 4097, 1}, 1000, 1 << 30, 300000},
      {"around a full segment, read a segment at a time", {65535, 65537, 65536}, 65536, 9973, 2u << 20},
      {"a full window at a time, drained in odd reads", {kYamuxInitialWindow}, 100003, 16411, 3u << 20},
      {"a backlog read 4 KiB at a time", {200000}, 4096, 1 << 30, 1u << 20},
      {"small writes, one large read", {3, 70000, 5}, 1u << 20, 777, 1u << 20},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server, fixed_window());
    const auto id = *c.open_stream();
    const auto data = numbered(k.total);
    std::size_t sent = 0, got = 0, w = 0;
    std::uint64_t granted = 0;
    std::vector<std::uint8_t> buf(k.read);
    // Each round does one write, delivers it in slices, does one read, and returns the grants to
    // the client. Rounds continue until every byte has been read.
    for (int round = 0; got < k.total; ++round) {
      ASSERT_LT(round, 1000000) << "no progress";
      if (sent < k.total) {
        // Write sizes cycle through k.writes, capped by what remains to send.
        const std::size_t want = std::min(k.writes[w++ % k.writes.size()], k.total - sent);
        // write may accept less than asked when the window is short. `sent` advances only by the
        // accepted count, and the rest is offered next round.
        auto n = c.write(id, std::span(data).subspan(sent, want));
        ASSERT_TRUE(n);
        sent += *n;
        ASSERT_TRUE(pump(c, s, k.piece));
      }
      events(s);
      auto r = s.read(id, buf);
      ASSERT_FALSE(r.reset);
      ASSERT_LE(got + r.n, sent);
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n),
                             data.begin() + static_cast<std::ptrdiff_t>(got)))
          << "bytes " << got << ".." << got + r.n;
      got += r.n;
      // The buffer holds exactly the bytes sent and not yet read: nothing is lost or duplicated.
      ASSERT_EQ(s.readable(id), sent - got);
      ASSERT_TRUE(pump_counting(s, c, id, &granted));
      ASSERT_LE(granted, got) << "granted bytes not yet read";
      // Grants go out once half the window has been read, so the unreturned lag stays under 128
      // KiB.
      ASSERT_LT(got - granted, kYamuxInitialWindow / 2) << "half a window read and not granted";
      events(c);
    }
    // All bytes were read, so the FIN shows as eof at once.
    c.close_write(id);
    ASSERT_TRUE(pump(c, s));
    EXPECT_TRUE(s.read(id, buf).eof);
  }
}

TEST(Yamux, ASinkTakesTheBytesAfterThoseBufferedAndGrantsThemBack) {
  enum class End { None, Fin, Reset };
  const struct {
    const char* why;
    std::size_t buffered;  // in the stream's buffer when the sink is set
    std::size_t sink;
    std::size_t after;  // sent after the sink's bytes
    std::size_t piece;  // wire bytes per on_bytes call
    End end;            // the peer's end, half-way through the sink's bytes
    YamuxSession::SinkWake wake = YamuxSession::SinkWake::Full;
  } kCases[] = {
      {"nothing buffered", 0, 200000, 56144, 9973, End::None},
      {"a partial segment buffered", 1000, 600000, 1000, 9973, End::None},
      {"several segments buffered, odd pieces", 200001, 3u << 20, 70000, 16411, End::None},
      {"a full window buffered", kYamuxInitialWindow, 1u << 20, 0, 1 << 30, End::None},
      {"FIN in the middle of the sink's bytes", 100000, 1u << 20, 0, 9973, End::Fin},
      {"reset in the middle of the sink's bytes", 100000, 1u << 20, 0, 9973, End::Reset},
      {"woken by the first bytes, nothing buffered", 0, 1u << 20, 56144, 9973, End::None,
       YamuxSession::SinkWake::Arrival},
      {"woken by the first bytes, behind buffered ones", 70000, 1u << 20, 1000, 16411, End::None,
       YamuxSession::SinkWake::Arrival},
      {"woken by the first bytes, then FIN", 0, 1u << 20, 0, 9973, End::Fin, YamuxSession::SinkWake::Arrival},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server, fixed_window());
    const auto id = *c.open_stream();
    const std::size_t total = k.buffered + k.sink + k.after;
    // For a FIN or reset, the writer stops half-way through the sink's bytes. For example, with
    // 100000 buffered and a 1 MiB sink, it stops at 100000 + 524288.
    const std::size_t stop = k.end == End::None ? total : k.buffered + k.sink / 2;
    const auto data = numbered(total);
    std::uint64_t granted = 0;
    // These bytes are left unread, so they sit in the stream's buffer before the sink is set. With
    // a full initial window they use it all.
    ASSERT_EQ(*c.write(id, std::span(data).first(k.buffered)), k.buffered);
    ASSERT_TRUE(pump(c, s));
    events(s);
    ASSERT_EQ(s.readable(id), k.buffered);

    // The reader's buffer: its front from the stream's buffer, its tail the sink.
    std::vector<std::uint8_t> dest(k.buffered + k.sink);
    // The sink is dest's tail after the buffered prefix, so the whole of dest, once filled, is the
    // stream in order.
    s.set_sink(id, std::span(dest).subspan(k.buffered), k.wake);
    std::size_t sent = k.buffered, front = 0;
    bool readable_early = false, arrival_missed = false;
    // The loop runs until the writer has reached `stop` and the prefix has been fully read with
    // read().
    for (int round = 0; sent < stop || front < k.buffered; ++round) {
      ASSERT_LT(round, 100000) << "no progress";
      // Taken before this round's write, to spot the round in which the sink's first bytes arrive.
      const std::size_t filled_before = s.sink_filled(id);
      if (sent < stop) {
        auto n = c.write(id, std::span(data).subspan(sent, std::min<std::size_t>(stop - sent, 50000)));
        ASSERT_TRUE(n);
        sent += *n;
        // The end is queued right behind the last bytes, so it arrives after them.
        if (sent == stop && k.end == End::Fin) c.close_write(id);
        if (sent == stop && k.end == End::Reset) c.reset(id);
        ASSERT_TRUE(pump(c, s, k.piece));
      }
      const bool woken = has_readable(s);
      if (k.wake == YamuxSession::SinkWake::Full) {
        // With Full, a wake-up before the sink is full is a failure. FIN and reset cases are
        // excluded because those wake the reader regardless.
        if (woken && s.sink_filled(id) < k.sink && k.end == End::None) readable_early = true;
      } else if (filled_before == 0 && s.sink_filled(id) > 0 && !woken) {
        arrival_missed = true;
      }
      // The buffered bytes are read while the sink fills, a piece at a time.
      if (front < k.buffered) {
        // read() yields only the buffered prefix, at most 30000 bytes at a time, and writes it
        // into the front of dest.
        auto r = s.read(id, std::span(dest).subspan(front, std::min<std::size_t>(k.buffered - front, 30000)));
        ASSERT_GT(r.n, 0u);
        front += r.n;
      }
      ASSERT_TRUE(pump_counting(s, c, id, &granted));
      // Bytes taken by the sink count as read, so grants may already cover them.
      ASSERT_LE(granted, front + s.sink_filled(id)) << "granted bytes not yet read";
      events(c);
    }
    EXPECT_FALSE(readable_early) << "no wake-up before the sink is full";
    EXPECT_FALSE(arrival_missed) << "a sink that wakes on arrival wakes with its first bytes";
    const std::size_t filled = s.take_sink(id);
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(k.buffered + filled), data.begin()))
        << "the buffered bytes, then the sink's, in the stream's order";
    // One byte more than expected, so a read returning exactly k.after shows that nothing else was
    // buffered.
    std::vector<std::uint8_t> rest(k.after + 1);
    const auto r = s.read(id, rest);
    switch (k.end) {
      case End::None:
        EXPECT_EQ(filled, k.sink);
        ASSERT_EQ(r.n, k.after) << "bytes past the sink are buffered again";
        EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(r.n),
                               data.begin() + static_cast<std::ptrdiff_t>(k.buffered + k.sink)));
        ASSERT_TRUE(pump_counting(s, c, id, &granted));
        EXPECT_LE(granted, total);
        EXPECT_LT(total - granted, kYamuxInitialWindow / 2) << "half a window read and not granted";
        break;
      case End::Fin:
        EXPECT_EQ(filled, k.sink / 2);
        EXPECT_TRUE(r.eof);
        break;
      case End::Reset:
        EXPECT_EQ(filled, k.sink / 2);
        EXPECT_TRUE(r.reset);
        break;
    }
  }
}

TEST(Yamux, PeerExceedingTheWindowIsAProtocolError) {
  YamuxSession s(YamuxSession::Role::Server);
  ASSERT_TRUE(s.on_bytes(header(YamuxType::WindowUpdate, kSyn, 1, 0)));
  // A claimed length of 256 KiB + 1 exceeds the initial receive window. The header alone is
  // rejected and no payload is sent.
  auto r = s.on_bytes(header(YamuxType::Data, 0, 1, kYamuxInitialWindow + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::ProtocolViolation);
  std::vector<std::uint8_t> out;
  s.take_outbound(out);
  // A GoAway on stream 0 with code 1, ProtocolError, in its length field.
  auto goaway = header(YamuxType::GoAway, 0, 0, 1);
  ASSERT_GE(out.size(), 12u);
  // The GoAway is the last 12 bytes queued.
  EXPECT_TRUE(std::equal(goaway.begin(), goaway.end(), out.end() - 12)) << "GoAway(protocol error) queued";
  EXPECT_FALSE(s.on_bytes(header(YamuxType::Ping, kSyn, 0, 1))) << "a failed session stays failed";
}

TEST(Yamux, SessionFrameViolations) {
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
  } kCases[] = {
      {"stream frame on stream 0", header(YamuxType::Data, 0, 0, 0)},
      {"client opening an even (server) id", header(YamuxType::WindowUpdate, kSyn, 2, 0)},
      {"duplicate SYN",
       [] {
         auto v = header(YamuxType::WindowUpdate, kSyn, 1, 0);
         auto w = header(YamuxType::WindowUpdate, kSyn, 1, 0);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }()},
      {"window overflow",
       [] {
         auto v = header(YamuxType::WindowUpdate, kSyn, 1, 0);
         // Added to the 256 KiB initial window, this delta would overflow the u32 send window.
         auto w = header(YamuxType::WindowUpdate, 0, 1, 0xffffffffu);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }()},
  };
  for (const auto& c : kCases) {
    YamuxSession s(YamuxSession::Role::Server);
    auto r = s.on_bytes(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code, Errc::ProtocolViolation) << c.why;
  }
}

TEST(Yamux, PingIsAnsweredAndGoAwayStopsNewStreams) {
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server);
  c.ping(0xabcdef);
  ASSERT_TRUE(pump(c, s));
  std::vector<std::uint8_t> out;
  s.take_outbound(out);
  // The answer is exactly a Ping with ACK echoing the opaque value, and nothing else is queued.
  EXPECT_EQ(out, header(YamuxType::Ping, kAck, 0, 0xabcdef));
  ASSERT_TRUE(c.on_bytes(out));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<YamuxPong>(ev[0]).opaque, 0xabcdefu);

  auto open = *c.open_stream();
  ASSERT_TRUE(pump(c, s));
  // The GoAway comes after stream 1 is open. It blocks new streams only, so stream 1 keeps
  // working.
  s.go_away(YamuxGoAway::Normal);
  ASSERT_TRUE(pump(s, c));
  EXPECT_TRUE(c.go_away_received());
  auto more = c.open_stream();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().code, Errc::Closed);
  EXPECT_TRUE(c.write(open, std::vector<std::uint8_t>{1})) << "open streams keep working";
  // A stream opened after our GoAway is refused with RST.
  events(s);
  // Id 5 is a valid client id, but it arrives after our GoAway. It is refused with an RST
  // WindowUpdate on id 5 and produces no event.
  ASSERT_TRUE(s.on_bytes(header(YamuxType::WindowUpdate, kSyn, 5, 0)));
  std::vector<std::uint8_t> refusal;
  s.take_outbound(refusal);
  EXPECT_EQ(refusal, header(YamuxType::WindowUpdate, kRst, 5, 0));
  EXPECT_TRUE(events(s).empty()) << "no StreamOpened for a refused stream";
}

TEST(Yamux, StreamLimitResetsInboundAndRefusesOutbound) {
  YamuxConfig two;
  two.max_streams = 2;
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server, two);
  // The client keeps the default limit, so all three local opens succeed; only the server enforces
  // 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.open_stream());
  ASSERT_TRUE(pump(c, s));
  // The server accepts ids 1 and 3 and resets id 5.
  EXPECT_EQ(events(s).size(), 2u) << "only two streams are accepted";
  ASSERT_TRUE(pump(s, c));
  events(c);
  std::array<std::uint8_t, 4> buf;
  EXPECT_TRUE(c.read(5, buf).reset) << "the third stream was reset";
  EXPECT_FALSE(c.read(1, buf).reset);
  auto local = s.open_stream();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, Errc::StreamLimit);
  // A stream closed both ways frees its place.
  c.close_write(1);
  s.close_write(1);
  ASSERT_TRUE(pump(c, s));
  EXPECT_TRUE(s.open_stream());
}

// A peer that fills every window it is given and never sees its data read
// makes the session buffer at most max_connection_window bytes.
TEST(Yamux, TheReceiveWindowsOfAllStreamsStayWithinTheConnectionBudget) {
  YamuxConfig budget;
  // 2 MiB is eight initial 256 KiB windows.
  budget.max_connection_window = 2u << 20;  // eight initial windows
  budget.max_stream_window = 1u << 20;
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server, budget);
  std::vector<std::uint8_t> data(kYamuxInitialWindow, 0x33);
  std::vector<std::uint32_t> ids;
  // The client's default budget is far larger than the server's, so all ten opens and writes
  // succeed on its side.
  for (int i = 0; i < 10; ++i) {
    auto id = c.open_stream();
    ASSERT_TRUE(id);
    ASSERT_EQ(*c.write(*id, data), data.size());
    ids.push_back(*id);
  }
  ASSERT_TRUE(pump(c, s));
  std::size_t opened = 0, buffered = 0;
  for (auto& e : events(s)) opened += std::holds_alternative<YamuxStreamOpened>(e);
  for (auto id : ids) buffered += s.readable(id);
  EXPECT_EQ(opened, 8u) << "streams past the budget are refused";
  // Only the eight accepted streams buffer data, a full 256 KiB each.
  EXPECT_EQ(buffered, 8 * data.size());
  EXPECT_EQ(s.receive_window_total(), budget.max_connection_window);
  auto local = s.open_stream();
  ASSERT_FALSE(local) << "our own stream would pass the budget too";
  EXPECT_EQ(local.error().code, Errc::StreamLimit);

  // Reading grows a window only while a quarter of the budget stays free:
  // after four streams are released 1 MiB is held, so the window read from
  // doubles once (to 512 KiB, 1.25 MiB held) and no further.
  for (int i = 4; i < 8; ++i) s.release(ids[static_cast<std::size_t>(i)]);
  std::vector<std::uint8_t> buf(4u << 20);
  // The growth limit is 2 MiB minus a quarter, 1.5 MiB. Doubling ids[0] to 512 KiB holds 1.25 MiB;
  // doubling again to 1 MiB would hold 1.75 MiB, so it is refused.
  for (int round = 0; round < 4; ++round) {
    s.read(ids[0], buf);
    ASSERT_TRUE(pump(s, c));
    events(c);
    auto n = c.write(ids[0], std::vector<std::uint8_t>(2u << 20, 1));
    ASSERT_TRUE(n);
    ASSERT_TRUE(pump(c, s));
    events(s);
    EXPECT_LE(s.receive_window_total(), budget.max_connection_window - budget.max_connection_window / 4);
  }
  EXPECT_EQ(s.receive_window_total(), (5u << 20) / 4);
  // 1.25 MiB plus a new 256 KiB window is 1.5 MiB, within the 2 MiB budget.
  EXPECT_TRUE(s.open_stream()) << "a released stream gives its window back";
}

// A peer may send its last message and reset the stream at once (a
// Kademlia client does): what arrived before the reset is still read, then
// the reset. Our own reset drops the unread bytes; release frees either.
TEST(Yamux, APeersResetLeavesWhatArrivedReadableAndOursDropsIt) {
  const struct {
    const char* why;
    bool by_peer;
    bool flag_on_data;  // RST rides on the last Data frame instead of its own frame
    std::size_t readable_after;
  } kCases[] = {
      {"the peer resets after its data", true, false, 100000},
      {"the peer's last data frame carries FIN and RST", true, true, 100005},
      {"we reset the stream", false, false, 0},
  };
  for (const auto& k : kCases) {
    YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server);
    auto id = *c.open_stream();
    ASSERT_EQ(*c.write(id, std::vector<std::uint8_t>(100000, 7)), 100000u) << k.why;
    ASSERT_TRUE(pump(c, s)) << k.why;
    events(s);
    ASSERT_EQ(s.readable(id), 100000u) << k.why;
    if (k.flag_on_data) {
      // A last Data frame of 5 bytes carrying FIN and RST. Its payload is still buffered, which
      // makes 100005 readable.
      auto last = header(YamuxType::Data, kFin | kRst, id, 5);
      last.insert(last.end(), {7, 7, 7, 7, 7});
      ASSERT_TRUE(s.on_bytes(last)) << k.why;
    } else if (k.by_peer) {
      c.reset(id);
      ASSERT_TRUE(pump(c, s)) << k.why;
    } else {
      // Our own reset drops the 100000 unread bytes at once.
      s.reset(id);
    }
    EXPECT_EQ(s.readable(id), k.readable_after) << k.why;
    std::vector<std::uint8_t> buf(40000);
    std::size_t got = 0;
    YamuxRead r;
    // 100000 bytes take three 40000-byte reads (40000, 40000, 20000), then a zero read that
    // carries the end state.
    for (int i = 0; i < 10; ++i) {
      r = s.read(id, buf);
      for (std::size_t b = 0; b < r.n; ++b) ASSERT_EQ(buf[b], 7) << k.why;
      got += r.n;
      if (r.n == 0) break;
    }
    EXPECT_EQ(got, k.readable_after) << k.why;
    // The final zero-byte read reports the reset, not eof, even when a FIN arrived with it.
    EXPECT_TRUE(r.reset) << k.why << ": the reset follows the data";
    EXPECT_FALSE(r.eof) << k.why;
    const auto before = s.receive_window_total();
    s.release(id);
    EXPECT_LT(s.receive_window_total(), before) << k.why << ": release gives the window back";
  }
}

TEST(Yamux, ResetReachesBothDirections) {
  YamuxSession c(YamuxSession::Role::Client), s(YamuxSession::Role::Server);
  auto id = *c.open_stream();
  ASSERT_TRUE(pump(c, s));
  events(s);
  s.reset(id);
  ASSERT_TRUE(pump(s, c));
  std::array<std::uint8_t, 4> buf;
  EXPECT_TRUE(c.read(id, buf).reset);
  // After the peer's reset, the client's write fails with StreamReset, not Closed.
  auto w = c.write(id, buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, Errc::StreamReset);
  // Data still in flight for a forgotten stream is skipped without harm.
  s.release(id);
  auto late = header(YamuxType::Data, 0, id, 3);
  late.insert(late.end(), {1, 2, 3});
  // After release the id is unknown, so the late payload is skipped and the session does not fail.
  EXPECT_TRUE(s.on_bytes(late));
}

}  // namespace
}  // namespace p2p
