// mDNS messages as peers on the link may send them, and the table of
// discovered addresses with its expiry.
#include <gtest/gtest.h>

#include "p2p/protocols/mdns/mdns.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

std::vector<std::uint8_t> header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ar) {
  return {0,
          0,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          0,
          0,
          static_cast<std::uint8_t>(ar)};
}

TEST(MdnsMessage, AnswerRoundTripsAndQueryIsRecognised) {
  const auto peer = Ed25519Keypair::generate().peer_id();
  const std::vector<Multiaddr> addrs{ma("/ip4/192.168.1.5/tcp/4311").with_p2p(peer),
                                     ma("/ip4/10.0.0.2/tcp/4311").with_p2p(peer)};
  auto p = decode_mdns_packet(encode_mdns_response("abc123", addrs, 360));
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_FALSE(p->is_query);
  ASSERT_EQ(p->peers.size(), 2u);
  EXPECT_EQ(p->peers[0].peer, peer);
  EXPECT_EQ(p->peers[0].addr, ma("/ip4/192.168.1.5/tcp/4311"));
  EXPECT_EQ(p->peers[1].addr, ma("/ip4/10.0.0.2/tcp/4311"));
  EXPECT_EQ(p->peers[1].ttl_secs, 360u);

  auto q = decode_mdns_packet(encode_mdns_query());
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->is_query);
  EXPECT_TRUE(q->peers.empty());
}

TEST(MdnsMessage, HostilePacketsAreRefusedOrBounded) {
  const auto peer = Ed25519Keypair::generate().peer_id();
  // A name whose compression pointer points at itself, and one pointing forward.
  auto self_ptr = header(0, 1, 0, 0);
  self_ptr.insert(self_ptr.end(), {0xc0, 12, 0, 12, 0, 1});
  auto fwd_ptr = header(0, 1, 0, 0);
  fwd_ptr.insert(fwd_ptr.end(), {0xc0, 40, 0, 12, 0, 1});
  // A label running past the end.
  auto overrun = header(0, 1, 0, 0);
  overrun.insert(overrun.end(), {60, 'a', 'b'});
  // An answer whose TXT string claims more bytes than its record holds.
  auto txt_overrun = encode_mdns_response("p", {ma("/ip4/1.2.3.4/tcp/1").with_p2p(peer)}, 10);
  txt_overrun[txt_overrun.size() - 1 - std::string("dnsaddr=/ip4/1.2.3.4/tcp/1/p2p/" + peer.to_base58()).size()] = 255;
  // A name longer than 255 characters through repeated labels.
  auto long_name = header(0, 1, 0, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  std::vector<std::uint8_t> too_big(kMdnsMaxPacket + 1, 0);

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  };
  const std::vector<Case> refused = {
      {{0, 0, 0}, "shorter than a header"},
      {self_ptr, "pointer to itself"},
      {fwd_ptr, "pointer forward"},
      {overrun, "label past the end"},
      {txt_overrun, "TXT string past its record"},
      {long_name, "name over 255 characters"},
      {too_big, "larger than the largest packet"},
  };
  for (const auto& c : refused) {
    auto p = decode_mdns_packet(c.bytes);
    EXPECT_FALSE(p) << c.why;
    if (!p) {
      EXPECT_TRUE(p.error().what().starts_with("malformed mdns packet")) << c.why;
    }
  }

  // Strings that are no dnsaddr, addresses without their peer, and a relayed
  // address (only its final peer is taken off) decode to what is usable.
  const std::vector<Multiaddr> mixed{ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/5.6.7.8/tcp/2").with_p2p(peer),
                                     ma("/ip4/5.6.7.8/tcp/2/p2p/" + peer.to_base58() + "/p2p-circuit").with_p2p(peer)};
  auto p = decode_mdns_packet(encode_mdns_response("p", mixed, 10));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->peers.size(), 2u);
  EXPECT_EQ(p->peers[1].addr, ma("/ip4/5.6.7.8/tcp/2/p2p/" + peer.to_base58() + "/p2p-circuit"));

  // Many addresses: at most kMdnsMaxAddrsPerPacket come back.
  std::vector<Multiaddr> many;
  for (int i = 0; i < 60; ++i) many.push_back(ma("/ip4/10.0.0." + std::to_string(i) + "/tcp/1").with_p2p(peer));
  p = decode_mdns_packet(encode_mdns_response("p", many, 10));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->peers.size(), kMdnsMaxAddrsPerPacket);
}

TEST(MdnsTable, NewPairsExpireUnlessRefreshedAndTheTableIsBounded) {
  const auto self = Ed25519Keypair::generate().peer_id();
  const auto a = Ed25519Keypair::generate().peer_id();
  const auto b = Ed25519Keypair::generate().peer_id();
  MdnsTable t(self, 3);
  const TimePoint t0{};
  auto fresh = t.on_answer({{a, ma("/ip4/10.0.0.1/tcp/1"), 10}, {self, ma("/ip4/10.0.0.9/tcp/1"), 10}}, t0);
  ASSERT_EQ(fresh.size(), 1u) << "this node's own answer is not a discovery";
  EXPECT_EQ(*t.next_expiry(), t0 + 10s);
  // The same pair again: not new, but its expiry moves.
  EXPECT_TRUE(t.on_answer({{a, ma("/ip4/10.0.0.1/tcp/1"), 10}}, t0 + 5s).empty());
  EXPECT_TRUE(t.expire(t0 + 12s).empty());
  fresh = t.on_answer(
      {{b, ma("/ip4/10.0.0.2/tcp/1"), 2}, {b, ma("/ip4/10.0.0.3/tcp/1"), 20}, {b, ma("/ip4/10.0.0.4/tcp/1"), 20}},
      t0 + 5s);
  EXPECT_EQ(fresh.size(), 2u) << "the table holds at most 3 pairs";
  EXPECT_EQ(t.addresses_of(b).size(), 2u);
  auto gone = t.expire(t0 + 15s);
  ASSERT_EQ(gone.size(), 2u);  // a's refreshed pair at t0+15s, b's 2 s pair
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.addresses_of(a).empty());
}

}  // namespace
}  // namespace p2p
