// Two nodes' composed behaviours on loopback: what a node announces through
// Identify, and the manifest exchange in manifest records both ways, with a
// body that does not decode failing its exchange.
// Runs inside its own network namespace (scripts/netns-run).
#include "core/network/velquin_behaviour.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/coro_test.hpp"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using namespace p2p;
using namespace asio::experimental::awaitable_operators;
using p2p::testing::kLoopback;
using p2p::testing::run;

// One test peer: a swarm listening on loopback, the address others dial it at, and every swarm
// event it has drawn so far.
struct Node {
  VelquinSwarm swarm;
  p2p::Multiaddr addr;  // listen address with /p2p
  // next() records each event it takes, including those pick turns down, so a later step can look
  // back. Part 2 of the manifest test finds the connection established during part 1 here.
  std::vector<VelquinSwarmEvent> seen;

  explicit Node(p2p::asio::io_context& io)
      : swarm(io.get_executor(), p2p::Ed25519Keypair::generate(), std::make_unique<VelquinBehaviour>(config())) {
    // listen_addrs().at(0) below throws on an empty list, so listening must have worked first.
    EXPECT_TRUE(swarm.listen_on(kLoopback));
    addr = swarm.listen_addrs().at(0).with_p2p(swarm.local_peer_id());
  }
  // The 5 s request timeout is shorter than next()'s default 10 s wait, so a request that gets no
  // answer is reported before the test stops waiting.
  static VelquinBehaviourConfig config() {
    VelquinBehaviourConfig c;
    c.ping.interval = 60s;
    c.manifest.request_response.request_timeout = 5s;
    return c;
  }
  const p2p::PeerId& id() const { return swarm.local_peer_id(); }

  // The first behaviour event that `pick` maps to a value, waiting up to `limit`.
  template <class T>
  awaitable<std::optional<T>> next(std::function<std::optional<T>(const VelquinBehaviourEvent&)> pick,
                                   std::chrono::milliseconds limit = 10s) {
    // Bounds the whole search, however many unwanted events arrive before the wanted one.
    p2p::asio::steady_timer timer(co_await p2p::asio::this_coro::executor, limit);
    for (;;) {
      // The || operator races the two waits and cancels the loser. The result's index 0 holds the
      // swarm event and index 1 means the timer fired first.
      auto r = co_await (swarm.next_event() || timer.async_wait(p2p::use_nothrow));
      if (r.index() == 1) co_return std::nullopt;
      auto e = std::get<0>(std::move(r));
      // No event is treated like a timeout: the search ends empty.
      if (!e) co_return std::nullopt;
      seen.push_back(*e);
      // Only the composed behaviour's own events reach pick. Connection and other swarm events are
      // only recorded.
      if (auto* b = std::get_if<NodeBehaviourEvent>(&*e))
        if (auto v = pick(b->event)) co_return v;
    }
  }
};

// ManifestEvent is itself a variant, so picking takes two steps: first the manifest alternative,
// then the wanted alternative T inside it. The result is a copy.
template <class T>
std::optional<T> manifest_pick(const VelquinBehaviourEvent& e) {
  auto* m = std::get_if<ManifestEvent>(&e);
  auto* v = m ? std::get_if<T>(m) : nullptr;
  return v ? std::optional<T>(*v) : std::nullopt;
}

// The same two-step pick for an Identify event that carries received peer information.
std::optional<p2p::IdentifyReceived> identified(const VelquinBehaviourEvent& e) {
  auto* i = std::get_if<p2p::IdentifyEvent>(&e);
  auto* r = i ? std::get_if<p2p::IdentifyReceived>(i) : nullptr;
  return r ? std::optional(*r) : std::nullopt;
}

// A manifest describing one 10-byte file. 10 bytes fit within a single 4194304-byte chunk, so
// chunk_count is 1.
ShareManifest sample_manifest() {
  ShareManifest m;
  m.share_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.content_type = std::string(kContentTypeSingleFile);
  m.chunk_size = 4194304;
  m.file_size = 10;
  m.chunk_count = 1;
  m.cipher = std::string(kCipherAes256Gcm);
  m.kdf = std::string(kKdfArgon2id);
  m.kdf_salt = "AAECAwQFBgcICQoLDA0ODw";
  m.wrapped_file_key = "W";
  m.content_nonce_seed = "S";
  m.encrypted_file_name = "N";
  m.created_at_unix = 1700000000;
  m.share_mode = std::string(kShareModeOnlineSenderOnly);
  return m;
}

// Node b dials a and waits for a's Identify information. The default config enables the relay
// server, so the hop protocol is in the list. The list is compared in this exact order.
TEST(VelquinBehaviour, AnnouncesTheNodesProtocols) {
  p2p::asio::io_context io;
  Node a(io);
  Node b(io);
  run(io, [&]() -> awaitable<void> {
    CO_ASSERT(b.swarm.dial(a.addr));
    auto got = co_await b.next<p2p::IdentifyReceived>(identified);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->peer, a.id());
    const std::vector<std::string> want{"/ipfs/bitswap/1.2.0",
                                        "/ipfs/id/1.0.0",
                                        "/ipfs/id/push/1.0.0",
                                        "/ipfs/kad/1.0.0",
                                        "/ipfs/ping/1.0.0",
                                        "/libp2p/autonat/1.0.0",
                                        "/libp2p/circuit/relay/0.2.0/hop",
                                        "/libp2p/circuit/relay/0.2.0/stop",
                                        "/libp2p/dcutr",
                                        "/velquin/manifest/1"};
    EXPECT_EQ(got->info.protocols, want);
    EXPECT_EQ(got->info.protocol_version, "/velquin/1");
  });
}

// Covers both directions of the manifest codec and its refusal of a request body it cannot decode.
TEST(VelquinBehaviour, ManifestExchangeCarriesRecordsAndRefusesUndecodableBodies) {
  p2p::asio::io_context io;
  Node server(io);
  Node client(io);
  run(io, [&]() -> awaitable<void> {
    // 1. A request and its answer, as records on both sides.
    client.swarm.behaviour().kademlia.add_peer_address(server.id(), server.addr, p2p::Clock::now());
    const GetManifest ask{std::string(64, 'a'), compute_password_hash("pw")};
    const auto id = client.swarm.behaviour().manifest.send_request(server.id(), ask);
    auto req =
        co_await server.next<p2p::RrInboundRequest<GetManifest>>(manifest_pick<p2p::RrInboundRequest<GetManifest>>);
    CO_ASSERT(req.has_value());
    EXPECT_EQ(req->peer, client.id());
    EXPECT_EQ(req->request, ask);
    // The third field is left empty in this answer.
    const ManifestResponse answer{ask.cid, sample_manifest(), std::nullopt};
    auto sent = server.swarm.behaviour().manifest.send_response(req->id, answer);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().full());
    auto resp =
        co_await client.next<p2p::RrResponse<ManifestResponse>>(manifest_pick<p2p::RrResponse<ManifestResponse>>);
    CO_ASSERT(resp.has_value());
    EXPECT_EQ(resp->id, id);
    EXPECT_EQ(resp->response, answer);

    // 2. A request body that is not a GetManifest: the server reports an inbound
    // failure and the requester's stream ends without an answer.
    std::shared_ptr<p2p::Connection> conn;
    // Reuses the connection that part 1 established instead of dialling again.
    for (const auto& e : client.seen)
      if (auto* est = std::get_if<p2p::SwarmConnectionEstablished>(&e); est && est->peer == server.id())
        conn = client.swarm.connection(est->connection);
    CO_ASSERT(conn);
    std::vector<std::string> protocols{std::string(kManifestProtocol)};
    auto s = co_await conn->open_stream(protocols);
    CO_ASSERT(s.has_value());
    // Bytes that ManifestCodec cannot read as a GetManifest.
    const std::vector<std::uint8_t> junk{0xff, 0x00, 0x13};
    CO_ASSERT(co_await s->write(junk));
    // Ending the write side finishes the request body, which lets the server try to decode it.
    s->close_write();
    auto failed = co_await server.next<p2p::RrInboundFailure>(manifest_pick<p2p::RrInboundFailure>);
    CO_ASSERT(failed.has_value());
    EXPECT_EQ(failed->kind, p2p::InboundFailure::Io) << failed->detail;
    std::array<std::uint8_t, 64> buf;
    auto n = co_await s->read_some(buf);
    // The read either fails or reports end of stream (0 bytes). Any data read would be an answer.
    EXPECT_TRUE(!n || *n == 0) << "no answer to an undecodable request";
  });
}

}  // namespace
}  // namespace velquin
