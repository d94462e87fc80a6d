/*
 * Runs table-driven cases through LengthPrefixedReader, splitting each input at every offset so
 * that prefixes and payloads arrive across two calls. It then checks that writing and reading
 * round trip, and that the single-frame decoder refuses truncated and trailing input.
 */
#include "p2p/protocols/length_prefixed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p {
namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

// Expected values written by hand from the unsigned-varint rules: 7 bits per
// byte, low group first, high bit set on every byte but the last.
const struct {
  // Label shown in the trace of a failing case.
  const char* why;
  std::vector<std::uint8_t> wire;
  // Reader limit for this case.
  std::size_t max;
  Frames frames;      // complete frames expected
  std::string error;  // empty when the input is valid
} kCases[] = {
    {"empty frame", {0x00}, 4, {{}}, ""},
    {"two frames", {0x02, 0xaa, 0xbb, 0x01, 0xcc}, 4, {{0xaa, 0xbb}, {0xcc}}, ""},
    {"frame exactly at the limit", {0x04, 1, 2, 3, 4}, 4, {{1, 2, 3, 4}}, ""},
    {"two-byte prefix: 128",
     [] {
       // 0x80 carries low group 0 with the continuation bit, and 0x01 carries 1 in the next group.
       // That gives 1 << 7 = 128, followed by 128 payload bytes.
       std::vector<std::uint8_t> w{0x80, 0x01};
       w.resize(2 + 128, 7);
       return w;
     }(),
     128,
     {std::vector<std::uint8_t>(128, 7)},
     ""},
    {"one byte over the limit, refused at the prefix", {0x05}, 4, {}, "frame of 5 bytes exceeds the limit of 4 bytes"},
    {"prefix not minimal", {0x80, 0x00}, 4, {}, "invalid frame length prefix"},
    {"prefix longer than 9 bytes", std::vector<std::uint8_t>(10, 0xff), 4, {}, "invalid frame length prefix"},
    {"partial frame stays buffered", {0x03, 1, 2}, 4, {}, ""},
};

TEST(LengthPrefixedReader, CasesSplitAtEveryOffset) {
  for (const auto& c : kCases) {
    // split runs from 0 to the full size, so both an empty first chunk and an empty second chunk
    // are fed.
    for (std::size_t split = 0; split <= c.wire.size(); ++split) {
      SCOPED_TRACE(std::string(c.why) + " split at " + std::to_string(split));
      LengthPrefixedReader reader(c.max);
      std::span<const std::uint8_t> all(c.wire);
      auto r1 = reader.on_bytes(all.first(split));
      // A failed first call is carried through without feeding the rest, because the reader would
      // only repeat the same error.
      auto r2 = r1 ? reader.on_bytes(all.subspan(split)) : r1;
      if (!c.error.empty()) {
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().what(), c.error);
        // A failed reader stays failed.
        EXPECT_FALSE(reader.on_bytes(std::vector<std::uint8_t>{0x00}));
        continue;
      }
      ASSERT_TRUE(r2) << r2.error().what();
      Frames got;
      while (auto f = reader.next_frame()) got.push_back(*f);
      EXPECT_EQ(got, c.frames);
    }
  }
}

TEST(LengthPrefixedReader, AppendThenReadRoundTrip) {
  std::vector<std::uint8_t> wire;
  const std::vector<std::uint8_t> big(300, 0x5a);
  append_length_prefixed(wire, big);
  append_length_prefixed(wire, {});
  EXPECT_EQ(wire[0], 0xac);  // 300 = 0b10_0101100 -> ac 02
  EXPECT_EQ(wire[1], 0x02);
  // The limit equals the big frame's length, so a frame exactly at the limit is accepted.
  LengthPrefixedReader reader(300);
  ASSERT_TRUE(reader.on_bytes(wire));
  EXPECT_EQ(reader.next_frame(), big);
  EXPECT_EQ(reader.next_frame(), std::vector<std::uint8_t>{});
  EXPECT_FALSE(reader.next_frame());
  EXPECT_TRUE(reader.at_frame_boundary());
}

TEST(DecodeSingleFrame, RefusesTruncatedAndTrailingInput) {
  const std::vector<std::uint8_t> ok{0x02, 1, 2};
  EXPECT_EQ(decode_single_frame(ok, 16).value(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(decode_single_frame(std::vector<std::uint8_t>{0x02, 1}, 16).error().what(), "truncated frame");
  // The extra 00 decodes as a complete empty frame, which counts as trailing input.
  EXPECT_EQ(decode_single_frame(std::vector<std::uint8_t>{0x01, 1, 0x00}, 16).error().what(),
            "trailing bytes after frame");
  // 0x05 starts a second frame whose payload never arrives, so the reader is not at a frame
  // boundary.
  EXPECT_EQ(decode_single_frame(std::vector<std::uint8_t>{0x01, 1, 0x05}, 16).error().what(),
            "trailing bytes after frame");
}

}  // namespace
}  // namespace p2p
