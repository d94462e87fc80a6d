// Manifest fetches against a scripted node and a manual clock.
#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include "apps/daemon/node/loop/transfer/transfer_test_support.hpp"

namespace velquin::daemon {
namespace {

using namespace std::chrono_literals;
using testing::found;

// A fixed manifest whose cid the fixture computes, so any change to a field (file_size below)
// gives a manifest that fails the cid check.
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

// Each test drives a fetch by hand. start() opens a reply channel and starts a fetch at the
// fixture's now, rx holds the receiving end that outcome() reads, and a and b are fresh random
// peers.
struct Fetch : testing::TransferFixture {
  ShareManifest manifest = sample_manifest();
  std::string cid = compute_manifest_cid(manifest);
  std::string hash = compute_password_hash("correct horse battery staple");
  std::optional<OneshotReceiver<Result<ShareManifest>>> rx;
  PeerId a = p2p::test::random_peer();
  PeerId b = p2p::test::random_peer();

  OpId start() {
    auto [tx, r] = reply<Result<ShareManifest>>();
    rx.emplace(std::move(r));
    return cmd_fetch_manifest(node, s, cid, hash, std::move(tx), now);
  }
  // connect followed by identify_as_node puts p in velquin_peers, which ask_next needs before it
  // sends the password hash.
  void identified(const PeerId& p) {
    connect(p);
    identify_as_node(p);
    ASSERT_TRUE(s.velquin_peers.contains(p));
  }
  std::optional<Result<ShareManifest>> outcome() { return take(std::move(*rx)); }
  // Both answers carry the fixture's cid: answer_error has no manifest, and answer has no error.
  ManifestResponse answer_error(const char* text) { return ManifestResponse{cid, std::nullopt, std::string(text)}; }
  ManifestResponse answer(ShareManifest m) { return ManifestResponse{cid, std::move(m), std::nullopt}; }
};

// Traces the plain path: the look-up is for cid, the report naming the identified peer a sends
// request 1 carrying the hash, and a matching answer completes the fetch and removes the op.
TEST_F(Fetch, AsksAnIdentifiedProviderAndChecksTheManifestAgainstTheCid) {
  identified(a);
  const OpId op = start();
  ASSERT_EQ(node.lookups, std::vector<std::string>{cid});
  EXPECT_TRUE(node.requests.empty()) << "nothing is sent before a provider is known";
  on_manifest_fetch_providers(node, s, op, found({a}, cid), now);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests.at(1).peer, a);
  EXPECT_EQ(node.requests.at(1).password_hash, hash);
  on_manifest_fetch_response(node, s, op, answer(manifest), now);
  auto r = outcome();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, manifest);
  EXPECT_TRUE(s.manifest_fetches.empty());
}

TEST_F(Fetch, AnswersEndTheFetchWithTheirTexts) {
  ShareManifest other = manifest;
  other.file_size = 11;
  // Each case ends the fetch although b is still queued. a is not a local-network peer, so its
  // refusal is final, and a missing or wrong manifest ends the fetch too; other has file_size 11,
  // so its cid differs.
  const struct {
    const char* why;
    ManifestResponse response;
    std::string want;
    ErrorKind kind;  // a refusal is asked again in vain; another provider may serve the others
  } kCases[] = {
      {"refusal", answer_error("authentication failed"), "remote manifest error: authentication failed",
       ErrorKind::InvalidArgument},
      {"neither manifest nor error", ManifestResponse{cid, std::nullopt, std::nullopt}, "response missing manifest",
       ErrorKind::Unavailable},
      {"another manifest", answer(other),
       "manifest integrity check failed: expected CID " + cid + ", got " + compute_manifest_cid(other),
       ErrorKind::Unavailable},
  };
  identified(a);
  for (const auto& c : kCases) {
    const OpId op = start();
    on_manifest_fetch_providers(node, s, op, found({a, b}, cid), now);
    on_manifest_fetch_response(node, s, op, c.response, now);
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << c.why;
    EXPECT_EQ(r->error().what(), c.want) << c.why;
    EXPECT_EQ(r->error().kind(), c.kind) << c.why;
  }
}

// a is only dialed. Its Identify lists no manifest protocol, so it stays out of velquin_peers and
// is disconnected; the fetch moves on and dials b, and b's identification sends the only request
// (id 1) to b.
TEST_F(Fetch, ThePasswordHashGoesOnlyToIdentifiedPeersOfThisSystem) {
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid), now);
  EXPECT_TRUE(node.requests.empty()) << "a is not identified yet";
  EXPECT_EQ(node.peer_dials, std::vector<PeerId>{a});
  connect(a);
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

// Requests are numbered 1 and 2 in the order sent. The second failure leaves no candidate after a
// finished look-up, so the fetch ends with that failure's text, unwrapped, because a failed
// request does not count as unreachable.
TEST_F(Fetch, AFailedRequestMovesToTheNextCandidateAtOnceAndTheLastFailureEndsIt) {
  identified(a);
  identified(b);
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid), now);
  ASSERT_EQ(node.requests.size(), 1u);
  on_manifest_request_failed(node, s, 1, "Timeout: no response", now);
  ASSERT_EQ(node.requests.size(), 2u) << "the next provider is asked without waiting for the deadline";
  EXPECT_EQ(node.requests.at(2).peer, b);
  EXPECT_FALSE(s.manifest_requests.contains(1)) << "the failed request is forgotten";
  on_manifest_request_failed(node, s, 2, "ConnectionClosed: connection closed", now);
  auto r = outcome();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().what(), "manifest request to " + b.to_base58() + " failed: ConnectionClosed: connection closed");
}

// A provider that is not connected is dialed directly and through every
// relay at once; the fetch waits for the last of those dials before it moves
// on (the direct dial from behind a NAT fails first, the circuit connects a
// moment later). When no provider could be reached the fetch ends with "no
// provider available", the last dial's error as its cause.
TEST_F(Fetch, AProviderIsPassedOverOnlyWhenEveryDialToItFailed) {
  // One relay candidate gives two dials for a, the direct one and one circuit, hence dials_out 2.
  const PeerId relay = p2p::test::random_peer();
  s.relay_candidates[relay] = *p2p::Multiaddr::parse("/ip4/5.6.7.8/tcp/4311");
  {
    SCOPED_TRACE("the circuit connects after the direct dial failed");
    const OpId op = start();
    on_manifest_fetch_providers(node, s, op, found({a}, cid), now);
    EXPECT_EQ(s.manifest_fetches.at(op).dials_out, 2u) << "one circuit and the direct dial";
    // The first failure only lowers dials_out to 1, so identifying a afterwards still sends the
    // request.
    on_outgoing_connection_error(node, s, a, "Network is unreachable", now);
    ASSERT_TRUE(s.manifest_fetches.contains(op)) << "the circuit is still being dialed";
    identified(a);
    ASSERT_EQ(node.requests.size(), 1u);
    EXPECT_EQ(node.requests.at(1).peer, a);
    on_manifest_fetch_response(node, s, op, answer(manifest), now);
    auto r = outcome();
    ASSERT_TRUE(r && *r);
  }
  {
    SCOPED_TRACE("every dial to every provider fails");
    // dialed_circuits is cleared so that the second scenario starts with no circuit recorded by
    // the first.
    s.dialed_circuits.clear();
    const OpId op = start();
    on_manifest_fetch_providers(node, s, op, found({b}, cid), now);
    // There are two failures for b: the first leaves one dial and the second passes b over. With
    // no candidate left, the error is wrapped and its cause is kept in full().
    on_outgoing_connection_error(node, s, b, "Network is unreachable", now);
    ASSERT_TRUE(s.manifest_fetches.contains(op));
    on_outgoing_connection_error(node, s, b, "relay refused the circuit: NO_RESERVATION", now);
    auto r = outcome();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().what(), "no provider available");
    EXPECT_NE(r->error().full().find("relay refused the circuit: NO_RESERVATION"), std::string::npos)
        << r->error().full();
  }
}

// A provider record names the provider's addresses as it announced them,
// relayed ones through relays this node may never have met: each such
// circuit is dialled through its relay and counts as a dial under way, so
// that the provider is not passed over when its direct addresses fail first.
TEST_F(Fetch, AProviderIsDialledWhereItsRecordSays) {
  const PeerId relay = p2p::test::random_peer();
  const std::string relay_addr = "/ip4/5.5.5.10/tcp/4311/p2p/" + relay.to_base58();
  const std::string circuit = relay_addr + "/p2p-circuit";
  // In case 1 the record has a direct address and a circuit lacking the provider, which gets
  // /p2p/a appended. Case 2 has only a circuit, so one dial_peer is added. Cases 3 and 4 drop a
  // circuit that names no relay or runs through a itself.
  const struct {
    const char* why;
    std::vector<std::string> record;
    std::vector<std::string> circuit_dials;  // dial(address)
    std::vector<std::string> direct_dials;   // dial_peer_at, one line per dial
    std::size_t peer_dials;                  // dial_peer (what the node knows)
  } kCases[] = {
      {"a direct and a relayed address",
       {"/ip4/10.0.1.2/tcp/4311", circuit},
       {circuit + "/p2p/" + a.to_base58()},
       {"/ip4/10.0.1.2/tcp/4311"},
       0},
      {"the record names the provider after the circuit",
       {circuit + "/p2p/" + a.to_base58()},
       {circuit + "/p2p/" + a.to_base58()},
       {},
       1},
      {"a circuit that names no relay is no address",
       {"/ip4/5.5.5.10/tcp/4311/p2p-circuit", "/ip4/10.0.1.2/tcp/4311"},
       {},
       {"/ip4/10.0.1.2/tcp/4311"},
       0},
      {"a circuit through the provider itself is no address",
       {"/ip4/10.0.1.2/tcp/4311/p2p/" + a.to_base58() + "/p2p-circuit"},
       {},
       {},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The dial logs and dialed_circuits are reset so that each case counts only its own dials.
    node.dials.clear();
    node.dials_at.clear();
    node.peer_dials.clear();
    s.dialed_circuits.clear();
    const OpId op = start();
    p2p::FoundProviders f;
    // A hand-built report holding one provider record for a, whose addresses are the case's
    // multiaddrs in byte form.
    f.key = p2p::KadBytes(cid.begin(), cid.end());
    p2p::KadPeer record{a, {}, {}};
    for (const auto& text : c.record) record.addrs.push_back(p2p::Multiaddr::parse(text)->to_bytes());
    f.providers.push_back(record);
    on_manifest_fetch_providers(node, s, op, p2p::GetProvidersOk(std::move(f)), now);
    EXPECT_EQ(node.dials, c.circuit_dials);
    EXPECT_EQ(node.dials_at, c.direct_dials);
    EXPECT_EQ(node.peer_dials.size(), c.peer_dials);
    // dials_out must equal every dial started, whether circuit, direct or dial_peer.
    const std::size_t dials = c.circuit_dials.size() + c.direct_dials.size() + c.peer_dials;
    ASSERT_EQ(s.manifest_fetches.at(op).dials_out, dials);
    // Every dial but the last fails: the provider is still waited for.
    for (std::size_t i = 1; i < dials; ++i) on_outgoing_connection_error(node, s, a, "Network is unreachable", now);
    ASSERT_TRUE(s.manifest_fetches.contains(op)) << "a dial to the provider is still under way";
    identified(a);
    ASSERT_FALSE(node.requests.empty());
    // Request ids keep rising across cases, so the newest request is the last entry in the map.
    EXPECT_EQ(node.requests.rbegin()->second.peer, a);
    on_manifest_fetch_response(node, s, op, answer(manifest), now);
    auto r = outcome();
    ASSERT_TRUE(r && *r);
    // a is disconnected so the next case dials it again; while a is connected, ask_next would wait
    // for Identify instead of dialing.
    disconnect(a);
  }
}

TEST_F(Fetch, LocalNetworkProvidersGoFirstAndTheirRefusalsMoveOn) {
  // Only b is on the local network, so it is asked first although the look-up found a first. Its
  // refusal moves on to a as request 2.
  s.lan_peers[b] = {*p2p::Multiaddr::parse("/ip4/192.168.1.7/tcp/4311")};
  identified(a);
  identified(b);
  const OpId op = start();
  on_manifest_fetch_providers(node, s, op, found({a, b}, cid), now);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests.at(1).peer, b) << "the local-network provider first";
  on_manifest_fetch_response(node, s, op, answer_error("share not found or not active"), now);
  ASSERT_EQ(node.requests.size(), 2u) << "a local refusal moves on to the next provider";
  EXPECT_EQ(node.requests.at(2).peer, a);
  on_manifest_fetch_response(node, s, op, answer(manifest), now);
  auto r = outcome();
  ASSERT_TRUE(r && *r);
}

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
    on_manifest_fetch_providers(node, s, op, c.result, now);
    auto r = outcome();
    ASSERT_TRUE(r && !*r) << c.why;
    EXPECT_TRUE(r->error().what().starts_with(c.want_prefix)) << c.why << ": " << r->error().what();
    EXPECT_EQ(r->error().kind(), ErrorKind::Unavailable) << c.why;
  }
}

TEST_F(Fetch, TheDeadlineAndADepartedCallerEndTheFetch) {
  // With a 180 s timeout the deadline is t0 + 180 s. The fetch is still open at 179 s and ends at
  // 180 s because the check is inclusive; the 30 s grace is over by then.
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
  EXPECT_EQ(r->error().kind(), ErrorKind::Unavailable);

  // A grace period running past now would hold back a timeout, yet closing the receiver still ends
  // the fetch.
  s.startup_grace_until = now + 30s;
  const OpId op2 = start();
  rx->close();
  check_deadlines(node, s, now);
  EXPECT_FALSE(s.manifest_fetches.contains(op2)) << "cancelled even in grace";
}

TEST(FetchDeadline, AHugeTimeOutStaysRepresentable) {
  // UINT64_MAX seconds is capped, so the deadline stays after now instead of overflowing, while
  // 180 s is added unchanged.
  const TimePoint now = TimePoint{} + std::chrono::hours(1);
  EXPECT_GT(fetch_deadline(UINT64_MAX, now), now);
  EXPECT_EQ(fetch_deadline(180, now) - now, 180s);
}

}  // namespace
}  // namespace velquin::daemon
