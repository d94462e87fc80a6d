/*
 * Unit tests drive the RequestResponse core directly, with no swarm or streams: each test calls
 * methods such as send_request, on_outbound_stream_opened, on_inbound_stream, on_stream_data,
 * on_stream_eof, on_deadline and on_connection_closed with explicit times. It then drains
 * next_action() and next_event() to check what the core asked for and what it reported. A small
 * text codec with adjustable limits supplies the bodies. The tests cover body limits, time-outs,
 * the per-connection inbound stream cap, failure kinds, the per-connection and node-wide inbound
 * byte budgets, and BodyReader's buffer growth.
 */
#include "p2p/protocols/request_response/request_response.hpp"

#include <gtest/gtest.h>

#include <map>

#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bodies are the text's bytes; a body reading "bad" does not decode.
struct TextCodec {
  using Request = std::string;
  using Response = std::string;
  // Defaults of 1 MiB for requests and 10 MiB for responses, returned by max_request_bytes() and
  // max_response_bytes(). The limit test checks a body of exactly these sizes and one of a byte
  // more.
  std::size_t request_limit = 1048576;
  std::size_t response_limit = 10485760;

  std::string protocol() const { return "/test/text/1"; }
  std::size_t max_request_bytes() const { return request_limit; }
  std::size_t max_response_bytes() const { return response_limit; }
  static Bytes encode(const std::string& s) { return Bytes(s.begin(), s.end()); }
  static velquin::Result<std::string> decode(std::span<const std::uint8_t> b) {
    std::string s(b.begin(), b.end());
    // "bad" is the only body that decode refuses. Tests send it to get an undecodable request or
    // response, which the core reports as an Io failure with this text as its detail.
    if (s == "bad") return velquin::fail("undecodable body");
    return s;
  }
  Bytes encode_request(const std::string& s) const { return encode(s); }
  velquin::Result<std::string> decode_request(std::span<const std::uint8_t> b) const { return decode(b); }
  Bytes encode_response(const std::string& s) const { return encode(s); }
  velquin::Result<std::string> decode_response(std::span<const std::uint8_t> b) const { return decode(b); }
};
using Rr = RequestResponse<TextCodec>;

// A fixed time base. Every time the tests pass is an offset from it, so deadlines can be compared
// exactly.
const TimePoint t0 = TimePoint{} + 1000h;

TextCodec text_codec(std::size_t request_limit = 1048576, std::size_t response_limit = 10485760) {
  return TextCodec{request_limit, response_limit};
}

// Gives a distinct PeerId for each byte n by wrapping the SHA-256 multihash of that byte. value()
// assumes from_bytes accepts a multihash.
PeerId peer_named(std::uint8_t n) { return PeerId::from_bytes(Multihash::sha2_256(Bytes{n}).to_bytes()).value(); }

// Drains the core's action queue, so each call returns only what was queued since the previous
// drain.
std::vector<RrAction> actions(Rr& rr) {
  std::vector<RrAction> out;
  while (auto a = rr.next_action()) out.push_back(std::move(*a));
  return out;
}
// Drains the event queue the same way, so later checks see only new events.
std::vector<Rr::Event> events(Rr& rr) {
  std::vector<Rr::Event> out;
  while (auto e = rr.next_event()) out.push_back(std::move(*e));
  return out;
}

TEST(RequestResponse, DefaultConfiguration) {
  const RequestResponseConfig c;
  EXPECT_EQ(c.request_timeout, 30s);
  EXPECT_EQ(c.max_concurrent_inbound_streams, 100u);
}

// The request goes out as one write with close set. The response arrives a byte at a time and
// completes only at end of stream. After the response nothing is pending and no deadline remains.
TEST(RequestResponse, OutboundRequestAndResponseInPieces) {
  Rr rr(text_codec());
  const PeerId peer = peer_named(1);
  const auto id = rr.send_request(peer, "get it", t0);
  auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrOpenStream>(a[0]).id, id);
  EXPECT_EQ(std::get<RrOpenStream>(a[0]).peer, peer);

  // Request id, connection 7, stream 70: the write must name stream 70.
  rr.on_outbound_stream_opened(id, 7, 70, t0 + 1s);
  a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  const auto& w = std::get<RrWrite>(a[0]);
  EXPECT_EQ(w.stream, 70u);
  EXPECT_EQ(w.data, Bytes({'g', 'e', 't', ' ', 'i', 't'}));
  EXPECT_TRUE(w.close);

  const std::string answer = "here it is";
  for (char ch : answer) rr.on_stream_data(70, Bytes{static_cast<std::uint8_t>(ch)}, t0 + 2s);
  EXPECT_TRUE(events(rr).empty());  // complete only at the half-close
  rr.on_stream_eof(70, t0 + 2s);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 1u);
  const auto& r = std::get<RrResponse<std::string>>(e[0]);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.peer, peer);
  EXPECT_EQ(r.response, answer);
  EXPECT_EQ(rr.pending_outbound(), 0u);
  EXPECT_FALSE(rr.next_deadline());
}

// Each case splits its body into two pieces, so the limit is checked across pieces and not per
// piece. For 1048577 bytes that is 524288 then 524289.
TEST(RequestResponse, BodiesAtTheirLimitPassAndOneByteMoreFails) {
  const struct {
    const char* why;
    bool inbound;  // a request body we read, or a response body we read
    std::size_t size;
    bool ok;
  } cases[] = {
      {"request of exactly 1 MiB", true, 1048576, true},
      {"request one byte over 1 MiB", true, 1048577, false},
      {"response of exactly 10 MiB", false, 10485760, true},
      {"response one byte over 10 MiB", false, 10485761, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rr rr(text_codec());
    const PeerId peer = peer_named(2);
    const Bytes half(c.size / 2, 'x');
    const Bytes rest(c.size - half.size(), 'y');
    StreamId stream = 5;
    if (c.inbound) {
      ASSERT_TRUE(rr.on_inbound_stream(1, peer, stream, t0));
    } else {
      const auto id = rr.send_request(peer, "q", t0);
      rr.on_outbound_stream_opened(id, 1, stream, t0);
      // Drops the request's write so that only a reset can remain in the actions read below.
      actions(rr);
    }
    rr.on_stream_data(stream, half, t0);
    rr.on_stream_data(stream, rest, t0);
    rr.on_stream_eof(stream, t0);
    const auto e = events(rr);
    const auto a = actions(rr);
    ASSERT_EQ(e.size(), 1u);
    if (c.ok) {
      EXPECT_TRUE(a.empty());
      if (c.inbound) {
        EXPECT_EQ(std::get<RrInboundRequest<std::string>>(e[0]).request.size(), c.size);
      } else {
        EXPECT_EQ(std::get<RrResponse<std::string>>(e[0]).response.size(), c.size);
      }
      continue;
    }
    // Refused, not truncated: a failure and the stream reset.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(std::get<RrReset>(a[0]).stream, stream);
    const std::string limit = c.inbound ? "1048576" : "10485760";
    if (c.inbound) {
      const auto& f = std::get<RrInboundFailure>(e[0]);
      EXPECT_EQ(f.kind, InboundFailure::Io);
      EXPECT_EQ(f.detail, "body exceeds the limit of " + limit + " bytes");
    } else {
      const auto& f = std::get<RrOutboundFailure>(e[0]);
      EXPECT_EQ(f.kind, OutboundFailure::Io);
      EXPECT_EQ(f.detail, "body exceeds the limit of " + limit + " bytes");
    }
  }
}

// Both limits are 4 bytes, so the 5-byte "12345" is refused before any stream is asked for.
// send_request queues no RrOpenStream and reports an Io failure at once.
TEST(RequestResponse, OversizedBodiesAreNotSent) {
  Rr rr(text_codec(4, 4));
  const PeerId peer = peer_named(3);
  const auto id = rr.send_request(peer, "12345", t0);
  EXPECT_TRUE(actions(rr).empty());
  auto e = events(rr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<RrOutboundFailure>(e[0]).id, id);
  EXPECT_EQ(std::get<RrOutboundFailure>(e[0]).kind, OutboundFailure::Io);

  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 9, t0));
  rr.on_stream_data(9, Bytes{'q'}, t0);
  rr.on_stream_eof(9, t0);
  e = events(rr);
  const auto in = std::get<RrInboundRequest<std::string>>(e.at(0)).id;
  // A response over the limit is an error returned to the caller, and the requester's stream 9 is
  // reset as well.
  auto sent = rr.send_response(in, "12345");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().what(), "response body exceeds the limit of 4 bytes");
  const auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrReset>(a[0]).stream, 9u);
}

// The stream opens at t0+1s, yet the deadline is t0+5s: the time-out counts from send_request. One
// nanosecond earlier nothing fires.
TEST(RequestResponse, OutboundTimeoutAtTheConfiguredValue) {
  RequestResponseConfig config;
  config.request_timeout = 5s;
  Rr rr(text_codec(), config);
  const PeerId peer = peer_named(4);
  const auto id = rr.send_request(peer, "q", t0);
  rr.on_outbound_stream_opened(id, 1, 11, t0 + 1s);
  actions(rr);
  EXPECT_EQ(rr.next_deadline(), t0 + 5s);
  rr.on_deadline(t0 + 5s - 1ns);
  EXPECT_TRUE(events(rr).empty());
  rr.on_deadline(t0 + 5s);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<RrOutboundFailure>(e[0]).kind, OutboundFailure::Timeout);
  EXPECT_EQ(std::get<RrOutboundFailure>(e[0]).id, id);
  const auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrReset>(a[0]).stream, 11u);
  // A late response is ignored.
  rr.on_stream_data(11, Bytes{'x'}, t0 + 6s);
  rr.on_stream_eof(11, t0 + 6s);
  EXPECT_TRUE(events(rr).empty());
}

// After an inbound request times out, its channel id is dead: send_response fails with "the
// inbound stream is gone".
TEST(RequestResponse, InboundTimeoutThenTheResponseCannotBeSent) {
  RequestResponseConfig config;
  config.request_timeout = 2s;
  Rr rr(text_codec(), config);
  const PeerId peer = peer_named(5);
  ASSERT_TRUE(rr.on_inbound_stream(3, peer, 12, t0));
  rr.on_stream_data(12, Bytes{'q'}, t0);
  rr.on_stream_eof(12, t0);
  const auto in = std::get<RrInboundRequest<std::string>>(events(rr).at(0)).id;
  rr.on_deadline(t0 + 2s);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<RrInboundFailure>(e[0]).kind, InboundFailure::Timeout);
  EXPECT_EQ(std::get<RrInboundFailure>(e[0]).id, in);
  auto sent = rr.send_response(in, "late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().what(), "the inbound stream is gone");
}

// Streams 0 to 99 fill connection 1 up to the default cap of 100. The 101st call returns false and
// queues that stream's reset.
TEST(RequestResponse, The101stConcurrentInboundStreamIsRefused) {
  Rr rr(text_codec());
  const PeerId peer = peer_named(6);
  for (StreamId s = 0; s < 100; ++s) ASSERT_TRUE(rr.on_inbound_stream(1, peer, s, t0)) << s;
  EXPECT_EQ(rr.inbound_streams(1), 100u);
  EXPECT_FALSE(rr.on_inbound_stream(1, peer, 100, t0));
  auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrReset>(a[0]).stream, 100u);
  // The limit is per connection.
  EXPECT_TRUE(rr.on_inbound_stream(2, peer, 200, t0));
  // Answering one request frees a place.
  rr.on_stream_data(0, Bytes{'q'}, t0);
  rr.on_stream_eof(0, t0);
  const auto in = std::get<RrInboundRequest<std::string>>(events(rr).at(0)).id;
  // Sending the response writes and closes stream 0, which frees its place: stream 101 is accepted
  // and 102 is refused again.
  ASSERT_TRUE(rr.send_response(in, "a"));
  a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrWrite>(a[0]).stream, 0u);
  EXPECT_TRUE(std::get<RrWrite>(a[0]).close);
  EXPECT_TRUE(rr.on_inbound_stream(1, peer, 101, t0));
  EXPECT_FALSE(rr.on_inbound_stream(1, peer, 102, t0));
}

// Covers how each cause of failure maps to a kind: a refused protocol gives UnsupportedProtocols,
// a closed connection gives ConnectionClosed for both directions, and a stream error or an
// undecodable response gives Io.
TEST(RequestResponse, FailureKinds) {
  Rr rr(text_codec());
  const PeerId peer = peer_named(7);

  // The peer does not speak the protocol.
  const auto unsupported = rr.send_request(peer, "q", t0);
  rr.on_outbound_stream_failed(unsupported, OutboundFailure::UnsupportedProtocols, "protocol refused", t0);

  // The connection closes under an outbound and an inbound request.
  const auto out = rr.send_request(peer, "q", t0);
  rr.on_outbound_stream_opened(out, 4, 40, t0);
  ASSERT_TRUE(rr.on_inbound_stream(4, peer, 41, t0));
  rr.on_stream_data(41, Bytes{'q'}, t0);
  rr.on_stream_eof(41, t0);

  // A reset stream and an undecodable response.
  const auto reset = rr.send_request(peer, "q", t0);
  rr.on_outbound_stream_opened(reset, 5, 50, t0);
  const auto bad = rr.send_request(peer, "q", t0);
  rr.on_outbound_stream_opened(bad, 5, 51, t0);
  auto first = events(rr);
  ASSERT_EQ(first.size(), 2u);
  // first[0] is the UnsupportedProtocols failure and first[1] the request read whole from stream
  // 41. Requests still waiting for a response add no event.
  const auto in = std::get<RrInboundRequest<std::string>>(first[1]).id;

  // Closing connection 4 fails both `out` (stream 40) and the inbound request on stream 41. That
  // makes four events together with the reset stream 50 and the undecodable stream 51.
  rr.on_connection_closed(4, t0);
  rr.on_stream_error(50, "stream reset", t0);
  rr.on_stream_data(51, Bytes{'b', 'a', 'd'}, t0);
  rr.on_stream_eof(51, t0);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 4u);
  // Outbound failures are keyed by id, so the test does not depend on the order of the four
  // events.
  std::map<OutboundRequestId, OutboundFailure> kinds;
  for (const auto& ev : e) {
    if (const auto* f = std::get_if<RrOutboundFailure>(&ev)) kinds[f->id] = f->kind;
  }
  EXPECT_EQ(std::get<RrOutboundFailure>(first[0]).kind, OutboundFailure::UnsupportedProtocols);
  EXPECT_EQ(std::get<RrOutboundFailure>(first[0]).id, unsupported);
  EXPECT_EQ(kinds.at(out), OutboundFailure::ConnectionClosed);
  EXPECT_EQ(kinds.at(reset), OutboundFailure::Io);
  EXPECT_EQ(kinds.at(bad), OutboundFailure::Io);
  bool inbound_closed = false;
  for (const auto& ev : e) {
    if (const auto* f = std::get_if<RrInboundFailure>(&ev)) {
      inbound_closed = f->id == in && f->kind == InboundFailure::ConnectionClosed;
    }
  }
  EXPECT_TRUE(inbound_closed);
  EXPECT_EQ(rr.send_response(in, "too late").error().what(), "the inbound stream is gone");
  EXPECT_EQ(rr.inbound_streams(4), 0u);
  EXPECT_EQ(to_string(OutboundFailure::UnsupportedProtocols), "UnsupportedProtocols");
  EXPECT_EQ(to_string(InboundFailure::ConnectionClosed), "ConnectionClosed");
}

TEST(RequestResponse, AnUndecodableRequestIsAnInboundFailure) {
  Rr rr(text_codec());
  const PeerId peer = peer_named(8);
  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 1, t0));
  rr.on_stream_data(1, Bytes{'b', 'a', 'd'}, t0);
  rr.on_stream_eof(1, t0);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<RrInboundFailure>(e[0]).kind, InboundFailure::Io);
  EXPECT_EQ(std::get<RrInboundFailure>(e[0]).detail, "undecodable body");
  EXPECT_EQ(rr.inbound_streams(1), 0u);
  const auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrReset>(a[0]).stream, 1u);
}

// Bytes of `n` for a request body.
Bytes body_of(std::size_t n) { return Bytes(n, 'b'); }

// True when any action in `a` resets `stream`.
bool reset_of(const std::vector<RrAction>& a, StreamId stream) {
  for (const auto& x : a)
    if (const auto* r = std::get_if<RrReset>(&x); r && r->stream == stream) return true;
  return false;
}

// What partly received requests make this side hold is bounded per
// connection: a stream or body that would pass its connection's budget is
// reset, the others go on. A body is charged at the capacity its reader
// keeps (here the size of its one piece), a stream at kInboundStreamCharge.
TEST(RequestResponse, AConnectionsInboundBudgetResetsWhatWouldPassIt) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kKiB = 1024;
  RequestResponseConfig config;
  // With 0, the per-connection budget is the smallest allowed: one request at the codec's limit
  // plus its stream's charge, as the assertion below checks.
  config.max_inbound_bytes_per_connection = 0;  // the least allowed: one request at the limit and its stream
  Rr rr(text_codec(kLimit), config);
  ASSERT_EQ(rr.inbound_budget_per_connection(), kLimit + kInboundStreamCharge);
  const PeerId peer = peer_named(9);
  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 1, t0));
  rr.on_stream_data(1, body_of(40 * kKiB), t0);
  EXPECT_EQ(rr.inbound_bytes(1), kInboundStreamCharge + 40 * kKiB);
  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 2, t0));
  rr.on_stream_data(2, body_of(12 * kKiB), t0);
  EXPECT_TRUE(actions(rr).empty()) << "68 KiB of 72: within the budget";
  // Taking one more byte would make stream 2's 12 KiB buffer double to 24 KiB, which passes the
  // budget. Only stream 2 is reset, and its charge comes back, leaving stream 1 as it was.
  rr.on_stream_data(2, body_of(1), t0);
  auto e = events(rr);
  ASSERT_EQ(e.size(), 1u) << "the body's buffer would double to 24 KiB, past the budget";
  EXPECT_EQ(std::get<RrInboundFailure>(e[0]).detail, kInboundBudgetExceeded);
  EXPECT_TRUE(reset_of(actions(rr), 2));
  EXPECT_EQ(rr.inbound_bytes(1), kInboundStreamCharge + 40 * kKiB) << "the reset request gave its bytes back";
  EXPECT_TRUE(rr.on_inbound_stream(2, peer, 3, t0)) << "another connection has its own budget";

  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 4, t0));
  rr.on_stream_data(4, body_of(10 * kKiB), t0);
  // Stream 1's buffer would grow from 40 KiB to 64 KiB. With stream 4's 10 KiB and both charges
  // that passes the budget, so the request being grown is reset even though it is older.
  rr.on_stream_data(1, body_of(16 * kKiB), t0);  // its buffer would grow by 24 KiB
  EXPECT_TRUE(reset_of(actions(rr), 1)) << "an older request is reset as well as a newer one";
  EXPECT_EQ(rr.inbound_bytes(1), kInboundStreamCharge + 10 * kKiB);
  rr.on_stream_eof(4, t0);
  e = events(rr);
  ASSERT_EQ(e.size(), 2u) << "the failure of 1, then the request of 4";
  // At end of stream the body is handed over and its bytes released. The stream's charge stays
  // until the response is sent, after which the connection holds nothing.
  EXPECT_EQ(rr.inbound_bytes(1), kInboundStreamCharge) << "a request read whole keeps only its stream's charge";
  ASSERT_TRUE(rr.send_response(std::get<RrInboundRequest<std::string>>(e[1]).id, "a"));
  EXPECT_EQ(rr.inbound_bytes(1), 0u);

  // The largest request the codec allows fits a connection on its own.
  ASSERT_TRUE(rr.on_inbound_stream(1, peer, 5, t0));
  // A 64 KiB body plus its stream's charge fills the budget exactly, so stream 5 stays and the
  // next stream's charge has no room.
  rr.on_stream_data(5, body_of(kLimit), t0);
  EXPECT_FALSE(rr.on_inbound_stream(1, peer, 6, t0)) << "no room left for another stream's charge";
  const auto a = actions(rr);
  EXPECT_TRUE(reset_of(a, 6));
  EXPECT_FALSE(reset_of(a, 5));
  rr.on_stream_eof(5, t0);
  EXPECT_EQ(events(rr).size(), 1u);
  EXPECT_TRUE(rr.on_inbound_stream(1, peer, 7, t0));
}

// The node's budget: a connection that holds more than the requester would
// gives way (its largest partly received request is reset); connections that
// hold as much as the requester do not push each other out. A request not
// read whole within the time-out is reset and gives its bytes back.
TEST(RequestResponse, TheNodesInboundBudgetTakesFromTheBusiestConnection) {
  // Each connection's budget is 72 KiB and the node's is 200 KiB. Connections 1 and 2 each hold a
  // 60 KiB body plus a stream charge.
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kBig = 60 * 1024;
  RequestResponseConfig config;
  config.request_timeout = 5s;
  config.max_inbound_bytes_per_connection = 0;  // 72 KiB
  config.max_inbound_bytes_total = 200 * 1024;
  Rr rr(text_codec(kLimit), config);
  const PeerId peer = peer_named(10);
  for (ConnectionId c = 1; c <= 2; ++c) {
    ASSERT_TRUE(rr.on_inbound_stream(c, peer, c, t0));
    rr.on_stream_data(c, body_of(kBig), t0);
  }
  ASSERT_TRUE(rr.on_inbound_stream(3, peer, 3, t0));
  // A third connection holding the same would pass the 200 KiB total. No connection holds more
  // than it would, so its own stream 3 is reset.
  rr.on_stream_data(3, body_of(kBig), t0 + 1s);
  EXPECT_TRUE(reset_of(actions(rr), 3)) << "connection 3 would hold what 1 and 2 do: nobody gives way to it";
  EXPECT_EQ(events(rr).size(), 1u);
  ASSERT_TRUE(rr.on_inbound_stream(3, peer, 4, t0 + 1s));
  // 10 KiB less than kBig fits under the total. Connection 3 now holds less than 1 and 2.
  rr.on_stream_data(4, body_of(kBig - 10 * 1024), t0 + 1s);
  EXPECT_EQ(rr.inbound_bytes(), 2 * (kInboundStreamCharge + kBig) + kInboundStreamCharge + kBig - 10 * 1024);

  // A small request on a fifth connection: its stream's charge passes the
  // total, and connection 1 (the first of the busiest) gives way.
  ASSERT_TRUE(rr.on_inbound_stream(5, peer, 5, t0 + 1s));
  EXPECT_TRUE(reset_of(actions(rr), 1));
  const auto gave_way = events(rr);
  ASSERT_EQ(gave_way.size(), 1u);
  EXPECT_EQ(std::get<RrInboundFailure>(gave_way[0]).detail, kInboundBudgetExceeded);
  rr.on_stream_data(5, Bytes{'q'}, t0 + 1s);
  rr.on_stream_eof(5, t0 + 1s);
  const auto served = events(rr);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(std::get<RrInboundRequest<std::string>>(served[0]).request, "q");

  // Stream 2 began at t0 with a 5 s time-out, so it expires now. Stream 4 and the served but
  // unanswered stream 5 began at t0+1s and expire at t0+6s.
  rr.on_deadline(t0 + 5s);
  EXPECT_TRUE(reset_of(actions(rr), 2)) << "the partly received request of 2 timed out";
  EXPECT_EQ(rr.inbound_bytes(2), 0u);
  rr.on_deadline(t0 + 6s);
  EXPECT_EQ(rr.inbound_bytes(), 0u) << "and those of 3 and 5 a second later";
}

TEST(BodyReader, RefusesInsteadOfTruncating) {
  // A limit of 3 accepts exactly 3 bytes, an empty piece included. The fourth byte fails, after
  // which even an empty piece fails and take() returns nothing.
  BodyReader r(3);
  EXPECT_TRUE(r.on_bytes(Bytes{1, 2}));
  EXPECT_TRUE(r.on_bytes(Bytes{3}));
  EXPECT_TRUE(r.on_bytes(Bytes{}));
  auto over = r.on_bytes(Bytes{4});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "body exceeds the limit of 3 bytes");
  EXPECT_FALSE(r.on_bytes(Bytes{}));
  EXPECT_TRUE(r.take().empty());
}

// The buffer grows by doubling from 1 KiB, never past the limit, and
// capacity_for() tells each step beforehand.
TEST(BodyReader, CapacityGrowsByDoublingUpToTheLimit) {
  BodyReader r(5000);
  const struct {
    std::size_t bytes;
    std::size_t capacity;  // after them
    bool ok;
  } kSteps[] = {{10, 1024, true},   {1014, 1024, true}, {1, 2048, true}, {100, 2048, true},
                {2000, 4096, true}, {1000, 5000, true}, {1, 5000, true}, {875, 5000, false}};
  for (const auto& s : kSteps) {
    EXPECT_EQ(r.capacity_for(s.bytes), s.capacity) << r.size() << " + " << s.bytes;
    EXPECT_EQ(static_cast<bool>(r.on_bytes(Bytes(s.bytes, 1))), s.ok) << s.bytes;
    if (s.ok) {
      EXPECT_EQ(r.capacity(), s.capacity) << s.bytes;
    }
  }
}

}  // namespace
}  // namespace p2p
