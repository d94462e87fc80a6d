// /dnsaddr resolution against a real DNS server (dnsmasq with TXT records) on
// the loopback of the test's own network namespace, and a dial through a
// /dnsaddr address to a swarm of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/swarm/composed_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/dns.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/prerequisite.hpp"
#include "tests/support/temp_dir.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using velquin::test::ChildProcess;
using velquin::testing::TempDir;

// Formats a TXT string in the "dnsaddr=<multiaddr>" form that dnsaddr_entries accepts.
std::string dnsaddr(const std::string& addr) { return "dnsaddr=" + addr; }

// Every test that needs dnsmasq returns through VELQUIN_MISSING_PREREQUISITE when
// /usr/sbin/dnsmasq is absent. Each test gets a fresh TempDir that holds the server's pid file and
// resolv.conf.
class DnsaddrTest : public ::testing::Test {
 protected:
  static bool have_dnsmasq() { return std::filesystem::exists("/usr/sbin/dnsmasq"); }

  // Starts dnsmasq on 127.0.0.1:53 with `records` (name, text) and a record
  // at ready.test, and waits until that record resolves.
  void serve(const std::vector<std::pair<std::string, std::string>>& records) {
    const std::string pid_file = "--pid-file=" + (dir.path() / "dnsmasq.pid").string();
    std::vector<std::string> argv = {
        "/usr/sbin/dnsmasq",          "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
        "--listen-address=127.0.0.1", "--port=53",   pid_file,      "--user=root"};
    // Each pair becomes one --txt-record option, and repeating a name builds a record set:
    // boot.test below has four strings.
    for (const auto& [name, text] : records) argv.push_back("--txt-record=" + name + "," + text);
    // ready.test is the readiness probe that serve() polls, kept apart from the records under
    // test.
    argv.push_back("--txt-record=_dnsaddr.ready.test," + dnsaddr("/ip4/127.0.0.1/tcp/1"));
    server.emplace(argv, true);
    // Points the resolver at the local server, and config() refers every resolver to this file.
    std::ofstream(dir.path() / "resolv.conf") << "nameserver 127.0.0.1\n";
    // Tries up to 100 times, 50 ms apart plus the query time. Each try creates a fresh resolver,
    // which rereads resolv.conf.
    for (int i = 0; i < 100; ++i) {
      if (resolve("/dnsaddr/ready.test", config())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "dnsmasq did not answer";
  }
  DnsaddrConfig config() const {
    DnsaddrConfig c;
    c.resolv_conf = (dir.path() / "resolv.conf").string();
    // A shorter per-attempt time-out than the default 2000 ms keeps the readiness loop and the
    // failing cases quick.
    c.query_timeout_ms = 500;
    return c;
  }
  // Builds its own io_context and resolver per call. EXPECT_TRUE is used because ASSERT cannot
  // return from a function that returns a value.
  NetResult<std::vector<Multiaddr>> resolve(const std::string& text, DnsaddrConfig c) {
    asio::io_context io;  // outlives the resolver, whose thread resumes callers on it
    auto r = DnsaddrResolver::create(std::move(c));
    EXPECT_TRUE(r);
    // Preset to an error, so a body that never completes reads as a failure.
    NetResult<std::vector<Multiaddr>> out = net_fail(Errc::Io, "not run");
    auto body = [&]() -> awaitable<void> { out = co_await (*r)->resolve(*Multiaddr::parse(text)); };
    testing::run(io, body);
    return out;
  }
  // DNS keeps no order within a record set: compared sorted.
  static std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::optional<ChildProcess> server;
  // Fresh random peer IDs for each fixture, so a match in the peer filter cannot happen by chance.
  const std::string a = Ed25519Keypair::generate().peer_id().to_base58();
  const std::string b = Ed25519Keypair::generate().peer_id().to_base58();
  const std::string addr_a = "/ip4/10.1.0.1/tcp/4001/p2p/" + a;
  const std::string addr_b = "/ip4/10.1.0.2/tcp/4001/p2p/" + b;
};

TEST_F(DnsaddrTest, ResolvesRecursivelyAndFiltersByPeer) {
  if (!have_dnsmasq()) {
    VELQUIN_MISSING_PREREQUISITE("dnsmasq is not installed (scripts/setup)");
  }
  // boot.test holds two valid records, one string without the prefix and one whose address does
  // not parse, and outer.test nests boot.test.
  serve({{"_dnsaddr.boot.test", dnsaddr(addr_a)},
         {"_dnsaddr.boot.test", dnsaddr(addr_b)},
         {"_dnsaddr.boot.test", "unrelated=text"},
         {"_dnsaddr.boot.test", "dnsaddr=/not/a/multiaddr"},
         {"_dnsaddr.outer.test", dnsaddr("/dnsaddr/boot.test")}});

  struct Case {
    std::string addr;
    std::vector<std::string> want;
    const char* why;
  };
  // In the fourth case the suffix is /p2p/<a>, while the nested record /dnsaddr/boot.test names no
  // peer, so dnsaddr_entries drops it. Nothing resolves and no lookup failed, which gives
  // InvalidAddress "no dnsaddr record".
  const std::vector<Case> cases = {
      {"/dnsaddr/boot.test", {addr_a, addr_b}, "every valid dnsaddr record"},
      {"/dnsaddr/boot.test/p2p/" + b, {addr_b}, "only the record naming the peer"},
      {"/dnsaddr/outer.test", {addr_a, addr_b}, "a nested /dnsaddr record is resolved in turn"},
      {"/dnsaddr/outer.test/p2p/" + a, {}, "the nested record names no peer, so it is filtered out"},
      {"/ip4/1.2.3.4/tcp/1", {"/ip4/1.2.3.4/tcp/1"}, "not a dnsaddr address: unchanged"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.addr, config());
    // An empty `want` marks a case that must fail with InvalidAddress.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().code, Errc::InvalidAddress) << c.why;
      continue;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().full();
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts(*r), want) << c.why;
  }
}

TEST_F(DnsaddrTest, BoundsDepthCountAndAbsentNames) {
  if (!have_dnsmasq()) {
    VELQUIN_MISSING_PREREQUISITE("dnsmasq is not installed (scripts/setup)");
  }
  // loop.test points at itself. Lookups run at depths 0 to 3, four in all and under the cap of 16,
  // and the entry at depth 4 hits max_depth 4, so the only result is the depth error.
  std::vector<std::pair<std::string, std::string>> records{{"_dnsaddr.loop.test", dnsaddr("/dnsaddr/loop.test")}};
  for (int i = 0; i < 40; ++i)
    records.push_back({"_dnsaddr.many.test", dnsaddr("/ip4/10.2.0." + std::to_string(i) + "/tcp/1")});
  serve(records);

  auto loop = resolve("/dnsaddr/loop.test", config());
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().full().find("nest deeper than 4 levels"), std::string::npos) << loop.error().full();

  auto c = config();
  // The walk stops once 5 addresses are out, although the answer holds 40.
  c.max_addrs = 5;
  auto many = resolve("/dnsaddr/many.test", c);
  ASSERT_TRUE(many) << many.error().full();
  EXPECT_EQ(many->size(), 5u);

  c = config();
  // on_txt keeps the first 7 of the 40 strings, and 7 is under the default max_addrs of 32, so
  // exactly 7 come back.
  c.max_txt_records = 7;
  many = resolve("/dnsaddr/many.test", c);
  ASSERT_TRUE(many) << many.error().full();
  EXPECT_EQ(many->size(), 7u) << "an answer counts at most max_txt_records strings";

  // This server knows no other names and has no upstream: it refuses.
  auto absent = resolve("/dnsaddr/absent.test", config());
  ASSERT_FALSE(absent);
  // Only lookup_txt's Io message names "_dnsaddr.absent.test". A not-found answer would yield no
  // strings and the message "no dnsaddr record for /dnsaddr/absent.test", so this checks the
  // failing-lookup path.
  EXPECT_NE(absent.error().full().find("_dnsaddr.absent.test"), std::string::npos) << absent.error().full();
}

// Needs no server, because create fails before any query. The directory and the missing file both
// fail the read check in create.
TEST_F(DnsaddrTest, UnreadableResolverConfigurationFailsCreation) {
  std::filesystem::create_directory(dir.path() / "resolv.d");
  for (const auto& path : {dir.path() / "resolv.d", dir.path() / "missing.conf"}) {
    DnsaddrConfig c;
    c.resolv_conf = path.string();
    auto r = DnsaddrResolver::create(c);
    ASSERT_FALSE(r) << path;
    // what() is compared, so the expectation leaves out the reason the system gives.
    EXPECT_EQ(r.error().what(), "failed to read the resolver configuration " + path.string());
  }
}

using Bare = ComposedBehaviour<ConnectionLimits>;

TEST_F(DnsaddrTest, SwarmDialsThroughADnsaddrAddress) {
  if (!have_dnsmasq()) {
    VELQUIN_MISSING_PREREQUISITE("dnsmasq is not installed (scripts/setup)");
  }
  asio::io_context io;  // declared first: the resolver's thread resumes callers on it
  Swarm<Bare> target(io.get_executor(), Ed25519Keypair::generate(), std::make_unique<Bare>());
  ASSERT_TRUE(target.listen_on(testing::kLoopback));
  io.run_for(50ms);
  // The listen address carries the target's /p2p, so of the two records only this one survives the
  // peer filter of the dial below.
  const auto listen = target.listen_addrs().at(0).with_p2p(target.local_peer_id()).to_string();
  serve({{"_dnsaddr.node.test", dnsaddr(addr_a)}, {"_dnsaddr.node.test", dnsaddr(listen)}});

  SwarmConfig cfg;
  auto resolver = DnsaddrResolver::create(config());
  ASSERT_TRUE(resolver);
  // The resolver is shared with the swarm through its configuration, and it is destroyed before
  // `io`, which was declared first.
  cfg.dnsaddr = *resolver;
  Swarm<Bare> dialer(io.get_executor(), Ed25519Keypair::generate(), std::make_unique<Bare>(), cfg);
  bool connected = false;
  auto body = [&]() -> awaitable<void> {
    // The dial address names the target, so addr_a, another peer's record, is filtered out and
    // only the loopback listener is tried.
    auto id = dialer.dial(*Multiaddr::parse("/dnsaddr/node.test/p2p/" + target.local_peer_id().to_base58()));
    CO_ASSERT(id.has_value());
    while (auto e = co_await dialer.next_event()) {
      if (auto* est = std::get_if<SwarmConnectionEstablished>(&*e)) {
        connected = est->peer == target.local_peer_id();
        break;
      }
      if (auto* err = std::get_if<OutgoingConnectionError>(&*e)) {
        ADD_FAILURE() << err->error.full();
        break;
      }
    }
  };
  testing::run(io, body, 30s);
  EXPECT_TRUE(connected);

  // Without a resolver the same address cannot be dialled.
  Swarm<Bare> plain(io.get_executor(), Ed25519Keypair::generate(), std::make_unique<Bare>());
  // The first run returned, so the io_context must be restarted before it can run the second body.
  io.restart();
  std::string failure;
  auto body2 = [&]() -> awaitable<void> {
    auto id = plain.dial(*Multiaddr::parse("/dnsaddr/node.test"));
    CO_ASSERT(id.has_value());
    while (auto e = co_await plain.next_event()) {
      if (auto* err = std::get_if<OutgoingConnectionError>(&*e)) {
        failure = err->error.full();
        break;
      }
    }
  };
  testing::run(io, body2, 30s);
  // The swarm without a resolver accepts the dial and then reports the failure as an
  // OutgoingConnectionError.
  EXPECT_NE(failure.find("no dnsaddr resolver"), std::string::npos) << failure;
}

}  // namespace
}  // namespace p2p
