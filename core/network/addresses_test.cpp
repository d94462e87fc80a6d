// The address functions against the cases worked out by hand from the
// address ranges they name (each row says why).
#include "core/network/addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquin {
namespace {

using p2p::Multiaddr;

// Two fixed peer ids (Ed25519 identity multihashes).
const p2p::PeerId kR = p2p::Ed25519Keypair::from_seed(std::vector<std::uint8_t>(32, 1))->peer_id();
// A second seed gives a different peer id, used as the dial target where kR is the relay.
const p2p::PeerId kQ = p2p::Ed25519Keypair::from_seed(std::vector<std::uint8_t>(32, 2))->peer_id();

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. Text that
// does not parse yields an empty Multiaddr, so the row still fails later with its own text.
Multiaddr ma(const std::string& text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Multiaddr{};
}
// Base58 text of the fixed ids, spliced into the address strings below.
std::string R() { return kR.to_base58(); }
std::string Q() { return kQ.to_base58(); }

// Each row gives an address, its expected score and relayed verdict, and the reason it was chosen.
// Most rows sit just inside or just past the edge of a listed range.
TEST(Addresses, ScoresAndPredicates) {
  // A sentinel for rows whose score is nullopt. Since it is below 2, it also makes the
  // advertisable check expect false for every relayed row.
  constexpr int kRelayed = -1;
  const struct {
    std::string addr;
    int score;
    bool relayed_public;  // is_publicly_advertisable_relayed_addr
    const char* why;
  } kCases[] = {
      {"/ip4/5.6.7.8/tcp/4311", 2, false, "global IPv4"},
      {"/ip4/192.168.1.20/tcp/4311", 1, false, "192.168/16"},
      {"/ip4/100.64.0.1/tcp/1", 1, false, "shared address space 100.64/10"},
      {"/ip4/100.128.0.1/tcp/1", 2, false, "just past 100.64/10"},
      {"/ip4/198.19.0.1/tcp/1", 1, false, "benchmarking 198.18/15, second half"},
      {"/ip4/198.20.0.1/tcp/1", 2, false, "just past 198.18/15"},
      {"/ip4/192.0.0.9/tcp/1", 1, false, "192.0.0/24"},
      {"/ip4/0.0.0.0/tcp/4311", 1, false, "unspecified"},
      {"/ip4/0.1.2.3/tcp/1", 2, false, "0.x other than 0.0.0.0 counts as global"},
      {"/ip4/172.32.0.1/tcp/1", 2, false, "just past 172.16/12"},
      {"/ip4/172.31.255.255/tcp/1", 1, false, "last of 172.16/12"},
      {"/ip4/10.255.0.1/tcp/1", 1, false, "10/8"},
      {"/ip4/127.0.0.1/tcp/1", 1, false, "loopback"},
      {"/ip4/169.254.3.4/tcp/1", 1, false, "link-local"},
      {"/ip4/192.0.2.1/tcp/1", 1, false, "TEST-NET-1"},
      {"/ip4/198.51.100.1/tcp/1", 1, false, "TEST-NET-2"},
      {"/ip4/203.0.113.1/tcp/1", 1, false, "TEST-NET-3"},
      {"/ip4/224.0.0.1/tcp/1", 1, false, "multicast"},
      {"/ip4/255.255.255.255/tcp/1", 1, false, "broadcast, inside 240/4"},
      {"/ip4/223.255.255.255/tcp/1", 2, false, "just below 224/4"},
      {"/dns4/boot.example/tcp/4311", 3, false, "DNS name"},
      {"/dnsaddr/boot.example", 3, false, "dnsaddr"},
      {"/ip6/::1/tcp/1", 1, false, "IPv6 loopback"},
      {"/ip6/::/tcp/1", 1, false, "IPv6 unspecified"},
      {"/ip6/2001:db8::1/tcp/1", 1, false, "documentation range"},
      {"/ip6/fe80::1/tcp/1", 1, false, "link-local"},
      {"/ip6/fd00::1/tcp/1", 1, false, "unique local fc00::/7"},
      {"/ip6/ff02::1/tcp/1", 1, false, "multicast"},
      {"/ip6/2a00::1/tcp/1", 2, false, "global IPv6"},
      {"/ip6/::ffff:10.0.0.1/tcp/1", 2, false, "IPv4-mapped is not looked into"},
      {"/p2p/" + R(), 0, false, "no address component"},
      {"/ip4/10.0.0.1/dns4/boot.example/tcp/1", 1, false, "the first qualifying component decides"},
      {"/p2p/" + R() + "/ip4/5.6.7.8/tcp/1", 2, false, "components before the first address are skipped"},
      {"/ip4/5.6.7.8/tcp/1/p2p/" + R() + "/p2p-circuit", kRelayed, true, "relayed through a global relay"},
      {"/ip4/10.0.0.1/tcp/1/p2p/" + R() + "/p2p-circuit", kRelayed, false, "relayed through a private relay"},
      {"/dns4/relay.example/tcp/1/p2p/" + R() + "/p2p-circuit/p2p/" + Q(), kRelayed, true, "relay named by DNS"},
      {"/p2p-circuit", kRelayed, false, "circuit with nothing before it"},
  };
  // Each row checks the score, agreement between the score and is_relayed_addr, and both
  // advertisability predicates.
  for (const auto& c : kCases) {
    const Multiaddr a = ma(c.addr);
    const auto score = relay_candidate_score(a);
    if (c.score == kRelayed) {
      EXPECT_FALSE(score.has_value()) << c.why;
      EXPECT_TRUE(is_relayed_addr(a)) << c.why;
    } else {
      // ASSERT stops the test before *score could read an empty optional.
      ASSERT_TRUE(score.has_value()) << c.why;
      EXPECT_EQ(*score, c.score) << c.why;
      EXPECT_FALSE(is_relayed_addr(a)) << c.why;
    }
    // Ties advertisability to the score alone: 2 and 3 are advertisable, 0, 1 and relayed rows are
    // not.
    EXPECT_EQ(is_publicly_advertisable_addr(a), c.score >= 2) << c.why;
    // Runs on every row, so unrelayed rows must give false as well.
    EXPECT_EQ(is_publicly_advertisable_relayed_addr(a), c.relayed_public) << c.why;
  }
}

// Covers empty input, all-relayed input, ties, score order and a lone score of 0.
TEST(Addresses, PreferredRelayCandidate) {
  const struct {
    std::vector<std::string> addrs;
    std::optional<std::string> want;
    const char* why;
  } kCases[] = {
      {{}, std::nullopt, "empty list"},
      {{"/ip4/5.6.7.8/tcp/1/p2p/" + R() + "/p2p-circuit"}, std::nullopt, "only relayed addresses"},
      {{"/ip4/5.6.7.8/tcp/1", "/ip4/9.9.9.9/tcp/2"}, "/ip4/9.9.9.9/tcp/2", "equal scores: the later one"},
      {{"/dns4/a.example/tcp/1", "/ip4/5.6.7.8/tcp/1"}, "/dns4/a.example/tcp/1", "a DNS name beats a global IP"},
      {{"/ip4/10.0.0.1/tcp/1", "/p2p/" + R()}, "/ip4/10.0.0.1/tcp/1", "a private IP beats no address"},
      {{"/p2p/" + R()}, "/p2p/" + R(), "a score of 0 is chosen when nothing is better"},
  };
  for (const auto& c : kCases) {
    std::vector<Multiaddr> addrs;
    for (const auto& t : c.addrs) addrs.push_back(ma(t));
    // The vector is passed as a span; the result is a copy of the chosen element.
    const auto got = preferred_relay_candidate_addr(addrs);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.why;
    } else {
      ASSERT_TRUE(got.has_value()) << c.why;
      // Compared as text, so the chosen address must print exactly as written in the row.
      EXPECT_EQ(got->to_string(), *c.want) << c.why;
    }
  }
}

// The third row shows that any /p2p component blocks appending the relay id, and that the target
// is appended anyway.
TEST(Addresses, ReservationAndTargetAddresses) {
  const struct {
    std::string relay_addr;
    std::string reservation;
    std::string target;  // relay_target_addr with target Q
    const char* why;
  } kCases[] = {
      {"/ip4/1.2.3.4/tcp/4311", "/ip4/1.2.3.4/tcp/4311/p2p/" + R() + "/p2p-circuit",
       "/ip4/1.2.3.4/tcp/4311/p2p/" + R() + "/p2p-circuit/p2p/" + Q(), "plain relay address"},
      {"/ip4/1.2.3.4/tcp/4311/p2p/" + R() + "/p2p-circuit", "/ip4/1.2.3.4/tcp/4311/p2p/" + R() + "/p2p-circuit",
       "/ip4/1.2.3.4/tcp/4311/p2p/" + R() + "/p2p-circuit/p2p/" + Q(), "already a reservation address: unchanged"},
      {"/ip4/1.2.3.4/tcp/4311/p2p/" + Q(), "/ip4/1.2.3.4/tcp/4311/p2p/" + Q() + "/p2p-circuit",
       "/ip4/1.2.3.4/tcp/4311/p2p/" + Q() + "/p2p-circuit/p2p/" + Q(),
       "a /p2p of another peer: only /p2p-circuit appended; the target is appended even when named already"},
  };
  for (const auto& c : kCases) {
    // kR is the relay throughout; in the third row the address already names kQ, so kR never
    // appears.
    EXPECT_EQ(relay_reservation_addr(ma(c.relay_addr), kR).to_string(), c.reservation) << c.why;
    EXPECT_EQ(relay_target_addr(ma(c.relay_addr), kR, kQ).to_string(), c.target) << c.why;
  }
}

TEST(Addresses, VelquinPeerInfo) {
  const struct {
    std::string version;
    std::vector<std::string> protocols;
    bool want;
    const char* why;
  } kCases[] = {
      {"/velquin/1", {"/ipfs/id/1.0.0", "/velquin/manifest/1"}, true, "this system"},
      {"/velquin/2", {"/velquin/manifest/1"}, true, "any version under /velquin/"},
      {"/velquin/1", {"/ipfs/id/1.0.0"}, false, "manifest protocol missing"},
      {"/velquin/1", {"/velquin/manifest/1/extra", "/velquin/manifest"}, false, "only the exact text counts"},
      {"ipfs/0.1.0", {"/velquin/manifest/1"}, false, "another protocol version"},
      {"/velquin", {"/velquin/manifest/1"}, false, "prefix needs the trailing slash"},
  };
  for (const auto& c : kCases) {
    // Only the version and the protocol list are set, since the check reads nothing else.
    p2p::IdentifyInfo info;
    info.protocol_version = c.version;
    info.protocols = c.protocols;
    EXPECT_EQ(is_velquin_peer_info(info), c.want) << c.why;
  }
}

TEST(Addresses, BootstrapDialAddresses) {
  const std::string_view five[] = {"a.example", "b.example", "c.example", "d.example", "e.example"};
  const auto addrs = bootstrap_dial_addrs(five);
  // One address per name when every name parses, in input order.
  ASSERT_EQ(addrs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(addrs[i].to_string(), "/dns4/" + std::string(five[i]) + "/tcp/4311");
    // Built addresses carry no /p2p component, so they give no peer id.
    EXPECT_FALSE(addrs[i].peer_id().has_value());
  }
  // One good name, one holding a slash and one empty; only the first survives parsing.
  const std::string_view odd[] = {"ok.example", "bad/name", ""};
  const auto kept = bootstrap_dial_addrs(odd);
  ASSERT_EQ(kept.size(), 1u) << "names that do not make an address are dropped";
  // The surviving name keeps the same /dns4 form and port as in the full list. The last check
  // needs every built-in name to parse, since the two counts must be equal.
  EXPECT_EQ(kept[0].to_string(), "/dns4/ok.example/tcp/4311");
  // The built-in list follows the build setting, one address per name.
  EXPECT_EQ(default_bootstrap_dial_addrs().size(), builtin_bootstrap_hosts().size());
}

}  // namespace
}  // namespace velquin
