// Kademlia and a request-response behaviour on swarms of our own over
// loopback: ten nodes chained by bootstrap addresses find a provider and dial
// it by peer id; a key nobody provides ends in one report; the store's limit;
// request and response bodies both ways, body limits and a silent peer.
// Runs inside its own network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <functional>

#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/protocols/request_response/request_response_behaviour.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

using p2p::testing::kLoopback;
using p2p::testing::run;

using Body = std::vector<std::uint8_t>;

// Requests start with 'Q' and responses with 'R'; anything else does not decode.
struct TagCodec {
  using Request = Body;
  using Response = Body;
  std::size_t request_limit = 1048576;
  std::size_t response_limit = 10485760;

  std::string protocol() const { return "/test/tagged/1"; }
  std::size_t max_request_bytes() const { return request_limit; }
  std::size_t max_response_bytes() const { return response_limit; }
  Body encode_request(const Body& b) const { return b; }
  Body encode_response(const Body& b) const { return b; }
  velquin::Result<Body> decode_request(std::span<const std::uint8_t> b) const { return checked('Q', b); }
  velquin::Result<Body> decode_response(std::span<const std::uint8_t> b) const { return checked('R', b); }
  static velquin::Result<Body> checked(char tag, std::span<const std::uint8_t> b) {
    if (b.empty() || b[0] != static_cast<std::uint8_t>(tag)) return velquin::fail("bad body");
    return Body(b.begin(), b.end());
  }
};
using Tagged = RequestResponseBehaviour<TagCodec>;
using TaggedEvent = Tagged::Event;

// Identify's received information also goes to Kademlia, as in the node.
struct DhtBehaviour : ComposedBehaviour<Identify, Kademlia, Tagged, Ping> {
  using ComposedBehaviour::ComposedBehaviour;
  std::optional<Event> poll(TimePoint now) {
    auto e = ComposedBehaviour::poll(now);
    if (auto* i = e ? std::get_if<IdentifyEvent>(&*e) : nullptr) {
      if (auto* r = std::get_if<IdentifyReceived>(i)) get<Kademlia>().on_identified(r->peer, r->info, now);
    }
    return e;
  }
};
using SwarmEvent = Swarm<DhtBehaviour>::Event;
using BehaviourEvent = p2p::BehaviourEvent<DhtBehaviour::Event>;

struct DhtBehaviourConfig {
  IdentifyConfig identify;
  KademliaConfig kademlia;
  RequestResponseBehaviourConfig<TagCodec> tagged;
  PingConfig ping;
};

DhtBehaviourConfig fast_behaviour() {
  DhtBehaviourConfig c;
  c.kademlia.kad.query_timeout = 60s;
  c.kademlia.kad.request_timeout = 10s;
  c.ping.interval = 60s;
  return c;
}

// A swarm whose events a background task collects into `seen`.
struct Node {
  Swarm<DhtBehaviour> swarm;
  Multiaddr addr;  // listen address with /p2p
  std::vector<SwarmEvent> seen;

  Node(asio::io_context& io, DhtBehaviourConfig cfg = fast_behaviour())
      : swarm(io.get_executor(), Ed25519Keypair::generate(),
              std::make_unique<DhtBehaviour>(std::move(cfg.identify), cfg.kademlia, std::move(cfg.tagged), cfg.ping)) {
    auto id = swarm.listen_on(kLoopback);
    EXPECT_TRUE(id) << id.error().full();
    addr = swarm.listen_addrs().at(0).with_p2p(swarm.local_peer_id());
    asio::co_spawn(io, drain(), [](std::exception_ptr) {});
  }
  awaitable<void> drain() {
    while (auto e = co_await swarm.next_event()) seen.push_back(std::move(*e));
  }
  const PeerId& id() const { return swarm.local_peer_id(); }
  Kademlia& kad() { return swarm.behaviour().get<Kademlia>(); }
  Tagged& tagged() { return swarm.behaviour().get<Tagged>(); }

  // The first event since `from` that `pick` maps to a value, waiting up to `limit`.
  template <class T>
  awaitable<std::optional<T>> wait_for(std::function<std::optional<T>(const SwarmEvent&)> pick,
                                       std::chrono::milliseconds limit = 60s, std::size_t from = 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = Clock::now() + limit;
    for (std::size_t i = from;;) {
      for (; i < seen.size(); ++i) {
        if (auto v = pick(seen[i])) co_return v;
      }
      if (Clock::now() >= end) co_return std::nullopt;
      timer.expires_after(10ms);
      co_await timer.async_wait(use_nothrow);
    }
  }
};

const KadOutboundQueryProgressed* kad_progress(const SwarmEvent& e) {
  auto* b = std::get_if<BehaviourEvent>(&e);
  if (!b) return nullptr;
  auto* k = std::get_if<KademliaEvent>(&b->event);
  return k ? std::get_if<KadOutboundQueryProgressed>(k) : nullptr;
}
const TaggedEvent* tagged_event(const SwarmEvent& e) {
  auto* b = std::get_if<BehaviourEvent>(&e);
  return b ? std::get_if<TaggedEvent>(&b->event) : nullptr;
}
// The reports of query `id`, in order.
std::vector<KadOutboundQueryProgressed> reports(const Node& n, KadQueryId id) {
  std::vector<KadOutboundQueryProgressed> out;
  for (const auto& e : n.seen) {
    if (auto* p = kad_progress(e); p && p->id == id) out.push_back(*p);
  }
  return out;
}
awaitable<bool> query_finished(Node& n, KadQueryId id, std::chrono::milliseconds limit = 90s) {
  auto r = co_await n.wait_for<bool>(
      [id](const SwarmEvent& e) -> std::optional<bool> {
        auto* p = kad_progress(e);
        if (p && p->id == id && p->step.last) return true;
        return std::nullopt;
      },
      limit);
  co_return r.has_value();
}

KadBytes key_of(std::string_view text) { return KadBytes(text.begin(), text.end()); }

TEST(KademliaSwarm, ChainOfTenFindsTheProviderAndDialsIt) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(std::make_unique<Node>(io));
  for (int i = 1; i < 10; ++i) {
    auto peer = nodes[i]->kad().add_bootstrap(nodes[i - 1]->addr, Clock::now());
    ASSERT_TRUE(peer) << peer.error().what();
    EXPECT_EQ(*peer, nodes[i - 1]->id());
  }
  run(
      io,
      [&]() -> awaitable<void> {
        // Every node but the first runs its self-lookup as soon as its table holds the bootstrap peer.
        for (int i = 1; i < 10; ++i) {
          auto done = co_await nodes[i]->wait_for<bool>([](const SwarmEvent& e) -> std::optional<bool> {
            auto* p = kad_progress(e);
            if (p && p->step.last && std::holds_alternative<BootstrapResult>(p->result)) return true;
            return std::nullopt;
          });
          EXPECT_TRUE(done) << "node " << i << " did not bootstrap";
        }
        Node& provider = *nodes[0];
        Node& finder = *nodes[9];
        auto provide = provider.kad().start_providing(key_of("the key"), Clock::now());
        EXPECT_TRUE(provide) << provide.error().what();
        if (!provide) co_return;
        EXPECT_TRUE(co_await query_finished(provider, *provide));
        auto announced = reports(provider, *provide);
        EXPECT_EQ(announced.size(), 1u);
        if (!announced.empty()) {
          auto& r = std::get<StartProvidingResult>(announced.back().result);
          EXPECT_TRUE(r.has_value());
          if (r) {
            EXPECT_GT(r->peers_reached, 0u);
          }
        }

        const auto found_id = finder.kad().get_providers(key_of("the key"), Clock::now());
        EXPECT_TRUE(co_await query_finished(finder, found_id));
        bool found = false;
        for (const auto& r : reports(finder, found_id)) {
          auto& gp = std::get<GetProvidersResult>(r.result);
          EXPECT_TRUE(gp.has_value());
          if (!gp) continue;
          if (auto* f = std::get_if<FoundProviders>(&*gp)) {
            EXPECT_FALSE(f->providers.empty());  // a batch is never empty
            for (const auto& p : f->providers) {
              if (p.id == provider.id()) found = !p.addrs.empty();
            }
          }
        }
        EXPECT_TRUE(found) << "the provider or its addresses were not found";
        EXPECT_FALSE(finder.kad().provider_addresses(provider.id()).empty());

        // Dial the provider by its peer id alone: a new connection to it comes up.
        const std::size_t mark = finder.seen.size();
        auto dial = finder.swarm.dial_peer(provider.id());
        EXPECT_TRUE(dial) << (dial ? "" : dial.error().full());
        if (!dial) co_return;
        auto up = co_await finder.wait_for<bool>(
            [&](const SwarmEvent& e) -> std::optional<bool> {
              auto* c = std::get_if<SwarmConnectionEstablished>(&e);
              if (c && c->connection == *dial) return true;
              auto* f = std::get_if<OutgoingConnectionError>(&e);
              if (f && f->connection == *dial) return false;
              return std::nullopt;
            },
            10s, mark);
        EXPECT_TRUE(up.value_or(false)) << "dial by peer id failed";

        // A key nobody provides: one report, both the first and the last, with no providers.
        const auto none_id = finder.kad().get_providers(key_of("nobody has this"), Clock::now());
        EXPECT_TRUE(co_await query_finished(finder, none_id));
        auto none = reports(finder, none_id);
        EXPECT_EQ(none.size(), 1u);
        if (!none.empty()) {
          EXPECT_TRUE(none[0].step.first());
          EXPECT_TRUE(none[0].step.last);
          auto& gp = std::get<GetProvidersResult>(none[0].result);
          EXPECT_TRUE(gp.has_value() && std::holds_alternative<FinishedWithNoAdditionalRecord>(*gp));
        }
      },
      120s);
}

// ADD_PROVIDER is one message with no answer, and the sender ends its stream
// right after it: every record must still reach the node it was sent to.
TEST(KademliaSwarm, EveryProviderRecordSentReachesTheOtherNode) {
  asio::io_context io;
  Node provider(io), holder(io);
  ASSERT_TRUE(provider.kad().add_bootstrap(holder.addr, Clock::now()));
  run(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto q = provider.kad().start_providing(key_of("record " + std::to_string(i)), Clock::now());
      CO_ASSERT(q.has_value());
      CO_ASSERT(co_await query_finished(provider, *q));
    }
    // The holder stores each record as it reads the message; give its reads a moment.
    asio::steady_timer settle(co_await asio::this_coro::executor);
    for (int wait = 0; wait < 200; ++wait) {
      bool all = true;
      for (int i = 0; i < 5; ++i) {
        all =
            all && !holder.kad().core().store().providers(key_of("record " + std::to_string(i)), Clock::now()).empty();
      }
      if (all) break;
      settle.expires_after(10ms);
      co_await settle.async_wait(use_nothrow);
    }
    for (int i = 0; i < 5; ++i) {
      const auto held = holder.kad().core().store().providers(key_of("record " + std::to_string(i)), Clock::now());
      EXPECT_EQ(held.size(), 1u) << "record " << i << " was not stored by the node it was sent to";
      if (!held.empty()) {
        EXPECT_EQ(held.front().provider, provider.id());
      }
    }
  });
}

// A request trickled a byte at a time must still be complete within the
// request time-out: the deadline holds for the message, not for each read.
TEST(KademliaSwarm, ATrickledRequestEndsAtTheRequestTimeout) {
  asio::io_context io;
  auto server_config = fast_behaviour();
  server_config.kademlia.kad.request_timeout = 1s;
  Node server(io, server_config), attacker(io);
  run(io, [&]() -> awaitable<void> {
    auto dialed = attacker.swarm.dial(server.addr);
    CO_ASSERT(dialed.has_value());
    auto up = co_await attacker.wait_for<ConnectionId>([&](const SwarmEvent& e) -> std::optional<ConnectionId> {
      auto* est = std::get_if<SwarmConnectionEstablished>(&e);
      if (est && est->connection == *dialed) return est->connection;
      return std::nullopt;
    });
    CO_ASSERT(up.has_value());
    auto conn = attacker.swarm.connection(*up);
    CO_ASSERT(conn != nullptr);
    std::vector<std::string> protocols{std::string(kKademliaProtocol)};
    auto s = co_await conn->open_stream(std::move(protocols));
    CO_ASSERT(s.has_value());
    // A 64-byte message announced, then one byte every 100 ms: 6.4 s if let be.
    const std::vector<std::uint8_t> prefix(1, 64);
    CO_ASSERT(co_await s->write(prefix));
    const auto start = Clock::now();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    bool ended = false;
    int sent = 0;
    for (; sent < 64 && !ended; ++sent) {
      const std::vector<std::uint8_t> one(1, 0x08);
      ended = !(co_await s->write(one));
      tick.expires_after(100ms);
      co_await tick.async_wait(use_nothrow);
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ended) << "the trickled request was still being read after 6.4 s";
    EXPECT_GE(took, 900ms);
    // At least 100 ms lie between two bytes, more on a busy machine: 30 bytes
    // are 3 s or longer, three times the time-out.
    EXPECT_LT(sent, 30) << "the stream ended after " << sent << " bytes, "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the message began";
  });
}

TEST(KademliaSwarm, BootstrapAddressesAndTheProviderKeyLimit) {
  asio::io_context io;
  Node n(io);
  const auto peer = Ed25519Keypair::generate().peer_id();
  const auto other = Ed25519Keypair::generate().peer_id();
  // Every /p2p component is taken out; the last one names the peer.
  auto two = Multiaddr::parse("/ip4/1.2.3.4/tcp/4311/p2p/" + other.to_base58() + "/p2p/" + peer.to_base58());
  ASSERT_TRUE(two);
  auto added = n.kad().add_bootstrap(*two, Clock::now());
  ASSERT_TRUE(added) << added.error().what();
  EXPECT_EQ(*added, peer);
  EXPECT_EQ(n.kad().addresses_of_peer(peer), std::vector<Multiaddr>{*Multiaddr::parse("/ip4/1.2.3.4/tcp/4311")});
  EXPECT_TRUE(n.kad().addresses_of_peer(other).empty());
  auto bare = n.kad().add_bootstrap(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4311"), Clock::now());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().what(), kBootstrapNeedsPeerId);
  EXPECT_EQ(n.kad().core().routing_table().size(), 1u);

  Node lone(io);  // no peers: each announcement ends at once
  for (int i = 0; i < 1024; ++i) {
    auto r = lone.kad().start_providing(key_of("key " + std::to_string(i)), Clock::now());
    ASSERT_TRUE(r) << i << ": " << r.error().what();
  }
  auto refused = lone.kad().start_providing(key_of("key 1024"), Clock::now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "the store cannot contain any more provider records");
  EXPECT_TRUE(lone.kad().start_providing(key_of("key 7"), Clock::now()));  // a held key is renewed
}

// ---- a request-response exchange

Body body(char tag, std::size_t size) {
  Body b(size, 'x');
  b[0] = static_cast<std::uint8_t>(tag);
  return b;
}

DhtBehaviourConfig tagged_config(std::size_t max_request, std::size_t max_response) {
  auto c = fast_behaviour();
  c.tagged.codec = TagCodec{max_request, max_response};
  c.tagged.request_response.request_timeout = 1500ms;
  return c;
}

template <class T>
std::optional<T> tagged_pick(const SwarmEvent& e) {
  auto* m = tagged_event(e);
  if (!m) return std::nullopt;
  if (auto* v = std::get_if<T>(m)) return *v;
  return std::nullopt;
}

TEST(RequestResponseSwarm, RequestsAnswersLimitsAndASilentPeer) {
  asio::io_context io;
  Node server(io, tagged_config(64, 1024 * 1024));
  Node client(io, tagged_config(1024 * 1024, 64));
  run(io, [&]() -> awaitable<void> {
    // The client knows the server's address through Kademlia only; the request dials it.
    client.kad().add_peer_address(server.id(), server.addr, Clock::now());

    // 1. A request and its answer.
    const auto id = client.tagged().send_request(server.id(), body('Q', 10));
    auto req = co_await server.wait_for<RrInboundRequest<Body>>(tagged_pick<RrInboundRequest<Body>>);
    CO_ASSERT(req.has_value());
    EXPECT_EQ(req->peer, client.id());
    EXPECT_EQ(req->request, body('Q', 10));
    auto sent = server.tagged().send_response(req->id, body('R', 20));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().what());
    auto resp = co_await client.wait_for<RrResponse<Body>>(tagged_pick<RrResponse<Body>>);
    CO_ASSERT(resp.has_value());
    EXPECT_EQ(resp->id, id);
    EXPECT_EQ(resp->response, body('R', 20));
    // The channel is used up.
    auto again = server.tagged().send_response(req->id, body('R', 1));
    EXPECT_FALSE(again);

    // 2. Failures, each an outbound failure of the client with its request id.
    struct Case {
      const char* name;
      Body request;
      Body response;  // empty: the server stays silent
      OutboundFailure expected;
    };
    const Case cases[] = {
        {"request over the server's limit", body('Q', 65), body('R', 1), OutboundFailure::Io},
        {"response over the client's limit", body('Q', 1), body('R', 65), OutboundFailure::Io},
        {"request the server cannot decode", body('X', 5), body('R', 1), OutboundFailure::Io},
        {"response the client cannot decode", body('Q', 2), body('X', 5), OutboundFailure::Io},
        {"silent server", body('Q', 3), {}, OutboundFailure::Timeout},
    };
    for (const auto& c : cases) {
      const std::size_t server_mark = server.seen.size();
      const std::size_t client_mark = client.seen.size();
      const auto started = Clock::now();
      const auto rid = client.tagged().send_request(server.id(), c.request);
      auto inbound =
          co_await server.wait_for<RrInboundRequest<Body>>(tagged_pick<RrInboundRequest<Body>>, 500ms, server_mark);
      if (inbound && !c.response.empty()) {
        auto r = server.tagged().send_response(inbound->id, c.response);
        EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().what());
      }
      auto failure = co_await client.wait_for<RrOutboundFailure>(tagged_pick<RrOutboundFailure>, 5s, client_mark);
      EXPECT_TRUE(failure.has_value()) << c.name;
      if (!failure) continue;
      EXPECT_EQ(failure->id, rid) << c.name;
      EXPECT_EQ(failure->kind, c.expected) << c.name << ": " << failure->detail;
      EXPECT_FALSE(std::any_of(client.seen.begin() + client_mark, client.seen.end(), [](const SwarmEvent& e) {
        return tagged_pick<RrResponse<Body>>(e);
      })) << c.name;
      if (c.expected == OutboundFailure::Timeout) {
        EXPECT_GE(Clock::now() - started, 1400ms) << c.name;
        // The server's own wait ends the same way; its answer then finds the stream gone.
        auto gone = co_await server.wait_for<RrInboundFailure>(tagged_pick<RrInboundFailure>, 5s, server_mark);
        EXPECT_TRUE(gone.has_value());
        CO_ASSERT(inbound.has_value());
        auto late = server.tagged().send_response(inbound->id, body('R', 1));
        EXPECT_FALSE(late);
        if (!late) {
          EXPECT_EQ(late.error().what(), kInboundStreamGone);
        }
      }
    }
  });
}

}  // namespace
}  // namespace p2p
