// Hole punching without sockets: the two sides' exchange and its timing on a
// hand-driven clock, hostile input to either side, and which addresses are
// worth a punch.
#include <gtest/gtest.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/proto/holepunch.pb.h"
#include "p2p/protocols/dcutr/dcutr_message.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// SerializePartialAsString lets a message lacking fields the schema requires, such as no_type
// below, still be framed for the receiver to reject.
std::vector<std::uint8_t> framed(const holepunch_pb::HolePunch& m) {
  const std::string body = m.SerializePartialAsString();
  std::vector<std::uint8_t> out;
  append_length_prefixed(out, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

// Feeds `bytes` to `feed` in pieces of `piece` bytes; the last non-empty result.
template <class Feed>
auto feed_in_pieces(const std::vector<std::uint8_t>& bytes, std::size_t piece, Feed feed) {
  // Returned unchanged when `bytes` is empty.
  decltype(feed(std::span<const std::uint8_t>{})) last{};
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    const auto n = std::min(piece, bytes.size() - i);
    last = feed(std::span(bytes.data() + i, n));
    // Stops at the first failure, so later pieces do not run into the sticky error and hide which
    // piece caused it.
    if (!last) return last;
  }
  return last;
}

TEST(HolePunchExchange, RoundTripTimesTheDialsAndCarriesEachSidesAddresses) {
  const std::vector<Multiaddr> b_addrs{ma("/ip4/5.5.5.2/tcp/4001"), ma("/ip6/2a00::2/tcp/4001")};
  const std::vector<Multiaddr> a_addrs{ma("/ip4/5.5.5.1/tcp/4002")};
  // Every delivery split: whole messages, single bytes, odd pieces.
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}, std::size_t{3}}) {
    // 4096 delivers each message whole, 1 splits every byte (including the varint prefix), and 3
    // cuts frames at uneven points.
    SCOPED_TRACE("piece " + std::to_string(piece));
    // A nonzero start time, so the results below are checked as offsets from t0.
    const TimePoint t0{std::chrono::seconds{1000}};
    HolePunchInitiator b(b_addrs);
    HolePunchResponder a(a_addrs);

    const auto connect = b.start(t0);
    auto step = feed_in_pieces(connect, piece, [&](std::span<const std::uint8_t> s) { return a.on_bytes(s); });
    ASSERT_TRUE(step) << step.error().full();
    EXPECT_TRUE(a.connect_received());
    EXPECT_FALSE(step->dial) << "the responder dials only on the SYNC";
    ASSERT_FALSE(step->reply.empty());

    // The answer arrives 80 ms after the CONNECT left.
    std::optional<HolePunchInitiator::Punch> punch;
    for (std::size_t i = 0; i < step->reply.size(); i += piece) {
      const auto n = std::min(piece, step->reply.size() - i);
      auto r = b.on_bytes(std::span(step->reply.data() + i, n), t0 + 80ms);
      ASSERT_TRUE(r) << r.error().full();
      // Only the piece that completes the peer's CONNECT yields a Punch; earlier pieces return an
      // empty optional.
      EXPECT_EQ(r->has_value(), i + n == step->reply.size()) << "a punch only once the whole CONNECT is in";
      if (*r) punch = std::move(**r);
    }
    ASSERT_TRUE(punch);
    // rtt = (t0+80ms) - t0 = 80ms, so dial_at = t0 + 80ms + 80ms/2 = t0+120ms.
    EXPECT_EQ(punch->rtt, 80ms);
    EXPECT_EQ(punch->dial_at, t0 + 80ms + 40ms) << "the initiator dials half a round trip after its SYNC";
    EXPECT_EQ(punch->addrs, a_addrs);

    step = feed_in_pieces(punch->sync, piece, [&](std::span<const std::uint8_t> s) { return a.on_bytes(s); });
    ASSERT_TRUE(step) << step.error().full();
    EXPECT_TRUE(step->dial);
    EXPECT_EQ(step->dial_addrs, b_addrs);
    // The responder's reply was produced on the CONNECT step, so the SYNC step carries only the
    // dial.
    EXPECT_TRUE(step->reply.empty());
  }
}

TEST(HolePunchExchange, HostileInputIsRefusedAndTheExchangeStaysFailed) {
  holepunch_pb::HolePunch connect, sync, no_type;
  connect.set_type(holepunch_pb::HolePunch::CONNECT);
  sync.set_type(holepunch_pb::HolePunch::SYNC);
  std::vector<std::uint8_t> unknown_type{0x02, 0x08, 0x05};  // type = 5
  no_type.add_obsaddrs("x");
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::uint8_t> oversized{0x81, 0x20};  // announces 4097 bytes
  std::vector<std::uint8_t> garbage{0x03, 0xff, 0xff, 0xff};

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Each case gives a fresh responder all its bytes in one call. The bytes-after-SYNC case relies
  // on that call handling the CONNECT and the SYNC before it reaches the third frame.
  const std::vector<Case> to_responder{
      {"a SYNC first", framed(sync), "expected a CONNECT"},
      {"two CONNECTs", cat(framed(connect), framed(connect)), "second CONNECT"},
      {"bytes after the SYNC", cat(cat(framed(connect), framed(sync)), framed(sync)), "after the SYNC"},
      {"oversized frame", oversized, "exceeds the limit"},
      {"not a protobuf", garbage, "invalid hole punch message"},
      {"unknown type", unknown_type, "invalid hole punch message"},
      {"no type", framed(no_type), "invalid hole punch message"},
  };
  for (const auto& c : to_responder) {
    HolePunchResponder a({});
    auto r = a.on_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, Errc::ProtocolViolation) << c.name;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.name << ": " << r.error().what();
    // A valid CONNECT after the failure must still be refused, because the first error stays in
    // force.
    EXPECT_FALSE(a.on_bytes(framed(connect))) << c.name << ": input after an error is refused";
  }

  const std::vector<Case> to_initiator{
      {"a SYNC for an answer", framed(sync), "expected a CONNECT"},
      {"bytes behind the CONNECT", cat(framed(connect), framed(sync)), "after the peer's CONNECT"},
      {"oversized frame", oversized, "exceeds the limit"},
      {"not a protobuf", garbage, "invalid hole punch message"},
  };
  // Only differences from t0 matter here, so the default time point is enough.
  const TimePoint t0{};
  for (const auto& c : to_initiator) {
    HolePunchInitiator b({});
    (void)b.start(t0);
    auto r = b.on_bytes(c.bytes, t0 + 1ms);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.name << ": " << r.error().what();
    EXPECT_FALSE(b.on_bytes(framed(connect), t0 + 2ms)) << c.name << ": input after an error is refused";
  }
  // start() is never called, so sent_ stays empty and any input counts as an answer before the
  // CONNECT.
  HolePunchInitiator early({});
  EXPECT_FALSE(early.on_bytes(framed(connect), t0)) << "an answer before our CONNECT";
}

TEST(HolePunchMessage, UnreadableAddressesAreSkippedAndTheSizeStaysBounded) {
  holepunch_pb::HolePunch m;
  m.set_type(holepunch_pb::HolePunch::CONNECT);
  const auto good = ma("/ip4/5.5.5.1/tcp/4001").to_bytes();
  m.add_obsaddrs(std::string(good.begin(), good.end()));
  m.add_obsaddrs("\x04\x01");  // truncated /ip4
  const std::string body = m.SerializeAsString();
  auto d = decode_hole_punch(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(d) << d.error().full();
  EXPECT_EQ(d->addrs, std::vector<Multiaddr>{ma("/ip4/5.5.5.1/tcp/4001")});
  EXPECT_EQ(d->unreadable_addrs, 1u);

  // Far more addresses than fit: the message is cut to what a peer accepts.
  std::vector<Multiaddr> many;
  // 400 IPv6 addresses far exceed kHolePunchMaxMessage, so the encoder's budget has to cut the
  // list.
  for (int i = 0; i < 400; ++i) many.push_back(ma("/ip6/2a00::" + std::to_string(i + 1) + "/tcp/4001"));
  const auto frame = encode_hole_punch(HolePunchType::Connect, many);
  // Decoding with the same limit shows that the cut frame is one the receiver accepts.
  auto body2 = decode_single_frame(frame, kHolePunchMaxMessage);
  ASSERT_TRUE(body2) << body2.error().full();
  auto d2 = decode_hole_punch(*body2);
  ASSERT_TRUE(d2);
  // More than 50 kept addresses shows the budget does not cut the list far short of the limit.
  EXPECT_GT(d2->addrs.size(), 50u);
  // The kept addresses are a prefix of the input, in their original order.
  EXPECT_TRUE(std::equal(d2->addrs.begin(), d2->addrs.end(), many.begin())) << "the first ones, in order";
}

TEST(HolePunchCandidates, OnlyDirectTcpAddressesOfRoutableHosts) {
  struct Case {
    std::string addr;
    bool global;  // kept without allow_local
    bool local;   // kept with allow_local
  };
  // Each address is tried alone, once without and once with allow_local; the DNS and UDP cases are
  // dropped either way because they are not TCP addresses over an IP.
  const std::vector<Case> cases{
      {"/ip4/5.5.5.1/tcp/4001", true, true},        {"/ip6/2a00::1/tcp/4001", true, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},     {"/ip4/10.0.1.2/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001", false, true},           {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip4/5.5.5.1/tcp/0", false, false},         {"/ip4/5.5.5.1/udp/4001", false, false},
      {"/dns4/example.com/tcp/4001", false, false}, {"/ip4/5.5.5.9/tcp/4001/p2p-circuit", false, false},
  };
  for (const auto& c : cases) {
    // A kept address gives a list of size 1, a dropped one an empty list.
    EXPECT_EQ(hole_punch_candidates({ma(c.addr)}, false).size(), c.global ? 1u : 0u) << c.addr;
    EXPECT_EQ(hole_punch_candidates({ma(c.addr)}, true).size(), c.local ? 1u : 0u) << c.addr;
  }
  // /p2p is dropped, repeats go, order stays, at most kHolePunchMaxAddrs.
  const auto id = Ed25519Keypair::generate().peer_id().to_base58();
  // The first two collapse into one once /p2p is removed, and the position of the first occurrence
  // is kept.
  std::vector<Multiaddr> in{ma("/ip4/5.5.5.1/tcp/1/p2p/" + id), ma("/ip4/5.5.5.1/tcp/1"), ma("/ip4/5.5.5.2/tcp/1")};
  EXPECT_EQ(hole_punch_candidates(in, false),
            (std::vector<Multiaddr>{ma("/ip4/5.5.5.1/tcp/1"), ma("/ip4/5.5.5.2/tcp/1")}));
  in.clear();
  // 40 distinct, valid ports, so only the kHolePunchMaxAddrs cap can shorten the list.
  for (int i = 1; i <= 40; ++i) in.push_back(ma("/ip4/5.5.5.1/tcp/" + std::to_string(i)));
  EXPECT_EQ(hole_punch_candidates(in, false).size(), kHolePunchMaxAddrs);
}

}  // namespace
}  // namespace p2p
