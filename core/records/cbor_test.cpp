/*
 * Checks the CBOR writer and reader against exact bytes written as hex: encoded output at each
 * head-width boundary, decoded values together with the bytes left over, and full error texts with
 * their offsets. The skip cases append one more item and read it back, which proves skip consumed
 * exactly one item.
 */
#include "core/records/cbor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquin {
namespace {

// Spaces only aid reading. A bad hex string fails the current test and yields an empty buffer
// instead of crashing.
Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = hex_decode(clean);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// One table checks majors 0, 3 and 4 alike, because only the top three bits of the first byte
// differ. For example, 24 no longer fits the initial byte, so it becomes 18 18, 78 18 and 98 18.
TEST(CborWriter, WritesTheShortestHeadAtEveryWidthBoundary) {
  // Expected bytes from RFC 8949 appendix A and the head rules of section 3.
  const struct {
    std::uint64_t value;
    std::string_view uint, text_head, array_head;
  } kCases[] = {
      {0, "00", "60", "80"},
      {23, "17", "77", "97"},
      {24, "1818", "7818", "9818"},
      {255, "18ff", "78ff", "98ff"},
      {256, "190100", "790100", "990100"},
      {65535, "19ffff", "79ffff", "99ffff"},
      {65536, "1a00010000", "7a00010000", "9a00010000"},
      {4294967295, "1affffffff", "7affffffff", "9affffffff"},
      {4294967296, "1b0000000100000000", "7b0000000100000000", "9b0000000100000000"},
      {18446744073709551615ull, "1bffffffffffffffff", "7bffffffffffffffff", "9bffffffffffffffff"},
  };
  for (const auto& c : kCases) {
    CborWriter w;
    w.unsigned_int(c.value);
    EXPECT_EQ(hex_encode(w.data()), c.uint) << c.value;
    CborWriter t;
    t.head(CborMajor::Text, c.value);
    EXPECT_EQ(hex_encode(t.data()), c.text_head) << c.value;
    CborWriter a;
    a.array(c.value);
    EXPECT_EQ(hex_encode(a.data()), c.array_head) << c.value;
  }
  // Bytes follow the call order: a2 is a map head with count 2, then 61 61 for "a", 42 01 02 for
  // the two bytes, 61 62 for "b" and f6 for null.
  CborWriter w;
  w.map(2);
  w.text("a");
  w.bytes(hex("0102"));
  w.text("b");
  w.null();
  EXPECT_EQ(hex_encode(w.data()), "a261614201026162f6");
}

// Heads longer than needed, such as 18 05, are accepted. In the last case the three tags c1, d8 18
// and c6 are dropped before 18 1a, which is 26.
TEST(CborReader, AcceptsEveryLengthFormAndSkipsTags) {
  const struct {
    std::string_view why, wire;
    std::uint64_t want;
  } kCases[] = {
      {"direct", "17", 23},
      {"one byte, not shortest", "1805", 5},
      {"two bytes, not shortest", "190005", 5},
      {"eight bytes", "1bffffffffffffffff", 18446744073709551615ull},
      {"tags in front", "c1d818c6181a", 26},
  };
  for (const auto& c : kCases) {
    const Bytes b = hex(c.wire);
    CborReader r(b);
    auto v = r.read_unsigned();
    ASSERT_TRUE(v) << c.why << ": " << v.error().full();
    EXPECT_EQ(*v, c.want) << c.why;
    EXPECT_EQ(r.remaining(), 0u) << c.why;
  }
}

// The chunks "hi", an empty one and "!!!" join into one text, and 01 and 02 03 join into one byte
// string. Each string closes with ff.
TEST(CborReader, JoinsIndefiniteStringChunks) {
  const Bytes b = hex("7f 62 6869 60 63 212121 ff  5f 41 01 42 0203 ff");
  CborReader r(b);
  auto t = r.read_text();
  ASSERT_TRUE(t) << t.error().full();
  EXPECT_EQ(*t, "hi!!!");
  auto by = r.read_bytes();
  ASSERT_TRUE(by) << by.error().full();
  EXPECT_EQ(*by, hex("010203"));
}

// A head cut short reports where its missing bytes were due (offset 1 for 19 01). Other errors
// report the head of the item or chunk at fault. Chunks are validated one by one, so a character
// split across two chunks is refused even though the joined bytes c3 a9 decode.
TEST(CborReader, RefusesMalformedItems) {
  const struct {
    std::string_view why, wire, want;
  } kCases[] = {
      {"empty input", "", "unexpected end of input at offset 0"},
      {"truncated head", "19 01", "unexpected end of input at offset 1"},
      {"reserved info 28", "1c", "invalid CBOR head byte 28 at offset 0"},
      {"indefinite unsigned", "1f", "invalid CBOR head byte 31 at offset 0"},
      {"length past the input: no 4 GiB allocation", "7a ffffffff 41",
       "string length 4294967295 exceeds the remaining input at offset 0"},
      {"8-byte length past the input", "7b ffffffffffffffff",
       "string length 18446744073709551615 exceeds the remaining input at offset 0"},
      {"invalid UTF-8", "62 c328", "text string is not valid UTF-8 at offset 0"},
      {"surrogate in UTF-8", "63 eda080", "text string is not valid UTF-8 at offset 0"},
      {"indefinite text with a byte chunk", "7f 41 61 ff", "invalid chunk in an indefinite-length string at offset 1"},
      {"nested indefinite chunk", "7f 7f ff ff", "invalid chunk in an indefinite-length string at offset 1"},
      {"invalid UTF-8 in one chunk", "7f 61 c3 61 a9 ff", "text string is not valid UTF-8 at offset 1"},
      {"wrong type", "41 00", "invalid type: byte string, expected a text string at offset 0"},
      {"null", "f6", "invalid type: null, expected a text string at offset 0"},
  };
  for (const auto& c : kCases) {
    const Bytes b = hex(c.wire);
    CborReader r(b);
    auto t = r.read_text();
    ASSERT_FALSE(t) << c.why;
    EXPECT_EQ(t.error().full(), c.want) << c.why;
  }
}

TEST(CborReader, SkipsWholeItemsOfEveryKind) {
  const struct {
    std::string_view why, wire;
  } kCases[] = {
      {"unsigned", "1b0000000000000001"},
      {"negative", "3903e7"},
      {"half, single and double floats in an array", "83 f93c00 fa47c35000 fb3ff199999999999a"},
      {"booleans, null, undefined, simple", "85 f4 f5 f6 f7 f820"},
      {"nested definite containers", "a2 61 61 82 01 a1 40 f6 62 6262 c0 74 323031332d30332d32315432303a30343a30305a"},
      {"indefinite containers", "bf 61 61 9f 01 02 ff 61 62 5f 41 00 ff ff"},
      {"tagged map", "d9d9f7 a0"},
  };
  for (const auto& c : kCases) {
    Bytes b = hex(c.wire);
    b.push_back(0x07);  // the next item
    CborReader r(b);
    auto s = r.skip();
    ASSERT_TRUE(s) << c.why << ": " << s.error().full();
    EXPECT_EQ(*r.read_unsigned(), 7u) << c.why;
  }
  // A huge definite count is not refused up front: skip walks the elements until the input ends,
  // so the error is at offset 10, just past the single 01. The unterminated map fails where its
  // next key should start.
  const struct {
    std::string_view why, wire, want;
  } kBad[] = {
      {"break outside a container", "ff", "unexpected break code at offset 0"},
      {"invalid UTF-8 inside a skipped map", "a1 61 61 61 ff", "text string is not valid UTF-8 at offset 3"},
      {"array count past the input", "9bffffffffffffffff 01", "unexpected end of input at offset 10"},
      {"unterminated indefinite map", "bf 61 61 01", "unexpected end of input at offset 4"},
  };
  for (const auto& c : kBad) {
    const Bytes b = hex(c.wire);
    CborReader r(b);
    auto s = r.skip();
    ASSERT_FALSE(s) << c.why;
    EXPECT_EQ(s.error().full(), c.want) << c.why;
  }
}

// Each 0x81 opens a one-element array. 256 levels pass, and the 257th head, at offset 256, exceeds
// the limit.
TEST(CborReader, LimitsNestingTo256Levels) {
  auto nested = [](std::size_t levels) {
    Bytes b(levels, 0x81);  // arrays of one element
    b.push_back(0x00);
    return b;
  };
  {
    const Bytes b = nested(256);
    CborReader r(b);
    EXPECT_TRUE(r.skip());
  }
  {
    const Bytes b = nested(257);
    CborReader r(b);
    auto s = r.skip();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "recursion limit exceeded at offset 256");
  }
  {
    // Levels the caller entered count too.
    const Bytes b = nested(255);
    CborReader r(b);
    ASSERT_TRUE(r.enter());
    EXPECT_TRUE(r.skip());
    CborReader r2(b);
    ASSERT_TRUE(r2.enter());
    ASSERT_TRUE(r2.enter());
    EXPECT_FALSE(r2.skip());
  }
  {
    // Deep nesting of indefinite arrays: no stack overflow, a clean error.
    Bytes b(100000, 0x9f);
    CborReader r(b);
    auto s = r.skip();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "recursion limit exceeded at offset 256");
  }
}

// The key 01 at offset 11 is refused. The following skip then passes over the value 02, so the
// failed read has already consumed the 01. next_is_null drops the tag d8 20 without touching f6,
// which read_null then consumes, leaving nothing.
TEST(CborReader, ReadsKeysContainersAndNulls) {
  const Bytes b = hex("bf 43 6b6579 63 6b6579 ff a1 01 02 d8 20 f6");
  CborReader r(b);
  auto m = r.read_map_header();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_value()) << "indefinite";
  EXPECT_EQ(*r.read_key(true), "key");
  EXPECT_EQ(*r.read_text(), "key");
  EXPECT_TRUE(*r.at_break());
  auto m2 = r.read_map_header();
  ASSERT_TRUE(m2 && m2->has_value());
  EXPECT_EQ(**m2, 1u);
  auto k = r.read_key(true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().full(), "invalid type: unsigned integer, expected a text or byte string key at offset 11");
  EXPECT_TRUE(r.skip());
  EXPECT_TRUE(*r.next_is_null());
  EXPECT_TRUE(r.read_null());
  EXPECT_EQ(r.remaining(), 0u);

  // With allow_bytes false, the same byte-string key becomes a type error at offset 0.
  const Bytes byte_key = hex("43 6b6579");
  CborReader r3(byte_key);
  EXPECT_EQ(r3.read_key(false).error().full(), "invalid type: byte string, expected a text string key at offset 0");
}

}  // namespace
}  // namespace velquin
