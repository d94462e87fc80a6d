// The node service (`velquin --daemon`, a child process) holding a share of
// 64 MiB, against scripted hostile peers (tests/support/hostile_peer.hpp)
// from other loopback addresses: manifest requests begun and never finished,
// Bitswap peers that want every chunk and never read, and a flood of
// manifest requests with the wrong password. During each attack an honest
// client keeps calling the control API, pinging, fetching the manifest with
// the right password and fetching chunks with `p2p-peer get-blocks`; every
// one of those must be served. Each attack checks the service's resident
// memory: its peak (VmHWM) and, 10 s at most after the attackers left, its
// size against the baseline before the attack; each prints its figures.
//
// $VELQUIN_UNDER_TEST names another `velquin` to attack (a release build,
// for the figures the service is held to: under 256 MiB at its peak); the one
// built here is checked for what the attack adds.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/network/manifest_codec.hpp"
#include "core/records/manifest.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/bitswap/bitswap_message.hpp"
#include "tests/support/hostile_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::e2e {
// The program under test (see the header).
inline const char* program_under_test() {
  const char* other = std::getenv("VELQUIN_UNDER_TEST");
  return other && *other ? other : VELQUIN_BUILT_PROGRAM;
}
}  // namespace velquin::e2e
#define VELQUIN_PROGRAM ::velquin::e2e::program_under_test()
#include "tests/e2e/service_support.hpp"

namespace velquin::e2e {
namespace {

using namespace p2p::hostile;

constexpr std::uint64_t kShareBytes = 64 * kMiB;
constexpr int kApiPort = 4370;
constexpr int kSwarmPort = 4311;
// What the service may hold at the peak of an attack (a release build), what
// any attack may add to its baseline (every build: about 60 MiB idle with the
// share, some 250 MiB more under AddressSanitizer), and how close to the
// baseline it comes back within kAfterWait of the attackers leaving.
constexpr std::uint64_t kPeakLimit = 256 * kMiB;
constexpr std::uint64_t kPeakGrowthLimit = 192 * kMiB;
// Under AddressSanitizer every buffer and the state of each of the
// thousands of streams an attack opens carry redzones, and freed memory
// waits in a quarantine first.
constexpr std::uint64_t kSanitizedPeakGrowthLimit = 256 * kMiB;
constexpr std::uint64_t kAfterSlack = 64 * kMiB;
// Even with the small quarantine the children get (kChildAsanOptions),
// AddressSanitizer's allocator returns only size classes' wholly free pages:
// after a flood the sanitized service settles 60-75 MiB above its baseline
// where a release build comes back to within a few. Not freeing the flood's
// state would leave it near its peak, some 200 MiB above.
constexpr std::uint64_t kSanitizedAfterSlack = 96 * kMiB;
constexpr auto kAfterWait = 10s;
constexpr std::chrono::milliseconds kHonestWait = 20s;

bool sanitized_program() {
#if defined(__SANITIZE_ADDRESS__)
  return program_under_test() == std::string_view(VELQUIN_BUILT_PROGRAM);
#else
  return false;
#endif
}

// What the honest client got during an attack.
struct Served {
  int api = 0, api_tried = 0;
  int pings = 0, pings_tried = 0;
  int manifests = 0, manifests_tried = 0;
  std::size_t chunks = 0, chunks_tried = 0;
  int redials = 0;       // requests tried again on a new connection after their first one failed
  std::string failures;  // the first few, for the report

  bool all() const {
    return api == api_tried && pings == pings_tried && manifests == manifests_tried && chunks == chunks_tried;
  }
  std::string text() const {
    std::ostringstream o;
    o << api << "/" << api_tried << " API calls, " << pings << "/" << pings_tried << " pings, " << manifests << "/"
      << manifests_tried << " manifests, " << chunks << "/" << chunks_tried << " chunks, " << redials << " redials";
    return o.str();
  }
};

// Lines of a growing log that hold `needle`, counted as the log grows: each
// update() reads only the complete lines written since the last one.
class LogCount {
 public:
  LogCount(std::filesystem::path log, std::string needle) : log_(std::move(log)), needle_(std::move(needle)) {
    std::error_code ec;
    offset_ = std::filesystem::file_size(log_, ec);
    if (ec) offset_ = 0;
  }
  std::uint64_t update() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line) && !in.eof()) {  // a line without its newline is still being written
      offset_ += line.size() + 1;
      if (line.find(needle_) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::filesystem::path log_;
  std::string needle_;
  std::uint64_t offset_ = 0;
  std::uint64_t count_ = 0;
};

class ServiceHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ASAN_OPTIONS", kChildAsanOptions, 1);
    node_.emplace(dir_.path(), "node", kApiPort, kSwarmPort);
    node_->prepare();
    // Its request-response layer logs each request it resets (debug): the
    // service's own count of what it refused, for the checks of the floods.
    node_->start({}, "info,p2p::request_response=debug");
    ASSERT_TRUE(node_->wait_ready()) << node_->log_text();
    pid_ = node_->process()->pid();
    auto peer = p2p::PeerId::parse(node_->peer_id());
    ASSERT_TRUE(peer);
    peer_ = *peer;

    const auto work = dir_.path() / "work";
    std::filesystem::create_directories(work);
    write_pattern_file(work / "share.bin", kShareBytes, 30);
    const RunResult created = node_->client({"--create-share", "share.bin"}, work);
    ASSERT_EQ(created.status, 0) << created.err << node_->log_text();
    auto share = kv_lines(created.out);
    cid_ = share["cid"];
    password_hash_ = compute_password_hash(share["password"]);

    // The chunks' identifiers, from the manifest as a downloader gets it.
    auto manifest = fetch_manifest(password_hash_);
    ASSERT_TRUE(manifest && manifest->manifest) << "the manifest is served before the attack";
    chunks_ = manifest->manifest->chunk_cids;
    ASSERT_EQ(chunks_.size(), kShareBytes / (4 * kMiB));
    std::string why;
    ASSERT_EQ(fetch_chunks(0, chunks_.size(), &why), chunks_.size()) << why;

    // What the share's creation and the first fetches left in the heap goes
    // back once their connections have closed.
    std::this_thread::sleep_for(2s);
    baseline_ = memory_of(pid()).rss;
    reset_peak_of(pid());
  }

  pid_t pid() const { return pid_; }
  std::string node_addr() const { return node_->swarm_addr() + "/p2p/" + node_->peer_id(); }

  // The honest client gives the service kHonestWait to answer each step
  // (a sanitizer build under a flood on a busy machine is slow, not absent).
  std::unique_ptr<ScriptedPeer> connect(const std::string& from = "127.0.0.1", std::string* why = nullptr) const {
    return ScriptedPeer::connect(kSwarmPort, peer_, from, why, kHonestWait);
  }

  // The manifest request as a downloader sends it, on a connection of its
  // own; nothing when no answer came.
  std::optional<ManifestResponse> fetch_manifest(const std::string& password_hash) const {
    auto p = connect();
    if (!p) return std::nullopt;
    const auto id = p->open(kManifestProtocol);
    p->write(id, ManifestCodec{}.encode_request(GetManifest{cid_, password_hash}));
    p->close_write(id);
    if (!p->flush(kHonestWait) || !p->read_agreement(id, kManifestProtocol)) return std::nullopt;
    auto body = p->read_to_end(id, kMaxManifestResponseBytes);
    if (!body) return std::nullopt;
    auto r = ManifestCodec{}.decode_response(*body);
    if (!r) return std::nullopt;
    return *r;
  }

  // Chunks [first, first + n) with an honest `p2p-peer get-blocks`; the number it got.
  std::size_t fetch_chunks(std::size_t first, std::size_t n, std::string* why) const {
    std::vector<std::string> args{"--timeout-ms", "20000", "get-blocks", "--peer", node_addr()};
    for (std::size_t i = 0; i < n; ++i) args.insert(args.end(), {"--cid", chunks_[(first + i) % chunks_.size()]});
    const RunResult r = run_program(P2P_PEER_PATH, args, {});
    std::size_t got = 0;
    for (std::size_t at = 0; (at = r.out.find("\"event\":\"block\"", at)) != std::string::npos; ++at) ++got;
    if (r.status != 0 && why) {
      // p2p-peer reports its failure as its last line.
      std::string out = r.out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      *why = "get-blocks: " + r.err + out.substr(out.find_last_of('\n') + 1);
    }
    return r.status == 0 ? got : 0;
  }

  // One round of everything an honest client does. Like any peer, it dials
  // again once when a connection was closed before its request was answered:
  // against the sanitized service on a loaded machine, the service itself can
  // be too slow to finish an honest set-up before the flood's next newcomer
  // needs its place. A request that fails twice, or is refused, counts as not
  // served.
  void honest_round(Served& s, std::size_t round) const {
    auto note = [&s](const std::string& what) {
      if (s.failures.size() < 400) s.failures += what + "; ";
    };
    ++s.api_tried;
    const RunResult status = node_->client({"--status"});
    if (status.status == 0) {
      ++s.api;
    } else {
      note("status: " + status.err);
    }

    // A request's outcome: served, refused (or failed on an open connection),
    // or its connection lost before an answer, which is dialled again once.
    enum class Outcome { Served, Failed, ConnectionLost };
    auto twice = [&s](const std::function<Outcome()>& request) {
      for (int attempt = 0;; ++attempt) {
        const Outcome o = request();
        if (o != Outcome::ConnectionLost || attempt == 1) return o == Outcome::Served;
        ++s.redials;
      }
    };

    ++s.pings_tried;
    const bool pinged = twice([&] {
      std::string why;
      auto p = connect("127.0.0.1", &why);
      const auto r = p ? p->ping() : ::testing::AssertionFailure() << why;
      if (r) return Outcome::Served;
      note(std::string("ping: ") + r.message());
      return Outcome::ConnectionLost;
    });
    if (pinged) ++s.pings;

    ++s.manifests_tried;
    const bool fetched = twice([&] {
      auto m = fetch_manifest(password_hash_);
      if (m && m->manifest) return Outcome::Served;
      note("manifest: " + (m ? m->error.value_or("no manifest") : std::string("no answer")));
      return m ? Outcome::Failed : Outcome::ConnectionLost;
    });
    if (fetched) ++s.manifests;

    constexpr std::size_t kPerRound = 4;
    s.chunks_tried += kPerRound;
    std::size_t got = 0;
    twice([&] {
      std::string why;
      got = fetch_chunks(round * kPerRound, kPerRound, &why);
      if (got == kPerRound) return Outcome::Served;
      note(why);
      return why.find("failed to dial") != std::string::npos ? Outcome::ConnectionLost : Outcome::Failed;
    });
    s.chunks += got;
  }

  // Runs `attack` while the honest client goes round after round (at least
  // two); then the attackers `attack` returns leave. Checks and prints the
  // figures.
  void run(const std::string& name, std::function<std::vector<std::unique_ptr<ScriptedPeer>>()> attack) {
    std::atomic<bool> done{false};
    Served served;
    std::thread honest([&] {
      for (std::size_t round = 0; round < 2 || !done; ++round) honest_round(served, round);
    });
    auto attackers = attack();
    done = true;
    honest.join();
    const Memory during = memory_of(pid());
    attackers.clear();
    const auto left = SteadyClock::now();
    Memory after = memory_of(pid());
    while (after.rss > baseline_ + kAfterSlack / 4 && SteadyClock::now() - left < kAfterWait) {
      std::this_thread::sleep_for(100ms);
      after = memory_of(pid());
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - left).count();
    std::printf(
        "%s: service RSS baseline %.1f MiB, peak %.1f MiB, %.1f MiB %.1f s after the attackers left; "
        "honest: %s\n",
        name.c_str(), mib(baseline_), mib(during.peak), mib(after.rss), secs, served.text().c_str());
    EXPECT_TRUE(served.all()) << name << ": every honest request is served during the attack: " << served.text() << "; "
                              << served.failures;
    if (!sanitized_program()) {
      EXPECT_LT(during.peak, kPeakLimit) << name;
    }
    EXPECT_LT(during.peak, baseline_ + (sanitized_program() ? kSanitizedPeakGrowthLimit : kPeakGrowthLimit)) << name;
    EXPECT_LT(after.rss, baseline_ + (sanitized_program() ? kSanitizedAfterSlack : kAfterSlack))
        << name << ": memory comes back once the attackers left";
    EXPECT_TRUE(node_->process()->running()) << node_->log_text();
  }

  velquin::testing::TempDir dir_;
  std::optional<ServiceNode> node_;
  p2p::PeerId peer_;
  std::string cid_;
  std::string password_hash_;
  std::vector<std::string> chunks_;
  pid_t pid_ = -1;
  std::uint64_t baseline_ = 0;
};

// Connections that each open up to 100 manifest streams and send all but the
// last byte of a 1 MiB request on each, never half-closing; a stream the
// service resets is replaced by a new one. 96 connections (the service's
// whole total) from twelve addresses, driven by four threads for eight
// seconds, and on until the service has reset as many requests as there are
// connections (its own count, from its log: how fast a loaded machine lets it
// read the flood decides when, not whether). The honest client's connections
// take the place of busy attackers', whose addresses hold more.
//
// Against the sanitized service the attackers pace their rounds (see the
// drive loop).
TEST_F(ServiceHostileTest, ManifestRequestsBegunAndNeverFinished) {
  constexpr std::size_t kRequest = kMaxManifestRequestBytes - 1;
  constexpr std::size_t kStreams = 100;
  // Only a service that resets nothing (or cannot read at all) takes this long.
  constexpr auto kFloodLimit = 120s;
  std::atomic<std::uint64_t> sent{0}, ended{0}, reset_by_service{0};
  LogCount resets(node_->log(), " stream_reset protocol=" + std::string(kManifestProtocol));
  run("manifest requests begun and never finished", [&] {
    struct Begun {
      std::uint32_t id;
      std::size_t sent;
    };
    struct Attacker {
      std::unique_ptr<ScriptedPeer> peer;
      std::vector<Begun> streams;
    };
    std::vector<Attacker> all;
    for (int ip = 2; ip < 14; ++ip) {
      for (int i = 0; i < 8; ++i) {
        auto a = connect(loopback(ip));
        EXPECT_TRUE(a) << "attacker " << all.size() << " could not connect";
        if (!a) continue;
        // Each connection begins its requests at once, as a flooding peer
        // does: one left without a protocol while the others connect (tens
        // of seconds on a loaded machine) gives its place to a newcomer.
        Attacker at{std::move(a), {}};
        while (at.streams.size() < kStreams) at.streams.push_back({at.peer->open(kManifestProtocol), 0});
        at.peer->flush(200ms);
        all.push_back(std::move(at));
      }
    }
    const auto start = SteadyClock::now();
    std::atomic<bool> going{true};
    std::thread count([&] {
      while (going) {
        reset_by_service = resets.update();
        const auto t = SteadyClock::now() - start;
        if (t >= 8s && (reset_by_service >= all.size() || t >= kFloodLimit)) going = false;
        std::this_thread::sleep_for(200ms);
      }
    });
    auto drive = [&](std::size_t first, std::size_t step) {
      const std::vector<std::uint8_t> filler(16 * 1024, 0x41);
      while (going) {
        for (std::size_t c = first; c < all.size(); c += step) {
          auto& a = all[c];
          std::erase_if(a.streams, [&](const Begun& b) {
            if (!a.peer->ended(b.id)) return false;
            a.peer->forget(b.id);
            ++ended;
            return true;
          });
          while (a.streams.size() < kStreams) a.streams.push_back({a.peer->open(kManifestProtocol), 0});
          for (auto& b : a.streams) {
            const auto room = std::min(filler.size(), kRequest - b.sent);
            if (room == 0) continue;
            const auto n = a.peer->write(b.id, std::span(filler).first(room));
            b.sent += n;
            sent += n;
          }
          a.peer->flush(200ms);
          a.peer->pump(1ms);
        }
        // The attack is on memory: the service's whole budget and total
        // stay taken either way. The sanitized service spends some ten times
        // a release build's CPU on every byte; flooded at full speed it
        // would be a test of its CPU rather than of its budgets.
        if (sanitized_program()) std::this_thread::sleep_for(50ms);
      }
    };
    std::vector<std::thread> drivers;
    for (std::size_t t = 0; t < 4; ++t) drivers.emplace_back(drive, t, 4);
    for (auto& d : drivers) d.join();
    count.join();
    reset_by_service = resets.update();
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::size_t closed = 0;  // attackers' connections the service closed
    for (auto& a : all) {
      closed += a.peer->pump(0ms) ? 0 : 1;
      peers.push_back(std::move(a.peer));
    }
    std::printf(
        "sent %.1f MiB of requests in %.1f s; the service reset %llu requests; %llu streams seen ended; it closed "
        "%zu of %zu connections\n",
        mib(sent.load()), std::chrono::duration<double>(SteadyClock::now() - start).count(),
        static_cast<unsigned long long>(reset_by_service.load()), static_cast<unsigned long long>(ended.load()), closed,
        peers.size());
    return peers;
  });
  EXPECT_GE(reset_by_service.load(), 96u) << "the service resets requests past its budget";
}

// Eight connections from another address each want every chunk, again and
// again, agree to the service's stream for the answers and never read from
// it (it stays at its first window). They stay for six seconds.
TEST_F(ServiceHostileTest, BitswapPeersThatWantEveryChunkAndNeverRead) {
  p2p::BitswapMessage want;
  for (const auto& c : chunks_)
    want.wantlist.push_back(p2p::WantlistEntry{p2p::Cid::parse(c)->to_bytes(), 1, false, p2p::WantType::Block, false});
  const auto frame = p2p::frame_bitswap_message(want);
  run("bitswap peers that never read", [&] {
    std::vector<std::unique_ptr<ScriptedPeer>> all;
    for (int c = 0; c < 8; ++c) {
      auto a = connect(loopback(2));
      EXPECT_TRUE(a) << "attacker " << c << " could not connect";
      if (!a) continue;
      const auto id = a->open(p2p::kBitswapProtocol);
      for (int i = 0; i < 50; ++i) a->write(id, frame);
      for (auto end = SteadyClock::now() + 5s;
           SteadyClock::now() < end && a->accept_opened(p2p::kBitswapProtocol).empty();) {
        if (!a->flush() || !a->pump(50ms)) break;
      }
      EXPECT_FALSE(a->accept_opened(p2p::kBitswapProtocol).empty()) << "the service answers attacker " << c;
      a->flush();
      all.push_back(std::move(a));
    }
    std::this_thread::sleep_for(6s);
    return all;
  });
}

// Up to 6,000 manifest requests with the wrong password from four
// connections, at most 50 at a time on each, asked for six seconds (on until
// a thousand were asked, thirty at most, on a machine too loaded to ask them
// sooner); every one is answered (with the refusal).
TEST_F(ServiceHostileTest, ManifestRequestsWithTheWrongPassword) {
  const auto request = ManifestCodec{}.encode_request(GetManifest{cid_, std::string(64, 'f')});
  int asked = 0, answered = 0, refused = 0;
  run("manifest requests with the wrong password", [&] {
    std::vector<std::unique_ptr<ScriptedPeer>> all;
    for (int c = 0; c < 4; ++c) {
      auto a = connect(loopback(2 + c));
      EXPECT_TRUE(a);
      if (a) all.push_back(std::move(a));
    }
    const auto start = SteadyClock::now();
    auto asking = [&] {
      const auto t = SteadyClock::now() - start;
      return asked < 6000 && (t < 6s || (asked < 1000 && t < 30s));
    };
    const auto end = start + 45s;
    std::vector<std::vector<std::uint32_t>> open(all.size());
    while (answered + refused < asked || asking()) {
      if (SteadyClock::now() > end) break;
      for (std::size_t c = 0; c < all.size(); ++c) {
        auto& a = *all[c];
        std::erase_if(open[c], [&](std::uint32_t id) {
          bool reset = false;
          if (!a.ended(id, &reset)) return false;
          a.forget(id);
          ++(reset ? refused : answered);
          return true;
        });
        while (open[c].size() < 50 && asking()) {
          const auto id = a.open(kManifestProtocol);
          a.write(id, request);
          a.close_write(id);
          open[c].push_back(id);
          ++asked;
        }
        a.flush(200ms);
        a.pump(2ms);
      }
    }
    std::printf("%d wrong-password requests, %d answered\n", asked, answered);
    return all;
  });
  EXPECT_EQ(answered, asked) << refused << " reset";
  EXPECT_GT(asked, 500);
}

// Peers behind the honest client's own address (one NAT): 40 sockets that
// connect, send nothing and reconnect whenever the service drops them, and
// a stream of connections from fresh peer ids that never run a protocol (the
// last 64 kept open), for eight seconds and on until more than 40 were set up
// (forty at most, on a loaded machine). The honest client, from the same
// address, is served all the same.
TEST_F(ServiceHostileTest, StalledSetUpsAndSilentConnectionsAtTheHonestAddress) {
  std::atomic<int> reconnects{0}, silent{0};
  run("stalled set-ups and silent connections at the honest address", [&] {
    const auto start = SteadyClock::now();
    std::atomic<bool> going{true};
    std::thread stalls([&] {
      std::vector<int> socks;
      for (int i = 0; i < 40; ++i) socks.push_back(raw_connect(kSwarmPort, "127.0.0.1"));
      while (going) {
        std::vector<pollfd> fds;
        for (int fd : socks) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0; i < socks.size(); ++i) {
          char buf[4096];
          if (socks[i] >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          if (socks[i] >= 0 && ::recv(socks[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          if (socks[i] >= 0) ::close(socks[i]);
          socks[i] = raw_connect(kSwarmPort, "127.0.0.1");
          ++reconnects;
        }
      }
      for (int fd : socks)
        if (fd >= 0) ::close(fd);
    });
    std::deque<std::unique_ptr<ScriptedPeer>> open;
    for (SteadyClock::duration t{}; t < 8s || (silent <= 40 && t < 40s); t = SteadyClock::now() - start) {
      if (auto a = connect()) {
        ++silent;
        open.push_back(std::move(a));
      }
      if (open.size() > 64) open.pop_front();
    }
    going = false;
    stalls.join();
    std::printf("%d reconnections of stalled set-ups, %d silent connections\n", reconnects.load(), silent.load());
    return std::vector<std::unique_ptr<ScriptedPeer>>(std::make_move_iterator(open.begin()),
                                                      std::make_move_iterator(open.end()));
  });
  EXPECT_GT(silent.load(), 32) << "the silent connections filled the address's places";
}

}  // namespace
}  // namespace velquin::e2e
