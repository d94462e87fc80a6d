#include "p2p/protocols/kad/kad_core.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "p2p/protocols/kad/test_peers.hpp"
#include "p2p/protocols/length_prefixed.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::peer_in_bucket;
using test::random_peer;
using test::test_addr;

const TimePoint t0 = TimePoint{} + 1000h;

// Every message crosses the wire form: framed, read back with the limit, decoded.
KadMessage over_wire(const KadMessage& m) {
  auto frame = decode_single_frame(frame_kad_message(m), 16384);
  EXPECT_TRUE(frame) << frame.error().what();
  auto back = decode_kad_message(*frame);
  EXPECT_TRUE(back) << back.error().what();
  return *back;
}

// Seed of one simulated network: KAD_SIM_SEED when set, to replay a run that
// failed, else a fresh one for each test.
std::uint64_t sim_seed() {
  if (const char* env = std::getenv("KAD_SIM_SEED"); env && *env) return std::strtoull(env, nullptr, 0);
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) | rd();
}

// In-memory network of Kademlia cores. It plays the swarm: it carries each
// request to the addressed core and the answer back, and, as the swarm does
// once identify shows that a peer serves the protocol, adds each requester to
// the answering core's routing table. Its peer ids come from `seed`.
class SimNetwork {
 public:
  struct Node {
    PeerId id;
    MultiaddrBytes addr;
    std::unique_ptr<KademliaCore> core;
    std::vector<KadEvent> events;
  };

  SimNetwork(std::size_t n, KadConfig config, std::uint64_t seed) {
    std::mt19937_64 gen{seed};
    for (std::size_t i = 0; i < n; ++i) {
      Node node{random_peer(gen), test_addr(static_cast<unsigned>(i)), nullptr, {}};
      node.core = std::make_unique<KademliaCore>(node.id, config);
      node.core->set_local_addresses({node.addr});
      index_[node.id] = i;
      nodes.push_back(std::move(node));
    }
  }

  void pump() {
    for (bool progress = true; progress;) {
      progress = false;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        while (auto req = nodes[i].core->next_request()) {
          progress = true;
          deliver(i, *req);
        }
        while (auto ev = nodes[i].core->next_event()) nodes[i].events.push_back(std::move(*ev));
      }
    }
  }

  void tick(TimePoint t) {
    now = t;
    for (auto& n : nodes) n.core->on_deadline(now);
    pump();
  }

  std::size_t requests_seen = 0;
  std::vector<Node> nodes;
  TimePoint now = t0;

 private:
  void deliver(std::size_t from, const KadOutboundRequest& req) {
    ++requests_seen;
    auto it = index_.find(req.peer);
    ASSERT_NE(it, index_.end());
    Node& to = nodes[it->second];
    // The core always hands over an address to reach the peer at.
    EXPECT_NE(std::find(req.addrs.begin(), req.addrs.end(), to.addr), req.addrs.end());
    to.core->add_address(nodes[from].id, nodes[from].addr, now);
    auto resp = to.core->handle_request(nodes[from].id, over_wire(req.message), now);
    ASSERT_TRUE(resp) << resp.error().what();
    if (!req.expects_response) {
      EXPECT_FALSE(*resp);
      nodes[from].core->on_sent(req.id, now);
      return;
    }
    ASSERT_TRUE(*resp);
    EXPECT_LE(encode_kad_message(**resp).size(), 16384u);
    nodes[from].core->on_response(req.id, over_wire(**resp), now);
  }

  std::map<PeerId, std::size_t> index_;
};

const KadOutboundQueryProgressed* progress_of(const std::vector<KadEvent>& events, KadQueryId id, std::size_t n) {
  std::size_t seen = 0;
  for (const auto& e : events) {
    const auto* p = std::get_if<KadOutboundQueryProgressed>(&e);
    if (p && p->id == id && seen++ == n) return p;
  }
  return nullptr;
}

std::size_t progress_count(const std::vector<KadEvent>& events, KadQueryId id) {
  std::size_t n = 0;
  while (progress_of(events, id, n)) ++n;
  return n;
}

void join(SimNetwork& net) {
  for (std::size_t i = 1; i < net.nodes.size(); ++i) {
    net.nodes[i].core->add_address(net.nodes[0].id, net.nodes[0].addr, net.now);
  }
  net.tick(t0);         // first bootstrap of every node
  net.tick(t0 + 300s);  // the next one spreads what later joiners brought
}

// Every failure names the seed of its network (set KAD_SIM_SEED to it to replay).
class KadSimulation : public ::testing::TestWithParam<std::size_t> {
 protected:
  const std::uint64_t seed_ = sim_seed();
  const ::testing::ScopedTrace trace_{__FILE__, __LINE__, "KAD_SIM_SEED=" + std::to_string(seed_)};
};

// One node provides a key, another finds it over the network with the
// provider's address, in a network of 20 nodes with bucket size k.
void provide_then_find(std::size_t k, std::uint64_t seed) {
  KadConfig config;
  config.replication_factor = k;
  SimNetwork net(20, config, seed);
  join(net);
  for (const auto& n : net.nodes) EXPECT_GE(n.core->routing_table().size(), std::min<std::size_t>(k, 5));

  const KadBytes key = bytes_of("5f1e0c3a9b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d0f");
  SimNetwork::Node& provider = net.nodes[5];
  auto qp = provider.core->start_providing(key, net.now);
  ASSERT_TRUE(qp) << qp.error().what();
  net.pump();
  ASSERT_EQ(progress_count(provider.events, *qp), 1u);
  const auto* put = progress_of(provider.events, *qp, 0);
  EXPECT_TRUE(put->step.last);
  EXPECT_EQ(put->step.count, 1u);
  const auto& put_result = std::get<StartProvidingResult>(put->result);
  ASSERT_TRUE(put_result);
  EXPECT_GE(put_result->peers_reached, 1u);
  EXPECT_LE(put_result->peers_reached, k);

  // A node that did not receive the record finds it over the network (with k = 20 all did,
  // and the first batch then comes from its own store).
  std::size_t seeker = 17;
  for (std::size_t i = 1; i < net.nodes.size(); ++i) {
    if (i != 5 && net.nodes[i].core->store().providers(key, net.now).empty()) seeker = i;
  }
  auto& s = net.nodes[seeker];
  const KadQueryId q = s.core->get_providers(key, net.now);
  net.pump();
  const std::size_t reports = progress_count(s.events, q);
  ASSERT_GE(reports, 2u);
  const auto* first = progress_of(s.events, q, 0);
  EXPECT_TRUE(first->step.first());
  EXPECT_FALSE(first->step.last);
  const auto& found = std::get<GetProvidersResult>(first->result);
  ASSERT_TRUE(found);
  const auto& batch = std::get<FoundProviders>(*found);
  EXPECT_EQ(batch.key, key);
  ASSERT_EQ(batch.providers.size(), 1u);
  EXPECT_EQ(batch.providers[0].id, provider.id);
  EXPECT_EQ(batch.providers[0].addrs, std::vector<MultiaddrBytes>{provider.addr});
  for (std::size_t i = 1; i < reports; ++i) {
    const auto* p = progress_of(s.events, q, i);
    EXPECT_EQ(p->step.count, i + 1);
    EXPECT_FALSE(p->step.first());
    EXPECT_EQ(p->step.last, i + 1 == reports);
  }
  const auto* last = progress_of(s.events, q, reports - 1);
  const auto& end = std::get<GetProvidersResult>(last->result);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<FinishedWithNoAdditionalRecord>(*end));
  EXPECT_EQ(s.core->running_queries(), 0u);
}

TEST_P(KadSimulation, ProvideThenFindProvidersWithTheirAddress) { provide_then_find(GetParam(), seed_); }

// Networks whose far buckets a self-lookup alone leaves empty (k = 4): the
// seeker and the nodes around it know no peer in the half of the key space that
// holds the key, and a lookup then ends among them without reaching the record.
// Once joined, every node knows a peer in each bucket whose range holds one.
TEST(KadSimulationSeeds, ProvideThenFindWhereASelfLookupLeavesFarBucketsEmpty) {
  for (std::uint64_t seed : {2691312203833072211ull, 10752095359495089764ull, 8158643314240591273ull}) {
    SCOPED_TRACE("KAD_SIM_SEED=" + std::to_string(seed));
    KadConfig config;
    config.replication_factor = 4;
    SimNetwork net(20, config, seed);
    join(net);
    for (const auto& node : net.nodes) {
      const KadKey key = kad_key_of(node.id);
      std::set<unsigned> held;
      for (const auto& e : node.core->routing_table().closest(key, net.nodes.size())) {
        held.insert(common_prefix_length(key, e.key));
      }
      for (const auto& other : net.nodes) {
        if (other.id == node.id) continue;
        const unsigned bucket = common_prefix_length(key, kad_key_of(other.id));
        EXPECT_TRUE(held.contains(bucket)) << "bucket " << bucket << " of " << node.id.to_base58();
      }
    }
    provide_then_find(4, seed);
  }
}

TEST_P(KadSimulation, AKeyNobodyProvidesFinishesWithNone) {
  KadConfig config;
  config.replication_factor = GetParam();
  SimNetwork net(20, config, seed_);
  join(net);
  auto& s = net.nodes[12];
  const KadQueryId q = s.core->get_providers(bytes_of("nobody-has-this"), net.now);
  const std::size_t before = net.requests_seen;
  net.pump();
  EXPECT_GT(net.requests_seen, before);
  ASSERT_EQ(progress_count(s.events, q), 1u);
  const auto* only = progress_of(s.events, q, 0);
  EXPECT_EQ(only->step.count, 1u);
  EXPECT_TRUE(only->step.last);
  const auto& r = std::get<GetProvidersResult>(only->result);
  ASSERT_TRUE(r);
  const auto& done = std::get<FinishedWithNoAdditionalRecord>(*r);
  EXPECT_FALSE(done.closest_peers.empty());
  EXPECT_LE(done.closest_peers.size(), GetParam());
}

// Each bootstrap looks up the local peer, then one peer in each bucket farther
// than the closest neighbour's, one step after another.
TEST_P(KadSimulation, BootstrapLooksUpTheLocalPeerThenOnePeerInEachFartherBucket) {
  KadConfig config;
  config.replication_factor = GetParam();
  SimNetwork net(20, config, seed_);
  join(net);
  auto& n = net.nodes[3];
  const KadKey local = kad_key_of(n.id);
  std::map<KadQueryId, std::vector<const KadOutboundQueryProgressed*>> steps;
  for (const auto& e : n.events) {
    if (const auto* p = std::get_if<KadOutboundQueryProgressed>(&e)) steps[p->id].push_back(p);
  }
  EXPECT_EQ(steps.size(), 2u);  // at start and after 300 s
  for (const auto& [id, reports] : steps) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const auto* p = reports[i];
      EXPECT_EQ(p->step.count, i + 1);
      EXPECT_EQ(p->step.last, i + 1 == reports.size());
      const auto& r = std::get<BootstrapResult>(p->result);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->num_remaining, reports.size() - 1 - i);
      if (i == 0) {
        EXPECT_EQ(r->peer, n.id);
      } else {
        EXPECT_EQ(common_prefix_length(local, kad_key_of(r->peer)), i - 1) << "step " << i + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReplicationFactor, KadSimulation, ::testing::Values(std::size_t{20}, std::size_t{4}));

// One core and a remote peer the test answers for (or not). The remote lies in
// bucket `remote_bucket` of the local table; in the farthest one, the default, a
// bootstrap is the self-lookup alone.
struct Solo {
  explicit Solo(KadConfig c = {}, unsigned remote_bucket = 0)
      : remote(peer_in_bucket(local, remote_bucket)), core(local, c) {
    core.add_address(remote, test_addr(9), t0);
  }
  PeerId local = random_peer();
  PeerId remote;
  KademliaCore core;
  std::vector<KadOutboundRequest> drain_requests() {
    std::vector<KadOutboundRequest> out;
    while (auto r = core.next_request()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<KadOutboundQueryProgressed> drain_progress() {
    std::vector<KadOutboundQueryProgressed> out;
    while (auto e = core.next_event()) {
      if (auto* p = std::get_if<KadOutboundQueryProgressed>(&*e)) out.push_back(std::move(*p));
    }
    return out;
  }
};

TEST(KademliaCore, QueryTimesOutAtTheConfiguredValue) {
  KadConfig c;
  c.query_timeout = 60s;
  c.request_timeout = 1h;  // only the whole-query bound applies
  c.bootstrap_interval = std::chrono::milliseconds::zero();
  Solo s(c);
  s.drain_progress();
  const KadQueryId q = s.core.get_providers(bytes_of("k"), t0);
  const auto reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].peer, s.remote);
  EXPECT_EQ(reqs[0].message.type, KadMessageType::GET_PROVIDERS);
  EXPECT_EQ(s.core.next_deadline(), t0 + 60s);
  s.core.on_deadline(t0 + 60s - 1ns);
  EXPECT_TRUE(s.drain_progress().empty());
  s.core.on_deadline(t0 + 60s);
  const auto p = s.drain_progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, q);
  EXPECT_TRUE(p[0].step.last);
  const auto& r = std::get<GetProvidersResult>(p[0].result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KadQueryError::Kind::Timeout);
  EXPECT_EQ(r.error().debug_string(), "Timeout { key: \"k\" }");
  // A late answer changes nothing.
  s.core.on_response(reqs[0].id, KadMessage{KadMessageType::GET_PROVIDERS, bytes_of("k"), {}, {}, {}}, t0 + 61s);
  EXPECT_TRUE(s.drain_progress().empty());
  EXPECT_TRUE(s.drain_requests().empty());
}

TEST(KademliaCore, ASilentPeerFailsAfterTheRequestTimeout) {
  KadConfig c;
  c.request_timeout = 10s;
  c.bootstrap_interval = std::chrono::milliseconds::zero();
  Solo s(c);
  const KadQueryId q = s.core.get_providers(bytes_of("k"), t0);
  ASSERT_EQ(s.drain_requests().size(), 1u);
  s.core.on_deadline(t0 + 10s);
  const auto p = s.drain_progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, q);
  const auto& r = std::get<GetProvidersResult>(p[0].result);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<FinishedWithNoAdditionalRecord>(*r).closest_peers.empty());
  // The peer that failed may now be evicted.
  EXPECT_FALSE(s.core.routing_table().find(s.remote)->connected);
}

TEST(KademliaCore, ProviderAnswersAreReportedOnceEach) {
  Solo s;
  s.drain_progress();
  const KadQueryId q = s.core.get_providers(bytes_of("k"), t0);
  auto reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const PeerId prov = random_peer();
  const PeerId closer = random_peer();
  KadMessage answer{KadMessageType::GET_PROVIDERS,
                    bytes_of("k"),
                    {},
                    {KadPeer{closer, {test_addr(7)}, {}}},
                    {KadPeer{prov, {test_addr(8)}, {}}}};
  s.core.on_response(reqs[0].id, answer, t0 + 1s);
  auto p = s.drain_progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].step.last);
  EXPECT_EQ(std::get<FoundProviders>(*std::get<GetProvidersResult>(p[0].result)).providers[0].addrs,
            std::vector<MultiaddrBytes>{test_addr(8)});
  // The closer peer is asked next, with the address learned from the answer.
  reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].peer, closer);
  EXPECT_EQ(reqs[0].addrs, std::vector<MultiaddrBytes>{test_addr(7)});
  // It names the same provider again: no second batch; the query ends.
  s.core.on_response(reqs[0].id, answer, t0 + 2s);
  p = s.drain_progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].step.last);
  EXPECT_EQ(p[0].step.count, 2u);
  EXPECT_EQ(p[0].id, q);
  // Both peers answered: both are in the routing table now.
  EXPECT_NE(s.core.routing_table().find(closer), nullptr);
  EXPECT_EQ(s.core.routing_table().find(prov), nullptr);
}

TEST(KademliaCore, EmptyRoutingTable) {
  KademliaCore core(random_peer());
  EXPECT_EQ(core.bootstrap(t0).error().what(), "no known peers");
  const KadQueryId q = core.get_providers(bytes_of("k"), t0);
  auto e = core.next_event();
  ASSERT_TRUE(e);
  const auto& p = std::get<KadOutboundQueryProgressed>(*e);
  EXPECT_EQ(p.id, q);
  EXPECT_TRUE(p.step.last);
  EXPECT_TRUE(std::holds_alternative<FinishedWithNoAdditionalRecord>(*std::get<GetProvidersResult>(p.result)));
  EXPECT_FALSE(core.next_request());
}

TEST(KademliaCore, The1025thProvidedKeyIsRefused) {
  KademliaCore core(random_peer());
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(core.start_providing(bytes_of("key-" + std::to_string(i)), t0));
  auto r = core.start_providing(bytes_of("key-1024"), t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the store cannot contain any more provider records");
}

TEST(KademliaCore, ServesRequests) {
  KademliaCore core(random_peer());
  const PeerId asker = random_peer();
  std::vector<PeerId> known;
  for (unsigned i = 0; i < 60; ++i) {
    known.push_back(random_peer());
    core.add_address(known.back(), test_addr(i), t0);
  }
  core.add_address(asker, test_addr(99), t0);
  const KadBytes key = bytes_of("some-key");
  const PeerId prov = random_peer();

  const struct {
    const char* why;
    KadMessage req;
    bool refused;
  } refusals[] = {
      {"PUT_VALUE", {KadMessageType::PUT_VALUE, key, KadRecord{key, {1}}, {}, {}}, true},
      {"GET_VALUE", {KadMessageType::GET_VALUE, key, {}, {}, {}}, true},
      {"GET_PROVIDERS without key", {KadMessageType::GET_PROVIDERS, {}, {}, {}, {}}, true},
      {"ADD_PROVIDER without key", {KadMessageType::ADD_PROVIDER, {}, {}, {}, {}}, true},
      {"PING", {KadMessageType::PING, {}, {}, {}, {}}, false},
  };
  for (const auto& c : refusals) EXPECT_EQ(!core.handle_request(asker, c.req, t0), c.refused) << c.why;
  EXPECT_EQ(core.handle_request(asker, refusals[4].req, t0)->value().type, KadMessageType::PING);

  // ADD_PROVIDER counts only when the sender announces itself.
  KadMessage add{KadMessageType::ADD_PROVIDER, key, {}, {}, {KadPeer{prov, {test_addr(50)}, {}}}};
  EXPECT_FALSE(core.handle_request(asker, add, t0).value());
  EXPECT_TRUE(core.store().providers(key, t0).empty());
  EXPECT_FALSE(core.handle_request(prov, add, t0).value());
  ASSERT_EQ(core.store().providers(key, t0).size(), 1u);

  // GET_PROVIDERS: the provider with its address, and the k closest peers but the asker.
  auto resp = core.handle_request(asker, KadMessage{KadMessageType::GET_PROVIDERS, key, {}, {}, {}}, t0);
  ASSERT_TRUE(resp && *resp);
  ASSERT_EQ((*resp)->provider_peers.size(), 1u);
  EXPECT_EQ((*resp)->provider_peers[0].id, prov);
  EXPECT_EQ((*resp)->provider_peers[0].addrs, std::vector<MultiaddrBytes>{test_addr(50)});
  const auto expect_closest = core.routing_table().closest(kad_key_of(key), 21);
  std::vector<PeerId> want;
  for (const auto& e : expect_closest) {
    if (e.peer != asker && want.size() < 20) want.push_back(e.peer);
  }
  std::vector<PeerId> got;
  for (const auto& p : (*resp)->closer_peers) got.push_back(p.id);
  EXPECT_EQ(got, want);

  // The record expires 48 h after it was added.
  resp = core.handle_request(asker, KadMessage{KadMessageType::GET_PROVIDERS, key, {}, {}, {}}, t0 + 48h);
  EXPECT_TRUE((*resp)->provider_peers.empty());

  // FIND_NODE answers stay within the message limit even with many addresses per peer.
  for (unsigned i = 0; i < 60; ++i) {
    for (unsigned a = 0; a < 16; ++a) {
      MultiaddrBytes long_addr(100, static_cast<std::uint8_t>(a));
      long_addr[0] = static_cast<std::uint8_t>(i);
      core.add_address(known[i], long_addr, t0);
    }
  }
  resp = core.handle_request(asker, KadMessage{KadMessageType::FIND_NODE, asker.bytes(), {}, {}, {}}, t0);
  ASSERT_TRUE(resp && *resp);
  EXPECT_LE(encode_kad_message(**resp).size(), 16384u);
  EXPECT_FALSE((*resp)->closer_peers.empty());
  EXPECT_LT((*resp)->closer_peers.size(), 20u);
}

TEST(KademliaCore, RepublishesEvery12HoursAndRefreshesEvery300Seconds) {
  Solo s;
  // The first self-lookup starts at once when the table gets its first peer.
  EXPECT_EQ(s.core.next_deadline(), t0);
  s.core.on_deadline(t0);
  auto reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].message.type, KadMessageType::FIND_NODE);
  EXPECT_EQ(reqs[0].message.key, s.core.local_peer().bytes());
  s.core.on_response(reqs[0].id, KadMessage{KadMessageType::FIND_NODE, reqs[0].message.key, {}, {}, {}}, t0);
  ASSERT_EQ(s.drain_progress().size(), 1u);

  ASSERT_TRUE(s.core.start_providing(bytes_of("k"), t0));
  reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  s.core.on_response(reqs[0].id, KadMessage{KadMessageType::FIND_NODE, bytes_of("k"), {}, {}, {}}, t0);
  reqs = s.drain_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].message.type, KadMessageType::ADD_PROVIDER);
  EXPECT_FALSE(reqs[0].expects_response);
  ASSERT_EQ(reqs[0].message.provider_peers.size(), 1u);
  EXPECT_EQ(reqs[0].message.provider_peers[0].id, s.core.local_peer());
  s.core.on_sent(reqs[0].id, t0);
  auto p = s.drain_progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::get<StartProvidingResult>(p[0].result)->peers_reached, 1u);

  // Self-lookups every 300 s.
  for (int i = 1; i <= 3; ++i) {
    const TimePoint at = t0 + i * 300s;
    s.core.on_deadline(at - 1ns);
    EXPECT_TRUE(s.drain_requests().empty());
    s.core.on_deadline(at);
    reqs = s.drain_requests();
    ASSERT_EQ(reqs.size(), 1u) << i;
    EXPECT_EQ(reqs[0].message.key, s.core.local_peer().bytes());
    s.core.on_failure(reqs[0].id, at);
    s.drain_progress();
  }
  // The local record is announced again after 12 h and lives on past the first 48 h.
  const TimePoint later = t0 + 12h;
  s.core.on_deadline(later);
  bool announced = false;
  for (const auto& r : s.drain_requests()) announced |= r.message.key == bytes_of("k");
  EXPECT_TRUE(announced);
  EXPECT_EQ(s.core.store().provided(t0 + 48h + 1s).size(), 1u);
}

// After the self-lookup a bootstrap looks up, one after another, a peer in each
// bucket farther than the closest neighbour's (none past bucket 11), so that a
// node comes to know peers all over the key space, not only around itself.
TEST(KademliaCore, BootstrapRefreshesTheBucketsFartherThanTheClosestNeighbour) {
  const struct {
    const char* why;
    unsigned neighbour_bucket;
    unsigned refreshed;
  } kCases[] = {
      {"nothing lies farther than the farthest bucket", 0, 0},
      {"buckets 0 to 2 lie farther than bucket 3", 3, 3},
      {"buckets past 11 are not refreshed", 13, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    KadConfig config;
    config.bootstrap_interval = std::chrono::milliseconds::zero();
    Solo s(config, c.neighbour_bucket);
    s.drain_progress();
    const KadQueryId q = s.core.bootstrap(t0).value();
    std::vector<unsigned> looked_up;  // bucket of each lookup's key; 256 for the local peer
    for (std::size_t step = 1;; ++step) {
      const auto reqs = s.drain_requests();
      ASSERT_EQ(reqs.size(), 1u) << "step " << step;
      EXPECT_EQ(reqs[0].peer, s.remote);
      EXPECT_EQ(reqs[0].message.type, KadMessageType::FIND_NODE);
      const auto target = PeerId::from_bytes(reqs[0].message.key);
      ASSERT_TRUE(target) << "a FIND_NODE key is a peer id";
      looked_up.push_back(common_prefix_length(kad_key_of(s.local), kad_key_of(*target)));
      s.core.on_response(reqs[0].id, KadMessage{KadMessageType::FIND_NODE, reqs[0].message.key, {}, {}, {}},
                         t0 + step * 1s);
      const auto p = s.drain_progress();
      ASSERT_EQ(p.size(), 1u) << "step " << step;
      EXPECT_EQ(p[0].id, q);
      EXPECT_EQ(p[0].step.count, step);
      const auto& r = std::get<BootstrapResult>(p[0].result);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->peer, *target);
      EXPECT_EQ(r->num_remaining, c.refreshed + 1 - step);
      if (p[0].step.last) break;
    }
    std::vector<unsigned> want{256};
    for (unsigned b = 0; b < c.refreshed; ++b) want.push_back(b);
    EXPECT_EQ(looked_up, want);
    EXPECT_TRUE(s.drain_requests().empty());
    EXPECT_EQ(s.core.running_queries(), 0u);
  }
}

// A node whose addresses change announces its records again a moment later
// (once for a burst of changes), with the new addresses; the same addresses
// again change nothing.
TEST(KademliaCore, ChangedAddressesAnnounceTheLocalRecordsAgain) {
  Solo s;
  s.core.set_local_addresses({test_addr(1)}, t0);
  s.core.on_deadline(t0);
  for (const auto& r : s.drain_requests()) s.core.on_failure(r.id, t0);
  s.drain_progress();
  ASSERT_TRUE(s.core.start_providing(bytes_of("k"), t0));
  for (const auto& r : s.drain_requests()) s.core.on_failure(r.id, t0);
  s.drain_progress();
  const auto announced_at = [&](TimePoint at) {
    s.core.on_deadline(at);
    std::vector<MultiaddrBytes> addrs;
    bool announced = false;
    for (const auto& r : s.drain_requests()) {
      if (r.message.key != bytes_of("k")) continue;
      announced = true;
      s.core.on_response(r.id, KadMessage{KadMessageType::FIND_NODE, bytes_of("k"), {}, {}, {}}, at);
    }
    for (const auto& r : s.drain_requests())
      if (r.message.type == KadMessageType::ADD_PROVIDER) addrs = r.message.provider_peers.at(0).addrs;
    s.drain_progress();
    return announced ? std::optional(addrs) : std::nullopt;
  };
  s.core.set_local_addresses({test_addr(1)}, t0 + 10s);
  EXPECT_FALSE(announced_at(t0 + 12s)) << "the same addresses change nothing";
  s.core.set_local_addresses({}, t0 + 20s);                      // the old address goes ...
  s.core.set_local_addresses({test_addr(2)}, t0 + 20s + 300ms);  // ... and the new one comes
  EXPECT_FALSE(announced_at(t0 + 21s)) << "a burst of changes waits for its last";
  const auto again = announced_at(t0 + 21s + 300ms);
  ASSERT_TRUE(again) << "announced again";
  EXPECT_EQ(*again, std::vector<MultiaddrBytes>{test_addr(2)});
  EXPECT_FALSE(announced_at(t0 + 22s)) << "once";
}

TEST(KademliaCore, StopProvidingDropsTheLocalRecordAndItsRepublication) {
  Solo s;
  s.core.on_deadline(t0);
  for (const auto& r : s.drain_requests()) s.core.on_failure(r.id, t0);
  s.drain_progress();
  ASSERT_TRUE(s.core.start_providing(bytes_of("k"), t0));
  ASSERT_TRUE(s.core.start_providing(bytes_of("other"), t0));
  for (const auto& r : s.drain_requests()) s.core.on_failure(r.id, t0);
  s.drain_progress();
  s.core.stop_providing(bytes_of("k"));
  EXPECT_TRUE(s.core.store().providers(bytes_of("k"), t0).empty()) << "no longer named as a provider";
  EXPECT_EQ(s.core.store().provided(t0).size(), 1u) << "the other key stays";
  // Answers to peers no longer name this node for the key.
  auto answer =
      s.core.handle_request(random_peer(), KadMessage{KadMessageType::GET_PROVIDERS, bytes_of("k"), {}, {}, {}}, t0);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->provider_peers.empty());
  // Nor is it announced again.
  s.core.on_deadline(t0 + 12h);
  for (const auto& r : s.drain_requests()) EXPECT_NE(r.message.key, bytes_of("k"));
  s.core.stop_providing(bytes_of("never provided"));  // nothing to do
}

// A key reads as text where it is printable ASCII and as \xNN escapes
// elsewhere, so that a binary key (a multihash) shows unambiguously in an
// error text. Expected texts written by hand.
TEST(KadQueryErrorTest, DebugStringEscapesKeyBytes) {
  const struct {
    const char* why;
    std::string key;
    std::string want;
  } kCases[] = {
      {"printable ASCII as it is, space and tilde included", " k~", "Timeout { key: \" k~\" }"},
      {"quote and backslash as hex", "a\"b\\", "Timeout { key: \"a\\x22b\\x5c\" }"},
      {"controls and DEL as two digits", std::string("\x00\x0a\x1f\x7f", 4),
       "Timeout { key: \"\\x00\\x0a\\x1f\\x7f\" }"},
      {"bytes above ASCII one by one", "\x80\xff", "Timeout { key: \"\\x80\\xff\" }"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ((KadQueryError{KadQueryError::Kind::Timeout, bytes_of(c.key)}.debug_string()), c.want) << c.why;
  }
}

}  // namespace
}  // namespace p2p
