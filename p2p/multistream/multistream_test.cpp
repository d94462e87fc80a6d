// multistream-select cores talking to each other in memory, with the bytes
// split at every offset; refusals of malformed messages as a table.
#include "p2p/multistream/multistream.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

// The bytes of a string, without a terminator, for comparing against payloads.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Feeds `in` to the core in two parts split at `at`, as a driver would: once
// negotiation ends, later bytes go to the chosen protocol after `rest`.
template <class Core>
NetResult<std::optional<Negotiated>> feed(Core& core, const std::vector<std::uint8_t>& in, std::size_t at,
                                          std::vector<std::uint8_t>& reply) {
  // first(at) feeds the first `at` bytes; `at` may be 0 or the whole size.
  auto first = core.on_bytes(std::span(in).first(at), reply);
  // Negotiation ended in the first part: the unfed tail would go to the chosen protocol, so it
  // joins rest as a driver would append it.
  if (first && *first)
    (*first)->rest.insert((*first)->rest.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
  if (!first || *first) return first;
  return core.on_bytes(std::span(in).subspan(at), reply);
}

TEST(Multistream, ListenerKeepsDataPipelinedBehindTheChoiceAtEverySplit) {
  MultistreamDialer d({"/noise"});
  auto wire = d.start();
  const auto data = bytes("early noise bytes");
  wire.insert(wire.end(), data.begin(), data.end());
  // Every split point from before the first byte to after the last, including splits inside a
  // varint, the header and the early data.
  for (std::size_t at = 0; at <= wire.size(); ++at) {
    // A fresh listener for each split; "/noise" is its second protocol, so a match need not be the
    // first entry.
    MultistreamListener l({"/yamux/1.0.0", "/noise"});
    std::vector<std::uint8_t> reply;
    auto r = feed(l, wire, at, reply);
    ASSERT_TRUE(r && *r) << "split at " << at;
    EXPECT_EQ((*r)->protocol, "/noise");
    EXPECT_EQ((*r)->rest, data) << "split at " << at;
    std::vector<std::uint8_t> expect;
    multistream_append(expect, "/noise");
    // The listener's only output here is the echo; its header would come from start(), which this
    // test does not call.
    EXPECT_EQ(reply, expect);
  }
}

TEST(Multistream, DialerFallsBackAfterNaAndKeepsTrailingData) {
  MultistreamDialer d({"/a/1", "/b/1"});
  MultistreamListener l({"/b/1"});
  auto to_listener = d.start();
  auto to_dialer = l.start();
  std::vector<std::uint8_t> reply;
  // The dialer's header and "/a/1" arrive together; the listener consumes the header and appends
  // "na" after its own header in to_dialer.
  auto lr = l.on_bytes(to_listener, to_dialer);
  ASSERT_TRUE(lr);
  EXPECT_FALSE(*lr) << "the first proposal is refused";
  const auto data = bytes("DATA");
  // The listener answers "na"; the dialer proposes /b/1, which the listener accepts.
  auto dr = d.on_bytes(to_dialer, reply);
  ASSERT_TRUE(dr);
  EXPECT_FALSE(*dr);
  std::vector<std::uint8_t> accept;
  // The listener now sees only the "/b/1" message and keeps its header state from the first call.
  auto lr2 = l.on_bytes(reply, accept);
  ASSERT_TRUE(lr2 && *lr2);
  EXPECT_EQ((*lr2)->protocol, "/b/1");
  // accept is the echo followed by data, as a listener that starts sending at once would put them
  // on the wire.
  accept.insert(accept.end(), data.begin(), data.end());
  for (std::size_t at = 0; at <= accept.size(); ++at) {
    MultistreamDialer d2({"/b/1"});
    std::vector<std::uint8_t> out;
    // A listener with no protocols serves only as the source of the header bytes that must come
    // before the echo.
    auto wire = MultistreamListener({}).start();
    wire.insert(wire.end(), accept.begin(), accept.end());
    auto r = feed(d2, wire, at, out);
    ASSERT_TRUE(r && *r) << "split at " << at;
    EXPECT_EQ((*r)->rest, data);
  }
}

TEST(Multistream, AllRefusedIsProtocolNotSupported) {
  MultistreamDialer d({"/x", "/y"});
  MultistreamListener l({"/z"});
  auto to_l = d.start();
  std::vector<std::uint8_t> to_d = l.start();
  // Two rounds are enough, one "na" each for "/x" and "/y"; the third is a margin, and leaving the
  // loop fails the test.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> next_to_d;
    auto lr = l.on_bytes(to_l, next_to_d);
    ASSERT_TRUE(lr);
    to_d.insert(to_d.end(), next_to_d.begin(), next_to_d.end());
    to_l.clear();
    auto dr = d.on_bytes(to_d, to_l);
    to_d.clear();
    if (!dr) {
      EXPECT_EQ(dr.error().code, Errc::ProtocolNotSupported);
      return;
    }
  }
  FAIL() << "the dialer never gave up";
}

TEST(Multistream, ListenerRefusesMalformedInput) {
  auto msg = [](std::string_view text) {
    std::vector<std::uint8_t> v;
    multistream_append(v, text);
    return v;
  };
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Length 3 covers "abc", which leaves 'c' where the newline should be.
  std::vector<std::uint8_t> no_newline{0x03, 'a', 'b', 'c'};
  // 0xd1 0x0f is 0x51 + 15 * 128 = 2001, over the 1024-byte limit.
  std::vector<std::uint8_t> too_long{0xd1, 0x0f};  // 2001
  std::vector<std::uint8_t> zero{0x00};
  // 0xc3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  std::vector<std::uint8_t> bad_utf8{0x03, 0xc3, 0x28, '\n'};
  // All three bytes have the continuation bit set, so the decoder fails instead of waiting, since
  // a longer length could only exceed the limit.
  std::vector<std::uint8_t> bad_varint{0xff, 0xff, 0xff};
  std::vector<std::uint8_t> many = msg(kMultistreamHeader);
  // i runs from 0 through kMultistreamMaxProposals, which is one refusal more than the listener
  // answers.
  for (int i = 0; i <= kMultistreamMaxProposals; ++i) many = cat(many, msg("/nope"));
  const struct {
    std::string_view why;
    std::vector<std::uint8_t> wire;
  } kCases[] = {
      {"wrong header", msg("/multistream/2.0.0")},
      {"message without newline", no_newline},
      {"length over the limit", too_long},
      {"empty message", zero},
      {"not UTF-8", cat(msg(kMultistreamHeader), bad_utf8)},
      {"over-long varint", bad_varint},
      {"more refused proposals than allowed", many},
  };
  // Each case gets a fresh listener. Every fault is a ProtocolViolation; cases without a header
  // fail in framing before the header is ever compared.
  for (const auto& c : kCases) {
    MultistreamListener l({"/a"});
    std::vector<std::uint8_t> out;
    auto r = l.on_bytes(c.wire, out);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code, Errc::ProtocolViolation) << c.why;
  }
}

}  // namespace
}  // namespace p2p
