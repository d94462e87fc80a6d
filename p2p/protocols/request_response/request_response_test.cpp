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
  std::size_t request_limit = 1048576;
  std::size_t response_limit = 10485760;

  std::string protocol() const { return "/test/text/1"; }
  std::size_t max_request_bytes() const { return request_limit; }
  std::size_t max_response_bytes() const { return response_limit; }
  static Bytes encode(const std::string& s) { return Bytes(s.begin(), s.end()); }
  static velquin::Result<std::string> decode(std::span<const std::uint8_t> b) {
    std::string s(b.begin(), b.end());
    if (s == "bad") return velquin::fail("undecodable body");
    return s;
  }
  Bytes encode_request(const std::string& s) const { return encode(s); }
  velquin::Result<std::string> decode_request(std::span<const std::uint8_t> b) const { return decode(b); }
  Bytes encode_response(const std::string& s) const { return encode(s); }
  velquin::Result<std::string> decode_response(std::span<const std::uint8_t> b) const { return decode(b); }
};
using Rr = RequestResponse<TextCodec>;

const TimePoint t0 = TimePoint{} + 1000h;

TextCodec text_codec(std::size_t request_limit = 1048576, std::size_t response_limit = 10485760) {
  return TextCodec{request_limit, response_limit};
}

PeerId peer_named(std::uint8_t n) {
  return PeerId::from_bytes(Multihash::sha2_256(Bytes{n}).to_bytes()).value();
}

std::vector<RrAction> actions(Rr& rr) {
  std::vector<RrAction> out;
  while (auto a = rr.next_action()) out.push_back(std::move(*a));
  return out;
}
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

TEST(RequestResponse, OutboundRequestAndResponseInPieces) {
  Rr rr(text_codec());
  const PeerId peer = peer_named(1);
  const auto id = rr.send_request(peer, "get it", t0);
  auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrOpenStream>(a[0]).id, id);
  EXPECT_EQ(std::get<RrOpenStream>(a[0]).peer, peer);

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

TEST(RequestResponse, BodiesAtTheirLimitPassAndOneByteMoreFails) {
  const struct {
    const char* why;
    bool inbound;          // a request body we read, or a response body we read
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
  auto sent = rr.send_response(in, "12345");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().what(), "response body exceeds the limit of 4 bytes");
  const auto a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrReset>(a[0]).stream, 9u);
}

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
  ASSERT_TRUE(rr.send_response(in, "a"));
  a = actions(rr);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<RrWrite>(a[0]).stream, 0u);
  EXPECT_TRUE(std::get<RrWrite>(a[0]).close);
  EXPECT_TRUE(rr.on_inbound_stream(1, peer, 101, t0));
  EXPECT_FALSE(rr.on_inbound_stream(1, peer, 102, t0));
}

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
  const auto in = std::get<RrInboundRequest<std::string>>(first[1]).id;

  rr.on_connection_closed(4, t0);
  rr.on_stream_error(50, "stream reset", t0);
  rr.on_stream_data(51, Bytes{'b', 'a', 'd'}, t0);
  rr.on_stream_eof(51, t0);
  const auto e = events(rr);
  ASSERT_EQ(e.size(), 4u);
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

TEST(BodyReader, RefusesInsteadOfTruncating) {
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

}  // namespace
}  // namespace p2p
