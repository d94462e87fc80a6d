// Noise XX handshakes between our two roles in memory (every split of the
// responder's message), the peer id check, tampering, transport framing, the
// bulk path (batches split by message, messages cut across reads, bad
// messages inside a batch) and the handshake payload decoder.
#include "p2p/security/noise.hpp"
#include "tests/support/noise_test_ciphers.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

struct Pair {
  Ed25519Keypair ik = Ed25519Keypair::generate();
  Ed25519Keypair rk = Ed25519Keypair::generate();
};

// Runs a handshake, delivering message 2 to the initiator split at `split`.
// `tamper` flips a byte of message 2 when >= 0. Returns the initiator's result.
NetResult<void> handshake(NoiseHandshake& ini, NoiseHandshake& res, std::size_t split, int tamper = -1) {
  auto m1 = ini.take_outbound();
  if (auto r = res.on_bytes(m1); !r) return r;
  auto m2 = res.take_outbound();
  if (tamper >= 0) m2[static_cast<std::size_t>(tamper)] ^= 0x40;
  split = std::min(split, m2.size());
  if (auto r = ini.on_bytes(std::span(m2).first(split)); !r) return r;
  if (auto r = ini.on_bytes(std::span(m2).subspan(split)); !r) return r;
  auto m3 = ini.take_outbound();
  return res.on_bytes(m3);
}

TEST(Noise, HandshakeAtEverySplitAuthenticatesBothSides) {
  Pair p;
  std::size_t m2_size = 0;
  {
    NoiseHandshake ini(NoiseHandshake::Role::Initiator, p.ik);
    NoiseHandshake res(NoiseHandshake::Role::Responder, p.rk);
    res.on_bytes(ini.take_outbound()).value();
    m2_size = res.take_outbound().size();
  }
  ASSERT_GT(m2_size, 2u + 32 + 48);
  for (std::size_t split = 0; split <= m2_size; ++split) {
    NoiseHandshake ini(NoiseHandshake::Role::Initiator, p.ik, p.rk.peer_id());
    NoiseHandshake res(NoiseHandshake::Role::Responder, p.rk);
    auto r = handshake(ini, res, split);
    ASSERT_TRUE(r) << split << ": " << r.error().full();
    ASSERT_TRUE(ini.done() && res.done());
    auto a = ini.finish();
    auto b = res.finish();
    EXPECT_EQ(a.remote_peer, p.rk.peer_id());
    EXPECT_EQ(b.remote_peer, p.ik.peer_id());
    // The transports agree in both directions.
    std::vector<std::uint8_t> wire, plain;
    const std::vector<std::uint8_t> msg{'h', 'i'};
    a.transport->encrypt(msg, wire);
    ASSERT_TRUE(b.transport->decrypt(wire, plain));
    EXPECT_EQ(plain, msg);
    wire.clear();
    plain.clear();
    b.transport->encrypt(msg, wire);
    ASSERT_TRUE(a.transport->decrypt(wire, plain));
    EXPECT_EQ(plain, msg);
  }
}

TEST(Noise, WrongExpectedPeerIsRefused) {
  Pair p;
  const auto other = Ed25519Keypair::generate().peer_id();
  NoiseHandshake ini(NoiseHandshake::Role::Initiator, p.ik, other);
  NoiseHandshake res(NoiseHandshake::Role::Responder, p.rk);
  auto r = handshake(ini, res, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::PeerIdMismatch);
  EXPECT_TRUE(ini.take_outbound().empty()) << "no message 3 after a refusal";
}

TEST(Noise, TamperedMessagesFail) {
  Pair p;
  // Offsets into message 2 (after the 2-byte length): ephemeral key, encrypted static key, payload.
  for (int at : {2 + 5, 2 + 32 + 3, 2 + 32 + 48 + 10}) {
    NoiseHandshake ini(NoiseHandshake::Role::Initiator, p.ik);
    NoiseHandshake res(NoiseHandshake::Role::Responder, p.rk);
    auto r = handshake(ini, res, 1000, at);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().code, Errc::ProtocolViolation) << at;
  }
}

TEST(Noise, TransportFramesAtMost65535BytesAndRejectsTampering) {
  Pair p;
  NoiseHandshake ini(NoiseHandshake::Role::Initiator, p.ik);
  NoiseHandshake res(NoiseHandshake::Role::Responder, p.rk);
  ASSERT_TRUE(handshake(ini, res, 0));
  auto a = ini.finish();
  auto b = res.finish();
  std::vector<std::uint8_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> wire;
  a.transport->encrypt(big, wire);
  std::size_t frames = 0;
  for (std::size_t off = 0; off < wire.size(); ++frames) {
    const std::size_t len = static_cast<std::size_t>(wire[off]) << 8 | wire[off + 1];
    EXPECT_LE(len, kNoiseMaxMessage);
    off += 2 + len;
  }
  EXPECT_EQ(frames, (big.size() + kNoiseSendPlaintext - 1) / kNoiseSendPlaintext);
  // Delivered in odd pieces.
  std::vector<std::uint8_t> plain;
  for (std::size_t off = 0; off < wire.size(); off += 777) {
    ASSERT_TRUE(
        b.transport->decrypt(std::span(wire).subspan(off, std::min<std::size_t>(777, wire.size() - off)), plain));
  }
  EXPECT_EQ(plain, big);
  wire.clear();
  a.transport->encrypt(big, wire);
  wire[100] ^= 1;
  plain.clear();
  auto r = b.transport->decrypt(wire, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::ProtocolViolation);
}

// Transports with fixed keys: `a` sends to `b`; `twin` is keyed like `a`.
struct Transports {
  std::unique_ptr<NoiseTransport> a;
  std::unique_ptr<NoiseTransport> b;
  std::unique_ptr<NoiseTransport> twin;
};

Transports transports() {
  using p2p::testing::fixed_key_cipher;
  return {std::make_unique<NoiseTransport>(fixed_key_cipher(1), fixed_key_cipher(2)),
          std::make_unique<NoiseTransport>(fixed_key_cipher(2), fixed_key_cipher(1)),
          std::make_unique<NoiseTransport>(fixed_key_cipher(1), fixed_key_cipher(2))};
}

using p2p::testing::pattern;

// Seals `plain` as one batch with its messages cut into ranges at `cuts` and
// the ranges processed last to first, as crypto threads may finish them.
std::vector<std::uint8_t> seal_in_ranges(NoiseTransport& t, std::span<const std::uint8_t> plain,
                                         std::vector<std::size_t> cuts) {
  const auto b = t.plan_seal(plain.size());
  std::vector<std::uint8_t> wire(b.wire_size);
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(b.frames);
  for (std::size_t i = cuts.size() - 1; i > 0; --i) t.seal(b, cuts[i - 1], cuts[i], plain, wire);
  return wire;
}

// Offsets where each message of `wire` ends.
std::vector<std::size_t> message_ends(std::span<const std::uint8_t> wire) {
  std::vector<std::size_t> ends;
  for (std::size_t off = 0; off < wire.size();) {
    off += 2 + (static_cast<std::size_t>(wire[off]) << 8 | wire[off + 1]);
    ends.push_back(off);
  }
  return ends;
}

TEST(Noise, BatchesSplitByMessageMatchTheSequentialTransport) {
  // Cuts of a 5-message batch (4 full messages and a short one), one batch
  // after the other: the wire bytes must be exactly what the sequential
  // encrypt() of an identically keyed transport sends, however the batch was
  // split and in whatever order its ranges ran.
  const auto plain = pattern(4 * kNoiseSendPlaintext + 1000, 1);
  const std::vector<std::vector<std::size_t>> kCuts = {{}, {1}, {4}, {1, 2, 3, 4}, {2, 3}};
  auto t = transports();
  std::vector<std::uint8_t> all;
  for (const auto& cuts : kCuts) {
    std::vector<std::uint8_t> want;
    t.twin->encrypt(plain, want);
    auto wire = seal_in_ranges(*t.a, plain, cuts);
    EXPECT_EQ(wire, want) << "cuts of size " << cuts.size();
    all.insert(all.end(), wire.begin(), wire.end());
  }
  // The receiver takes the batches back in order.
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(t.b->decrypt(all, got));
  ASSERT_EQ(got.size(), kCuts.size() * plain.size());
  for (std::size_t i = 0; i < kCuts.size(); ++i) {
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin() + static_cast<std::ptrdiff_t>(i * plain.size())))
        << i;
  }
  // Every message carries at most kNoiseSendPlaintext bytes, a multiple of 128.
  static_assert(kNoiseSendPlaintext % 128 == 0 && kNoiseSendPlaintext <= kNoiseMaxPlaintext);
  std::vector<std::uint8_t> wire;
  t.twin->encrypt(plain, wire);
  const auto ends = message_ends(wire);
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0], 2 + kNoiseSendPlaintext + kNoiseTagSize);
}

TEST(Noise, OpenFindsCompleteMessagesAcrossReadsAndKeepsNoncesInOrder) {
  auto t = transports();
  // Messages of assorted sizes, as a peer may send them: empty, the largest,
  // odd lengths. Sealed one by one with a cipher keyed like `a`'s sending side.
  const std::vector<std::size_t> sizes = {0, 1, 100, kNoiseMaxPlaintext, 70000 - kNoiseMaxPlaintext, 5, 65408, 0, 3000};
  NoiseCipher peer;
  std::array<std::uint8_t, 32> key;
  key.fill(1);
  peer.set_key(key);
  std::vector<std::uint8_t> plain_all, wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto p = pattern(sizes[i], static_cast<std::uint8_t>(i));
    wire.push_back(static_cast<std::uint8_t>((p.size() + kNoiseTagSize) >> 8));
    wire.push_back(static_cast<std::uint8_t>(p.size() + kNoiseTagSize));
    peer.encrypt({}, p, wire);
    plain_all.insert(plain_all.end(), p.begin(), p.end());
  }
  const auto e = message_ends(wire);
  ASSERT_EQ(e.size(), sizes.size());
  const struct {
    std::string_view why;
    std::size_t until;  // the read ends here
  } kReads[] = {
      {"one byte of a length prefix", 1},
      {"up to a message boundary", e[0]},
      {"one byte short of a boundary", e[2] - 1},
      {"one byte past a boundary", e[3] + 1},
      {"no new complete message", e[3] + 2},
      {"several messages and a part", e[6] + 1000},
      {"the rest", wire.size()},
  };
  std::vector<std::uint8_t> carry, got;
  std::size_t off = 0;
  for (const auto& r : kReads) {
    std::vector<std::uint8_t> buf = carry;
    buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(off),
               wire.begin() + static_cast<std::ptrdiff_t>(r.until));
    off = r.until;
    auto b = t.b->plan_open(buf);
    // What is left is exactly the incomplete message at the end of the read.
    const auto next_end = std::find_if(e.begin(), e.end(), [&](std::size_t x) { return x > off; });
    const std::size_t done = next_end == e.begin() ? 0 : *(next_end - 1);
    EXPECT_EQ(buf.size() - b.end, off - std::min(off, done)) << r.why;
    carry.assign(buf.begin() + static_cast<std::ptrdiff_t>(b.end), buf.end());
    // Decrypt the second half of the messages first.
    const std::size_t mid = b.starts.size() / 2;
    ASSERT_TRUE(t.b->open(b, mid, b.starts.size(), buf)) << r.why;
    ASSERT_TRUE(t.b->open(b, 0, mid, buf)) << r.why;
    for (std::size_t i = 0; i < b.starts.size(); ++i) {
      auto p = b.plaintext(i, buf);
      got.insert(got.end(), p.begin(), p.end());
    }
  }
  EXPECT_TRUE(carry.empty());
  EXPECT_EQ(got, plain_all);
}

TEST(Noise, BadMessagesInABatchFailOnlyTheirRange) {
  constexpr std::size_t kWireMessage = 2 + kNoiseSendPlaintext + kNoiseTagSize;
  const struct {
    std::string_view why;
    std::size_t message;         // which of the 6 messages is damaged
    std::size_t at;              // byte flipped, from the message's length prefix
    std::size_t new_length = 0;  // when set, the message is replaced by one this long
  } kCases[] = {
      {"ciphertext byte of the first message", 0, 2 + 1000},
      {"tag byte of a middle message", 3, kWireMessage - 1},
      {"first ciphertext byte of the last message", 5, 2},
      {"middle message shorter than a tag", 2, 0, 15},
  };
  for (const auto& c : kCases) {
    auto t = transports();
    const auto plain = pattern(6 * kNoiseSendPlaintext, 9);
    auto wire = seal_in_ranges(*t.a, plain, {});
    const std::size_t start = c.message * kWireMessage;
    if (c.new_length) {
      // The stream stays framed: a short message in place of message `message`.
      std::vector<std::uint8_t> w(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(start));
      w.push_back(0);
      w.push_back(static_cast<std::uint8_t>(c.new_length));
      w.insert(w.end(), c.new_length, 0xaa);
      w.insert(w.end(), wire.begin() + static_cast<std::ptrdiff_t>(start + kWireMessage), wire.end());
      wire = std::move(w);
    } else {
      wire[start + c.at] ^= 0x01;
    }
    auto b = t.b->plan_open(wire);
    ASSERT_EQ(b.starts.size(), 6u) << c.why;
    ASSERT_EQ(b.end, wire.size()) << c.why;
    for (std::size_t m = 0; m < 6; ++m) {
      EXPECT_EQ(t.b->open(b, m, m + 1, wire), m != c.message) << c.why << ": message " << m;
    }
  }
}

TEST(Noise, PartialMessageFromTheStreamPathContinuesOnTheBulkPath) {
  // A connection's negotiation reads with decrypt(); what it leaves of an
  // incomplete message must lead the bulk path's first input.
  auto t = transports();
  std::vector<std::uint8_t> wire;
  t.a->encrypt(pattern(10, 1), wire);
  t.a->encrypt(pattern(70000, 2), wire);
  const std::size_t first = 2 + 10 + kNoiseTagSize;
  const std::size_t cut = first + 500;  // inside the second message
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(t.b->decrypt(std::span(wire).first(cut), got));
  EXPECT_EQ(got, pattern(10, 1));
  auto buf = t.b->take_partial();
  EXPECT_EQ(buf.size(), 500u);
  buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end());
  auto b = t.b->plan_open(buf);
  ASSERT_EQ(b.starts.size(), 2u) << "70000 bytes went as two messages";
  ASSERT_EQ(b.end, buf.size());
  ASSERT_TRUE(t.b->open(b, 0, 2, buf));
  std::vector<std::uint8_t> rest;
  for (std::size_t i = 0; i < 2; ++i) {
    auto p = b.plaintext(i, buf);
    rest.insert(rest.end(), p.begin(), p.end());
  }
  EXPECT_EQ(rest, pattern(70000, 2));
  EXPECT_TRUE(t.b->take_partial().empty());
}

TEST(Noise, PayloadDecoder) {
  NoiseHandshakePayload p;
  p.identity_key = {1, 2, 3};
  p.identity_sig = std::vector<std::uint8_t>(64, 9);
  p.stream_muxers = {"/yamux/1.0.0"};
  auto enc = p.encode();
  auto dec = NoiseHandshakePayload::decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->identity_key, p.identity_key);
  EXPECT_EQ(dec->identity_sig, p.identity_sig);
  EXPECT_EQ(dec->stream_muxers, p.stream_muxers);

  auto with = [&](std::vector<std::uint8_t> extra) {
    auto v = enc;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  EXPECT_TRUE(NoiseHandshakePayload::decode(with({0x28, 0x05}))) << "unknown varint field 5 is skipped";
  EXPECT_TRUE(NoiseHandshakePayload::decode(with({0x1a, 0x01, 0x00}))) << "deprecated data field 3 is skipped";
  EXPECT_TRUE(NoiseHandshakePayload::decode(with({0x22, 0x02, 0x0a, 0x00})))
      << "an extension other than the muxers is skipped";
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
  } kBad[] = {
      {"field 1 as a varint", {0x08, 0x01}},
      {"field 2 as a fixed32", {0x15, 0x00, 0x00, 0x00, 0x00}},
      {"extensions as a varint", {0x20, 0x01}},
      {"length past the end", {0x0a, 0x05, 0x01}},
      {"truncated tag", {0x80}},
      {"field number 0", {0x00, 0x00}},
      {"wire type 3 (group) never ended", {0x1b}},
      {"truncated fixed64", {0x29, 0x01}},
      {"bad extensions body", {0x22, 0x02, 0x12, 0x05}},
  };
  for (const auto& c : kBad) EXPECT_FALSE(NoiseHandshakePayload::decode(c.wire)) << c.why;
}

}  // namespace
}  // namespace p2p
