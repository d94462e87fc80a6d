// Tables for varint, base58btc, base32, multiaddr, peer ids and key protobufs.
// Expected values: base58 vectors from the IETF base58 draft (checked with js
// multiformats); base32 from RFC 4648 section 10 (lower case, padding dropped);
// multiaddr bytes from the published multiaddr examples; the peer id of
// the fixed seed 00 01 .. 1f computed with js-libp2p (@libp2p/crypto + @libp2p/peer-id).
#include <gtest/gtest.h>

#include <string>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/base.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {
namespace {

// Turns hex text into bytes, skipping spaces so wire strings can be split by component for
// reading; a trailing odd digit is dropped.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The characters of a text as bytes, with no terminating NUL.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Varint, EncodesAndDecodesEdgeValues) {
  // Each case is checked both ways: encoding gives the wire, and decoding gives the value back
  // with a length equal to the whole wire. 300 is 0x12c: its low seven bits 0x2c with the
  // continuation bit make 0xac, then 300 >> 7 = 2 makes 0x02.
  const struct {
    std::uint64_t value;
    std::string_view wire;
  } kCases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {(1ull << 63) - 1, "ffffffffffffffff7f"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(varint_encode(c.value), hex(c.wire)) << c.value;
    auto r = varint_decode(hex(c.wire));
    ASSERT_TRUE(r) << c.wire;
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, hex(c.wire).size());
  }
}

TEST(Varint, RefusesMalformedInput) {
  // Refused: nothing to read, a last byte still carrying the continuation bit, a final zero group
  // that makes the encoding longer than needed, and too many bytes.
  const struct {
    std::string_view why;
    std::string_view wire;
  } kCases[] = {
      {"empty", ""},
      {"truncated continuation", "80"},
      {"not minimal (trailing zero group)", "8000"},
      {"not minimal, 3 bytes", "ff8000"},
      {"ten bytes, past the 9-byte limit", "ffffffffffffffffff01"},
  };
  for (const auto& c : kCases) EXPECT_FALSE(varint_decode(hex(c.wire))) << c.why;
}

TEST(Base58, Vectors) {
  // Leading zero bytes map one for one to leading '1' characters, as the 0000287fb4cd and 00 cases
  // show; empty input gives empty text.
  const struct {
    std::vector<std::uint8_t> in;
    std::string_view text;
  } kCases[] = {
      {{}, ""},
      {bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes("The quick brown fox jumps over the lazy dog"),
       "7DdiPPYtxLjCD3wA1po2rvZHTDYjkZYiEtazrfiwJcwnKCizhGFhBGHeRdx"},
      {hex("0000287fb4cd"), "11233QC4"},
      {hex("00"), "1"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base58btc_encode(c.in), c.text);
    auto d = base58btc_decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.in);
  }
  // '0', 'O', 'I' and 'l' are each left out of the base58btc alphabet.
  EXPECT_FALSE(base58btc_decode("0OIl")) << "characters outside the alphabet";
}

TEST(Base32, Rfc4648Vectors) {
  // These are the RFC 4648 vectors without '=' padding; lengths 0 to 5 cover every remainder
  // modulo five bytes.
  const struct {
    std::string_view in, text;
  } kCases[] = {{"", ""},
                {"f", "my"},
                {"fo", "mzxq"},
                {"foo", "mzxw6"},
                {"foob", "mzxw6yq"},
                {"fooba", "mzxw6ytb"},
                {"foobar", "mzxw6ytboi"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(base32_encode(bytes(c.in)), c.text);
    auto d = base32_decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, bytes(c.in));
  }
  EXPECT_FALSE(base32_decode("MZXW6")) << "upper case";
  EXPECT_FALSE(base32_decode("mzxw6=")) << "padding";
  // "mz" carries ten bits for one byte; the two left over come from 'z' (25, binary 11001), end in
  // 01 and so are not zero.
  EXPECT_FALSE(base32_decode("mz")) << "non-zero trailing bits";
  // One character gives five bits, too few for a byte.
  EXPECT_FALSE(base32_decode("m")) << "impossible length";
}

// The base58 peer id of the Ed25519 key with seed bytes 0 to 31; later tests reuse it as a /p2p
// value.
constexpr std::string_view kFixedPeer = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

TEST(PeerId, OfFixedKeyMatchesJsLibp2p) {
  std::vector<std::uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto kp = Ed25519Keypair::from_seed(seed);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->peer_id().to_base58(), kFixedPeer);
  // Parsing the text must give the same id as deriving it from the key.
  auto parsed = PeerId::parse(kFixedPeer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kp->peer_id());
  // The CIDv1 (libp2p-key, base32) form of the same id.
  auto cid = PeerId::parse("bafzaajaiaejcaa5ba677htqqxyoxbxiy45f4bglh4tldbg5fbvpr3xegmqjfkmny");
  // The base32 CID text and the base58 text name one id.
  ASSERT_TRUE(cid);
  EXPECT_EQ(*cid, kp->peer_id());
  // The identity multihash inlines the public key.
  auto key = PublicKey::from_peer_id(kp->peer_id());
  ASSERT_TRUE(key);
  // The 32 public key bytes read back out of the peer id equal the keypair's own.
  EXPECT_EQ(key->data, std::vector<std::uint8_t>(kp->public_bytes().begin(), kp->public_bytes().end()));
}

TEST(PeerId, RefusesInvalidMultihashes) {
  // Code 0x00 (identity), length 43, then 43 bytes: one past the 42-byte limit the case names.
  std::vector<std::uint8_t> long_identity{0x00, 43};
  long_identity.resize(2 + 43, 0x08);
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> mh;
  } kCases[] = {
      {"empty", {}},
      {"identity holding no key protobuf", hex("0003010203")},
      {"identity longer than 42 bytes", long_identity},
      {"sha2-256 with a short digest", hex("1202abcd")},
      {"unsupported hash code (sha1)", hex("1114"
                                           "0000000000000000000000000000000000000000")},
      {"trailing byte", hex("1220"
                            "0000000000000000000000000000000000000000000000000000000000000000"
                            "00")},
  };
  for (const auto& c : kCases) EXPECT_FALSE(PeerId::from_bytes(c.mh)) << c.why;
  // A zero sha2-256 digest (0x12 0x20 and 32 bytes) passes as a well-formed 34-byte hash with no
  // key behind it.
  EXPECT_TRUE(
      PeerId::from_bytes(hex("1220"
                             "0000000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(PeerId::parse("bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"))
      << "raw CID, not libp2p-key";
  // '0' is outside the base58 alphabet.
  EXPECT_FALSE(PeerId::parse("12D3KooW0")) << "not base58";
}

// The key protobuf { 1: KeyType, 2: bytes }: both fields required, unknown
// fields skipped, malformed protobuf refused. The wire bytes were checked
// with `protoc --decode_raw`.
TEST(KeyProtobuf, ReadsBothFieldsStrictly) {
  const std::string key(64, 'a');  // 32 bytes of 0xaa in hex
  // Protobuf tags are field << 3 | wire type: 08 is field 1 as a varint, followed by 01 (Ed25519
  // here); 12 is field 2 length-delimited, followed by the length 20, which is 32; 18 and 1d put
  // field 3 as a varint and as fixed32; 0c ends a group on field 1 that was never opened; 0000
  // uses field number 0.
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
    std::string_view error;  // empty: read as an Ed25519 key of 32 bytes 0xaa
  } kCases[] = {
      {"ed25519 public key",
       hex("0801"
           "1220" +
           key),
       ""},
      {"fields in reverse order", hex("1220" + key + "0801"), ""},
      {"unknown varint field skipped",
       hex("0801"
           "1220" +
           key + "1805"),
       ""},
      {"unknown fixed32 field skipped",
       hex("0801"
           "1220" +
           key + "1d00000000"),
       ""},
      {"data given twice: the last counts",
       hex("0801"
           "1201bb"
           "1220" +
           key),
       ""},
      {"missing type", hex("1220" + key), "invalid key protobuf: missing key type"},
      {"missing data", hex("0801"), "invalid key protobuf: missing key data"},
      {"type outside the four",
       hex("0807"
           "1220" +
           key),
       "invalid key protobuf: unknown key type 7"},
      {"data longer than the input",
       hex("0801"
           "1221" +
           key),
       "invalid key protobuf: malformed message"},
      {"tag without its length",
       hex("0801"
           "12"),
       "invalid key protobuf: malformed message"},
      {"field number 0",
       hex("0000"
           "0801"
           "1220" +
           key),
       "invalid key protobuf: malformed message"},
      {"end of a group never started",
       hex("0801"
           "1220" +
           key + "0c"),
       "invalid key protobuf: malformed message"},
      {"empty input", {}, "invalid key protobuf: missing key type"},
  };
  // The expected texts are those parse_key_protobuf returns; "1221" claims 33 data bytes where 32
  // remain, and empty input parses cleanly with neither field, so the type check fails first.
  for (const auto& c : kCases) {
    auto k = PublicKey::from_protobuf(c.wire);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.why << ": " << k.error().full();
      EXPECT_EQ(k->type, KeyType::Ed25519) << c.why;
      EXPECT_EQ(k->data, hex(key)) << c.why;
    } else {
      ASSERT_FALSE(k) << c.why;
      EXPECT_EQ(k.error().what(), c.error) << c.why;
    }
  }
  // Any of the four types is carried; only Ed25519 verifies.
  auto rsa =
      PublicKey::from_protobuf(hex("0800"
                                   "120100"));
  // 0800 is type 0, read here as RSA, and 120100 is one data byte 00; carrying the key does not
  // make it usable for verification.
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->type, KeyType::RSA);
  EXPECT_FALSE(rsa->verify(bytes("m"), std::vector<std::uint8_t>(64)));
}

TEST(KeyProtobuf, WritesWhatItReads) {
  std::vector<std::uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto kp = Ed25519Keypair::from_seed(seed);
  ASSERT_TRUE(kp);
  const PublicKey pub{KeyType::Ed25519, {kp->public_bytes().begin(), kp->public_bytes().end()}};
  std::vector<std::uint8_t> want_pub =
      hex("0801"
          "1220");
  // The public key protobuf is 0801 for Ed25519, then 12 20 and the 32 key bytes.
  want_pub.insert(want_pub.end(), pub.data.begin(), pub.data.end());
  EXPECT_EQ(pub.to_protobuf(), want_pub);
  auto back = PublicKey::from_protobuf(pub.to_protobuf());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, pub.data);

  // The private key: the seed, then the public key.
  std::vector<std::uint8_t> want_priv =
      hex("0801"
          "1240");
  // 1240 gives field 2 a length of 64: the 32 seed bytes, then the 32 public key bytes.
  want_priv.insert(want_priv.end(), seed.begin(), seed.end());
  want_priv.insert(want_priv.end(), pub.data.begin(), pub.data.end());
  EXPECT_EQ(kp->to_protobuf(), want_priv);
  auto again = Ed25519Keypair::from_protobuf(want_priv);
  ASSERT_TRUE(again) << again.error().full();
  // Reading the private protobuf back must rebuild the same identity.
  EXPECT_EQ(again->peer_id(), kp->peer_id());
  auto short_key =
      Ed25519Keypair::from_protobuf(hex("0801"
                                        "1220" +
                                        std::string(64, '0')));
  // Private key data of 32 bytes is refused, because only the 64-byte seed-plus-public form is
  // read.
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().what(), "invalid ed25519 private key: expected 64 bytes, got 32");
}

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  const std::string p2p_hex =
      "a503"
      "2400080112"
      "20" +
      std::string();  // prefix checked separately
  (void)p2p_hex;
  const struct {
    std::string_view text;
    std::string_view wire;
  } kCases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/tcp/0", "04000000000600 00"},
      {"/ip6/::1/tcp/65535", "2900000000000000000000000000000001 06ffff"},
      {"/ip6/2001:db8::1/udp/53", "2920010db8000000000000000000000001 910200 35"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d 0601bb"},
      {"/dns/localhost/tcp/1", "35096c6f63616c686f7374 060001"},
      {"/dns6/h/tcp/2", "370168 060002"},
      {"/dnsaddr/bootstrap.example", "3811626f6f7473747261702e6578616d706c65"},
      {"/p2p-circuit", "a202"},
  };
  // Each case round-trips: text parses to components that print the same text and write the wire,
  // and the wire reads back to equal components.
  for (const auto& c : kCases) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().full();
    EXPECT_EQ(m->to_string(), c.text);
    EXPECT_EQ(m->to_bytes(), hex(c.wire)) << c.text;
    auto b = Multiaddr::from_bytes(hex(c.wire));
    ASSERT_TRUE(b) << c.text << ": " << b.error().full();
    EXPECT_EQ(*b, *m);
  }
  // /p2p carries the peer id's multihash with a length prefix.
  const std::string text =
      "/ip4/1.2.3.4/tcp/4311/p2p/" + std::string(kFixedPeer) + "/p2p-circuit/p2p/" + std::string(kFixedPeer);
  // A relayed address with two /p2p components, the relay's before /p2p-circuit and the target's
  // after.
  auto m = Multiaddr::parse(text);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->to_string(), text);
  auto wire = m->to_bytes();
  auto pid = PeerId::parse(kFixedPeer);
  // tcp 4311 is 10 d7 (16 * 256 + 215) and a5 03 is the varint of P2p, 0x01a5 = 421: 421 - 384 =
  // 37 = 0x25 with the continuation bit, and 421 >> 7 = 3.
  std::vector<std::uint8_t> expect = hex("04010203040610d7a503");
  // Pushing the size as one byte equals its varint only because the id is shorter than 128 bytes.
  expect.push_back(static_cast<std::uint8_t>(pid->bytes().size()));
  expect.insert(expect.end(), pid->bytes().begin(), pid->bytes().end());
  // Only the prefix through the relay's id is compared against the wire.
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), wire.begin()));
  EXPECT_EQ(*Multiaddr::from_bytes(wire), *m);
  EXPECT_EQ(m->peer_id(), *pid);
  // Only the peer the address names goes; the relay's id stays.
  EXPECT_EQ(m->without_p2p().to_string(), "/ip4/1.2.3.4/tcp/4311/p2p/" + std::string(kFixedPeer) + "/p2p-circuit");
  // A second call finds /p2p-circuit last and changes nothing.
  EXPECT_EQ(m->without_p2p().without_p2p(), m->without_p2p());
  EXPECT_EQ(Multiaddr::parse("/ip4/1.2.3.4/tcp/4311/p2p/" + std::string(kFixedPeer))->without_p2p().to_string(),
            "/ip4/1.2.3.4/tcp/4311");
}

TEST(Multiaddr, RefusesBadText) {
  const struct {
    std::string_view why, text;
  } kCases[] = {
      {"empty", ""},
      {"relative", "ip4/1.2.3.4"},
      {"only a slash", "/"},
      {"unknown protocol", "/ip4/1.2.3.4/sctp/5"},
      {"unknown protocol quic-v1", "/ip4/1.2.3.4/udp/1/quic-v1"},
      {"missing value", "/ip4"},
      {"missing port", "/ip4/1.2.3.4/tcp"},
      {"bad ip4", "/ip4/1.2.3/tcp/1"},
      {"ip4 with octet over 255", "/ip4/1.2.3.256"},
      {"bad ip6", "/ip6/::g"},
      {"port too large", "/ip4/1.2.3.4/tcp/65536"},
      {"negative port", "/ip4/1.2.3.4/tcp/-1"},
      {"port with leading zero", "/ip4/1.2.3.4/tcp/01"},
      {"port with junk", "/ip4/1.2.3.4/tcp/1a"},
      {"double slash", "/ip4//1.2.3.4"},
      {"trailing slash", "/ip4/1.2.3.4/"},
      {"bad peer id", "/p2p/QmNotAPeer"},
      {"empty dns name", "/dns4//tcp/1"},
  };
  // Every text is refused; the sctp case is then read back for an error that names the unknown
  // protocol.
  for (const auto& c : kCases) EXPECT_FALSE(Multiaddr::parse(c.text)) << c.why;
  auto r = Multiaddr::parse("/ip4/1.2.3.4/sctp/5");
  EXPECT_NE(r.error().full().find("unknown protocol \"sctp\""), std::string::npos) << r.error().full();
}

// A /p2p/ value longer than the longest peer id is refused before it is
// decoded: base58 decoding costs the square of the length (a 128 KiB value
// took 8 s), and these texts come from the command line, the configuration,
// DNS and mDNS records. The refusal's text shows it came before decoding.
TEST(Multiaddr, RefusesP2pValuesLongerThanAnyPeerId) {
  // The longest peer id: an identity multihash of a 42-byte key protobuf.
  const PublicKey key{KeyType::ECDSA, std::vector<std::uint8_t>(38, 0xff)};
  // Two bytes for the type field, two for the data tag and length, and 38 key bytes make 42.
  ASSERT_EQ(key.to_protobuf().size(), 42u);
  const PeerId longest = key.peer_id();
  const std::string base58 = longest.to_base58();
  const std::string cid =
      Cid{static_cast<std::uint64_t>(Multicodec::Libp2pKey), *Multihash::from_bytes(longest.bytes())}.to_string();
  // The CID holds 46 bytes: version 1, codec 0x72, identity code 0x00, length 42 and the 42 bytes;
  // 368 bits need 74 base32 characters, 75 with the "b" prefix.
  EXPECT_EQ(cid.size(), kMaxPeerIdTextLength) << "the bound is the longest id, not more";
  EXPECT_EQ(base58.size(), 60u);

  const std::string too_long = "invalid /p2p value: longer than any peer id (75 characters)";
  const struct {
    std::string_view why;
    std::string value;
    std::string want;  // empty: parses to `longest`
  } kCases[] = {
      {"the longest peer id in base58", base58, ""},
      {"the longest peer id as a CID", cid, ""},
      {"one character past the bound, base58 alphabet", std::string(kMaxPeerIdTextLength + 1, 'z'), too_long},
      {"one character past the bound, a CID", cid + "a", too_long},
      {"64 KiB of base58", std::string(64 * 1024, 'z'), too_long},
  };
  // Values at the bound parse to the longest id. Past it, in either alphabet, chain().back() is
  // the length check's own message, not one from PeerId::parse.
  for (const auto& c : kCases) {
    auto r = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + c.value);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.why << ": " << r.error().full();
      EXPECT_EQ(r->peer_id(), longest) << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      const auto chain = r.error().chain();
      EXPECT_EQ(chain.back(), c.want) << c.why;
    }
  }
}

TEST(Multiaddr, RefusesBadBinary) {
  const struct {
    std::string_view why, wire;
  } kCases[] = {
      {"empty", ""},
      {"unknown code (sctp 0x84)", "840100 05"},
      {"unknown code (quic-v1 0x01cc)", "cc03"},
      {"ip4 truncated", "047f0000"},
      {"tcp truncated", "0601"},
      {"dns length past the end", "3605616263"},
      {"dns name with a slash", "3603612f62"},
      {"dns name not UTF-8", "3602c328"},
      {"p2p value not a multihash", "a50302 0102"},
      {"bad varint code", "80"},
  };
  // cc03 decodes to 0x4c + 3 * 128 = 460, which is not in the table, so the message names 460;
  // 3605 claims five name bytes where three remain, and c3 28 is a UTF-8 lead byte followed by a
  // non-continuation byte.
  for (const auto& c : kCases) EXPECT_FALSE(Multiaddr::from_bytes(hex(c.wire))) << c.why;
  auto r = Multiaddr::from_bytes(hex("cc03"));
  EXPECT_NE(r.error().full().find("unknown protocol code 460"), std::string::npos) << r.error().full();
}

}  // namespace
}  // namespace p2p
