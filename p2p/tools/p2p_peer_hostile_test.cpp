// `p2p-peer listen` (a child process) against peers that misbehave over real
// TCP + Noise + Yamux connections: floods it does not get to answer, streams
// whose answers are never read, streams opened and reset in a loop, and
// Kademlia provider records from one greedy peer. Bitswap is attacked on
// `p2p-peer serve-blocks`: frames begun and never finished, and a peer that
// asks for the same block again and again and never reads the answers, while
// an honest `p2p-peer get-blocks` fetches every block. Connection slots are
// attacked from other loopback addresses (127.0.0.2 and up: another IP as far
// as the node can tell) than the honest peer's 127.0.0.1. Each attack checks
// that the node's resident memory (VmRSS/VmHWM of the child) stays bounded, comes back
// near where it started once the attacker leaves, and that the node keeps
// answering an honest peer's pings.
//
// The attackers are scripted from our own sans-I/O pieces (multistream,
// Noise handshake and transport, Yamux frames) on a blocking socket, so each
// step is explicit: what is sent, and that nothing sent back is read
// (tests/support/hostile_peer.hpp).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/bitswap/bitswap_message.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/perf.hpp"
#include "tests/support/hostile_peer.hpp"

namespace p2p {
namespace {

using namespace hostile;
// What any attack may leave the node holding at its peak, and, a few
// seconds after the attacker left, above where it started. The peak is
// also bounded above the start: an idle node takes about 12 MiB, or about
// 120 MiB under AddressSanitizer (shadow memory and allocator state), so
// what an attack adds is checked in every build.
constexpr std::uint64_t kPeakLimit = 256 * kMiB;
constexpr std::uint64_t kPeakGrowthLimit = 128 * kMiB;
constexpr std::uint64_t kAfterSlack = 64 * kMiB;

// ---- the node under attack

// The program under test: $P2P_PEER (e.g. a release build) or the one built here.
const char* p2p_peer_program() { return std::getenv("P2P_PEER") ? std::getenv("P2P_PEER") : P2P_PEER_PATH; }

void set_child_allocator_options() { ::setenv("ASAN_OPTIONS", kChildAsanOptions, 1); }

class NodeProcess {
 public:
  // Starts `p2p-peer args...` and waits for its "listening" line.
  explicit NodeProcess(std::vector<std::string> args = {"listen", "--listen", "/ip4/127.0.0.1/tcp/0"}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      set_child_allocator_options();
      const char* program = p2p_peer_program();
      std::vector<char*> argv{const_cast<char*>(program)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    // The lines up to "listening" name the address (and the blocks served);
    // the rest is read (and dropped) so that the node never blocks on a full pipe.
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, out_) > 0) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "blocks") {
        for (const auto& c : j["cids"]) cids_.push_back(c.get<std::string>());
      }
      if (j.is_object() && j.value("event", "") == "listening") {
        addr_ = j["addrs"][0].get<std::string>();
        auto peer = PeerId::parse(j["peer_id"].get<std::string>());
        if (peer) peer_ = *peer;
        const std::string addr = j["addrs"][0].get<std::string>();
        const auto tcp = addr.find("/tcp/");
        if (tcp != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(tcp + 5)));
        break;
      }
    }
    std::free(line);
    drain_ = std::thread([f = out_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
  }
  ~NodeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (out_) std::fclose(out_);
  }
  bool ready() const { return port_ != 0 && peer_.has_value(); }
  std::uint16_t port() const { return port_; }
  const PeerId& peer() const { return *peer_; }
  // The listen address with /p2p, and the CIDs of `serve-blocks`.
  const std::string& addr() const { return addr_; }
  const std::vector<std::string>& cids() const { return cids_; }

  pid_t pid() const { return pid_; }
  Memory memory() const { return memory_of(pid_); }
  // Starts a new peak measurement (VmHWM := VmRSS).
  void reset_peak() const { reset_peak_of(pid_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::uint16_t port_ = 0;
  std::optional<PeerId> peer_;
  std::string addr_;
  std::vector<std::string> cids_;
};

std::unique_ptr<ScriptedPeer> connect_to(const NodeProcess& node, const std::string& from = "127.0.0.1") {
  return ScriptedPeer::connect(node.port(), node.peer(), from);
}

// An honest `p2p-peer get-blocks` of `cids` from the node: the number of
// blocks it printed, or nothing when it failed (then `why` is its error line).
std::optional<std::size_t> honest_get_blocks(const NodeProcess& node, const std::vector<std::string>& cids,
                                             int timeout_ms, std::string* why) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args{p2p_peer_program(), "--timeout-ms", std::to_string(timeout_ms),
                                "get-blocks",       "--peer",       node.addr()};
  for (const auto& c : cids) args.insert(args.end(), {"--cid", c});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    set_child_allocator_options();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  std::size_t blocks = 0;
  char* line = nullptr;
  std::size_t cap = 0;
  while (::getline(&line, &cap, f) > 0) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "block") ++blocks;
    if (j.is_object() && j.value("event", "") == "error") *why = j.value("error", std::string(line));
  }
  std::free(line);
  std::fclose(f);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (why->empty()) *why = "exit status " + std::to_string(status);
    return std::nullopt;
  }
  return blocks;
}

// ---- the attacks

// A fresh node per attack; `attack` returns the peers it used, which stay
// connected (and unread) while an honest peer pings, then leave.
class HostileTest : public testing::Test {
 protected:
  // The node's command line.
  virtual std::vector<std::string> node_args() const { return {"listen", "--listen", "/ip4/127.0.0.1/tcp/0"}; }

  void SetUp() override {
    node_.emplace(node_args());
    ASSERT_TRUE(node_->ready()) << "p2p-peer did not start";
    ASSERT_TRUE(ping()) << "the node answers before the attack";
    baseline_ = node_->memory().rss;
    node_->reset_peak();
  }

  // An honest peer's ping; `speak_after`: how long it is silent after its TCP connect.
  testing::AssertionResult ping(std::chrono::milliseconds speak_after = 0ms) {
    std::string why;
    auto p = ScriptedPeer::connect(node_->port(), node_->peer(), "127.0.0.1", &why, 5000ms, speak_after);
    if (!p) return testing::AssertionFailure() << why;
    return p->ping();
  }

  // Honest peers one after another, ten a second, each connecting and
  // pinging once; the number that got their echo.
  int honest_pings(int count, std::chrono::milliseconds speak_after = 0ms) {
    int pinged = 0;
    for (int i = 0; i < count; ++i) {
      const auto next = SteadyClock::now() + 100ms;
      auto r = ping(speak_after);
      pinged += r ? 1 : 0;
      if (!r) std::printf("ping %d: %s\n", i, r.message());
      std::this_thread::sleep_until(next);
    }
    return pinged;
  }

  std::unique_ptr<ScriptedPeer> attacker() {
    auto p = connect_to(*node_);
    EXPECT_TRUE(p) << "the attacker could not connect";
    return p;
  }

  // Checks the node while the attackers are still connected, lets them
  // leave, and checks that the memory comes back. `served` says what honest
  // peers got during the attack, for the report.
  void finish(const std::string& attack, std::vector<std::unique_ptr<ScriptedPeer>> attackers,
              const std::string& served = "") {
    std::uint64_t sent = 0;
    for (const auto& a : attackers) sent += a ? a->sent() : 0;
    EXPECT_TRUE(ping()) << attack << ": the node answers an honest peer during the attack";
    const Memory during = node_->memory();
    attackers.clear();
    Memory after = node_->memory();
    for (auto end = SteadyClock::now() + 5s; SteadyClock::now() < end && after.rss > baseline_ + kAfterSlack / 4;) {
      std::this_thread::sleep_for(100ms);
      after = node_->memory();
    }
    std::printf("%s: sent %.1f MiB; node RSS baseline %.1f MiB, peak %.1f MiB, after %.1f MiB%s%s\n", attack.c_str(),
                mib(sent), mib(baseline_), mib(during.peak), mib(after.rss),
                served.empty() ? "" : "; honest: ", served.c_str());
    EXPECT_LT(during.peak, kPeakLimit) << attack;
    EXPECT_LT(during.peak, baseline_ + kPeakGrowthLimit) << attack;
    EXPECT_LT(after.rss, baseline_ + kAfterSlack) << attack << ": memory comes back once the attacker left";
    EXPECT_TRUE(ping()) << attack << ": the node answers an honest peer after the attack";
    node_->reset_peak();
  }

  std::optional<NodeProcess> node_;
  std::uint64_t baseline_ = 0;
};

// Sends ping payloads on stream after stream, each up to the window the
// node granted at its opening, and grants the node all the window it wants
// for the echoes, which are never read.
TEST_F(HostileTest, PingPayloadFloodWithoutReadingTheEchoes) {
  auto a = attacker();
  ASSERT_TRUE(a);
  const std::vector<std::uint8_t> payload(kYamuxInitialWindow, 0x5a);
  const auto end = SteadyClock::now() + 15s;
  bool stalled = false;
  while (a->sent() < 192 * kMiB && SteadyClock::now() < end && !stalled) {
    const auto id = a->open(kPingProtocol, 1u << 30);
    a->write(id, payload);
    stalled = !a->flush();
  }
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  all.push_back(std::move(a));
  finish("ping payload flood", std::move(all));
}

// Yamux pings, each answered by the node with a pong that is never read.
TEST_F(HostileTest, MuxerPingFloodWithoutReadingThePongs) {
  auto a = attacker();
  ASSERT_TRUE(a);
  std::vector<std::uint8_t> pings;
  for (std::uint32_t i = 0; i < 64 * 1024; ++i) {
    auto f = frame(YamuxType::Ping, kSyn, 0, i);
    pings.insert(pings.end(), f.begin(), f.end());
  }
  const auto end = SteadyClock::now() + 15s;
  bool stalled = false;
  while (a->sent() < 96 * kMiB && SteadyClock::now() < end && !stalled) {
    a->queue(pings);
    stalled = !a->flush();
  }
  EXPECT_TRUE(stalled) << "the node stops reading from a peer that does not read its answers";
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  all.push_back(std::move(a));
  finish("muxer ping flood", std::move(all));
}

// Four connections, each with 256 streams whose answers are never read:
// perf downloads of 1 GiB and ping streams full of payloads. Twice, so that
// what closed connections keep adds up past the after-attack bound.
TEST_F(HostileTest, PerfAndPingStreamsWhoseAnswersAreNeverRead) {
  std::vector<std::uint8_t> want(8);
  want[3] = 0x40;  // 1 GiB, big-endian
  const std::vector<std::uint8_t> payload(kYamuxInitialWindow / 2, 0x17);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<ScriptedPeer>> all;
    for (int c = 0; c < 4; ++c) {
      auto a = attacker();
      ASSERT_TRUE(a);
      for (int i = 0; i < 256; ++i) {
        if (i % 2 == 0) {
          const auto id = a->open(kPerfProtocol, 1u << 30);
          a->write(id, want);
          a->close_write(id);
        } else {
          const auto id = a->open(kPingProtocol, 1u << 30);
          a->write(id, payload);
        }
        if (!a->flush()) break;
      }
      all.push_back(std::move(a));
    }
    std::this_thread::sleep_for(1s);  // the node writes what it may
    finish("perf and ping streams never read, round " + std::to_string(round + 1), std::move(all));
  }
}

// Opens ping streams and fills their windows, never reading anything, and
// resets each one once 32 newer ones are open (by then its echo is stuck
// behind the unread ones), again and again.
TEST_F(HostileTest, OpeningAndResettingStreamsInALoop) {
  auto a = attacker();
  ASSERT_TRUE(a);
  const std::vector<std::uint8_t> payload(kYamuxInitialWindow, 0x61);
  const auto end = SteadyClock::now() + 15s;
  bool stalled = false;
  std::deque<std::uint32_t> open;
  while (a->sent() < 192 * kMiB && SteadyClock::now() < end && !stalled) {
    open.push_back(a->open(kPingProtocol, 1u << 30));
    a->write(open.back(), payload);
    if (open.size() > 32) {
      a->reset(open.front());
      open.pop_front();
    }
    stalled = !a->flush();
  }
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  all.push_back(std::move(a));
  finish("open and reset loop", std::move(all));
}

// Announces itself as the provider of `keys` keys with records made as
// large as one Kademlia message allows.
void announce_providers(ScriptedPeer& p, int keys, std::string_view prefix) {
  const auto id = p.open(kKademliaProtocol);
  KadMessage add;
  add.type = KadMessageType::ADD_PROVIDER;
  KadPeer self{p.peer_id(), {}, KadConnectionType::CONNECTED};
  for (int i = 0; i < 150; ++i) self.addrs.push_back(MultiaddrBytes(100, static_cast<std::uint8_t>(i)));
  add.provider_peers.push_back(self);
  for (int k = 0; k < keys; ++k) {
    const std::string key = std::string(prefix) + std::to_string(k);
    add.key.assign(key.begin(), key.end());
    const auto bytes = frame_kad_message(add);
    for (std::size_t off = 0; off < bytes.size();) {
      off += p.write(id, std::span(bytes).subspan(off));
      if (off < bytes.size() && (!p.flush() || !p.pump(200ms))) return;
    }
  }
  p.close_write(id);
  p.flush();
  p.wait_end(id);  // the node read every request
}

testing::AssertionResult providers_include(ScriptedPeer& p, std::string_view key, const PeerId& provider) {
  const auto id = p.open(kKademliaProtocol);
  KadMessage get;
  get.type = KadMessageType::GET_PROVIDERS;
  get.key.assign(key.begin(), key.end());
  p.write(id, frame_kad_message(get));
  if (!p.flush() || !p.read_agreement(id, kKademliaProtocol)) return testing::AssertionFailure() << "no kad stream";
  std::size_t len = 0;
  for (int shift = 0;; shift += 7) {
    auto b = p.read(id, 1);
    if (!b) return testing::AssertionFailure() << "no answer";
    len |= static_cast<std::size_t>((*b)[0] & 0x7f) << shift;
    if (((*b)[0] & 0x80) == 0) break;
  }
  auto body = p.read(id, len);
  if (!body) return testing::AssertionFailure() << "truncated answer";
  auto msg = decode_kad_message(*body);
  if (!msg) return testing::AssertionFailure() << msg.error().what();
  for (const auto& pp : msg->provider_peers)
    if (pp.id == provider) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the provider is not listed";
}

// Four greedy peers announce 600 keys each (more than the whole store
// holds), with records as large as a message allows; an honest peer's new
// key still finds a place.
TEST_F(HostileTest, KademliaProviderRecordsFromGreedyPeers) {
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  for (int c = 0; c < 4; ++c) {
    auto a = attacker();
    ASSERT_TRUE(a);
    announce_providers(*a, 600, "greedy-key-");
    all.push_back(std::move(a));
  }
  auto honest = connect_to(*node_);
  ASSERT_TRUE(honest);
  announce_providers(*honest, 1, "honest-key-");
  EXPECT_TRUE(providers_include(*honest, "honest-key-0", honest->peer_id()))
      << "an honest peer's new key is accepted after the greedy ones";
  EXPECT_TRUE(providers_include(*honest, "greedy-key-0", all[0]->peer_id())) << "greedy peers keep some keys";
  EXPECT_FALSE(providers_include(*honest, "greedy-key-599", all[0]->peer_id())) << "but not every key they ask for";
  finish("kademlia provider records", std::move(all));
}

// ---- connection slots, attacked from other addresses than the honest peer's

// Sockets that connect and send nothing, and connect again whenever the
// node drops them, `per_address` from each of `addresses`, until `stop`;
// returns the number of reconnections.
int stall_set_ups(std::uint16_t port, const std::vector<std::string>& addresses, int per_address,
                  const std::atomic<bool>& stop) {
  struct Sock {
    int fd;
    std::string from;
  };
  int reconnects = 0;
  std::vector<Sock> socks;
  for (const auto& from : addresses)
    for (int i = 0; i < per_address; ++i) socks.push_back({raw_connect(port, from), from});
  while (!stop) {
    std::vector<pollfd> fds;
    for (const auto& s : socks) fds.push_back({s.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    for (std::size_t i = 0; i < socks.size(); ++i) {
      char buf[4096];
      if (socks[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (socks[i].fd >= 0 && ::recv(socks[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      if (socks[i].fd >= 0) ::close(socks[i].fd);
      socks[i].fd = raw_connect(port, socks[i].from);
      ++reconnects;
    }
  }
  for (const auto& s : socks)
    if (s.fd >= 0) ::close(s.fd);
  return reconnects;
}

// Forty sockets from five other addresses (eight each) connect and send
// nothing, and connect again whenever the node drops one. Thirty honest pings from 127.0.0.1 over three seconds get
// through meanwhile: when all 32 pending places are taken, a new connection
// takes the place of a set-up that has sent nothing.
TEST_F(HostileTest, StalledSetUpsFromOtherAddressesKeepNobodyOut) {
  std::atomic<bool> stop{false};
  int reconnects = 0;
  std::thread attack([&] {
    reconnects =
        stall_set_ups(node_->port(), {loopback(2), loopback(3), loopback(4), loopback(5), loopback(6)}, 8, stop);
  });
  std::this_thread::sleep_for(1500ms);  // the pending places fill, and their set-ups stall
  const int pinged = honest_pings(30);
  stop = true;
  attack.join();
  EXPECT_EQ(pinged, 30) << "honest pings during the attack";
  finish("stalled set-ups from five addresses (" + std::to_string(reconnects) + " reconnects)", {},
         std::to_string(pinged) + " of 30 pings");
}

// The same forty sockets from the honest peers' own address (peers behind
// one NAT): more than the 32 set-up places of the address (and of the node),
// so the node drops them and they reconnect without pause. Honest peers get
// in all the same: a set-up that has sent nothing gives way to the newcomer,
// and a dialer that speaks keeps its place while it sets its connection up.
// Ten of the honest peers wait 150 ms between their connect and their first
// bytes, as a busy dialer may: the stalled sockets' reconnections must not
// push them out before they have spoken.
TEST_F(HostileTest, StalledSetUpsFromTheHonestPeersAddressKeepNobodyOut) {
  std::atomic<bool> stop{false};
  int reconnects = 0;
  std::thread attack([&] { reconnects = stall_set_ups(node_->port(), {"127.0.0.1"}, 40, stop); });
  std::this_thread::sleep_for(1500ms);
  const int pinged = honest_pings(30);
  const int late = honest_pings(10, 150ms);
  stop = true;
  attack.join();
  EXPECT_EQ(pinged, 30) << "honest pings during the attack";
  EXPECT_EQ(late, 10) << "honest pings that spoke 150 ms after connecting";
  finish("stalled set-ups at the honest address (" + std::to_string(reconnects) + " reconnects)", {},
         std::to_string(pinged) + " of 30 pings, " + std::to_string(late) + " of 10 late speakers");
}

// Ninety-six connections from fresh peer ids on twelve other addresses
// (eight each) fill the node's established places and then run nothing.
// Seventeen honest peers connect and ping meanwhile, each in the place of a
// connection that never ran a protocol.
TEST_F(HostileTest, IdleConnectionsFillingTheCapGiveWayToHonestPeers) {
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  for (int ip = 2; ip < 14; ++ip) {
    for (int i = 0; i < 8; ++i) {
      auto a = connect_to(*node_, loopback(ip));
      ASSERT_TRUE(a) << "attacker " << all.size() << " could not connect";
      all.push_back(std::move(a));
    }
  }
  int pinged = 0;
  for (int i = 0; i < 17; ++i) pinged += ping() ? 1 : 0;
  EXPECT_EQ(pinged, 17) << "honest pings while the established places are taken";
  finish("96 idle connections from twelve addresses", std::move(all), std::to_string(pinged) + " of 17 pings");
}

// Up to 2,000 connections from fresh peer ids at the honest peers' own
// address, as fast as one thread sets them up, each left to run nothing
// (the attacker keeps the last 64 open; the node closes others). Once they
// hold the address's 32 places, seventeen honest peers from that address
// connect and ping: a connection that never ran a protocol gives way to the
// newcomer, which speaks at once. The attack goes on until the pings are
// done and it has set up more than 64 (a minute at most: a loaded machine
// sets them up slowly).
TEST_F(HostileTest, ConnectionsFromFreshPeerIdsAtTheHonestPeersAddress) {
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::thread attack([&] {
    std::deque<std::unique_ptr<ScriptedPeer>> open;
    const auto end = SteadyClock::now() + 60s;
    for (int i = 0; i < 2000 && (!stop || connected <= 64) && SteadyClock::now() < end; ++i) {
      if (auto a = connect_to(*node_)) {
        ++connected;
        open.push_back(std::move(a));
      }
      if (open.size() > 64) open.pop_front();
    }
  });
  for (auto end = SteadyClock::now() + 60s; connected <= 32 && SteadyClock::now() < end;)
    std::this_thread::sleep_for(50ms);
  const int pinged = honest_pings(17);
  stop = true;
  attack.join();
  EXPECT_GT(connected.load(), 64) << "the attack filled the address's places";
  EXPECT_EQ(pinged, 17) << "honest pings during the attack";
  finish("connections from fresh peer ids at the honest address (" + std::to_string(connected.load()) + " set up)", {},
         std::to_string(pinged) + " of 17 pings");
}

// Forty nodes behind one NAT (one address) connect, ping and stay: more than
// the address's 32 established places, and every one is served, the later
// ones in the places of earlier ones that have been idle for a second.
TEST_F(HostileTest, ManyHonestNodesBehindOneAddress) {
  std::vector<std::unique_ptr<ScriptedPeer>> nodes;
  int pinged = 0;
  for (int i = 0; i < 40; ++i) {
    auto p = connect_to(*node_, loopback(7));
    ASSERT_TRUE(p) << "node " << i << " could not connect";
    pinged += p->ping() ? 1 : 0;
    nodes.push_back(std::move(p));
    if (i == 31) std::this_thread::sleep_for(1100ms);  // the first 32 have been idle for a second
  }
  EXPECT_EQ(pinged, 40) << "every node behind the address pings";
  finish("40 honest nodes at one address", std::move(nodes), std::to_string(pinged) + " of 40 pings");
}

// ---- Bitswap on `p2p-peer serve-blocks`

// The node serves a file of kBlocks blocks of 1 MiB; honest peers fetch them
// all with `get-blocks` during the attacks.
class BitswapHostileTest : public HostileTest {
 protected:
  static constexpr std::size_t kBlocks = 8;

  BitswapHostileTest() {
    char name[] = "/tmp/hostile-blocks-XXXXXX";
    const int fd = ::mkstemp(name);
    file_ = name;
    std::vector<std::uint8_t> block(kMiB);
    for (std::size_t b = 0; b < kBlocks && fd >= 0; ++b) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + b * 7 + i / 4096);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    if (fd >= 0) ::close(fd);
  }
  ~BitswapHostileTest() override { ::unlink(file_.c_str()); }

  std::vector<std::string> node_args() const override {
    std::vector<std::string> args = extra_args_;  // options of the program come first
    args.insert(args.end(), {"serve-blocks", "--file", file_, "--listen", "/ip4/127.0.0.1/tcp/0"});
    return args;
  }

  // Fetches every block as an honest peer would; "N of M blocks" for the report.
  std::string fetch_all(int timeout_ms, bool* ok) {
    std::string why;
    auto got = honest_get_blocks(*node_, node_->cids(), timeout_ms, &why);
    *ok = got && *got == node_->cids().size();
    return (got ? std::to_string(*got) : "0 (get-blocks failed: " + why + ")") + " of " +
           std::to_string(node_->cids().size()) + " blocks";
  }

  std::vector<std::uint8_t> want_block(std::size_t index) const {
    BitswapMessage m;
    m.wantlist.push_back(
        WantlistEntry{Cid::parse(node_->cids().at(index))->to_bytes(), 1, false, WantType::Block, false});
    return frame_bitswap_message(m);
  }

  // A peer that wants block 0 a thousand times, agrees to the node's stream
  // for the answers, and never reads from it (it stays at its first window).
  std::unique_ptr<ScriptedPeer> slow_reader() {
    auto a = connect_to(*node_, "127.0.0.2");
    if (!a) return nullptr;
    const auto id = a->open(kBitswapProtocol);
    const auto want = want_block(0);
    for (int i = 0; i < 1000; ++i) a->write(id, want);
    for (auto end = SteadyClock::now() + 2s; SteadyClock::now() < end && a->accept_opened(kBitswapProtocol).empty();) {
      if (!a->flush() || !a->pump(50ms)) return nullptr;
    }
    if (a->accept_opened(kBitswapProtocol).empty() || !a->flush()) return nullptr;
    std::this_thread::sleep_for(300ms);  // the node writes what the window takes
    return a;
  }

  std::string file_;
  std::vector<std::string> extra_args_;
};

// As above, with Bitswap's message deadline at 4 s, so that what it ends can be seen in a test.
class BitswapDeadlineTest : public BitswapHostileTest {
 protected:
  static constexpr std::chrono::milliseconds kDeadline = 4s;
  BitswapDeadlineTest() { extra_args_ = {"--message-timeout-ms", std::to_string(kDeadline.count())}; }
};

// Two connections from another address, each with up to 128 Bitswap streams
// that announce a frame of 8 MiB - 1 bytes and send what the node's windows
// take, but never the frame's last byte. The node holds a bounded part of
// them, honest peers are served meanwhile, and every stream ends once the
// message deadline has passed. The node checks a frame's pace once per
// deadline, so a frame that stops ends within two deadlines of the last
// bytes the node took of it: the attackers go on feeding every stream for
// as long as the node's windows take bytes (a stream waiting for room takes
// its window's worth when room comes, and opens it again), so those are
// the last bytes they wrote and flushed. On a loaded machine each deadline
// passes late by as much as the node waited for a CPU meanwhile.
TEST_F(BitswapDeadlineTest, FramesBegunAndNeverFinished) {
  ASSERT_EQ(node_->cids().size(), kBlocks);
  constexpr std::uint64_t kFrame = 8 * kMiB - 1;
  struct Begun {
    std::uint32_t id;
    std::uint64_t sent = 0;
    SteadyClock::time_point last;  // when bytes of it were last flushed to the node
    bool unflushed = false;        // bytes written since
    std::optional<SteadyClock::time_point> ended;
  };
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  std::vector<std::vector<Begun>> begun;
  const auto prefix = varint(kFrame);
  const CpuWait waited(node_->pid());
  for (int c = 0; c < 2; ++c) {
    auto a = connect_to(*node_, "127.0.0.2");
    ASSERT_TRUE(a) << "the attacker could not connect";
    std::vector<Begun> mine;
    for (int i = 0; i < 128; ++i) {
      const auto id = a->open(kBitswapProtocol);
      a->write(id, prefix);
      const bool flushed = a->flush();
      mine.push_back({id, 0, SteadyClock::now(), !flushed, std::nullopt});
      if (!flushed) break;
    }
    all.push_back(std::move(a));
    begun.push_back(std::move(mine));
  }
  bool fetched = false;
  std::string served;
  std::thread honest([&] { served = fetch_all(3000, &fetched); });
  const std::vector<std::uint8_t> filler(64 * 1024, 0x33);
  const auto start = SteadyClock::now();
  std::uint64_t total = 0;
  // Rounds of writing what the windows take and reading what the node sent,
  // for 8 s at least (the honest fetch runs meanwhile) and on until every
  // stream has ended, or every stream still open is past its bound.
  for (;;) {
    const auto round = SteadyClock::now();  // what the node sent before this is read in the round
    for (std::size_t c = 0; c < all.size(); ++c) {
      for (auto& b : begun[c]) {
        const auto room = std::min<std::uint64_t>(filler.size(), kFrame - 1 - b.sent);
        if (b.ended || room == 0 || total >= 1024 * kMiB) continue;
        const auto n = all[c]->write(b.id, std::span(filler).first(static_cast<std::size_t>(room)));
        b.unflushed = b.unflushed || n > 0;
        b.sent += n;
        total += n;
      }
      if (all[c]->flush(200ms)) {
        for (auto& b : begun[c]) {
          if (b.unflushed) b.last = SteadyClock::now();
          b.unflushed = false;
        }
      }
      all[c]->pump(5ms);
      for (auto& b : begun[c])
        if (!b.ended && all[c]->ended(b.id)) b.ended = SteadyClock::now();
    }
    if (SteadyClock::now() - start < 8s) continue;
    const auto due = round - 2 * kDeadline - waited.longest();
    bool every = true, past = true;
    for (const auto& mine : begun) {
      for (const auto& b : mine) {
        every = every && b.ended;
        past = past && (b.ended || (!b.unflushed && b.last < due));
      }
    }
    if (every || past) break;
  }
  honest.join();
  EXPECT_TRUE(fetched) << "an honest peer fetches every block during the attack: " << served;
  std::size_t ended = 0, streams = 0;
  SteadyClock::duration latest{};
  for (const auto& mine : begun) {
    for (const auto& b : mine) {
      ++streams;
      ended += b.ended ? 1 : 0;
      if (b.ended) latest = std::max(latest, *b.ended - b.last);
    }
  }
  EXPECT_EQ(ended, streams) << "every unfinished frame's stream is ended within two deadlines of its last bytes";
  std::printf("sent %.1f MiB; the last stream ended %.1f s after its last bytes; the node waited %.1f s for a CPU\n",
              mib(total), std::chrono::duration<double>(latest).count(),
              std::chrono::duration<double>(waited.longest()).count());
  finish("bitswap frames begun and never finished (" + std::to_string(streams) + " streams, " + std::to_string(ended) +
             " ended)",
         std::move(all), served);
}

// A peer wants the same block a thousand times and never reads an answer.
// Honest peers fetch every block while it stays, at the node's default
// deadlines.
TEST_F(BitswapHostileTest, APeerWantsOneBlockOverAndOverAndNeverReads) {
  ASSERT_EQ(node_->cids().size(), kBlocks);
  auto a = slow_reader();
  ASSERT_TRUE(a) << "the slow peer could not set up its streams";
  bool fetched = false;
  const std::string served = fetch_all(2000, &fetched);
  EXPECT_TRUE(fetched) << "an honest peer fetches every block while the slow peer stays: " << served;
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  all.push_back(std::move(a));
  finish("bitswap answers never read", std::move(all), served);
}

// The same slow peer with the message deadline at 4 s: the node's stream to
// it is reset once a message waited that long. The message began before the
// slow peer was set up; it is looked for during two deadlines from then,
// later by as much as the node waited for a CPU meanwhile.
TEST_F(BitswapDeadlineTest, AStalledAnswerStreamIsReset) {
  ASSERT_EQ(node_->cids().size(), kBlocks);
  const CpuWait waited(node_->pid());
  auto a = slow_reader();
  ASSERT_TRUE(a) << "the slow peer could not set up its streams";
  const auto stalled = SteadyClock::now();
  const auto answers = a->accept_opened(kBitswapProtocol).front();
  bool reset = false;
  for (bool past = false; !reset && !past;) {
    past = SteadyClock::now() > stalled + 2 * kDeadline + waited.longest();  // what came before is read below
    a->pump(50ms);
    reset = a->ended(answers);
  }
  EXPECT_TRUE(reset) << "the stalled answer stream is reset";
  bool fetched = false;
  const std::string served = fetch_all(3000, &fetched);
  EXPECT_TRUE(fetched) << served;
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  all.push_back(std::move(a));
  finish("bitswap answers stalled past the deadline", std::move(all), served);
}

}  // namespace
}  // namespace p2p
