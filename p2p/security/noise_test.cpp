// Noise XX handshakes between our two roles in memory (every split of the
// responder's message), the peer id check, tampering, transport framing and
// the handshake payload decoder.
#include "p2p/security/noise.hpp"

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
  EXPECT_EQ(frames, (big.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext);
  // Delivered in odd pieces.
  std::vector<std::uint8_t> plain;
  for (std::size_t off = 0; off < wire.size(); off += 777) {
    ASSERT_TRUE(b.transport->decrypt(std::span(wire).subspan(off, std::min<std::size_t>(777, wire.size() - off)), plain));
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
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
  } kBad[] = {
      {"field 1 as a varint", {0x08, 0x01}},
      {"length past the end", {0x0a, 0x05, 0x01}},
      {"truncated tag", {0x80}},
      {"wire type 3 (group)", {0x1b}},
      {"truncated fixed64", {0x29, 0x01}},
      {"bad extensions body", {0x22, 0x02, 0x12, 0x05}},
  };
  for (const auto& c : kBad) EXPECT_FALSE(NoiseHandshakePayload::decode(c.wire)) << c.why;
}

}  // namespace
}  // namespace p2p
