/*
 * Tests the crypto module against outside answers and its documented contract: strict unpadded
 * base64, random secret lengths, BLAKE3 chunk nonces, AES-256-GCM chunks compared with a test
 * oracle, Argon2id key wrapping compared with the argon2 command-line tool, and file-name
 * encryption. Many tests pin the exact error chain and which check fires first, so reordering
 * validation in the implementation shows up here as a changed chain. Tests that call
 * testing::b3sum or testing::run_tool need those tools present and fail rather than skip without
 * them. Small helpers at the top build deterministic byte inputs for every test.
 */
#include "core/crypto/blake3.hpp"
#include "core/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/aes_gcm_oracle.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/test_oracles.hpp"

namespace velquin {
namespace {

// Decodes a hex literal from a test table; a bad literal records a non-fatal failure naming the
// text and yields an empty buffer, so the calling test still runs to its own checks.
Bytes hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Builds n bytes counting up from start, wrapping modulo 256 through the cast: seq(3, 0xfe) gives
// fe ff 00. This gives known keys, salts and payloads of any length without random data.
Bytes seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Copies bytes into a std::string byte for byte, so decoded output compares directly with a
// table's plain-text column.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// True only for the 64 symbols of the standard base64 alphabet; '=', '-' and '_' fail, so a
// password holding padding or URL-safe symbols is caught.
bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// ---- base64 -----------------------------------------------------------------

TEST(Base64, EncodesAndDecodesRfc4648VectorsWithoutPadding) {
  // RFC 4648 section 10, with the "=" padding removed.
  const struct {
    std::string_view plain, text;
  } kCases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked both ways: encoding must give the unpadded text, and decoding that text
  // must give back the plain bytes.
  for (const auto& c : kCases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.text);
    auto back = decode_bytes(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().full();
    EXPECT_EQ(text_of(*back), c.plain);
  }
  // Round trips prefixes of length 0, 7, 14, ... 252 of the bytes 00..ff; n mod 3 takes every
  // value 0, 1 and 2, so each kind of unpadded tail is covered, and byte values 0 to 251 each
  // appear somewhere.
  const Bytes all = seq(256);
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const ByteView part(all.data(), n);
    auto back = decode_bytes(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
  // Bits 111110 111111 1111(00) map to '+', '/' and '8', reaching the two alphabet entries where
  // the standard and URL-safe alphabets differ.
  EXPECT_EQ(base64_encode(hex("fbff")), "+/8");
}

TEST(Base64, RefusesEverythingButTheCanonicalUnpaddedForm) {
  // Messages carry the value of the first bad byte and its offset: 61 is '=' mid-text, 32 a blank,
  // 10 a line feed, 45 and 95 the URL-safe symbols, 195 the lead byte of a two-byte UTF-8 letter.
  const struct {
    std::string_view why, text, want;
  } kCases[] = {
      {"padding", "Zg==", "base64 decode failed: Invalid padding"},
      {"single padding", "Zm8=", "base64 decode failed: Invalid padding"},
      {"padding inside", "Zg=A", "base64 decode failed: Invalid symbol 61, offset 2."},
      {"blank", "Zm9v YmFy", "base64 decode failed: Invalid symbol 32, offset 4."},
      {"line break", "Zm9v\n", "base64 decode failed: Invalid symbol 10, offset 4."},
      {"url-safe minus", "ab-c", "base64 decode failed: Invalid symbol 45, offset 2."},
      {"url-safe underscore", "_abc", "base64 decode failed: Invalid symbol 95, offset 0."},
      {"non-ascii", "Zm\xc3\xa9", "base64 decode failed: Invalid symbol 195, offset 2."},
      {"one symbol", "Z", "base64 decode failed: Invalid input length: 1"},
      {"five symbols", "Zm9vY", "base64 decode failed: Invalid input length: 5"},
      {"bits past the last byte (2 symbols)", "Zh", "base64 decode failed: Invalid last symbol 104, offset 1."},
      {"bits past the last byte (3 symbols)", "Zm9", "base64 decode failed: Invalid last symbol 57, offset 2."},
  };
  // Two symbols carry 12 bits for one byte and three carry 18 bits for two, so the last symbol's
  // unused 4 or 2 low bits must be zero; 'h' and '9' set some of them and are refused.
  for (const auto& c : kCases) {
    auto r = decode_bytes(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().full(), c.want) << c.why;
  }
}

// ---- random secrets ---------------------------------------------------------

TEST(RandomSecrets, HaveTheirLengthsAlphabetAndDiffer) {
  // A zero count yields the empty string rather than an error.
  EXPECT_EQ(random_token(0), "");
  const std::string t = random_token(16);
  // 16 bytes are 128 bits; at 6 bits per symbol that takes ceil(128/6) = 22 symbols, with no
  // padding added.
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.find('='), std::string::npos);
  ASSERT_TRUE(decode_bytes(t));
  EXPECT_EQ(decode_bytes(t)->size(), 16u);
  // Two fresh 16-byte tokens repeating is practically impossible, so a failure here points at the
  // random source.
  EXPECT_NE(t, random_token(16));

  const std::string p1 = generate_share_password(), p2 = generate_share_password();
  EXPECT_EQ(p1.size(), 22u);
  // Every character must be a standard-alphabet symbol, since the password's text itself, not its
  // decoded bytes, feeds Argon2id.
  for (char c : p1) EXPECT_TRUE(is_alphabet(c)) << p1;
  EXPECT_NE(p1, p2);

  const FileKey k1 = generate_file_key(), k2 = generate_file_key();
  EXPECT_EQ(ByteView(k1).size(), 32u);
  EXPECT_NE(k1, k2);
  // A fresh key must differ from the zero-filled default, which catches a random fill that left
  // the buffer untouched.
  EXPECT_NE(k1, FileKey{});
}

// ---- chunk nonces -----------------------------------------------------------

TEST(ChunkNonce, IsTheHeadOfBlake3OverSeedAndLittleEndianIndex) {
  // Expected digests printed by `b3sum --no-names` over the seed bytes
  // followed by the index as 8 bytes little-endian; the test asks b3sum again.
  const struct {
    std::string_view seed_text;
    std::uint64_t index;
    std::string_view b3sum;
  } kCases[] = {
      {"AAECAwQFBgcICQoLDA0ODw", 0, "19ba94256a784ad5c0aa63203d945970287f7f73984a8237a8089acb09b36d5b"},
      {"AAECAwQFBgcICQoLDA0ODw", 1, "b4cc3017a355afcbd60e13f5a7175a68c61f0f6280209c763a147372478237c1"},
      {"AAECAwQFBgcICQoLDA0ODw", 7, "6f461f03e4d661d24199231f62b38b793a3ca0912837fa29b3e24455c7f1d5b0"},
      {"", 1, "1a0d12016999e47689dae5744d2b8c1903faf7ca2886a658150083100ef2c8ee"},  // empty seed
  };
  for (const auto& c : kCases) {
    auto nonce = derive_chunk_nonce(c.seed_text, c.index);
    ASSERT_TRUE(nonce) << nonce.error().full();
    // The nonce must be the first 12 digest bytes, the first 24 hex digits; the next lines rebuild
    // the hashed input by hand and ask b3sum again, so the recorded table is itself checked.
    EXPECT_EQ(hex_encode(*nonce), c.b3sum.substr(0, 24));
    Bytes input = *decode_bytes(c.seed_text);
    // Byte i holds bits 8i..8i+7 of the index, giving little-endian order: index 7 appends 07 and
    // then seven 00 bytes.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(c.index >> (8 * i)));
    EXPECT_EQ(testing::b3sum(input), c.b3sum);
  }
  // Derivation is deterministic: the same seed and index always give the same nonce.
  EXPECT_EQ(*derive_chunk_nonce("AAECAwQFBgcICQoLDA0ODw", 5), *derive_chunk_nonce("AAECAwQFBgcICQoLDA0ODw", 5));
  // A 24-byte seed with a high index: every index byte counts.
  const std::string seed24 = base64_encode(seq(24, 0x40));
  // 0x0100000000000000 differs from 0 only in its eighth little-endian byte, so equal nonces would
  // mean the top index byte was dropped.
  EXPECT_NE(*derive_chunk_nonce(seed24, 0x0100000000000000ull), *derive_chunk_nonce(seed24, 0));
}

// Each seed fails strict decoding (padding, a blank, a URL-safe '-'); the error must be exactly
// two links, the seed context over the base64 cause, so the failure is pinned on the seed and not
// on a key or tag.
TEST(ChunkNonce, RefusesAnUndecodableSeedUnderItsOwnContext) {
  for (std::string_view seed : {"AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcI CQoLDA0ODw", "AAECAwQFBgcI-QoLDA0ODw"}) {
    auto r = derive_chunk_nonce(seed, 0);
    ASSERT_FALSE(r) << seed;
    ASSERT_EQ(r.error().chain().size(), 2u) << seed;
    EXPECT_EQ(r.error().what(), "failed to decode content nonce seed");
    EXPECT_TRUE(r.error().root().starts_with("base64 decode failed: ")) << r.error().root();
  }
}

// ---- AES-256-GCM ------------------------------------------------------------

TEST(Aes256Gcm, MatchesTheMcGrewViegaTestCases) {
  // Test cases 13, 14 and 15 of "The Galois/Counter Mode of Operation (GCM)"
  // (McGrew and Viega, 2005): 256-bit key, 96-bit IV, no associated data.
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const struct {
    std::string_view name, key, iv, plain, cipher, tag;
  } kCases[] = {
      {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", k15, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // Cross-checks the oracle itself against 256-bit-key known answers, so later tests that trust
  // the oracle rest on checked ground; the empty case yields a bare tag.
  for (const auto& c : kCases) {
    const Bytes key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain);
    const Bytes sealed = testing::gcm_seal(key, iv, plain);
    // Sealed output is ciphertext followed by the 16-byte tag, the layout the chunk format also
    // uses, so the expected value is the two columns joined.
    EXPECT_EQ(hex_encode(sealed), std::string(c.cipher) + std::string(c.tag)) << c.name;
    Bytes opened;
    ASSERT_TRUE(testing::gcm_open(key, iv, sealed, opened)) << c.name;
    EXPECT_EQ(opened, plain) << c.name;
  }
}

// The chunk cipher is AES-256-GCM under the derived nonce: its output is the
// oracle's (checked above against the published cases) byte for byte, and it
// opens what the oracle sealed; a changed tag is refused and leaves no
// unverified plain text behind.
TEST(Aes256Gcm, ChunkCipherIsGcmUnderTheDerivedNonce) {
  const Bytes key = seq(32, 7);
  const std::string seed = base64_encode(seq(16, 0x40));
  // Sizes cover empty, one byte, exactly one AES block, a non-multiple of 16 and one byte over 64
  // KiB; each size doubles as the chunk index, so every case has its own nonce.
  for (const std::size_t n : {0, 1, 16, 1000, 65537}) {
    const Bytes plain = testing::pattern(n, static_cast<std::uint32_t>(n));
    auto nonce = derive_chunk_nonce(seed, n);
    ASSERT_TRUE(nonce);
    const Bytes oracle = testing::gcm_seal(key, *nonce, plain);
    auto ours = encrypt_chunk(key, seed, n, plain);
    ASSERT_TRUE(ours) << n;
    EXPECT_EQ(*ours, oracle) << n;
    // opened holds exactly n bytes, the size decrypt_chunk_into requires for an n + 16 byte input.
    Bytes opened(n);
    ASSERT_TRUE(decrypt_chunk_into(key, seed, n, oracle, opened)) << n;
    EXPECT_EQ(opened, plain) << n;
    // Flipping the lowest bit of the last tag byte must fail verification; opened still holds the
    // correct plain text from the step before, so an all-zero result proves the failure path
    // overwrote it.
    Bytes tampered = oracle;
    tampered.back() ^= 1;
    EXPECT_FALSE(decrypt_chunk_into(key, seed, n, tampered, opened)) << n;
    EXPECT_EQ(opened, Bytes(n, 0)) << n << ": unverified plain text left behind";
  }
}

// ---- chunks -----------------------------------------------------------------

const std::string kSeed = "AAECAwQFBgcICQoLDA0ODw";  // bytes 00..0f

// Pins whole encrypted chunks against an independent AES-GCM implementation: 12 plain bytes give
// 12 ciphertext bytes plus a 16-byte tag, 28 bytes or 56 hex digits per case, and each index gives
// a different output under the same key.
TEST(Chunk, EncryptsToTheKnownAnswer) {
  // Expected bytes from Python's cryptography AESGCM(key).encrypt(nonce,
  // b"hello, chunk", None) with key = bytes 00..1f and the nonce taken from
  // b3sum as in ChunkNonce above.
  const struct {
    std::uint64_t index;
    std::string_view sealed;
  } kCases[] = {
      {0, "16590cedb37c34b9d94b2eaf408f9a4c2d693489cc6c573c2c74e16a"},
      {1, "154092681a370bb18590a4f4d5ee18865f38b4cb4cdb148857bca605"},
      {7, "69d7ad559ca15e7f1824d4b5d40b14057738e5a5a8a1b6c53d7268ea"},
  };
  const Bytes key = seq(32);
  for (const auto& c : kCases) {
    auto sealed = encrypt_chunk(key, kSeed, c.index, as_bytes("hello, chunk"));
    ASSERT_TRUE(sealed) << sealed.error().full();
    EXPECT_EQ(hex_encode(*sealed), c.sealed) << c.index;
    auto plain = decrypt_chunk(key, kSeed, c.index, *sealed);
    ASSERT_TRUE(plain) << plain.error().full();
    EXPECT_EQ(text_of(*plain), "hello, chunk");
  }
}

TEST(Chunk, RoundTripsEmptyAndFullChunksInPlaceAndInFreshBuffers) {
  const FileKey key = generate_file_key();
  // An empty chunk still encrypts to a bare 16-byte tag and decrypts back to empty, so a
  // zero-length chunk stays authenticated.
  auto empty = encrypt_chunk(key, kSeed, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  auto back = decrypt_chunk(key, kSeed, 0, *empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  // A full 4 MiB chunk, encrypted in place in a buffer with room for the tag.
  const std::size_t n = 4194304;
  const Bytes plain = testing::pattern(n, 31);
  // The buffer holds the plain text in its first n bytes plus 16 spare bytes; encrypting from
  // buf.data() into all of buf is the in-place case the header allows, with out starting at
  // plain.data().
  Bytes buf(n + kGcmTagLen);
  std::copy(plain.begin(), plain.end(), buf.begin());
  ASSERT_TRUE(encrypt_chunk_into(key, kSeed, 3, ByteView(buf.data(), n), buf));
  auto fresh = encrypt_chunk(key, kSeed, 3, plain);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, buf) << "in-place and fresh encryption differ";

  // In-place decryption runs the other way: the input is all n + 16 bytes and the output is the
  // first n, starting at the same address.
  ASSERT_TRUE(decrypt_chunk_into(key, kSeed, 3, buf, std::span<std::uint8_t>(buf.data(), n)));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  auto fresh_plain = decrypt_chunk(key, kSeed, 3, *fresh);
  ASSERT_TRUE(fresh_plain);
  EXPECT_EQ(*fresh_plain, plain);
}

// Each refusal gives one message naming the index that was asked for, and no plain text.
TEST(Chunk, RefusesWrongIndexTamperingAndShortInputWithoutPlainText) {
  const FileKey key = generate_file_key();
  auto sealed = encrypt_chunk(key, kSeed, 4, as_bytes("some chunk bytes"));
  ASSERT_TRUE(sealed);

  // Index 5 derives a different nonce from the index 4 used to seal, so the tag cannot verify.
  auto other_index = decrypt_chunk(key, kSeed, 5, *sealed);
  ASSERT_FALSE(other_index);
  EXPECT_EQ(other_index.error().full(), "failed to decrypt chunk 5");

  // A random 16-byte seed differs from kSeed and so changes the nonce in the same way.
  const std::string other_seed = random_token(16);
  EXPECT_EQ(decrypt_chunk(key, other_seed, 4, *sealed).error().full(), "failed to decrypt chunk 4");

  // The sealed chunk is 16 plain bytes plus a 16-byte tag, 32 bytes; i runs 0, 5, ... 30, flipping
  // top bits in ciphertext bytes 0, 5, 10, 15 and tag bytes 20, 25, 30.
  for (std::size_t i = 0; i < sealed->size(); i += 5) {
    Bytes bad = *sealed;
    bad[i] ^= 0x80;
    EXPECT_EQ(decrypt_chunk(key, kSeed, 4, bad).error().full(), "failed to decrypt chunk 4") << i;
  }
  // Inputs of 0, 1 and 15 bytes cannot hold a 16-byte tag and fail with the same message as a bad
  // tag.
  for (std::size_t len : {0u, 1u, 15u}) {
    EXPECT_EQ(decrypt_chunk(key, kSeed, 9, Bytes(len, 0)).error().full(), "failed to decrypt chunk 9") << len;
  }

  Bytes tampered = *sealed;
  tampered[0] ^= 1;
  // out is pre-filled with 0xaa, so an all-zero result can come only from the failure path wiping
  // it.
  Bytes out(sealed->size() - kGcmTagLen, 0xaa);
  EXPECT_FALSE(decrypt_chunk_into(key, kSeed, 4, tampered, out));
  EXPECT_EQ(out, Bytes(out.size(), 0)) << "unverified plain text left in the caller's buffer";
}

// A bad seed wins over a bad key because the seed is decoded before the cipher is set up; the 31-
// and 33-byte keys bracket the required 32.
TEST(Chunk, ChecksTheSeedBeforeTheKey) {
  const Bytes key31 = seq(31), key32 = seq(32), key33 = seq(33);
  const std::string bad_seed = "AAECAwQFBgcICQoLDA0ODw==";
  const struct {
    std::string_view why;
    ByteView key;
    std::string_view seed;
    std::vector<std::string> chain;
  } kCases[] = {
      {"31-byte key", key31, kSeed, {"failed to initialize content cipher"}},
      {"33-byte key", key33, kSeed, {"failed to initialize content cipher"}},
      {"bad seed, good key",
       key32,
       bad_seed,
       {"failed to decode content nonce seed", "base64 decode failed: Invalid padding"}},
      {"bad seed and bad key",
       key31,
       bad_seed,
       {"failed to decode content nonce seed", "base64 decode failed: Invalid padding"}},
  };
  for (const auto& c : kCases) {
    auto enc = encrypt_chunk(c.key, c.seed, 0, as_bytes("x"));
    ASSERT_FALSE(enc) << c.why;
    EXPECT_EQ(enc.error().chain(), c.chain) << c.why;
    // decrypt checks the seed and key before the input length.
    auto dec = decrypt_chunk(c.key, c.seed, 0, Bytes(3));
    ASSERT_FALSE(dec) << c.why;
    EXPECT_EQ(dec.error().chain(), c.chain) << c.why;
    // out has the 17 bytes a one-byte plain text needs, pre-filled with 0xaa; every failure must
    // leave it zeroed, even one raised before any cipher work.
    Bytes out(17, 0xaa);
    EXPECT_FALSE(encrypt_chunk_into(c.key, c.seed, 0, as_bytes("x"), out)) << c.why;
    EXPECT_EQ(out, Bytes(17, 0)) << c.why;
  }
}

// ---- Argon2id and key wrapping ----------------------------------------------

TEST(WrapKey, MatchesTheArgon2CommandLineTool) {
  // Recorded with: echo -n password | argon2 somesaltsomesalt -id -v 13 -t 3 -m 16 -p 1 -l 32 -r
  // (-m 16 is 2^16 KiB = 64 MiB); the test runs the tool again when present.
  const std::string_view want = "7664ad4ba1a3c999fcdd0991ffc2270f78302d2383233db5e7befc85d1bb1819";
  // The 16-byte salt and "password" are passed as raw bytes, which derive_wrap_key uses unchanged.
  auto key = derive_wrap_key(as_bytes("password"), as_bytes("somesaltsomesalt"));
  ASSERT_TRUE(key) << key.error().full();
  EXPECT_EQ(hex_encode(*key), want);
  // The tool reads the password from standard input and prints the raw hex key with -r; the
  // assertion fails outright when the tool cannot run instead of skipping.
  auto tool = testing::run_tool("argon2 somesaltsomesalt -id -v 13 -t 3 -m 16 -p 1 -l 32 -r", as_bytes("password"));
  ASSERT_TRUE(tool) << "argon2 did not run; scripts/setup installs it";
  EXPECT_EQ(*tool, want);
  // 16-byte salts take the vector path, the others the portable one: both
  // must be the same function, whatever the password.
  struct Case {
    std::string password, salt;
  };
  // Salts of 16, 16, 8, 24 and 17 bytes, with passwords holding multi-byte UTF-8, spaces and 100
  // bytes; 8 is the shortest salt Argon2 accepts.
  for (const Case& c : std::vector<Case>{{"x", "0123456789abcdef"},
                                         {"p\xc3\xa4ssw\xc3\xb6rd with spaces", "0123456789abcdef"},
                                         {"password", "8bytes!!"},
                                         {"password", "a salt of twenty-five b."},
                                         {std::string(100, 'x'), "0123456789abcdefg"}}) {
    auto derived = derive_wrap_key(as_bytes(c.password), as_bytes(c.salt));
    ASSERT_TRUE(derived) << c.salt << ": " << derived.error().full();
    // The salt is single-quoted for the shell so it may hold blanks; the password again goes
    // through standard input.
    auto oracle = testing::run_tool("argon2 '" + c.salt + "' -id -v 13 -t 3 -m 16 -p 1 -l 32 -r", as_bytes(c.password));
    ASSERT_TRUE(oracle) << c.salt;
    EXPECT_EQ(hex_encode(*derived), *oracle) << "salt " << c.salt << ", password of " << c.password.size() << " bytes";
  }
}

TEST(WrapKey, WrapsAndUnwrapsOnlyWithTheSamePassword) {
  const FileKey file_key = generate_file_key();
  const std::string password = generate_share_password();
  auto w1 = wrap_file_key(password, file_key);
  ASSERT_TRUE(w1) << w1.error().full();
  // Each wrap draws a fresh salt and nonce; 22 characters is base64 of the 16-byte salt, 80 is
  // base64 of 12 + 32 + 16 = 60 bytes.
  EXPECT_EQ(w1->kdf_salt.size(), 22u);
  EXPECT_EQ(w1->wrapped_file_key.size(), 80u);
  auto w2 = wrap_file_key(password, file_key);
  ASSERT_TRUE(w2);
  EXPECT_NE(w1->kdf_salt, w2->kdf_salt);
  EXPECT_NE(w1->wrapped_file_key, w2->wrapped_file_key);

  auto key = unwrap_file_key(password, w1->kdf_salt, w1->wrapped_file_key);
  ASSERT_TRUE(key) << key.error().full();
  EXPECT_EQ(*key, file_key);
  // The second wrong password differs from the right one in its first
  // character whatever that character is.
  std::string first_changed = password;
  first_changed[0] = first_changed[0] == 'x' ? 'y' : 'x';
  // A trailing blank counts as a wrong password because the text is used exactly as given; both
  // wrong passwords get the one message that does not separate a wrong password from a damaged
  // payload.
  for (const std::string& wrong : {password + " ", first_changed}) {
    auto r = unwrap_file_key(wrong, w1->kdf_salt, w1->wrapped_file_key);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error().full(), "password rejected or wrapped file key is invalid");
  }
}

// Each case breaks one or more checks, and the chain shows which check unwrap reports first.
TEST(WrapKey, UnwrapChecksRunInTheirFixedOrder) {
  const std::string salt = base64_encode(seq(16));
  const std::string short_salt = base64_encode(seq(7));
  // payload(n) is base64 of n bytes counting up from 0x30: well-formed text of a chosen decoded
  // length that no key will verify.
  auto payload = [](std::size_t n) { return base64_encode(seq(n, 0x30)); };

  // A payload that decrypts correctly to a 31-byte key: sealed by hand under
  // the wrapping key of ("pw", salt).
  auto wrap_key = derive_wrap_key(as_bytes("pw"), seq(16));
  ASSERT_TRUE(wrap_key);
  // odd starts as an all-zero 12-byte nonce; after the insert it is nonce, 31 ciphertext bytes and
  // a tag, 59 bytes that verify, leaving only the key-length check to fail.
  Bytes odd(kGcmNonceLen, 0);
  const Bytes sealed31 = testing::gcm_seal(wrap_key->view(), odd, seq(31));
  ASSERT_EQ(sealed31.size(), 31 + kGcmTagLen);
  odd.insert(odd.end(), sealed31.begin(), sealed31.end());

  const struct {
    std::string_view why;
    std::string salt, wrapped;
    std::vector<std::string> chain;
  } kCases[] = {
      {"salt and wrapped text undecodable: salt first",
       "AAAA=",
       "A",
       {"failed to decode key-wrap salt", "base64 decode failed: Invalid padding"}},
      {"wrapped text undecodable",
       salt,
       "AAAA AAAA",
       {"failed to decode wrapped file key", "base64 decode failed: Invalid symbol 32, offset 4."}},
      {"12-byte payload", salt, payload(12), {"wrapped file key payload is too short"}},
      {"12-byte payload is refused before the short salt",
       short_salt,
       payload(12),
       {"wrapped file key payload is too short"}},
      {"empty payload", salt, "", {"wrapped file key payload is too short"}},
      {"salt under 8 bytes", short_salt, payload(60), {"failed to derive wrapping key: salt is too short"}},
      {"empty salt", "", payload(60), {"failed to derive wrapping key: salt is too short"}},
      {"13-byte payload: no room for a tag", salt, payload(13), {"password rejected or wrapped file key is invalid"}},
      {"27-byte payload: no room for a tag", salt, payload(27), {"password rejected or wrapped file key is invalid"}},
      {"28-byte payload that does not verify", salt, payload(28), {"password rejected or wrapped file key is invalid"}},
      {"decrypts to a 31-byte key", salt, base64_encode(odd), {"unwrapped file key has invalid length"}},
  };
  // Payloads of 13 to 27 bytes pass the under-13 check yet cannot hold a 12-byte nonce and a
  // 16-byte tag, and are reported like a wrong password; cases that get past salt decoding with a
  // valid salt each run a full Argon2id derivation.
  for (const auto& c : kCases) {
    auto r = unwrap_file_key("pw", c.salt, c.wrapped);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().chain(), c.chain) << c.why;
  }
}

// Five malformations (trailing padding, an inserted blank, a leading '-', a trailing '_' replacing
// the last symbol, a trailing line feed) are applied to a valid seed, salt and encrypted name;
// each must fail in decoding under that text's own context.
TEST(Base64Contexts, EveryCarriedTextRefusesPaddingBlanksAndUrlSafeSymbols) {
  const FileKey key = generate_file_key();
  const std::string salt = base64_encode(seq(16));
  const std::string name = *encrypt_file_name(key, "a");
  // Each malformation applied to a valid text of each kind.
  auto malformed = [](const std::string& good) {
    return std::vector<std::string>{good + "==", good.substr(0, 4) + " " + good.substr(4), "-" + good.substr(1),
                                    good.substr(0, good.size() - 1) + "_", good + "\n"};
  };
  for (const auto& bad : malformed(kSeed)) {
    auto r = encrypt_chunk(key, bad, 0, as_bytes("x"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "failed to decode content nonce seed") << bad;
    EXPECT_TRUE(r.error().root().starts_with("base64 decode failed: ")) << bad;
  }
  for (const auto& bad : malformed(salt)) {
    // The wrapped text is valid base64 of 60 bytes, so only the salt can be the cause.
    auto r = unwrap_file_key("pw", bad, base64_encode(seq(60)));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "failed to decode key-wrap salt") << bad;
    EXPECT_TRUE(r.error().root().starts_with("base64 decode failed: ")) << bad;
  }
  for (const auto& bad : malformed(name)) {
    auto r = decrypt_file_name(key, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "failed to decode encrypted file name") << bad;
    EXPECT_TRUE(r.error().root().starts_with("base64 decode failed: ")) << bad;
  }
}

// ---- file names -------------------------------------------------------------

TEST(FileName, RoundTripsAnyUtf8Name) {
  const FileKey key = generate_file_key();
  // Names include empty, multi-byte UTF-8 and a path-like text, which comes back unchanged since
  // checking names is left to callers.
  for (std::string_view name : {"report.pdf", "", "Grüße – 日本語 🎉.txt", "../not/sanitised here"}) {
    auto enc = encrypt_file_name(key, name);
    ASSERT_TRUE(enc) << enc.error().full();
    // The decoded payload is nonce (12) + name bytes + tag (16): "report.pdf" gives 12 + 10 + 16 =
    // 38 bytes.
    EXPECT_EQ(decode_bytes(*enc)->size(), 12 + name.size() + 16);
    auto dec = decrypt_file_name(key, *enc);
    ASSERT_TRUE(dec) << dec.error().full();
    EXPECT_EQ(*dec, name);
  }
  EXPECT_NE(*encrypt_file_name(key, "a"), *encrypt_file_name(key, "a")) << "nonces are random";
  // A 31-byte key is refused when the cipher is set up, before any encryption.
  EXPECT_EQ(encrypt_file_name(seq(31), "a").error().full(), "failed to initialize file-name cipher");
}

// The length check (under 12 bytes) runs before the key check, so an 11-byte payload with a
// 31-byte key reports length; 12 to 27 bytes pass that check yet cannot hold nonce and tag and
// fail as decryption, like a valid text under another key.
TEST(FileName, DecryptChecksRunInTheirFixedOrder) {
  const FileKey key = generate_file_key();
  const std::string good = *encrypt_file_name(key, "name.bin");
  const Bytes key31 = seq(31);
  const struct {
    std::string_view why;
    ByteView key;
    std::string text;
    std::vector<std::string> chain;
  } kCases[] = {
      {"padding", key, good + "==", {"failed to decode encrypted file name", "base64 decode failed: Invalid padding"}},
      {"11-byte payload", key, base64_encode(seq(11)), {"encrypted file name payload too short"}},
      {"11-byte payload with a bad key", key31, base64_encode(seq(11)), {"encrypted file name payload too short"}},
      {"12-byte payload", key, base64_encode(seq(12)), {"failed to decrypt file name"}},
      {"27-byte payload", key, base64_encode(seq(27)), {"failed to decrypt file name"}},
      {"bad key", key31, good, {"failed to initialize file-name cipher"}},
      {"other key", generate_file_key(), good, {"failed to decrypt file name"}},
  };
  for (const auto& c : kCases) {
    auto r = decrypt_file_name(c.key, c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().chain(), c.chain) << c.why;
  }
}

// Names are encrypted as raw bytes and only decryption validates UTF-8, reporting where the bad
// sequence starts; the count is the bytes taken before the fault, so e2 82 then '(' reports 2,
// while a sequence cut off by the end of the name is reported as incomplete.
TEST(FileName, RefusesANameThatIsNotUtf8WithThePositionOfTheFault) {
  const FileKey key = generate_file_key();
  const struct {
    std::string_view name, cause;
  } kCases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3(", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ok\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // over-long
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : kCases) {
    auto enc = encrypt_file_name(key, c.name);
    ASSERT_TRUE(enc);
    auto r = decrypt_file_name(key, *enc);
    ASSERT_FALSE(r) << c.cause;
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"decrypted file name is not valid UTF-8", std::string(c.cause)}));
  }
}

// Expected digests produced with b3sum 1.3 (Debian): `printf 'abc' | b3sum`.
TEST(Blake3Test, KnownAnswers) {
  // Known digests of the empty input and "abc" pin the one-shot helper.
  EXPECT_EQ(blake3_hex(as_bytes("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(as_bytes("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // Incremental updates split at odd places hash like one call.
  const std::string big = testing::pattern_text(3 * 1024 * 1024 + 7, 251);
  // Splits a 3 MiB + 7 byte input into pieces of 1, 65537 and the rest, lengths not aligned to
  // BLAKE3's 64-byte blocks or 1 KiB chunks, so the hasher must carry partial state across update
  // calls.
  Blake3Hasher h;
  h.update(as_bytes(std::string_view(big).substr(0, 1)));
  h.update(as_bytes(std::string_view(big).substr(1, 65537)));
  h.update(as_bytes(std::string_view(big).substr(65538)));
  EXPECT_EQ(h.finalize_hex(), blake3_hex(as_bytes(big)));
}

}  // namespace
}  // namespace velquin
