/*
 * Tests that pin the canonical manifest bytes to a golden encoding written by hand, tie the share
 * identifier to an external BLAKE3 tool, and exercise every reader: manifest files, JSON and the
 * two protocol bodies, including their error texts with byte offsets, their size limits and their
 * nesting limits, plus the debug text. H, T and cat assemble byte strings; sample and
 * sample_golden are the shared fixture, and sample_entries drops the golden map head so tests can
 * put a different head in front of the same entries.
 */
#include "core/records/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto/blake3.hpp"
#include "tests/support/test_oracles.hpp"

namespace velquin {
namespace {

// Golden bytes are written by hand from the encoding rules: H("...") is hex,
// T("...") the ASCII bytes of a text.
Bytes H(std::string_view text) {
  // Spaces are stripped so golden hex can be grouped by item; a bad hex string fails the test and
  // yields empty bytes.
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = hex_decode(clean);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}
// Raw bytes only, without a CBOR head; callers write the head with H.
Bytes T(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Used to check whether a key's head and text appear anywhere in an encoding.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Both optional fields are set, so the canonical map has 16 entries and starts with 0xB0.
ShareManifest sample() {
  ShareManifest m;
  m.version = 1;
  m.share_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.content_type = "single_file";
  m.chunk_size = 4194304;
  m.file_size = 10;
  m.chunk_count = 1;
  m.cipher = "AES-256-GCM";
  m.kdf = "Argon2id";
  m.kdf_salt = "AAECAwQFBgcICQoLDA0ODw";
  m.wrapped_file_key = "W";
  m.content_nonce_seed = "S";
  m.encrypted_file_name = "N";
  m.chunk_cids = {"c"};
  m.file_hash = "h";
  m.created_at_unix = 1700000000;
  m.share_mode = "online_sender_only";
  return m;
}

// The sample's canonical bytes, entry by entry.
Bytes sample_golden() {
  // Each key is a text head 0x60 plus its length followed by its characters; 36-character
  // `share_id` needs the one-byte-length form 0x78 0x24. 4194304 exceeds 65535 and so takes the
  // four-byte form 0x1a00400000, while 10 fits in the initial byte as 0x0a.
  return cat({H("b0"),
              H("67"),
              T("version"),
              H("01"),
              H("68"),
              T("share_id"),
              H("7824"),
              T("0f8fad5b-d9cb-469f-a165-70867728950e"),
              H("6c"),
              T("content_type"),
              H("6b"),
              T("single_file"),
              H("6a"),
              T("chunk_size"),
              H("1a00400000"),
              H("69"),
              T("file_size"),
              H("0a"),
              H("6b"),
              T("chunk_count"),
              H("01"),
              H("66"),
              T("cipher"),
              H("6b"),
              T("AES-256-GCM"),
              H("63"),
              T("kdf"),
              H("68"),
              T("Argon2id"),
              H("68"),
              T("kdf_salt"),
              H("76"),
              T("AAECAwQFBgcICQoLDA0ODw"),
              H("70"),
              T("wrapped_file_key"),
              H("61"),
              T("W"),
              H("72"),
              T("content_nonce_seed"),
              H("61"),
              T("S"),
              H("73"),
              T("encrypted_file_name"),
              H("61"),
              T("N"),
              H("6a"),
              T("chunk_cids"),
              H("81 61"),
              T("c"),
              H("69"),
              T("file_hash"),
              H("61"),
              T("h"),
              H("6f"),
              T("created_at_unix"),
              H("1a6553f100"),
              H("6a"),
              T("share_mode"),
              H("72"),
              T("online_sender_only")});
}

// ---- canonical encoding -----------------------------------------------------

TEST(EncodeManifest, WritesTheGoldenBytesInFieldOrder) {
  // Compared as hex so that a failure prints readable differing bytes.
  EXPECT_EQ(hex_encode(encode_manifest(sample())), hex_encode(sample_golden()));
}

TEST(EncodeManifest, LeavesOutEmptyChunkListAndFileHash) {
  const struct {
    std::string_view why;
    bool cids, hash;
    std::uint8_t first;
  } kCases[] = {
      {"neither", false, false, 0xae},
      {"chunk_cids only", true, false, 0xaf},
      {"file_hash only", false, true, 0xaf},
      {"both", true, true, 0xb0},
  };
  // The first byte is 0xA0 plus the entry count: 14, 15 or 16 entries give 0xAE, 0xAF or 0xB0.
  for (const auto& c : kCases) {
    ShareManifest m = sample();
    if (!c.cids) m.chunk_cids.clear();
    if (!c.hash) m.file_hash.clear();
    const Bytes b = encode_manifest(m);
    EXPECT_EQ(b[0], c.first) << c.why;
    EXPECT_EQ(contains(b, cat({H("6a"), T("chunk_cids")})), c.cids) << c.why;
    EXPECT_EQ(contains(b, cat({H("69"), T("file_hash")})), c.hash) << c.why;
    auto back = decode_manifest(b);
    ASSERT_TRUE(back) << c.why << ": " << back.error().full();
    // Each variant must also decode back to an equal value, so omitting a field loses nothing.
    EXPECT_EQ(*back, m) << c.why;
  }
  // The documented first bytes of a manifest without either optional field.
  ShareManifest m = sample();
  m.chunk_cids.clear();
  m.file_hash.clear();
  const Bytes b = encode_manifest(m);
  const Bytes head = cat({H("ae 67"), T("version"), H("01 68"), T("share_id"), H("78 24")});
  // Without the optional fields the map count drops, but the leading entries are unchanged.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
}

// The bytes that follow `key`'s text in `b`, `n` of them.
std::string after_key(const Bytes& b, std::string_view key, std::size_t n) {
  // The key head is 0x60 plus the length, which is right only for keys shorter than 24 characters;
  // every key passed here is.
  const Bytes k = cat({Bytes{static_cast<std::uint8_t>(0x60 + key.size())}, T(key)});
  auto it = std::search(b.begin(), b.end(), k.begin(), k.end());
  EXPECT_NE(it, b.end()) << key;
  if (it == b.end()) return "";
  it += static_cast<std::ptrdiff_t>(k.size());
  // Clamps to the end of the buffer so a short encoding gives a shorter string, not a read past
  // the end.
  return hex_encode(ByteView(&*it, std::min<std::size_t>(n, static_cast<std::size_t>(b.end() - it))));
}

// Each pair crosses a head boundary: up to 23 fits in the initial byte, 24 to 255 take 0x18 plus
// one byte, then two, four and eight bytes follow 0x19, 0x1a and 0x1b.
TEST(EncodeManifest, WritesIntegersInTheShortestForm) {
  const struct {
    std::uint64_t value;
    std::string_view wire;
  } kCases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {18446744073709551615ull, "1bffffffffffffffff"},
  };
  for (const auto& c : kCases) {
    ShareManifest m = sample();
    m.file_size = c.value;
    m.chunk_count = c.value;
    m.created_at_unix = c.value;
    const Bytes b = encode_manifest(m);
    EXPECT_EQ(after_key(b, "file_size", c.wire.size() / 2), c.wire) << c.value;
    EXPECT_EQ(after_key(b, "chunk_count", c.wire.size() / 2), c.wire) << c.value;
    EXPECT_EQ(after_key(b, "created_at_unix", c.wire.size() / 2), c.wire) << c.value;
    // The boundary values must also decode back unchanged.
    EXPECT_EQ(*decode_manifest(b), m) << c.value;
  }
  // The narrow fields at their maxima still use the shortest form: 255 as 0x18ff, and the largest
  // u32 as 0x1a plus four bytes.
  ShareManifest m = sample();
  m.chunk_size = 4294967295u;
  m.version = 255;
  const Bytes b = encode_manifest(m);
  EXPECT_EQ(after_key(b, "chunk_size", 5), "1affffffff");
  EXPECT_EQ(after_key(b, "version", 2), "18ff");
}

// Text heads cross the same boundaries as integers, with major type 3: 0x60 plus the length up to
// 23, then 0x78, 0x79 and 0x7a.
TEST(EncodeManifest, WritesTextAndArrayLengthsInTheShortestForm) {
  const struct {
    std::size_t len;
    std::string_view head;
  } kText[] = {
      {0, "60"}, {23, "77"}, {24, "7818"}, {255, "78ff"}, {256, "790100"}, {65536, "7a00010000"},
  };
  for (const auto& c : kText) {
    ShareManifest m = sample();
    m.encrypted_file_name = std::string(c.len, 'x');
    const Bytes b = encode_manifest(m);
    EXPECT_EQ(after_key(b, "encrypted_file_name", c.head.size() / 2), c.head) << c.len;
    EXPECT_EQ(*decode_manifest(b), m) << c.len;
  }
  const struct {
    std::size_t count;
    std::string_view head;
  } kArray[] = {{1, "81"}, {23, "97"}, {24, "9818"}, {256, "990100"}};
  for (const auto& c : kArray) {
    ShareManifest m = sample();
    // The array head is 0x80 plus the count up to 23, then 0x98 or 0x99; the two bytes after it
    // are the first element's head, 0x78 0x3b for 59 characters.
    m.chunk_cids.assign(c.count, "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy");
    const Bytes b = encode_manifest(m);
    EXPECT_EQ(after_key(b, "chunk_cids", c.head.size() / 2 + 2), std::string(c.head) + "783b")
        << c.count;  // 59-character texts
    EXPECT_EQ(*decode_manifest(b), m) << c.count;
  }
  // Texts are written byte for byte, non-ASCII included.
  ShareManifest m = sample();
  // The text is written as its two UTF-8 bytes, so the head is 0x62, the length in bytes rather
  // than characters.
  m.share_id = "é";
  EXPECT_EQ(after_key(encode_manifest(m), "share_id", 3), "62c3a9");
}

// ---- identifiers and hashes -------------------------------------------------

TEST(ManifestCid, IsTheBlake3OfTheCanonicalBytesAsB3sumPrintsIt) {
  const Bytes golden = sample_golden();
  // Recorded with `b3sum --no-names` over sample_golden(); the tool is run again here.
  const std::string want = "c0f317a5b95a66e5f727212701ff32dd56c0882bf2497122f0655b5d6ca8f84b";
  // The external tool is run again so the recorded value cannot drift from BLAKE3 itself.
  EXPECT_EQ(testing::b3sum(golden), want);
  EXPECT_EQ(compute_manifest_cid(sample()), want);
  // The encoder, the identifier and verification must all agree with the tool on the same bytes.
  EXPECT_TRUE(verify_manifest_cid(sample(), want));
}

TEST(ManifestCid, VerifyComparesByteForByte) {
  const std::string cid = compute_manifest_cid(sample());
  std::string upper = cid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // Each expected value differs from the identifier only by case, padding, emptiness or one
  // missing character, and each must fail with the expected value echoed verbatim in the message.
  for (const std::string& expected : {upper, cid + " ", " " + cid, std::string(), cid.substr(1)}) {
    auto r = verify_manifest_cid(sample(), expected);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().full(), "manifest integrity check failed: expected CID " + expected + ", got " + cid);
  }
  ShareManifest changed = sample();
  changed.created_at_unix += 1;
  // Any field change alters the canonical bytes and so the identifier.
  EXPECT_FALSE(verify_manifest_cid(changed, cid)) << "any field change changes the identifier";
}

TEST(PasswordHash, IsTheBlake3OfThePasswordText) {
  // The non-ASCII password is hashed as the UTF-8 bytes of the literal, without normalisation.
  for (std::string_view password : {"", "x1I8x6BxBdKjRnNiElJoVp", "pässwörd"}) {
    const std::string h = compute_password_hash(password);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h, testing::b3sum(as_bytes(password))) << password;
    EXPECT_EQ(h, compute_password_hash(password));
  }
  // BLAKE3 of the empty input, from the BLAKE3 reference test vectors.
  EXPECT_EQ(compute_password_hash(""), "af10e2d0e6170b45850bc551fa6a7eb939484a5e3c29a86f4fecf515d9e992f5");
  // The password is not trimmed, so a trailing space changes the hash.
  EXPECT_NE(compute_password_hash("secret"), compute_password_hash("secret "));
}

// ---- manifest file reader ---------------------------------------------------

TEST(DecodeManifest, ReadsBackTheSameBytesAndIdentifier) {
  const Bytes golden = sample_golden();
  auto m = decode_manifest(golden);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(*m, sample());
  // Decoding then encoding again must reproduce the golden bytes exactly.
  EXPECT_EQ(encode_manifest(*m), golden);
}

// The sample as a map body (entries only), for building variants by hand.
Bytes sample_entries() {
  // The first byte is the 0xB0 map head; callers add their own head, count or break byte.
  Bytes g = sample_golden();
  return Bytes(g.begin() + 1, g.end());
}

TEST(DecodeManifest, AcceptsOtherWireFormsOfTheSameFields) {
  const Bytes entries = sample_entries();
  const std::string cid = compute_manifest_cid(sample());
  // Moves the `version` entry (9 bytes) to the end.
  Bytes reordered(entries.begin() + 9, entries.end());
  reordered.insert(reordered.end(), entries.begin(), entries.begin() + 9);
  // `version` with a 2-byte head, as a byte-string key.
  Bytes long_version = cat({H("47"), T("version"), H("190001")});
  long_version.insert(long_version.end(), entries.begin() + 9, entries.end());
  const struct {
    std::string_view why;
    Bytes wire;
  } kCases[] = {
      {"unknown key with a nested value",
       cat({H("b1"), entries, H("67"), T("comment"), H("82 a1 61 61 f5 fb3ff0000000000000")})},
      {"unknown key first", cat({H("b1 63"), T("zzz"), H("63"), T("abc"), entries})},
      {"keys in another order", cat({H("b0"), reordered})},
      {"indefinite map", cat({H("bf"), entries, H("ff")})},
      {"tags in front of the map", cat({H("d9d9f7 c6 b0"), entries})},
      {"byte-string key and a long head", cat({H("b0"), long_version})},
      {"bytes after the map", cat({H("b0"), entries, H("ff ff 00")})},
  };
  for (const auto& c : kCases) {
    auto m = decode_manifest(c.wire);
    ASSERT_TRUE(m) << c.why << ": " << m.error().full();
    EXPECT_EQ(*m, sample()) << c.why;
    // Verification recomputes the identifier from the canonical re-encoding, so every
    // non-canonical form above still matches the sample's identifier.
    EXPECT_TRUE(verify_manifest_cid(*m, cid)) << c.why;
  }
}

TEST(DecodeManifest, RefusesMissingRepeatedAndOutOfRangeFields) {
  const Bytes entries = sample_entries();
  // The sample without its last entry (`share_mode`, 30 bytes).
  const Bytes no_mode(entries.begin(), entries.end() - 30);
  const struct {
    std::string_view why;
    Bytes wire;
    std::string want;
  } kCases[] = {
      {"missing share_mode", cat({H("af"), no_mode}), "missing field `share_mode`"},
      {"empty map", H("a0"), "missing field `version`"},
      {"repeated version", cat({H("b1"), entries, H("67"), T("version"), H("01")}), "duplicate field `version`"},
      {"repeated file_hash", cat({H("b1"), entries, H("69"), T("file_hash"), H("60")}), "duplicate field `file_hash`"},
      {"version over u8", cat({H("a1 67"), T("version"), H("190100")}),
       "invalid value: integer `256`, expected u8 at offset 9"},
      {"chunk_size over u32", cat({H("a1 6a"), T("chunk_size"), H("1b0000000100000000")}),
       "invalid value: integer `4294967296`, expected u32 at offset 12"},
      {"negative file_size", cat({H("a1 69"), T("file_size"), H("20")}),
       "invalid type: negative integer, expected an unsigned integer at offset 11"},
      {"text as bytes", cat({H("a1 68"), T("share_id"), H("41 61")}),
       "invalid type: byte string, expected a text string at offset 10"},
      {"invalid UTF-8 value", cat({H("a1 63"), T("kdf"), H("62 c328")}), "text string is not valid UTF-8 at offset 5"},
      {"null chunk list", cat({H("a1 6a"), T("chunk_cids"), H("f6")}),
       "invalid type: null, expected an array at offset 12"},
      {"number in the chunk list", cat({H("a1 6a"), T("chunk_cids"), H("81 01")}),
       "invalid type: unsigned integer, expected a text string at offset 13"},
      {"integer key", H("a1 01 01"), "invalid type: unsigned integer, expected a text or byte string key at offset 1"},
      {"not a map", H("80"), "invalid type: array, expected a map at offset 0"},
      {"over-long text length", cat({H("a1 68"), T("share_id"), H("7a ffffffff")}),
       "string length 4294967295 exceeds the remaining input at offset 10"},
      {"truncated", Bytes(entries.begin(), entries.begin() + 5),
       "invalid type: text string, expected a map at offset 0"},
      {"empty", Bytes{}, "unexpected end of input at offset 0"},
  };
  // Offsets point at the head of the offending item: in the `version` case the map head and key
  // take bytes 0 to 8, so the value sits at 9.
  for (const auto& c : kCases) {
    auto m = decode_manifest(c.wire);
    ASSERT_FALSE(m) << c.why;
    EXPECT_EQ(m.error().full(), c.want) << c.why;
  }
}

TEST(DecodeManifest, EveryTruncationFailsCleanly) {
  const Bytes golden = sample_golden();
  // Every proper prefix must fail with an error instead of returning a partial manifest or reading
  // past the input.
  for (std::size_t n = 0; n < golden.size(); ++n) {
    EXPECT_FALSE(decode_manifest(ByteView(golden.data(), n))) << n;
  }
}

TEST(DecodeManifest, LimitsNestingInsideUnknownValues) {
  auto with_unknown = [&](std::size_t levels) {
    Bytes v(levels, 0x81);
    v.push_back(0x00);
    return cat({H("b1"), sample_entries(), H("61"), T("x"), v});
  };
  // 255 nested arrays inside the manifest map make 256 levels and pass; one more array exceeds the
  // limit.
  EXPECT_TRUE(decode_manifest(with_unknown(255))) << "256 levels with the manifest map";
  auto r = decode_manifest(with_unknown(256));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("recursion limit exceeded")) << r.error().full();
}

// ---- JSON -------------------------------------------------------------------

TEST(ManifestJson, WritesCompactObjectInFieldOrder) {
  // Conversion goes through to_json; dump without an indent gives the compact form.
  nlohmann::ordered_json j = sample();
  EXPECT_EQ(j.dump(), R"({"version":1,"share_id":"0f8fad5b-d9cb-469f-a165-70867728950e","content_type":"single_file",)"
                      R"("chunk_size":4194304,"file_size":10,"chunk_count":1,"cipher":"AES-256-GCM","kdf":"Argon2id",)"
                      R"("kdf_salt":"AAECAwQFBgcICQoLDA0ODw","wrapped_file_key":"W","content_nonce_seed":"S",)"
                      R"("encrypted_file_name":"N","chunk_cids":["c"],"file_hash":"h","created_at_unix":1700000000,)"
                      R"("share_mode":"online_sender_only"})");
  ShareManifest m = sample();
  m.chunk_cids.clear();
  m.file_hash.clear();
  const std::string text = nlohmann::ordered_json(m).dump();
  EXPECT_EQ(text.find("chunk_cids"), std::string::npos);
  EXPECT_EQ(text.find("file_hash"), std::string::npos);
  // The JSON round trip without optional fields must read them back as empty.
  auto back = manifest_from_json(*json_parse(text));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*manifest_from_json(*json_parse(nlohmann::ordered_json(sample()).dump())), sample());
}

TEST(ManifestJson, ReaderIsStrict) {
  const std::string full = nlohmann::ordered_json(sample()).dump();
  // Removes one key from the sample's JSON object, for the missing-field cases.
  auto without = [&](std::string_view key) {
    nlohmann::ordered_json j = sample();
    j.erase(std::string(key));
    return j.dump();
  };
  auto with = [&](std::string_view key, std::string_view raw) {
    std::string t = full;
    // Appends a raw key and value just before the closing brace, producing a repeated or unknown
    // key as text.
    t.insert(t.size() - 1, ",\"" + std::string(key) + "\":" + std::string(raw));
    return t;
  };
  const struct {
    std::string_view why;
    std::string text;
    std::string want_prefix;
  } kCases[] = {
      {"missing share_mode", without("share_mode"), "missing field `share_mode`"},
      {"missing version", without("version"), "missing field `version`"},
      {"repeated kdf", with("kdf", "\"x\""), "duplicate field `kdf`"},
      {"chunk_size over u32", without("chunk_size").insert(1, "\"chunk_size\":4294967296,"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative created_at_unix", without("created_at_unix").insert(1, "\"created_at_unix\":-1,"),
       "invalid value: integer `-1`, expected u64"},
      {"string for a number", without("file_size").insert(1, "\"file_size\":\"10\","),
       "invalid type: string \"10\", expected u64"},
      {"null chunk list", without("chunk_cids").insert(1, "\"chunk_cids\":null,"),
       "invalid type: null, expected a sequence"},
      {"not an object", "[1]", "invalid type: sequence, expected struct ShareManifest"},
  };
  for (const auto& c : kCases) {
    auto doc = json_parse(c.text);
    ASSERT_TRUE(doc) << c.why << ": " << doc.error().full();
    auto r = manifest_from_json(*doc);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().full().starts_with(c.want_prefix)) << c.why << ": " << r.error().full();
  }
  nlohmann::ordered_json big = sample();
  big["version"] = 256;
  // The u8 width of `version` is enforced on the JSON path too.
  auto r = manifest_from_json(*json_parse(big.dump()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("invalid value: integer `256`, expected u8")) << r.error().full();
  // Unknown keys are ignored; optional keys absent read as empty.
  auto extra = manifest_from_json(*json_parse(with("future_field", "{\"a\":[1,2]}")));
  ASSERT_TRUE(extra) << extra.error().full();
  EXPECT_EQ(*extra, sample());
}

// ---- manifest protocol bodies -----------------------------------------------

TEST(GetManifestBody, WritesBothKeysAndReadsLeniently) {
  const GetManifest req{"abc", ""};
  EXPECT_EQ(hex_encode(encode_get_manifest(req)),
            hex_encode(cat({H("a2 63"), T("cid"), H("63"), T("abc"), H("6d"), T("password_hash"), H("60")})));
  const GetManifest full{std::string(64, 'a'), compute_password_hash("pw")};
  EXPECT_EQ(*decode_get_manifest(encode_get_manifest(full)), full);

  const struct {
    std::string_view why;
    Bytes wire;
    GetManifest want;
  } kOk[] = {
      {"cid only", cat({H("a1 63"), T("cid"), H("61"), T("x")}), {"x", ""}},
      {"other order, unknown key",
       cat({H("a3 6d"), T("password_hash"), H("61"), T("h"), H("61"), T("z"), H("f6 63"), T("cid"), H("61"), T("x")}),
       {"x", "h"}},
      {"indefinite", cat({H("bf 63"), T("cid"), H("61"), T("x"), H("ff")}), {"x", ""}},
  };
  for (const auto& c : kOk) {
    auto r = decode_get_manifest(c.wire);
    ASSERT_TRUE(r) << c.why << ": " << r.error().full();
    EXPECT_EQ(*r, c.want) << c.why;
  }
  const struct {
    std::string_view why;
    Bytes wire;
    std::string want;
  } kBad[] = {
      {"no cid", cat({H("a1 6d"), T("password_hash"), H("61"), T("h")}), "missing field `cid`"},
      {"repeated cid", cat({H("a2 63"), T("cid"), H("61"), T("x"), H("63"), T("cid"), H("61"), T("y")}),
       "duplicate field `cid`"},
      {"byte-string key", cat({H("a1 43"), T("cid"), H("61"), T("x")}),
       "invalid type: byte string, expected a text string key at offset 1"},
      {"hash not text", cat({H("a2 63"), T("cid"), H("61"), T("x"), H("6d"), T("password_hash"), H("f6")}),
       "invalid type: null, expected a text string at offset 21"},
  };
  for (const auto& c : kBad) {
    auto r = decode_get_manifest(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().full(), c.want) << c.why;
  }
}

// A body of exactly `size` bytes: {"cid": "x", "pad": <byte string>}.
Bytes padded_request(std::size_t size) {
  // The 12-byte head ends with 0x5a, a byte string with a four-byte length, so pad = size - 16;
  // for example 1048576 gives a pad of 1048560 bytes.
  const Bytes head = cat({H("a2 63"), T("cid"), H("61"), T("x"), H("63"), T("pad"), H("5a")});
  const std::size_t pad = size - head.size() - 4;
  Bytes b = head;
  // The four length bytes are written most significant first, as CBOR requires.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(pad >> (8 * i)));
  // Zero filler makes the body exactly `size` bytes.
  b.resize(size, 0);
  return b;
}

TEST(GetManifestBody, IsLimitedToOneMebibyte) {
  // A body of exactly the limit parses; one byte more is refused before parsing.
  EXPECT_TRUE(decode_get_manifest(padded_request(kMaxManifestRequestBytes)));
  auto r = decode_get_manifest(padded_request(kMaxManifestRequestBytes + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "manifest request body exceeds 1048576 bytes");
}

TEST(ManifestResponseBody, EmbedsTheCanonicalManifestAndWritesNulls) {
  const ManifestResponse granted{"cid1", sample(), std::nullopt};
  EXPECT_EQ(hex_encode(encode_manifest_response(granted)),
            hex_encode(cat({H("a3 63"), T("cid"), H("64"), T("cid1"), H("68"), T("manifest"), sample_golden(), H("65"),
                            T("error"), H("f6")})));
  const ManifestResponse refused{"cid1", std::nullopt, "invalid password"};
  EXPECT_EQ(hex_encode(encode_manifest_response(refused)),
            hex_encode(cat({H("a3 63"), T("cid"), H("64"), T("cid1"), H("68"), T("manifest"), H("f6"), H("65"),
                            T("error"), H("70"), T("invalid password")})));
  // Round trip, including a response with an empty cid and both optionals absent.
  for (const auto& r : {granted, refused, ManifestResponse{"", std::nullopt, std::nullopt}}) {
    auto back = decode_manifest_response(encode_manifest_response(r));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, r);
  }
}

TEST(ManifestResponseBody, ReadsAbsentOrNullAsNone) {
  const struct {
    std::string_view why;
    Bytes wire;
    ManifestResponse want;
  } kOk[] = {
      {"null manifest and an error",
       cat({H("a3 63"), T("cid"), H("61"), T("x"), H("68"), T("manifest"), H("f6 65"), T("error"), H("61"), T("e")}),
       {"x", std::nullopt, "e"}},
      {"neither key", cat({H("a1 63"), T("cid"), H("61"), T("x")}), {"x", std::nullopt, std::nullopt}},
      {"unknown key and tags",
       cat({H("a2 61"), T("z"), H("c1 01 63"), T("cid"), H("d820 61"), T("x")}),
       {"x", std::nullopt, std::nullopt}},
  };
  for (const auto& c : kOk) {
    auto r = decode_manifest_response(c.wire);
    ASSERT_TRUE(r) << c.why << ": " << r.error().full();
    EXPECT_EQ(*r, c.want) << c.why;
  }
  // Inside `manifest` only text keys.
  Bytes byte_keyed = sample_golden();
  // 0x67 becomes 0x47, the same length as a byte string, so only the key type changes.
  byte_keyed[1] = 0x47;  // the `version` key as a byte string
  const Bytes prefix = cat({H("a2 63"), T("cid"), H("61"), T("x"), H("68"), T("manifest")});
  const struct {
    std::string_view why;
    Bytes wire;
    std::string want;
  } kBad[] = {
      {"no cid", cat({H("a1 65"), T("error"), H("f6")}), "missing field `cid`"},
      {"byte-string key in the manifest", cat({prefix, byte_keyed}),
       "invalid type: byte string, expected a text string key at offset 17"},
      {"repeated manifest",
       cat({H("a3 63"), T("cid"), H("61"), T("x"), H("68"), T("manifest"), H("f6 68"), T("manifest"), H("f6")}),
       "duplicate field `manifest`"},
      {"manifest missing a field", cat({prefix, H("a0")}), "missing field `version`"},
      {"error not text", cat({H("a2 63"), T("cid"), H("61"), T("x"), H("65"), T("error"), H("01")}),
       "invalid type: unsigned integer, expected a text string at offset 13"},
  };
  for (const auto& c : kBad) {
    auto r = decode_manifest_response(c.wire);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().full(), c.want) << c.why;
  }
}

TEST(ManifestResponseBody, EveryTruncationFailsAndTheSizeAndNestingAreLimited) {
  const Bytes body = encode_manifest_response({"cid1", sample(), std::nullopt});
  for (std::size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(decode_manifest_response(ByteView(body.data(), n))) << n;

  // A response of 10 MiB + 1: a granted manifest with many chunk identifiers.
  ShareManifest big = sample();
  // Each 56-character identifier takes 58 bytes with its two-byte head: 190000 of them is about 11
  // MB, over the 10 MiB limit, while 150000 is about 8.7 MB, under it.
  big.chunk_cids.assign(190000, std::string(56, 'b'));
  const Bytes huge = encode_manifest_response({"cid1", big, std::nullopt});
  ASSERT_GT(huge.size(), kMaxManifestResponseBytes);
  auto r = decode_manifest_response(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "manifest response body exceeds 10485760 bytes");
  big.chunk_cids.resize(150000);
  const Bytes fits = encode_manifest_response({"cid1", big, std::nullopt});
  ASSERT_LE(fits.size(), kMaxManifestResponseBytes);
  auto ok = decode_manifest_response(fits);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->manifest->chunk_cids.size(), 150000u);

  Bytes deep = cat({H("a2 63"), T("cid"), H("61"), T("x"), H("61"), T("z")});
  // 300 nested arrays under an unknown key go well past the depth limit.
  deep.insert(deep.end(), 300, 0x81);
  deep.push_back(0x00);
  auto d = decode_manifest_response(deep);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().full().starts_with("recursion limit exceeded")) << d.error().full();
}

// ---- debugging text ---------------------------------------------------------

TEST(DebugText, NamesEveryFieldInOrder) {
  ShareManifest m = sample();
  m.chunk_cids = {"c1", "c2"};
  // A quote, a backslash and a line feed must come out escaped.
  m.encrypted_file_name = "q\"\\\n";
  EXPECT_EQ(debug_text(ManifestResponse{"cid1", m, std::nullopt}),
            "ManifestResponse { cid: \"cid1\", manifest: Some(ShareManifest { version: 1, "
            "share_id: \"0f8fad5b-d9cb-469f-a165-70867728950e\", content_type: \"single_file\", chunk_size: 4194304, "
            "file_size: 10, chunk_count: 1, cipher: \"AES-256-GCM\", kdf: \"Argon2id\", "
            "kdf_salt: \"AAECAwQFBgcICQoLDA0ODw\", wrapped_file_key: \"W\", content_nonce_seed: \"S\", "
            "encrypted_file_name: \"q\\\"\\\\\\n\", chunk_cids: [\"c1\", \"c2\"], file_hash: \"h\", "
            "created_at_unix: 1700000000, share_mode: \"online_sender_only\" }), error: None }");
  // With no manifest, the error is shown inside Some and the manifest as None.
  EXPECT_EQ(debug_text(ManifestResponse{"x", std::nullopt, "no such share"}),
            "ManifestResponse { cid: \"x\", manifest: None, error: Some(\"no such share\") }");
}

// Texts are quoted with quotes, backslashes and control characters
// escaped: NUL, line feed, carriage return and tab by name, the other
// controls as \u{...} without leading zeros. Expected texts written by hand.
TEST(DebugText, EscapesControlCharacters) {
  const struct {
    const char* why;
    std::string text;
    std::string want;
  } kCases[] = {
      {"quote and backslash", "a\"b\\", "\"a\\\"b\\\\\""},
      {"NUL, line feed, carriage return and tab by name", std::string("\0\n\r\t", 4), "\"\\0\\n\\r\\t\""},
      {"other C0 controls, one digit and two", "\x01\x1f", "\"\\u{1}\\u{1f}\""},
      {"DEL", "\x7f", "\"\\u{7f}\""},
      {"non-ASCII text unchanged", "r\u00e9sum\u00e9", "\"r\u00e9sum\u00e9\""},
  };
  for (const auto& c : kCases) {
    // Each text goes through the error field, which is quoted by the same helper as the manifest
    // texts.
    EXPECT_EQ(debug_text(ManifestResponse{"x", std::nullopt, c.text}),
              "ManifestResponse { cid: \"x\", manifest: None, error: Some(" + c.want + ") }")
        << c.why;
  }
}

}  // namespace
}  // namespace velquin
