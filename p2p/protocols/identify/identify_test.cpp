// The Identify message codec: round trip, merging of several messages on one
// stream, and the refusals. Wire bytes below are written by hand from the
// protobuf encoding (tag = field << 3 | wire type 2, then a varint length).
#include "p2p/protocols/identify/identify.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

std::vector<std::uint8_t> frame(std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One length-delimited protobuf field holding `text`.
std::vector<std::uint8_t> field(int number, std::string_view text) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(number << 3 | 2), static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string bytes_text(const Multiaddr& a) {
  const auto b = a.to_bytes();
  return std::string(b.begin(), b.end());
}

TEST(IdentifyCodec, RoundTripsEveryField) {
  const auto key = Ed25519Keypair::generate();
  IdentifyInfo info;
  info.public_key = key.public_key();
  info.protocol_version = "/example/1";
  info.agent_version = "example-agent/0.1.0";
  info.listen_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4311"), *Multiaddr::parse("/ip6/::1/tcp/4311")};
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  info.observed_addr = *Multiaddr::parse("/ip4/10.0.0.2/tcp/50000");
  auto back = decode_identify(encode_identify(info), 8192);
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_TRUE(back->public_key);
  EXPECT_EQ(back->public_key->peer_id(), key.peer_id());
  EXPECT_EQ(back->protocol_version, info.protocol_version);
  EXPECT_EQ(back->agent_version, info.agent_version);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
}

TEST(IdentifyCodec, MergesSeveralMessagesAndSkipsUnreadableAddresses) {
  const Multiaddr a1 = *Multiaddr::parse("/ip4/1.2.3.4/tcp/1");
  const Multiaddr a2 = *Multiaddr::parse("/ip4/5.6.7.8/tcp/2");
  const auto stream = cat({
      frame(cat({field(5, "ipfs/0.1.0"), field(2, bytes_text(a1)), field(3, "/a"), field(2, "\xff\xff")})),
      frame(cat({field(5, "/example/1"), field(2, bytes_text(a2)), field(2, bytes_text(a1)), field(3, "/b")})),
  });
  auto info = decode_identify(stream, 8192);
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->protocol_version, "/example/1") << "the later message wins";
  EXPECT_EQ(info->listen_addrs, (std::vector<Multiaddr>{a1, a2})) << "appended, duplicates and garbage dropped";
  EXPECT_EQ(info->protocols, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(info->public_key);
  EXPECT_FALSE(info->observed_addr);
}

TEST(IdentifyCodec, RefusesBadStreams) {
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
    std::size_t limit;
    std::string_view want;  // a text the error chain holds
  } kCases[] = {
      {"frame cut short", {10, 0x2a, 1, 'x'}, 8192, "truncated identify message"},
      {"frame over the limit", frame(field(5, std::string(20, 'v'))), 16, "exceeds the limit"},
      {"field length past the message", frame({0x2a, 9, 'a', 'b'}), 8192, "invalid identify message"},
      {"public key that is no key protobuf", frame(field(1, "nokey")), 8192, "invalid public key in identify message"},
  };
  for (const auto& c : kCases) {
    auto r = decode_identify(c.wire, c.limit);
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().full().find(c.want), std::string::npos) << c.why << ": " << r.error().full();
  }
}

TEST(IdentifyCodec, EmptyStreamIsAnEmptyAnswer) {
  auto info = decode_identify({}, 8192);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->protocols.empty());
}

}  // namespace
}  // namespace p2p
