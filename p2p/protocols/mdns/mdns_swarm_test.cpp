// Two swarms on one link (the test namespace's loopback, multicast routed on
// it) find each other by mDNS, connect by peer id alone, and forget each
// other when the records' time to live passes.
#include <gtest/gtest.h>

#include "p2p/protocols/mdns/mdns.hpp"
#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "tests/support/coro_test.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Node = ComposedBehaviour<Mdns, ConnectionLimits>;
using NodeSwarm = Swarm<Node>;

std::unique_ptr<NodeSwarm> make_node(asio::io_context& io, MdnsConfig cfg) {
  auto opened = mdns_open(io.get_executor(), cfg);
  EXPECT_TRUE(opened) << opened.error().full();
  auto b = std::make_unique<Node>(std::move(*opened), ConnectionLimitsConfig{});
  auto s = std::make_unique<NodeSwarm>(io.get_executor(), Ed25519Keypair::generate(), std::move(b));
  EXPECT_TRUE(s->listen_on(testing::kLoopback));
  return s;
}

TEST(MdnsSwarm, PeersDiscoverEachOtherConnectByPeerIdAndExpire) {
  asio::io_context io;
  MdnsConfig cfg;
  cfg.ttl = 3s;
  cfg.query_interval = 600s;
  cfg.port = 5354;
  auto a = make_node(io, cfg);
  auto b = make_node(io, cfg);
  const PeerId pa = a->local_peer_id(), pb = b->local_peer_id();

  std::vector<Multiaddr> a_found;
  bool connected = false, expired = false;
  Clock::time_point discovered_at, expired_at;
  auto body = [&]() -> awaitable<void> {
    // b keeps running alongside: it answers a's question.
    while (auto e = co_await a->next_event()) {
      if (auto* be = std::get_if<BehaviourEvent<Node::Event>>(&*e)) {
        if (be->event.index() != 0) continue;
        const auto& m = std::get<0>(be->event);
        if (auto* d = std::get_if<MdnsDiscovered>(&m)) {
          for (const auto& [peer, addr] : d->peers) {
            if (peer != pb) continue;
            a_found.push_back(addr);
            discovered_at = Clock::now();
            if (!connected) {
              auto id = a->dial_peer(pb);  // no address given: mDNS knows it
              CO_ASSERT(id.has_value());
            }
          }
        } else if (auto* x = std::get_if<MdnsExpired>(&m)) {
          for (const auto& [peer, _] : x->peers) {
            if (peer == pb) {
              expired = true;
              expired_at = Clock::now();
            }
          }
          if (expired) co_return;
        }
      } else if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e)) {
        connected = est->peer == pb;
        if (connected) b->stop();  // b answers no more: its records run out
      } else if (auto* err = std::get_if<OutgoingConnectionError>(&*e)) {
        ADD_FAILURE() << err->error.full();
      }
    }
  };
  testing::run(io, body, 30s);
  EXPECT_FALSE(a_found.empty());
  EXPECT_TRUE(connected);
  EXPECT_TRUE(expired);
  EXPECT_GE(expired_at - discovered_at, 2s) << "expired before its time to live";
  // Its next query is 600 s away: a record kept until then outlived its 3 s by far.
  EXPECT_LE(expired_at - discovered_at, 25s) << "outlived its time to live";
  (void)pa;
}

TEST(MdnsSwarm, OpenFailsOnlyWhenTheSocketCannotBeBound) {
  asio::io_context io;
  // A port bound by a socket without SO_REUSEPORT cannot be shared.
  asio::ip::udp::socket blocker(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 5355));
  MdnsConfig cfg;
  cfg.port = 5355;
  auto r = mdns_open(io.get_executor(), cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("failed to open the mdns socket")) << r.error().what();
}

}  // namespace
}  // namespace p2p
