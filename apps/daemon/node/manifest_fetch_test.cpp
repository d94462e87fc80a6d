// Manifest fetches against a scripted node and a manual clock.
#include "apps/daemon/node/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include "apps/daemon/node/transfer_test_support.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::found;

ShareManifest sample_manifest() {
  ShareManifest m;
  m.share_id = "3f1c2a9e-8b7d-4c6e-9a5f-0d1e2f3a4b5c";
  m.content_type = std::string(kContentTypeSingleFile);
  m.chunk_size = 4194304;
  m.file_size = 10;
  m.chunk_count = 1;
  m.cipher = std::string(kCipherAes256Gcm);
  m.kdf = std::string(kKdfArgon2id);
  m.share_mode = std::string(kShareModeOnlineSenderOnly);
  return m;
}

// The cid is computed from this very manifest, so an answer carrying it passes the integrity
// check, while any altered copy yields another cid. `rx` holds the receiver of the latest start
// only: each start replaces it.
struct Fetch : testing::TransferFixture {
  ShareManifest manifest = sample_manifest();
  std::string cid = compute_manifest_cid(manifest);
  std::string hash = compute_password_hash("correct horse battery staple");
  std::optional<OneshotReceiver<Result<ShareManifest>>> rx;
  PeerId a = p2p::test::random_peer();
  PeerId b = p2p::test::random_peer();

  // Begins a fetch with the fixture's cid and hash, keeping the receiver. The returned OpId is
  // what the on_manifest_fetch_* calls below are given.
  OpId start() {
    auto [tx, r] = reply<Result<ShareManifest>>();
    rx.emplace(std::move(r));
    return cmd_fetch_manifest(node, s, cid, hash, std::move(tx), now);
  }
  // Connecting and identifying with the manifest protocol is what puts a peer among velquin_peers.
  // The assertion checks that this precondition for sending a peer the password hash holds.
  void identified(const PeerId& p) {
    connect(p);
    identify_as_node(p);
    ASSERT_TRUE(s.velquin_peers.contains(p));
  }
  // Consumes `rx`, so call it once per start.
  std::optional<Result<ShareManifest>> outcome() { return take(std::move(*rx)); }
  ManifestResponse answer_error(const char* text) { return ManifestResponse{cid, std::nullopt, std::string(text)}; }
  ManifestResponse answer(ShareManifest m) { return ManifestResponse{cid, std::move(m), std::nullopt}; }
};

// The scripted node numbers requests from 1, so requests.at(1) is the first request sent.
TEST_F(Fetch, AsksAnIdentifiedProviderAndChecksTheManifestAgainstTheCid) {
  identified(a);
  const OpId op = start();
  ASSERT_EQ(node.lookups, std::vector<std::string>{cid});
  EXPECT_TRUE(node.requests.empty()) << "nothing is sent before a provider is known";
  on_manifest_fetch_providers(node, s, op, found({a}, cid));
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests.at(1).peer, a);
  EXPECT_EQ(node.requests.at(1).password_hash, hash);
  on_manifest_fetch_response(node, s, op, answer(manifest));
  auto r = outcome();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, manifest);
  EXPECT_TRUE(s.manifest_fetches.empty());
}

// A file size of 11 instead of 10 changes the manifest's cid, which makes the third case fail the
// integrity check.
TEST_F(Fetch, AnswersEndTheFetchWithTheirTexts) {
  ShareManifest other = manifest;
  other.file_size = 11;
  const struct {
    const char* why;
    ManifestResponse response;
    std::string want;
  } kCases[] = {
      {"refusal", answer_error("authentication failed"), "remote manifest error: authentication failed"},
      {"neither manifest nor error", ManifestResponse{cid, std::nullopt, std::nullopt}, "response missing manifest"},
      {"another manifest", answer(other),
       "manifest integrity check failed: expected CID " + cid + ", got " + compute_manifest_cid(other)},
  };
  // Only a is identified, so b is never asked. Here a's answer ends each fetch with its text,
  // unlike the local-network refusal in the test below.
  identified(a);
  for (const auto& c : kCases) {
    const OpId op = start();
    on_manifest_fetch_providers(node, s, op, found({a, b}, cid));
    on_manifest_fetch_response(node, s, op, c.response);
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << c.why;
    EXPECT_EQ(r->error().what(), c.want) << c.why;
  }
}

// Neither provider is identified at first, so the fetch dials a rather than sending anything.
TEST_F(Fetch, ThePasswordHashGoesOnlyToIdentifiedPeersOfThisSystem) {
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid));
  EXPECT_TRUE(node.requests.empty()) << "a is not identified yet";
  EXPECT_EQ(node.peer_dials, std::vector<PeerId>{a});
  connect(a);
  // A peer without the manifest protocol is dropped from the candidates and disconnected. The
  // fetch then dials b, which brings peer_dials to two.
  identify(a, "/velquin/1", {});  // no manifest protocol
  EXPECT_FALSE(s.velquin_peers.contains(a));
  EXPECT_EQ(node.disconnected, std::vector<PeerId>{a});
  EXPECT_TRUE(node.requests.empty()) << "never to a peer of another system";
  ASSERT_EQ(node.peer_dials.size(), 2u) << "b is dialed next";
  identified(b);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests.at(1).peer, b);
  EXPECT_TRUE(s.manifest_fetches.contains(op));
}

// The request ids 1 and 2 come from the node's counter. The error for the last failure names its
// peer in base58, followed by the failure text.
TEST_F(Fetch, AFailedRequestMovesToTheNextCandidateAtOnceAndTheLastFailureEndsIt) {
  identified(a);
  identified(b);
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid));
  ASSERT_EQ(node.requests.size(), 1u);
  on_manifest_request_failed(node, s, 1, "Timeout: no response");
  ASSERT_EQ(node.requests.size(), 2u) << "the next provider is asked without waiting for the deadline";
  EXPECT_EQ(node.requests.at(2).peer, b);
  EXPECT_FALSE(s.manifest_requests.contains(1)) << "the failed request is forgotten";
  on_manifest_request_failed(node, s, 2, "ConnectionClosed: connection closed");
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "manifest request to " + b.to_base58() + " failed: ConnectionClosed: connection closed");
}

TEST_F(Fetch, LocalNetworkProvidersGoFirstAndTheirRefusalsMoveOn) {
  // An entry in lan_peers puts b ahead of a, even though found lists a first.
  s.lan_peers[b] = {*p2p::Multiaddr::parse("/ip4/192.168.1.7/tcp/4311")};
  identified(a);
  identified(b);
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid));
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests.at(1).peer, b) << "the local-network provider first";
  on_manifest_fetch_response(node, s, op, answer_error("share not found or not active"));
  ASSERT_EQ(node.requests.size(), 2u) << "a local refusal moves on to the next provider";
  EXPECT_EQ(node.requests.at(2).peer, a);
  on_manifest_fetch_response(node, s, op, answer(manifest));
  auto r = outcome();
  ASSERT_TRUE(r && *r);
}

// Each case starts its own fetch. For the lookup error only the prefix is checked, since the text
// of the Kad error follows it.
TEST_F(Fetch, LookupsWithoutProvidersEndTheFetch) {
  const struct {
    const char* why;
    p2p::GetProvidersResult result;
    std::string want_prefix;
  } kCases[] = {
      {"finished without providers", testing::finished(cid), "no provider available"},
      {"lookup error", std::unexpected(p2p::KadQueryError{p2p::KadQueryError::Kind::Timeout, {}}),
       "provider lookup failed: "},
  };
  for (const auto& c : kCases) {
    const OpId op = start();
    on_manifest_fetch_providers(node, s, op, c.result);
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << c.why;
    EXPECT_TRUE(r->error().what().starts_with(c.want_prefix)) << c.why << ": " << r->error().what();
  }
}

// The grace ends 30s after the start, well before 179s, so the deadline alone decides the outcome.
// The deadline is 180s after the start: the fetch is still alive at 179s and ends exactly at 180s.
TEST_F(Fetch, TheDeadlineAndADepartedCallerEndTheFetch) {
  s.request_timeout_secs = 180;
  s.startup_grace_until = t0 + 30s;
  const OpId op = start();
  now = t0 + 179s;
  check_deadlines(node, s, now);
  EXPECT_TRUE(s.manifest_fetches.contains(op));
  now = t0 + 180s;
  check_deadlines(node, s, now);
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "manifest_fetch_timeout");

  // The grace now reaches past `now`. Closing the receiver still makes the next deadline check
  // drop the fetch.
  s.startup_grace_until = now + 30s;
  const OpId op2 = start();
  rx->close();
  check_deadlines(node, s, now);
  EXPECT_FALSE(s.manifest_fetches.contains(op2)) << "cancelled even in grace";
}

// A timeout of UINT64_MAX seconds must not overflow to a deadline at or before `now`. A timeout of
// 180 lands exactly 180s later.
TEST(FetchDeadline, AHugeTimeOutStaysRepresentable) {
  const TimePoint now = TimePoint{} + std::chrono::hours(1);
  EXPECT_GT(fetch_deadline(UINT64_MAX, now), now);
  EXPECT_EQ(fetch_deadline(180, now) - now, 180s);
}

}  // namespace
}  // namespace velquin::daemon
