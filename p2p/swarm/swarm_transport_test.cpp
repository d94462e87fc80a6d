// Connections between two swarms of our own on loopback, over the swarm's
// dial and upgrade path: listen addresses, bulk transfer, concurrent streams,
// stream limit, peer id check, set-up time-outs, ping and refused protocols.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>

#include "p2p/multistream/multistream.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/tcp.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/test_bytes.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

using p2p::testing::kLoopback;
using p2p::testing::run;

using p2p::testing::pattern;

// A swarm with no protocol behaviour beyond the connection limits.
using Bare = ComposedBehaviour<ConnectionLimits>;
using BareSwarm = Swarm<Bare>;
using Event = BareSwarm::Event;

struct Peer {
  BareSwarm swarm;
  std::vector<Event> seen;  // every event read
  std::map<ConnectionId, std::shared_ptr<Connection>> live;

  Peer(asio::io_context& io, SwarmConfig cfg = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate(), std::make_unique<Bare>(), cfg) {}

  const PeerId& peer_id() const { return swarm.local_peer_id(); }

  void keep(const Event& e) {
    if (auto* est = std::get_if<SwarmConnectionEstablished>(&e))
      live[est->connection] = swarm.connection(est->connection);
    if (auto* cl = std::get_if<SwarmConnectionClosed>(&e)) live.erase(cl->connection);
    seen.push_back(e);
  }
  // The established connections, after reading the events queued so far.
  std::vector<std::shared_ptr<Connection>> connections() {
    while (auto e = swarm.poll_event()) keep(*e);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [_, c] : live) out.push_back(c);
    return out;
  }
  // Dials `addr` and waits for the outcome.
  awaitable<NetResult<std::shared_ptr<Connection>>> dial(Multiaddr addr) {
    auto id = swarm.dial(addr);
    if (!id) co_return std::unexpected(std::move(id.error()));
    while (auto e = co_await swarm.next_event()) {
      keep(*e);
      if (auto* f = std::get_if<OutgoingConnectionError>(&*e); f && f->connection == *id)
        co_return std::unexpected(f->error);
      if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e); est && est->connection == *id)
        co_return live.at(*id);
    }
    co_return net_fail(Errc::Closed, "swarm stopped");
  }
};

// Reads the stream to its end and answers with the SHA-256 of what came and its length.
awaitable<void> digest_handler(Stream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    EVP_DigestUpdate(md, buf.data(), *n);
    total += *n;
  }
  std::vector<std::uint8_t> out(32 + 8);
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out.data(), &len);
  EVP_MD_CTX_free(md);
  for (int i = 0; i < 8; ++i) out[32 + i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  co_await s.write(out);
  s.close_write();
}

// Echoes everything until the end of the stream.
awaitable<void> echo_handler(Stream s) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s.write(std::span(buf.data(), *n))) co_return;
  }
  s.close_write();
}

// Holds the stream open until the other side ends it.
awaitable<void> hold_handler(Stream s) {
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
  }
}

struct TwoNodes {
  asio::io_context io;
  Peer a;
  Peer b;
  Multiaddr a_addr;

  explicit TwoNodes(SwarmConfig ca = {}, SwarmConfig cb = {}) : a(io, ca), b(io, cb) {
    a.swarm.set_stream_handler("/test/digest", digest_handler);
    a.swarm.set_stream_handler("/test/echo", echo_handler);
    a.swarm.set_stream_handler("/test/hold", hold_handler);
    a.swarm.set_stream_handler(std::string(kPingProtocol), ping_handler);
    auto id = a.swarm.listen_on(kLoopback);
    EXPECT_TRUE(id) << id.error().full();
    a_addr = a.swarm.listen_addrs().at(0).with_p2p(a.peer_id());
  }
};

// The addresses a listener reports, each with its NewListenAddr event.
std::vector<Multiaddr> new_listen_addrs(Peer& p, ListenerId id) {
  p.connections();
  std::vector<Multiaddr> out;
  for (const auto& e : p.seen)
    if (auto* n = std::get_if<NewListenAddr>(&e); n && n->listener == id) out.push_back(n->address);
  return out;
}

TEST(SwarmTransport, ListenReportsRealPortAndInterfaces) {
  asio::io_context io;
  Peer h(io);
  auto first = h.swarm.listen_on(kLoopback);
  ASSERT_TRUE(first);
  const auto one = new_listen_addrs(h, *first);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one.at(0).components()[1].port(), 0) << one.at(0).to_string();
  auto second = h.swarm.listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(second);
  // The namespace has only lo, so 0.0.0.0 expands to 127.0.0.1 alone.
  const auto all = new_listen_addrs(h, *second);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.at(0).to_string().starts_with("/ip4/127.0.0.1/tcp/")) << all.at(0).to_string();
  EXPECT_EQ(h.swarm.listen_addrs(), (std::vector<Multiaddr>{one.at(0), all.at(0)}));
  auto bad = h.swarm.listen_on(*Multiaddr::parse("/dns4/localhost/tcp/0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Errc::InvalidAddress);
}

TEST(SwarmTransport, Transfers64MiBIntactThroughOneStream) {
  TwoNodes n;
  run(n.io, [&]() -> awaitable<void> {
    auto conn = co_await n.b.dial(n.a_addr);
    EXPECT_TRUE(conn) << conn.error().full();
    if (!conn) co_return;
    EXPECT_EQ((*conn)->remote_peer(), n.a.peer_id());
    std::vector<std::string> protos{"/test/digest"};
    auto s = co_await (*conn)->open_stream(protos);
    EXPECT_TRUE(s) << s.error().full();
    if (!s) co_return;
    constexpr std::size_t kTotal = 64u << 20;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (std::uint32_t i = 0; i < kTotal / (1u << 20); ++i) {
      auto chunk = pattern(1u << 20, i);
      EVP_DigestUpdate(md, chunk.data(), chunk.size());
      auto w = co_await s->write(chunk);
      EXPECT_TRUE(w) << w.error().full();
      if (!w) co_return;
    }
    s->close_write();
    std::vector<std::uint8_t> want(32);
    unsigned len = 0;
    EVP_DigestFinal_ex(md, want.data(), &len);
    EVP_MD_CTX_free(md);
    std::vector<std::uint8_t> got(40);
    auto r = co_await s->read_exact(got);
    EXPECT_TRUE(r) << r.error().full();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 32), want);
    std::uint64_t total = 0;
    for (int i = 32; i < 40; ++i) total = total << 8 | got[static_cast<std::size_t>(i)];
    EXPECT_EQ(total, kTotal);
  });
}

// What the framed reader below saw.
struct FramesSeen {
  std::size_t intact = 0;     // frames whose bytes were the expected ones
  std::optional<Errc> error;  // how the last read failed (none: clean end)
  bool done = false;
  asio::steady_timer* finished = nullptr;  // cancelled when done
  Duration give_up{0};                     // > 0: the read of frame give_up_frame is abandoned after this long
  std::uint32_t give_up_frame = 0;         // the frame the writer stops half-way through
  asio::steady_timer* release = nullptr;   // after giving up, holds the stream until cancelled
};

// Reads frames (4-byte big-endian length, then that many bytes of
// pattern(length, frame number)) with read_exact until the stream ends.
awaitable<void> frames_handler(FramesSeen* seen, Stream s) {
  using namespace asio::experimental::awaitable_operators;
  for (std::uint32_t i = 0;; ++i) {
    std::array<std::uint8_t, 4> hdr;
    auto h = co_await s.read_exact(hdr);
    if (!h) {
      if (h.error().code != Errc::Closed) seen->error = h.error().code;
      break;
    }
    const std::size_t len = std::size_t{hdr[0]} << 24 | std::size_t{hdr[1]} << 16 | std::size_t{hdr[2]} << 8 | hdr[3];
    auto body = std::make_unique<std::vector<std::uint8_t>>(len);
    if (seen->give_up.count() > 0 && i == seen->give_up_frame) {
      // Only the frame whose second half the writer holds back can time
      // out: earlier frames are read whole, however slow the machine is.
      asio::steady_timer limit(co_await asio::this_coro::executor, seen->give_up);
      auto r = co_await (s.read_exact(*body) || limit.async_wait(use_nothrow));
      if (r.index() == 1) {
        // The abandoned read's buffer goes away while the rest of its frame
        // is still on its way; the stream stays open.
        body.reset();
        seen->error = Errc::Timeout;
        seen->done = true;
        seen->finished->cancel();
        co_await seen->release->async_wait(use_nothrow);
        co_return;
      }
    } else if (auto r = co_await s.read_exact(*body); !r) {
      seen->error = r.error().code;
      break;
    }
    if (*body == pattern(len, i)) ++seen->intact;
  }
  seen->done = true;
  seen->finished->cancel();
}

TEST(SwarmTransport, LargeFrameReadsDeliverEveryByteWhateverIsBufferedAndEndCleanly) {
  enum class End { Fin, FinInFrame, ResetInFrame, ReaderGivesUp };
  const struct {
    const char* why;
    std::vector<std::size_t> frames;
    End end;  // after the frames, or half-way through the last one
    std::optional<Errc> error;
  } kCases[] = {
      {"4 MiB frames back to back", {4u << 20, 4u << 20, 4u << 20, 4u << 20}, End::Fin, std::nullopt},
      {"sizes around segments and slices",
       {1, 65535, 65536, 65537, 262145, 3u * (1u << 20) + 7, 100, 1u << 20, 5},
       End::Fin,
       std::nullopt},
      {"the writer half-closes inside a large frame", {1u << 20, 2u << 20}, End::FinInFrame, Errc::Closed},
      {"the writer resets inside a large frame", {1u << 20, 2u << 20}, End::ResetInFrame, Errc::StreamReset},
      {"the reader gives up inside a large frame", {1u << 20, 2u << 20}, End::ReaderGivesUp, Errc::Timeout},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    TwoNodes n;
    asio::steady_timer finished(n.io, Clock::time_point::max());
    asio::steady_timer release(n.io, Clock::time_point::max());
    FramesSeen seen;
    seen.finished = &finished;
    seen.release = &release;
    if (k.end == End::ReaderGivesUp) {
      seen.give_up = Duration{300};
      seen.give_up_frame = static_cast<std::uint32_t>(k.frames.size() - 1);
    }
    n.a.swarm.set_stream_handler("/test/frames", [&seen](Stream s) { return frames_handler(&seen, std::move(s)); });
    run(n.io, [&]() -> awaitable<void> {
      auto conn = co_await n.b.dial(n.a_addr);
      CO_ASSERT(conn);
      std::vector<std::string> protos{"/test/frames"};
      auto s = co_await (*conn)->open_stream(protos);
      CO_ASSERT(s);
      const bool cut = k.end != End::Fin;
      for (std::size_t f = 0; f < k.frames.size(); ++f) {
        const std::size_t len = k.frames[f];
        auto bytes = pattern(len, static_cast<std::uint32_t>(f));
        const std::array<std::uint8_t, 4> hdr{static_cast<std::uint8_t>(len >> 24),
                                              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                                              static_cast<std::uint8_t>(len)};
        CO_ASSERT(co_await s->write(hdr));
        const bool last = f + 1 == k.frames.size();
        const std::size_t now = cut && last ? len / 2 : len;
        CO_ASSERT(co_await s->write(std::span(bytes).first(now)));
        if (cut && last && k.end == End::ReaderGivesUp) {
          // More of it only once the reader has given up (within the window
          // the bytes read so far opened: the reader takes no more).
          co_await finished.async_wait(use_nothrow);
          CO_ASSERT(co_await s->write(std::span(bytes).subspan(now, 64u << 10)));
        }
      }
      if (k.end == End::ResetInFrame) s->reset();
      else s->close_write();
      if (!seen.done) co_await finished.async_wait(use_nothrow);
      // The connection still carries other streams.
      std::vector<std::string> echo{"/test/echo"};
      auto e = co_await (*conn)->open_stream(echo);
      CO_ASSERT(e);
      const auto ping = pattern(300000, 99);
      std::vector<std::uint8_t> back(ping.size());
      using namespace asio::experimental::awaitable_operators;
      auto writer = [](Stream& s, const std::vector<std::uint8_t>& d) -> awaitable<void> {
        co_await s.write(d);
        s.close_write();
      };
      auto reader = [](Stream& s, std::vector<std::uint8_t>& b) -> awaitable<bool> {
        co_return static_cast<bool>(co_await s.read_exact(b));
      };
      const bool echoed = co_await (writer(*e, ping) && reader(*e, back));
      EXPECT_TRUE(echoed && back == ping);
      release.cancel();
    });
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(seen.intact, k.frames.size() - (k.end == End::Fin ? 0 : 1));
    EXPECT_EQ(seen.error, k.error);
  }
}

TEST(SwarmTransport, HundredConcurrentStreams) {
  TwoNodes n;
  run(n.io, [&]() -> awaitable<void> {
    auto conn = co_await n.b.dial(n.a_addr);
    EXPECT_TRUE(conn) << conn.error().full();
    if (!conn) co_return;
    auto c = *conn;
    int ok = 0;
    int finished = 0;
    asio::steady_timer all_done(n.io, Clock::time_point::max());
    for (std::uint32_t i = 0; i < 100; ++i) {
      asio::co_spawn(
          n.io,
          [](std::shared_ptr<Connection> c, std::uint32_t i, int& ok, int& finished,
             asio::steady_timer& all_done) -> awaitable<void> {
            std::vector<std::string> protos{"/test/echo"};
            auto s = co_await c->open_stream(protos);
            if (s) {
              const auto data = pattern(200 * 1024 + i, i);
              // Write and read at once: the echo cannot buffer a whole message past its window.
              auto writer = [](Stream& s, const std::vector<std::uint8_t>& d) -> awaitable<void> {
                co_await s.write(d);
                s.close_write();
              };
              std::vector<std::uint8_t> back(data.size());
              using namespace asio::experimental::awaitable_operators;
              auto reader = [](Stream& s, std::vector<std::uint8_t>& b) -> awaitable<bool> {
                co_return static_cast<bool>(co_await s.read_exact(b));
              };
              const bool r = co_await (writer(*s, data) && reader(*s, back));
              if (r && back == data) ++ok;
            }
            if (++finished == 100) all_done.cancel();
          }(c, i, ok, finished, all_done),
          asio::detached);
    }
    co_await all_done.async_wait(use_nothrow);
    EXPECT_EQ(ok, 100);
  });
}

TEST(SwarmTransport, StreamLimitRefusesThe513thStream) {
  // The receive windows of 512 streams, so that the count is what limits them.
  SwarmConfig listener;
  listener.connection.yamux.max_connection_window = 512ull * kYamuxInitialWindow;
  SwarmConfig dialer = listener;
  dialer.connection.yamux.max_streams = 1000;  // let the remote enforce its limit
  dialer.connection.yamux.max_connection_window = 1000ull * kYamuxInitialWindow;
  TwoNodes n(listener, dialer);
  run(n.io, [&]() -> awaitable<void> {
    auto conn = co_await n.b.dial(n.a_addr);
    EXPECT_TRUE(conn) << conn.error().full();
    if (!conn) co_return;
    std::vector<Stream> held;
    std::vector<std::string> protos{"/test/hold"};
    for (int i = 0; i < 512; ++i) {
      auto s = co_await (*conn)->open_stream(protos);
      EXPECT_TRUE(s) << i << ": " << s.error().full();
      if (!s) co_return;
      held.push_back(std::move(*s));
    }
    auto refused = co_await (*conn)->open_stream(protos);
    CO_ASSERT(!(refused));
    EXPECT_EQ(refused.error().code, Errc::StreamReset) << refused.error().full();

    // Locally, a session at its limit refuses to open one more.
    auto back = n.a.connections();
    EXPECT_EQ(back.size(), 1u);
    if (back.empty()) co_return;
    std::vector<std::string> echo{"/test/echo"};
    auto local = co_await back[0]->open_stream(echo);
    CO_ASSERT(!(local));
    EXPECT_EQ(local.error().code, Errc::StreamLimit) << local.error().full();

    // Closing one frees a place.
    held.pop_back();
    asio::steady_timer t(n.io, 100ms);
    co_await t.async_wait(use_nothrow);
    auto again = co_await (*conn)->open_stream(protos);
    EXPECT_TRUE(again) << again.error().full();
  });
}

TEST(SwarmTransport, OwnerCloseEndsWaitingStreamOperations) {
  TwoNodes n;
  run(n.io, [&]() -> awaitable<void> {
    auto conn = co_await n.b.dial(n.a_addr);
    CO_ASSERT(conn);
    std::vector<std::string> protos{"/test/hold"};
    auto s = co_await (*conn)->open_stream(protos);
    CO_ASSERT(s);
    // Close from the owner while a read waits for data that never comes.
    asio::steady_timer later(n.io, 50ms);
    later.async_wait([c = *conn](boost::system::error_code) { c->close(); });
    std::array<std::uint8_t, 16> buf;
    const auto start = Clock::now();
    auto r = co_await s->read_some(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, Errc::Closed) << r.error().full();
    EXPECT_LT(Clock::now() - start, 2s);
    auto w = co_await s->write(buf);
    EXPECT_FALSE(w);
    std::vector<std::string> more{"/test/echo"};
    auto again = co_await (*conn)->open_stream(more);
    EXPECT_FALSE(again);
    asio::steady_timer t(n.io, 200ms);
    co_await t.async_wait(use_nothrow);
    EXPECT_TRUE(n.a.connections().empty()) << "the remote saw the connection end";
    EXPECT_TRUE(n.b.connections().empty());
  });
}

TEST(SwarmTransport, DialWithWrongPeerIdIsRefused) {
  TwoNodes n;
  run(n.io, [&]() -> awaitable<void> {
    const auto other = Ed25519Keypair::generate().peer_id();
    auto conn = co_await n.b.dial(n.a_addr.without_p2p().with_p2p(other));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().code, Errc::PeerIdMismatch) << conn.error().full();
    }
    EXPECT_TRUE(n.b.connections().empty());
    // Without a /p2p component any identity is accepted and reported.
    auto any = co_await n.b.dial(n.a_addr.without_p2p());
    EXPECT_TRUE(any) << any.error().full();
    if (any) {
      EXPECT_EQ((*any)->remote_peer(), n.a.peer_id());
    }
  });
}

TEST(SwarmTransport, StalledHandshakeTimesOutBothWays) {
  SwarmConfig quick;
  quick.setup_timeout = 300ms;
  asio::io_context io;
  Peer host(io, quick);
  ASSERT_TRUE(host.swarm.listen_on(kLoopback));
  const auto addrs = host.swarm.listen_addrs();
  run(io, [&]() -> awaitable<void> {
    // A listener that agrees on /noise and then says nothing more.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    asio::co_spawn(
        io,
        [](asio::ip::tcp::acceptor& acc) -> awaitable<void> {
          auto [ec, sock] = co_await acc.async_accept(use_nothrow);
          std::vector<std::uint8_t> hello;
          multistream_append(hello, kMultistreamHeader);
          multistream_append(hello, "/noise");
          co_await asio::async_write(sock, asio::buffer(hello), use_nothrow);
          asio::steady_timer t(sock.get_executor(), 5s);
          co_await t.async_wait(use_nothrow);
        }(acc),
        asio::detached);
    const auto start = Clock::now();
    auto conn = co_await host.dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().code, Errc::Timeout) << conn.error().full();
    }
    // Ended by our bound (a time-out, never before it), not by the listener's 5 s.
    EXPECT_GE(took, 300ms);

    // A dialer that connects and sends nothing is dropped by our listener
    // (the kernel hands it over silent after about a second; the set-up's
    // bound then ends it).
    const std::size_t mark = host.seen.size();
    asio::ip::tcp::socket mute(io);
    co_await mute.async_connect(*tcp_endpoint(addrs.at(0)), use_nothrow);
    for (auto give_up = Clock::now() + 20s; host.seen.size() - mark < 2 && Clock::now() < give_up;) {
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(use_nothrow);
      host.connections();
    }
    CO_ASSERT((host.seen.size() - mark) == (2u));
    EXPECT_TRUE(std::holds_alternative<IncomingConnection>(host.seen[mark]));
    auto* failed = std::get_if<IncomingConnectionError>(&host.seen[mark + 1]);
    CO_ASSERT(failed);
    EXPECT_EQ(failed->error.code, Errc::Timeout);
    // Our side sent its multistream header, then must have closed the socket.
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    for (int i = 0; i < 10 && !ec; ++i) {
      auto [e, got] = co_await mute.async_read_some(asio::buffer(buf), use_nothrow);
      (void)got;
      ec = e;
    }
    EXPECT_EQ(ec, asio::error::eof) << "the listener should have closed the stalled connection";
    acc.close();
  });
}

TEST(SwarmTransport, PingMeasuresRoundTripAndUnservedProtocolsAreRefused) {
  TwoNodes n;
  run(n.io, [&]() -> awaitable<void> {
    auto conn = co_await n.b.dial(n.a_addr);
    EXPECT_TRUE(conn) << conn.error().full();
    if (!conn) co_return;
    std::vector<std::string> protos{std::string(kPingProtocol)};
    auto s = co_await (*conn)->open_stream(protos);
    EXPECT_TRUE(s) << s.error().full();
    if (!s) co_return;
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await ping_once(*s);
      EXPECT_TRUE(rtt) << rtt.error().full();
      if (rtt) {
        EXPECT_LT(*rtt, 1s);
      }
    }
    std::vector<std::string> nope{"/not/served/1.0.0"};
    auto refused = co_await (*conn)->open_stream(nope);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().code, Errc::ProtocolNotSupported);
    }
    (*conn)->close();
    asio::steady_timer t(n.io, 200ms);
    co_await t.async_wait(use_nothrow);
    EXPECT_TRUE(n.a.connections().empty());
  });
}

}  // namespace
}  // namespace p2p
