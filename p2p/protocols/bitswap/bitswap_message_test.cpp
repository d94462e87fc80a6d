/*
 * Tests of the bitswap codec and framing. Each test builds a BitswapMessage, sends it through the
 * encoder, decoder, BitswapFrame or LengthPrefixedReader, and compares the result with operator==.
 * They cover the round trip of every field, agreement with protobuf bytes built by hand, the exact
 * error text for refused input, CID prefixes, when decoded blocks are slices of the frame, and the
 * 8 MiB frame limit.
 */
#include "p2p/protocols/bitswap/bitswap_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every field is set away from its default (full true, priority 7, pending_bytes 1234). The second
// want carries {9,9}, which is not a parseable CID; it must come back unchanged, because the
// decoder keeps CID bytes as they were sent.
TEST(BitswapMessage, RoundTripKeepsEveryField) {
  const Cid a = Cid::raw_sha256(Bytes{1, 2, 3});
  BitswapMessage m;
  m.full = true;
  m.wantlist.push_back(WantlistEntry{a.to_bytes(), 7, false, WantType::Have, true});
  m.wantlist.push_back(WantlistEntry{Bytes{9, 9}, 1, true, WantType::Block, false});
  m.payload.push_back(BitswapBlock{cid_prefix(a), BlockBytes(Bytes{1, 2, 3})});
  m.block_presences.push_back(BlockPresence{a.to_bytes(), BlockPresenceType::DontHave});
  m.pending_bytes = 1234;
  auto back = decode_bitswap_message(encode_bitswap_message(m));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, m);
}

TEST(BitswapMessage, MatchesHandEncodedProtobuf) {
  // By hand from the protobuf wire format: field 4 (blockPresences) = tag 22,
  // length 5: { field 1 cid = 0a 01 01, field 2 type DontHave = 10 01 }.
  BitswapMessage m;
  m.block_presences.push_back(BlockPresence{Bytes{0x01}, BlockPresenceType::DontHave});
  // 0x22 is (4 << 3) | 2: field 4 with wire type 2 (length-delimited). Inside it, 0x0a is field 1
  // length-delimited and 0x10 is field 2 as a varint.
  EXPECT_EQ(encode_bitswap_message(m), (Bytes{0x22, 0x05, 0x0a, 0x01, 0x01, 0x10, 0x01}));
  // A want entry: field 1 (wantlist) { field 1 entry { block = 0a 01 02, priority 1 = 10 01,
  // wantType Have = 20 01, sendDontHave = 28 01 } }.
  const Bytes wire{0x0a, 0x0b, 0x0a, 0x09, 0x0a, 0x01, 0x02, 0x10, 0x01, 0x20, 0x01, 0x28, 0x01};
  // Outer field 1 has length 11 and holds an inner field 1 entry of length 9: 3 + 2 + 2 + 2 bytes.
  auto d = decode_bitswap_message(wire);
  ASSERT_TRUE(d) << d.error().what();
  ASSERT_EQ(d->wantlist.size(), 1u);
  // Field 3 (cancel) is absent from the wire, so cancel decodes as false.
  EXPECT_EQ(d->wantlist[0], (WantlistEntry{Bytes{0x02}, 1, false, WantType::Have, true}));
}

// Each case breaks a different rule. 0x1a 0x09 declares a payload of 9 bytes but only 1 follows.
// 0x0f is field 1 with wire type 7, which protobuf does not define. The other two set wantType to
// 2 and presence type to 5; only 0 and 1 are known for each.
TEST(BitswapMessage, DecoderRefusesMalformedInput) {
  const struct {
    const char* why;
    Bytes wire;
    std::string error;
  } cases[] = {
      {"truncated payload", {0x1a, 0x09, 0x0a}, "invalid bitswap message"},
      {"wire type 7", {0x0f}, "invalid bitswap message"},
      {"want type 2", {0x0a, 0x04, 0x0a, 0x02, 0x20, 0x02}, "unknown want type 2"},
      {"presence type 5", {0x22, 0x02, 0x10, 0x05}, "unknown block presence type 5"},
  };
  for (const auto& c : cases) {
    auto r = decode_bitswap_message(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().what(), c.error) << c.why;
  }
}

TEST(CidPrefix, RebuildsTheCidFromTheData) {
  const Bytes data{'h', 'e', 'l', 'l', 'o'};
  const Cid cid = Cid::raw_sha256(data);
  // CIDv1 (01), raw (55), sha2-256 (12), 32-byte digest (20).
  EXPECT_EQ(cid_prefix(cid), (Bytes{0x01, 0x55, 0x12, 0x20}));
  // A prefix together with the data it was cut from rebuilds exactly the original CID.
  EXPECT_EQ(cid_from_prefix(cid_prefix(cid), data).value(), cid);
  // Other bytes under the same prefix give another CID.
  EXPECT_NE(cid_from_prefix(cid_prefix(cid), Bytes{'h', 'e', 'l', 'l', 'O'}).value(), cid);
  // dag-pb codec and identity hashes are rebuilt as well.
  EXPECT_EQ(cid_from_prefix(Bytes{0x01, 0x70, 0x12, 0x20}, data).value().codec, 0x70u);
  // The identity multihash (code 0x00) with digest length 5 matches the 5 bytes of "hello", so the
  // digest is the data itself.
  EXPECT_EQ(cid_from_prefix(Bytes{0x01, 0x55, 0x00, 0x05}, data).value().hash.digest, data);

  // sha2-512 (0x13 = 19) is refused. A sha2-256 digest must be exactly 32 (0x20) bytes. An
  // identity digest length must equal the data length (4 is not 5). A prefix must be exactly four
  // varints, no fewer and no more.
  const struct {
    const char* why;
    Bytes prefix;
    std::string error;
  } bad[] = {
      {"CIDv0", {0x00, 0x70, 0x12, 0x20}, "unsupported cid version 0"},
      {"sha2-512 is not supported", {0x01, 0x55, 0x13, 0x40}, "unsupported multihash code 19"},
      {"sha2-256 of 31 bytes", {0x01, 0x55, 0x12, 0x1f}, "invalid digest length 31"},
      {"identity of the wrong length", {0x01, 0x55, 0x00, 0x04}, "invalid digest length 4"},
      {"missing length", {0x01, 0x55, 0x12}, "invalid cid prefix"},
      {"trailing byte", {0x01, 0x55, 0x12, 0x20, 0x00}, "invalid cid prefix"},
  };
  for (const auto& c : bad) {
    auto r = cid_from_prefix(c.prefix, data);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().what(), c.error) << c.why;
  }
}

// The 100000-byte block is more than half of the frame, so it is decoded as a slice. The 10-byte
// block is far below half, so it is copied.
TEST(BitswapMessage, LargeBlocksAreSlicesOfTheFrameSmallOnesAreCopied) {
  const Bytes big(100000, 0x5a), small(10, 0x11);
  BitswapMessage m;
  m.payload.push_back(BitswapBlock{cid_prefix(Cid::raw_sha256(big)), BlockBytes(big)});
  m.payload.push_back(BitswapBlock{cid_prefix(Cid::raw_sha256(small)), BlockBytes(small)});
  auto frame = std::make_shared<const Bytes>(encode_bitswap_message(m));
  // Checks whether a block's bytes lie inside the frame's buffer, which is true only when the
  // decoder returned a slice of it.
  const auto inside = [&](const BlockBytes& b) {
    return b.data() >= frame->data() && b.data() + b.size() <= frame->data() + frame->size();
  };

  auto shared = decode_bitswap_message(*frame, frame);
  ASSERT_TRUE(shared) << shared.error().what();
  EXPECT_EQ(*shared, m);
  EXPECT_TRUE(inside(shared->payload[0].data)) << "a block of most of the frame is not copied";
  EXPECT_FALSE(inside(shared->payload[1].data)) << "a small block must not keep the frame alive";

  auto copied = decode_bitswap_message(*frame);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, m);
  EXPECT_FALSE(inside(copied->payload[0].data)) << "without an owner every block is copied";
}

// Negative values (priority -5 and pending_bytes -1) test that the long varint form is written
// identically both ways.
TEST(BitswapFrame, PiecesMakeTheFrameWithBlocksByReference) {
  const Bytes a(70000, 0xa1), b(3, 0xb2);
  BitswapMessage m;
  m.wantlist.push_back(WantlistEntry{Cid::raw_sha256(a).to_bytes(), -5, false, WantType::Have, true});
  m.payload.push_back(BitswapBlock{cid_prefix(Cid::raw_sha256(a)), BlockBytes(a)});
  m.payload.push_back(BitswapBlock{cid_prefix(Cid::raw_sha256(b)), BlockBytes(b)});
  m.block_presences.push_back(BlockPresence{Bytes{7, 7}, BlockPresenceType::Have});
  m.pending_bytes = -1;  // negative numbers travel as ten-byte varints

  const BitswapFrame f(m);
  Bytes joined;
  std::vector<const std::uint8_t*> starts;
  // Concatenated in order, the pieces must equal frame_bitswap_message. Each block's data pointer
  // must be the start of some piece, which shows the block was referenced, not copied.
  for (auto piece : f.pieces()) {
    joined.insert(joined.end(), piece.begin(), piece.end());
    starts.push_back(piece.data());
  }
  EXPECT_EQ(joined, frame_bitswap_message(m));
  EXPECT_EQ(f.size(), joined.size());
  for (const auto& block : m.payload) {
    EXPECT_NE(std::find(starts.begin(), starts.end(), block.data.data()), starts.end()) << "block bytes were copied";
  }
  // The joined bytes begin with the varint length prefix. Its length is the total size minus the
  // encoded body size, so the subspan skips exactly the prefix.
  auto back = decode_bitswap_message(std::span(joined).subspan(joined.size() - encode_bitswap_message(m).size()));
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, m);
}

// A released 4 MiB buffer is expected back for the next 4 MiB request. It is not expected for a 1
// MiB request, so a small block is never given a buffer four times its size.
TEST(BlockBuffer, LargeBuffersAreReusedAndNeverOversized) {
  const std::uint8_t* first = nullptr;
  {
    auto buf = make_block_buffer(4u << 20);
    first = buf.get();
  }
  auto again = make_block_buffer(4u << 20);
  EXPECT_EQ(again.get(), first) << "a released buffer goes back to the pool";
  again.reset();
  auto quarter = make_block_buffer(1u << 20);
  EXPECT_NE(quarter.get(), first) << "a buffer four times the size asked for stays idle";
}

// One 4194320-byte block fits within 8388608 bytes. Two such blocks come to 8388640 bytes of data
// alone, 32 over the limit, so the reader refuses the frame.
TEST(BitswapMessage, FramingLimitIs8MiB) {
  const Bytes block(4194320, 0xab);
  BitswapMessage m;
  m.payload.push_back(BitswapBlock{cid_prefix(Cid::raw_sha256(block)), BlockBytes(block)});
  LengthPrefixedReader reader(kBitswapMaxMessageBytes);
  ASSERT_TRUE(reader.on_bytes(frame_bitswap_message(m)));
  EXPECT_EQ(decode_bitswap_message(reader.next_frame().value()).value(), m);

  // Two such blocks do not fit one message.
  m.payload.push_back(m.payload[0]);
  LengthPrefixedReader over(kBitswapMaxMessageBytes);
  auto r = over.on_bytes(frame_bitswap_message(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("frame of ", 0), 0u);
  EXPECT_NE(r.error().what().find("exceeds the limit of 8388608 bytes"), std::string::npos);
}

}  // namespace
}  // namespace p2p
