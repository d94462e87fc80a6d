#include "p2p/protocols/kad/kad_message.hpp"

#include <gtest/gtest.h>

#include "p2p/protocols/kad/test_peers.hpp"
#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {
namespace {

using test::bytes_of;
using test::random_peer;
using test::test_addr;

TEST(KadMessage, RoundTripKeepsEveryField) {
  KadMessage m;
  m.type = KadMessageType::GET_PROVIDERS;
  m.key = bytes_of("0123abcd");
  m.closer_peers.push_back(KadPeer{random_peer(), {test_addr(1), test_addr(2)}, KadConnectionType::CONNECTED});
  m.closer_peers.push_back(KadPeer{random_peer(), {}, KadConnectionType::CANNOT_CONNECT});
  m.provider_peers.push_back(KadPeer{random_peer(), {test_addr(3)}, KadConnectionType::NOT_CONNECTED});
  auto back = decode_kad_message(encode_kad_message(m));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, m);
}

TEST(KadMessage, MatchesHandEncodedProtobuf) {
  // Written by hand from the protobuf wire format: field 1 (type) varint 4 =
  // 08 04; field 2 (key) length-delimited "k" = 12 01 6b.
  KadMessage m;
  m.type = KadMessageType::FIND_NODE;
  m.key = bytes_of("k");
  EXPECT_EQ(encode_kad_message(m), (KadBytes{0x08, 0x04, 0x12, 0x01, 0x6b}));
  // Framed: one length byte in front.
  EXPECT_EQ(frame_kad_message(m), (KadBytes{0x05, 0x08, 0x04, 0x12, 0x01, 0x6b}));
  // PUT_VALUE is 0, the proto3 default: an empty message decodes as PUT_VALUE.
  EXPECT_EQ(decode_kad_message(KadBytes{}).value().type, KadMessageType::PUT_VALUE);
}

TEST(KadMessage, DecoderRefusesMalformedInput) {
  const struct {
    const char* why;
    KadBytes wire;
    std::string error;
  } cases[] = {
      {"truncated length-delimited field", {0x12, 0x05, 0x6b}, "invalid kademlia message"},
      {"wire type 7 does not exist", {0x0f}, "invalid kademlia message"},
      {"message type 7", {0x08, 0x07}, "unknown kademlia message type 7"},
      // closerPeers (field 8) holding a Peer whose id (field 1) is 2 bytes of garbage.
      {"closer peer with a bad id", {0x42, 0x04, 0x0a, 0x02, 0xff, 0xff}, "invalid peer id in kademlia message"},
      // providerPeers (field 9) holding a Peer without id.
      {"provider peer without id", {0x4a, 0x00}, "invalid peer id in kademlia message"},
  };
  for (const auto& c : cases) {
    auto r = decode_kad_message(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().what(), c.error) << c.why;
  }
}

TEST(KadMessage, FramesAboveTheMessageLimitAreRefused) {
  KadMessage m;
  m.type = KadMessageType::FIND_NODE;
  m.key = KadBytes(16384 - 4, 'x');  // 08 04 12 fc7f + key = 16385 bytes
  const KadBytes framed = frame_kad_message(m);
  LengthPrefixedReader reader(16384);
  auto r = reader.on_bytes(framed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "frame of 16385 bytes exceeds the limit of 16384 bytes");

  m.key.pop_back();
  LengthPrefixedReader ok(16384);
  ASSERT_TRUE(ok.on_bytes(frame_kad_message(m)));
  EXPECT_EQ(decode_kad_message(ok.next_frame().value()).value(), m);
}

}  // namespace
}  // namespace p2p
