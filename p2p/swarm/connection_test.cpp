// One Connection against a scripted peer on a loopback socket: the peer's
// Yamux and Noise run in the test, so the bytes on the wire (how they are cut,
// a damaged message, the peer's close) are chosen here. Covers the receive
// pipeline: messages cut across reads, large batches decrypted in parts on
// the crypto threads, a message left over from the negotiation, a bad
// message in the middle of the input, data right before the peer's close,
// a crypto pool that has been joined; and the write deadline against a peer
// that stops reading.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <map>

#include "p2p/multistream/multistream.hpp"
#include "p2p/swarm/connection.hpp"
#include "p2p/transport/work_pool.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/noise_test_ciphers.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

constexpr std::string_view kSink = "/test/sink";
constexpr std::size_t kStreams = 4;
constexpr std::size_t kPerStream = 240 * 1024;  // within the initial stream window

using p2p::testing::pattern;

std::unique_ptr<NoiseTransport> keyed_transport(std::uint8_t send, std::uint8_t recv) {
  return std::make_unique<NoiseTransport>(p2p::testing::fixed_key_cipher(send), p2p::testing::fixed_key_cipher(recv));
}

ConnectionConfig with_crypto(Executor pool) {
  ConnectionConfig c;
  c.crypto = std::move(pool);
  return c;
}

ConnectionConfig with_write_timeout(Duration limit) {
  ConnectionConfig c;
  c.write_timeout = limit;
  return c;
}

// What our side's handler saw on one stream.
struct Received {
  std::vector<std::uint8_t> bytes;
  bool eof = false;  // the stream ended cleanly
};

// Reads a stream to its end into `got`, keyed by stream id.
awaitable<void> sink(std::map<std::uint32_t, Received>* got, Stream s) {
  auto& r = (*got)[s.id()];
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) break;
    if (*n == 0) {
      r.eof = true;
      break;
    }
    r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

struct Case {
  std::string_view why;
  int bad_message = -1;         // flip a byte in this Noise message
  std::size_t handed_over = 0;  // wire bytes fed through decrypt() before the connection starts
  std::size_t piece = 0;        // 0: all at once before the start; else pieces written while it runs
  bool peer_closes = false;     // the peer ends its sending side right after the data
};

TEST(Connection, ReceivePipelineDeliversEveryByteOrFailsOnABadMessage) {
  const Case kCases[] = {
      {"one large read, decrypted in parts"},
      {"pieces cutting messages and length prefixes", -1, 0, 40001},
      {"tiny pieces", -1, 0, 3001},
      {"the negotiation left part of a message", -1, 2 + 65408 + 16 + 1000},
      {"the negotiation left part of a length prefix", -1, 1},
      {"data just before the peer's close", -1, 0, 0, true},
      {"data in pieces before the peer's close", -1, 0, 50000, true},
      {"bad message in the middle of a large read", 6},
      {"bad first message", 0},
      {"bad message in the middle, in pieces", 7, 0, 30000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why));
    asio::io_context io;
    asio::thread_pool crypto(2);  // after `io`: joined before it is destroyed

    // The peer's bytes: kStreams streams, each negotiating kSink with its data
    // pipelined behind the proposal, then FIN.
    YamuxSession peer_mux(YamuxSession::Role::Client);
    std::vector<std::vector<std::uint8_t>> sent(kStreams);
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto id = peer_mux.open_stream();
      ASSERT_TRUE(id);
      std::vector<std::uint8_t> msg;
      multistream_append(msg, kMultistreamHeader);
      multistream_append(msg, kSink);
      sent[i] = pattern(kPerStream, static_cast<std::uint32_t>(i));
      msg.insert(msg.end(), sent[i].begin(), sent[i].end());
      auto w = peer_mux.write(*id, msg);
      ASSERT_TRUE(w && *w == msg.size());
      peer_mux.close_write(*id);
    }
    std::vector<std::uint8_t> plain, wire;
    peer_mux.take_outbound(plain);
    auto peer_noise = keyed_transport(2, 1);
    peer_noise->encrypt(plain, wire);
    if (c.bad_message >= 0) {
      std::size_t at = 0;
      for (int m = 0; m < c.bad_message; ++m) at += 2 + (static_cast<std::size_t>(wire[at]) << 8 | wire[at + 1]);
      wire[at + 2 + 100] ^= 0x20;
    }
    // At most the plaintext before the bad message may reach the streams.
    const std::size_t limit =
        c.bad_message >= 0 ? static_cast<std::size_t>(c.bad_message) * kNoiseSendPlaintext : plain.size();

    // Our side: the first bytes go through the negotiation's decrypt(), as
    // when a connection is upgraded; what it completes is the early plaintext.
    auto ours = keyed_transport(1, 2);
    std::vector<std::uint8_t> early;
    ASSERT_TRUE(ours->decrypt(std::span(wire).first(c.handed_over), early));

    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io), mine(io);
    peer.connect(acc.local_endpoint());
    acc.accept(mine);
    // Room for the whole input, so that "all at once" is one large read.
    mine.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    peer.set_option(asio::socket_base::send_buffer_size(4 << 20));

    std::map<std::uint32_t, Received> got;
    auto registry = std::make_shared<ProtocolRegistry>();
    registry->handlers[std::string(kSink)] = [&got](Stream s) { return sink(&got, std::move(s)); };
    auto conn = std::make_shared<Connection>(std::move(mine), std::move(ours), std::move(early), Direction::Inbound,
                                             Ed25519Keypair::generate().peer_id(), Multiaddr(), registry,
                                             with_crypto(crypto.get_executor()));
    std::optional<NetError> closed;
    bool open_at_end = false;
    run(io, [&]() -> awaitable<void> {
      const auto rest = std::span(wire).subspan(c.handed_over);
      if (c.piece == 0) {
        co_await asio::async_write(peer, asio::buffer(rest.data(), rest.size()), use_nothrow);
        if (c.peer_closes) peer.shutdown(asio::socket_base::shutdown_send);
        asio::steady_timer settle(io, 20ms);
        co_await settle.async_wait(use_nothrow);
      }
      conn->start([&](const NetError& e) { closed = e; });
      for (std::size_t off = 0; c.piece > 0 && off < rest.size(); off += c.piece) {
        const std::size_t n = std::min(c.piece, rest.size() - off);
        auto [ec, _] = co_await asio::async_write(peer, asio::buffer(rest.data() + off, n), use_nothrow);
        if (ec) break;  // our side has closed
        asio::steady_timer gap(io, 1ms);
        co_await gap.async_wait(use_nothrow);
      }
      if (c.piece > 0 && c.peer_closes) peer.shutdown(asio::socket_base::shutdown_send);
      // Wait until the connection ended, or every stream did when the peer
      // keeps its side open. After the peer's close the streams' ends can be
      // read before the close itself is.
      for (int i = 0; i < 500; ++i) {
        std::size_t ended = 0;
        for (const auto& [_, r] : got) ended += r.eof;
        if ((ended == kStreams && !c.peer_closes) || closed) break;
        asio::steady_timer t(io, 10ms);
        co_await t.async_wait(use_nothrow);
      }
      open_at_end = !closed;
      conn->close();
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(use_nothrow);
    });

    std::size_t total = 0;
    for (const auto& [id, r] : got) {
      const std::size_t i = (id - 1) / 2;  // the client's ids are 1, 3, 5, ...
      ASSERT_LT(i, kStreams);
      EXPECT_LE(r.bytes.size(), sent[i].size());
      EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), sent[i].begin())) << "stream " << id << " got other bytes";
      total += r.bytes.size();
      if (c.bad_message < 0 || r.eof) {
        EXPECT_EQ(r.bytes.size(), sent[i].size()) << "stream " << id;
        EXPECT_TRUE(r.eof) << "stream " << id;
      }
    }
    if (c.bad_message < 0) {
      EXPECT_EQ(got.size(), kStreams);
      EXPECT_EQ(open_at_end, !c.peer_closes) << "only the peer's close ends the connection";
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code, Errc::Closed) << closed->full();
    } else {
      EXPECT_LE(total, limit) << "nothing from the bad message on reaches a stream";
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code, Errc::ProtocolViolation) << closed->full();
    }
  }
}

// A crypto pool that has been joined refuses the connection's large batch:
// the connection fails with the refusal, instead of waiting for ever for
// messages nobody decrypts.
TEST(Connection, AJoinedCryptoPoolFailsTheConnectionInsteadOfStallingIt) {
  asio::io_context io;
  WorkPool crypto(1);  // after `io`: gone before it
  crypto.join();
  YamuxSession peer_mux(YamuxSession::Role::Client);
  auto id = peer_mux.open_stream();
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> msg;
  multistream_append(msg, kMultistreamHeader);
  multistream_append(msg, kSink);
  const auto data = pattern(kPerStream, 1);
  msg.insert(msg.end(), data.begin(), data.end());
  auto w = peer_mux.write(*id, msg);
  ASSERT_TRUE(w && *w == msg.size());
  std::vector<std::uint8_t> plain, wire;
  peer_mux.take_outbound(plain);
  keyed_transport(2, 1)->encrypt(plain, wire);

  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io), mine(io);
  peer.connect(acc.local_endpoint());
  acc.accept(mine);
  mine.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  peer.set_option(asio::socket_base::send_buffer_size(4 << 20));
  std::map<std::uint32_t, Received> got;
  auto registry = std::make_shared<ProtocolRegistry>();
  registry->handlers[std::string(kSink)] = [&got](Stream s) { return sink(&got, std::move(s)); };
  auto conn = std::make_shared<Connection>(std::move(mine), keyed_transport(1, 2), std::vector<std::uint8_t>{},
                                           Direction::Inbound, Ed25519Keypair::generate().peer_id(), Multiaddr(),
                                           registry, with_crypto(crypto.get_executor()));
  std::optional<NetError> closed;
  run(io, [&]() -> awaitable<void> {
    // All of it in one read, large enough for the pool.
    co_await asio::async_write(peer, asio::buffer(wire), use_nothrow);
    asio::steady_timer settle(io, 20ms);
    co_await settle.async_wait(use_nothrow);
    conn->start([&](const NetError& e) { closed = e; });
    for (int i = 0; i < 500 && !closed; ++i) {
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(use_nothrow);
    }
    conn->close();
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(use_nothrow);
  });
  ASSERT_TRUE(closed) << "the connection waited for work the pool refused";
  EXPECT_EQ(closed->code, Errc::Closed) << closed->full();
  EXPECT_EQ(closed->what(), work_refused().what());
  EXPECT_TRUE(got.empty()) << "nothing undecrypted reaches a stream";
}

constexpr std::string_view kSource = "/test/source";

// How our side's writer fared.
struct WriteOutcome {
  bool done = false;
  NetResult<void> result;
  std::size_t written = 0;
  Clock::time_point at;
};

// Writes 1 MiB in 64 KiB pieces, stopping at the first error.
awaitable<void> source(WriteOutcome* out, Stream s) {
  const auto piece = pattern(64 * 1024, 7);
  for (int i = 0; i < 16 && out->result; ++i) {
    out->result = co_await s.write(piece);
    if (out->result) out->written += piece.size();
  }
  out->at = Clock::now();
  out->done = true;
}

TEST(Connection, AWriteOrACloseAgainstAPeerThatStopsReadingEndsAtTheWriteDeadline) {
  constexpr auto kDeadline = 300ms;
  const struct {
    std::string_view why;
    bool peer_drains_socket;  // the peer reads (and drops) the wire, so only the stream window stays shut
    bool close;               // we close the connection while the writer is stuck
  } kCases[] = {
      {"the peer reads nothing: the socket fills and the connection fails", false, false},
      {"the peer reads the socket but never the stream: the write fails, the connection stays", true, false},
      {"close() with output queued on a full socket ends unflushed", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why));
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io), mine(io);
    // Small buffers: the initial stream window (256 KiB) is more than the socket pair holds.
    peer.open(asio::ip::tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    peer.connect(acc.local_endpoint());
    acc.accept(mine);
    mine.set_option(asio::socket_base::send_buffer_size(16 << 10));

    WriteOutcome out;
    auto registry = std::make_shared<ProtocolRegistry>();
    registry->handlers[std::string(kSource)] = [&out](Stream s) { return source(&out, std::move(s)); };
    auto conn = std::make_shared<Connection>(std::move(mine), keyed_transport(1, 2), std::vector<std::uint8_t>{},
                                             Direction::Inbound, Ed25519Keypair::generate().peer_id(), Multiaddr(),
                                             registry, with_write_timeout(kDeadline));
    std::optional<NetError> closed;
    Clock::time_point closed_at{};
    bool open_at_end = false;
    run(io, [&]() -> awaitable<void> {
      conn->start([&](const NetError& e) {
        closed = e;
        closed_at = Clock::now();
      });
      // The peer opens a stream to kSource; our handler then writes into it.
      YamuxSession peer_mux(YamuxSession::Role::Client);
      auto id = peer_mux.open_stream();
      CO_ASSERT(id);
      std::vector<std::uint8_t> msg;
      multistream_append(msg, kMultistreamHeader);
      multistream_append(msg, kSource);
      CO_ASSERT(peer_mux.write(*id, msg));
      std::vector<std::uint8_t> plain, wire;
      peer_mux.take_outbound(plain);
      keyed_transport(2, 1)->encrypt(plain, wire);
      co_await asio::async_write(peer, asio::buffer(wire), use_nothrow);

      std::vector<std::uint8_t> sink(64 * 1024);
      const auto start = Clock::now();
      bool closing = false;
      while (Clock::now() - start < 10 * kDeadline) {
        if (c.peer_drains_socket) {
          while (peer.available() > 0) peer.read_some(asio::buffer(sink));
        }
        if (c.close && !closing && Clock::now() - start > kDeadline / 3) {
          conn->close();
          closing = true;
        }
        if (c.peer_drains_socket ? out.done : closed.has_value()) break;
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(use_nothrow);
      }
      open_at_end = !closed;
      CO_ASSERT(out.done || closed);
      // Bounded: the deadline, a watchdog tick and scheduling; well before the loop's limit.
      const auto ended = closed ? closed_at : out.at;
      EXPECT_LT(ended - start, 3 * kDeadline);
      EXPECT_GE(ended - start, kDeadline / 2);
      conn->close();
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(use_nothrow);
    });

    EXPECT_LT(out.written, 1u << 20) << "the writer cannot have finished: nothing was read";
    if (c.peer_drains_socket) {
      EXPECT_TRUE(open_at_end) << "a shut window fails the stream, not the connection";
      ASSERT_TRUE(out.done);
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().code, Errc::Timeout) << out.result.error().full();
    } else {
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code, c.close ? Errc::Closed : Errc::Timeout) << closed->full();
      EXPECT_TRUE(out.done) << "the stuck writer is woken by the failure";
      EXPECT_FALSE(out.result);
    }
  }
}

// How a writer in two stages fared: a first write, a pause, a second one.
struct StagedWrite {
  int stage = 0;  // 1 once the first write is done, 2 once the second began
  NetResult<void> first;
  NetResult<void> second;
  bool done = false;
};

// Writes `first_bytes`, waits `pause`, then writes 4 MiB.
awaitable<void> staged_source(StagedWrite* out, std::size_t first_bytes, Duration pause, Stream s) {
  out->first = co_await s.write(pattern(first_bytes, 1));
  if (out->first) {
    out->stage = 1;
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(use_nothrow);
    out->stage = 2;
    out->second = co_await s.write(pattern(4u << 20, 2));
  }
  out->done = true;
}

// A writer held back by the full send queue sleeps until the queue drains,
// however its stream's window fared before: neither a window found shut
// (and opened again) longer than the write time-out ago nor anything else
// makes it wake again and again, a core spinning while no byte can move.
// The wake-ups are counted as the handlers the connection's thread runs
// while the peer reads nothing: without progress there is next to nothing
// to do (the watchdog's ticks, the test's own polling) until the watchdog
// fails the connection.
TEST(Connection, AWriterHeldBackByTheSendQueueSleepsUntilItDrains) {
  constexpr auto kDeadline = 200ms;
  constexpr std::size_t kFirst = kYamuxInitialWindow + 64 * 1024;
  constexpr std::uint32_t kGrant = 16u << 20;  // the window the peer grants: room for both writes
  const struct {
    std::string_view why;
    bool window_shuts;  // the first write finds the window shut before the peer grants more
  } kCases[] = {
      {"the first write waited for the window, longer ago than the write time-out", true},
      {"the window never shut", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why));
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io), mine(io);
    // Small buffers: once the peer stops reading, the socket fills at once.
    peer.open(asio::ip::tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    peer.connect(acc.local_endpoint());
    acc.accept(mine);
    mine.set_option(asio::socket_base::send_buffer_size(16 << 10));

    // A small queue: the second write is held back by it long before its end.
    auto config = with_write_timeout(kDeadline);
    config.write_high_watermark = 64 << 10;
    StagedWrite out;
    auto registry = std::make_shared<ProtocolRegistry>();
    registry->handlers[std::string(kSource)] = [&out, pause = 2 * kDeadline](Stream s) {
      return staged_source(&out, kFirst, pause, std::move(s));
    };
    auto conn = std::make_shared<Connection>(std::move(mine), keyed_transport(1, 2), std::vector<std::uint8_t>{},
                                             Direction::Inbound, Ed25519Keypair::generate().peer_id(), Multiaddr(),
                                             registry, config);
    std::optional<NetError> closed;
    bool counting = false;
    std::size_t polls = 0;  // the test's own wake-ups while counting
    auto body = [&]() -> awaitable<void> {
      conn->start([&](const NetError& e) { closed = e; });
      YamuxSession peer_mux(YamuxSession::Role::Client);
      auto cipher = keyed_transport(2, 1);
      auto send = [&](std::vector<std::uint8_t> plain) -> awaitable<void> {
        std::vector<std::uint8_t> wire;
        cipher->encrypt(plain, wire);
        co_await asio::async_write(peer, asio::buffer(wire), use_nothrow);
      };
      auto id = peer_mux.open_stream();
      CO_ASSERT(id);
      std::vector<std::uint8_t> msg, plain, grant;
      multistream_append(msg, kMultistreamHeader);
      multistream_append(msg, kSource);
      CO_ASSERT(peer_mux.write(*id, msg));
      peer_mux.take_outbound(plain);
      YamuxHeader{YamuxType::WindowUpdate, 0, *id, kGrant}.encode(grant);
      if (!c.window_shuts) plain.insert(plain.end(), grant.begin(), grant.end());
      co_await send(std::move(plain));

      // The first write: the peer reads the socket (and drops what it
      // reads); where the window shuts, it grants more once the initial
      // window's bytes are in.
      std::vector<std::uint8_t> sink(64 * 1024);
      std::size_t drained = 0;
      bool granted = !c.window_shuts;
      for (const auto end = Clock::now() + 20s; out.stage < 2 && !out.done && Clock::now() < end;) {
        boost::system::error_code ec;
        while (!ec && peer.available(ec) > 0) drained += peer.read_some(asio::buffer(sink), ec);
        if (!granted && drained >= kYamuxInitialWindow) {
          // The writer, woken when its last bytes left the queue, waits for the window by now.
          asio::steady_timer t(io, 20ms);
          co_await t.async_wait(use_nothrow);
          co_await send(grant);
          granted = true;
        }
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(use_nothrow);
      }
      CO_ASSERT(out.first);
      CO_ASSERT(out.stage == 2);
      // The second write: the peer reads nothing more. The writer fills the
      // socket and the queue and waits; the watchdog ends it all.
      counting = true;
      for (const auto end = Clock::now() + 20s; !closed && Clock::now() < end; ++polls) {
        asio::steady_timer t(io, 20ms);
        co_await t.async_wait(use_nothrow);
      }
      counting = false;
      CO_ASSERT(closed);
      EXPECT_EQ(closed->code, Errc::Timeout) << closed->full();
      conn->close();
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(use_nothrow);
    };

    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body, [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    std::size_t handlers = 0;  // run while counting
    for (const auto end = Clock::now() + 60s; !done && Clock::now() < end;) {
      const bool counted = counting;
      if (io.run_one_for(100ms) > 0 && counted) ++handlers;
    }
    ASSERT_TRUE(done) << "test body did not finish in time";
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(out.done) << "the held-back writer is woken by the failure";
    EXPECT_FALSE(out.second);
    // Besides the test's polls: about 5 watchdog ticks and a few socket and
    // pipeline steps; a writer waking without progress runs thousands.
    EXPECT_LT(handlers, polls + 100) << "handlers run while no byte could move, " << polls << " of them the test's";
  }
}

// A peer that has asked for a protocol and waits for our answer is speaking,
// not holding the connection open: the limits do not push it out as silent
// while a busy node has yet to answer it. Once the request ends unanswered,
// nothing it did counts any more.
TEST(Connection, APeerWaitingForOurAnswerToItsProtocolRequestCountsAsSpeaking) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io), mine(io);
  peer.connect(acc.local_endpoint());
  acc.accept(mine);
  auto conn = std::make_shared<Connection>(std::move(mine), keyed_transport(1, 2), std::vector<std::uint8_t>{},
                                           Direction::Inbound, Ed25519Keypair::generate().peer_id(), Multiaddr(),
                                           std::make_shared<ProtocolRegistry>(), ConnectionConfig{});
  std::vector<bool> seen;  // has_run_protocol() before, during and after the request
  run(io, [&]() -> awaitable<void> {
    conn->start([](const NetError&) {});
    YamuxSession peer_mux(YamuxSession::Role::Client);
    auto cipher = keyed_transport(2, 1);
    auto send = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> plain, wire;
      peer_mux.take_outbound(plain);
      cipher->encrypt(plain, wire);
      co_await asio::async_write(peer, asio::buffer(wire), use_nothrow);
    };
    // Waits (2 s at most) for the connection to read what was sent.
    auto settle = [&](bool want) -> awaitable<void> {
      for (const auto end = Clock::now() + 2s; Clock::now() < end && conn->has_run_protocol() != want;) {
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(use_nothrow);
      }
    };
    seen.push_back(conn->has_run_protocol());
    // The header alone: our side waits for the protocol line.
    auto id = peer_mux.open_stream();
    CO_ASSERT(id);
    std::vector<std::uint8_t> msg;
    multistream_append(msg, kMultistreamHeader);
    CO_ASSERT(peer_mux.write(*id, msg));
    co_await send();
    co_await settle(true);
    seen.push_back(conn->has_run_protocol());
    peer_mux.reset(*id);
    co_await send();
    co_await settle(false);
    seen.push_back(conn->has_run_protocol());
    conn->close();
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(use_nothrow);
  });
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}))
      << "speaking: not before the request, while it waits for us, not once it was reset";
}

}  // namespace
}  // namespace p2p
