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
// step is explicit: what is sent, and that nothing sent back is read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "p2p/multistream/multistream.hpp"
#include "p2p/muxer/yamux.hpp"
#include "p2p/protocols/bitswap/bitswap_message.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/protocols/perf.hpp"
#include "p2p/security/noise.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1u << 20;
// What any attack may leave the node holding at its peak, and, a few
// seconds after the attacker left, above where it started. The peak is
// also bounded above the start: an idle node takes about 12 MiB, or about
// 120 MiB under AddressSanitizer (shadow memory and allocator state), so
// what an attack adds is checked in every build.
constexpr std::uint64_t kPeakLimit = 256 * kMiB;
constexpr std::uint64_t kPeakGrowthLimit = 128 * kMiB;
constexpr std::uint64_t kAfterSlack = 64 * kMiB;

// ---- the node under attack

struct Memory {
  std::uint64_t rss = 0;   // VmRSS, bytes
  std::uint64_t peak = 0;  // VmHWM, bytes
};

// The program under test: $P2P_PEER (e.g. a release build) or the one built here.
const char* p2p_peer_program() { return std::getenv("P2P_PEER") ? std::getenv("P2P_PEER") : P2P_PEER_PATH; }

// AddressSanitizer (sanitizer builds) keeps freed memory in a quarantine of
// 256 MiB and returns it to the system late; make it behave like the
// allocator of a release build so that what the node frees shows in its
// resident size.
void set_child_allocator_options() {
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=4:allocator_release_to_os_interval_ms=100:detect_leaks=0", 1);
}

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

  Memory memory() const {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key) {
      if (key == "VmRSS:" && in >> kb >> unit) m.rss = kb * 1024;
      else if (key == "VmHWM:" && in >> kb >> unit) m.peak = kb * 1024;
    }
    return m;
  }
  // Starts a new peak measurement (VmHWM := VmRSS).
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::uint16_t port_ = 0;
  std::optional<PeerId> peer_;
  std::string addr_;
  std::vector<std::string> cids_;
};

// An honest `p2p-peer get-blocks` of `cids` from the node: the number of
// blocks it printed, or nothing when it failed.
std::optional<std::size_t> honest_get_blocks(const NodeProcess& node, const std::vector<std::string>& cids,
                                             int timeout_ms) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args{p2p_peer_program(), "--timeout-ms", std::to_string(timeout_ms), "get-blocks",
                                "--peer", node.addr()};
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
  }
  std::free(line);
  std::fclose(f);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return blocks;
}

// ---- a scripted peer

std::vector<std::uint8_t> multistream_line(std::string_view text) {
  std::vector<std::uint8_t> out;
  multistream_append(out, text);
  return out;
}

std::vector<std::uint8_t> frame(YamuxType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  std::vector<std::uint8_t> v;
  YamuxHeader{t, flags, id, len}.encode(v);
  return v;
}

constexpr std::uint16_t kSyn = 1;

// One connection to the node, upgraded like any libp2p dialer, then driven
// step by step. Stream frames come from a YamuxSession of ours (so they obey
// the windows the node grants, as far as we have read them); raw frames are
// added where the script misbehaves. Nothing the node sends is read unless
// pump() is called.
class ScriptedPeer {
 public:
  // Connects from `from` (any address of 127.0.0.0/8, which is all on lo).
  static std::unique_ptr<ScriptedPeer> connect(const NodeProcess& node, const char* from = "127.0.0.1") {
    auto p = std::unique_ptr<ScriptedPeer>(new ScriptedPeer());
    p->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(p->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(node.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    int one = 1;
    ::setsockopt(p->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(p->fd_, F_SETFL, O_NONBLOCK);
    if (!p->upgrade(node.peer())) return nullptr;
    return p;
  }
  ~ScriptedPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const PeerId& peer_id() const { return id_; }

  // Opens a stream, grants the node `grant` bytes of send window beyond the
  // initial one, and proposes `protocol` without waiting for the answer.
  std::uint32_t open(std::string_view protocol, std::uint32_t grant = 0) {
    const std::uint32_t id = *mux_.open_stream();
    sync();
    if (grant > 0) queue(frame(YamuxType::WindowUpdate, 0, id, grant));
    auto hello = multistream_line(kMultistreamHeader);
    auto proto = multistream_line(protocol);
    hello.insert(hello.end(), proto.begin(), proto.end());
    write(id, hello);
    return id;
  }
  // Queues as much of `bytes` as the node's window for `id` takes; returns that.
  std::size_t write(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    auto n = mux_.write(id, bytes);
    sync();
    return n ? *n : 0;
  }
  void close_write(std::uint32_t id) {
    mux_.close_write(id);
    sync();
  }
  void reset(std::uint32_t id) {
    mux_.reset(id);
    mux_.release(id);
    sync();
  }
  void queue(std::span<const std::uint8_t> raw) { plain_.insert(plain_.end(), raw.begin(), raw.end()); }

  // Encrypts what is queued and writes it. False when the node took nothing
  // for `patience`: it has stopped reading from us.
  bool flush(std::chrono::milliseconds patience = 2000ms) {
    sync();
    if (!plain_.empty()) {
      noise_->encrypt(plain_, wire_);
      sent_ += plain_.size();
      plain_.clear();
    }
    auto last_progress = SteadyClock::now();
    while (wire_pos_ < wire_.size()) {
      const ssize_t n = ::send(fd_, wire_.data() + wire_pos_, wire_.size() - wire_pos_, MSG_NOSIGNAL);
      if (n > 0) {
        wire_pos_ += static_cast<std::size_t>(n);
        last_progress = SteadyClock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (SteadyClock::now() - last_progress > patience) return false;
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 20);
    }
    wire_.clear();
    wire_pos_ = 0;
    return true;
  }
  // Plaintext bytes written so far.
  std::uint64_t sent() const { return sent_; }
  // Agrees to the streams the node opened for `protocol` (as far as pump()
  // has read), as a peer speaking it would; reads nothing more of them.
  // Returns the stream ids agreed to so far.
  const std::vector<std::uint32_t>& accept_opened(std::string_view protocol) {
    for (auto id : opened_) {
      if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
      std::vector<std::uint8_t> proposal(256);
      const auto r = mux_.read(id, proposal);
      if (r.n == 0) continue;  // not yet arrived
      seen_.push_back(id);
      const std::string_view text(reinterpret_cast<const char*>(proposal.data()), r.n);
      if (text.find(protocol) == std::string_view::npos) continue;
      auto answer = multistream_line(kMultistreamHeader);
      auto proto = multistream_line(protocol);
      answer.insert(answer.end(), proto.begin(), proto.end());
      write(id, answer);
      accepted_.push_back(id);
    }
    return accepted_;
  }

  // Reads what the node sent within `wait` and feeds it to our session.
  bool pump(std::chrono::milliseconds wait) {
    for (bool first = true;; first = false) {
      auto raw = read_some(first ? wait : 0ms);
      if (raw.empty()) return !closed_;
      std::vector<std::uint8_t> plain;
      if (!noise_->decrypt(raw, plain) || !mux_.on_bytes(plain)) return false;
      while (auto e = mux_.next_event()) {
        if (auto* o = std::get_if<YamuxStreamOpened>(&*e)) opened_.push_back(o->id);
      }
    }
  }
  // Reads exactly `n` bytes of stream `id` within `limit`.
  std::optional<std::vector<std::uint8_t>> read(std::uint32_t id, std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    const auto end = SteadyClock::now() + limit;
    while (got < n) {
      auto r = mux_.read(id, std::span(out).subspan(got));
      got += r.n;
      if (got == n) break;
      if (r.eof || r.reset || SteadyClock::now() > end) return std::nullopt;
      if (!flush() || !pump(100ms)) return std::nullopt;
    }
    return out;
  }
  // Waits until the node ends or resets stream `id`, dropping what it sends.
  bool wait_end(std::uint32_t id, std::chrono::milliseconds limit = 5000ms) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (const auto end = SteadyClock::now() + limit; SteadyClock::now() < end;) {
      auto r = mux_.read(id, sink);
      if (r.eof || r.reset) return true;
      if (r.n == 0 && (!flush() || !pump(100ms))) return false;
    }
    return false;
  }
  // Whether the node ended or reset stream `id` (what it sent is dropped).
  bool ended(std::uint32_t id) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
      auto r = mux_.read(id, sink);
      if (r.eof || r.reset) return true;
      if (r.n == 0) return false;
    }
  }
  // Reads the node's answer to open(): the header and `protocol` echoed.
  bool read_agreement(std::uint32_t id, std::string_view protocol) {
    auto want = multistream_line(kMultistreamHeader);
    auto proto = multistream_line(protocol);
    want.insert(want.end(), proto.begin(), proto.end());
    auto got = read(id, want.size());
    return got && *got == want;
  }

  // Opens a ping stream and checks one echo.
  testing::AssertionResult ping() {
    const auto id = open(kPingProtocol);
    std::vector<std::uint8_t> payload(kPingSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    write(id, payload);
    if (!flush()) return testing::AssertionFailure() << "the ping was not taken";
    if (!read_agreement(id, kPingProtocol)) return testing::AssertionFailure() << "no protocol agreement";
    auto echo = read(id, payload.size());
    if (!echo) return testing::AssertionFailure() << "no echo";
    if (*echo != payload) return testing::AssertionFailure() << "the echo differs";
    reset(id);
    flush();
    return testing::AssertionSuccess();
  }

 private:
  ScriptedPeer() : key_(Ed25519Keypair::generate()), id_(key_.peer_id()), mux_(YamuxSession::Role::Client, unbounded()) {}

  static YamuxConfig unbounded() {
    YamuxConfig c;
    c.max_streams = 1u << 30;  // streams the node refused stay open in our books
    c.max_connection_window = 1ull << 40;
    return c;
  }
  void sync() { mux_.take_outbound(plain_); }
  bool write_all(std::span<const std::uint8_t> bytes) {
    wire_.assign(bytes.begin(), bytes.end());
    wire_pos_ = 0;
    return flush(5000ms);
  }
  // What arrives within `limit`; empty on end, error or time-out.
  std::vector<std::uint8_t> read_some(std::chrono::milliseconds limit = 5000ms) {
    std::vector<std::uint8_t> buf(64 * 1024);
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return {};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) closed_ = true;
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  template <class Send>
  std::optional<Negotiated> negotiate(std::string_view protocol, Send send,
                                                         std::vector<std::uint8_t>& pending, bool via_noise) {
    MultistreamDialer core({std::string(protocol)});
    if (!send(core.start())) return std::nullopt;
    for (;;) {
      std::vector<std::uint8_t> in;
      if (!pending.empty()) {
        in.swap(pending);
      } else {
        auto raw = read_some();
        if (raw.empty()) return std::nullopt;
        if (!via_noise) {
          in = std::move(raw);
        } else if (!noise_->decrypt(raw, in)) {
          return std::nullopt;
        }
        if (in.empty()) continue;
      }
      std::vector<std::uint8_t> out;
      auto r = core.on_bytes(in, out);
      if (!out.empty() && !send(out)) return std::nullopt;
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
    }
  }
  bool upgrade(const PeerId& node) {
    std::vector<std::uint8_t> pending;
    auto sec = negotiate(kNoiseProtocolId, [&](std::span<const std::uint8_t> b) { return write_all(b); }, pending, false);
    if (!sec) return false;
    NoiseHandshake hs(NoiseHandshake::Role::Initiator, key_, node);
    if (!sec->rest.empty() && !hs.on_bytes(sec->rest)) return false;
    for (;;) {
      if (auto out = hs.take_outbound(); !out.empty() && !write_all(out)) return false;
      if (hs.done()) break;
      auto in = read_some();
      if (in.empty() || !hs.on_bytes(in)) return false;
    }
    auto outcome = hs.finish();
    noise_ = std::move(outcome.transport);
    if (!noise_->decrypt(outcome.rest, pending)) return false;
    auto send_noise = [&](std::span<const std::uint8_t> b) {
      std::vector<std::uint8_t> w;
      noise_->encrypt(b, w);
      return write_all(w);
    };
    auto mux = negotiate(kYamuxProtocolId, send_noise, pending, true);
    if (!mux) return false;
    return mux->rest.empty() || mux_.on_bytes(mux->rest).has_value();
  }

  int fd_ = -1;
  Ed25519Keypair key_;
  PeerId id_;
  std::unique_ptr<NoiseTransport> noise_;
  YamuxSession mux_;
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> wire_;
  std::size_t wire_pos_ = 0;
  std::uint64_t sent_ = 0;
  bool closed_ = false;
  std::vector<std::uint32_t> opened_;
  std::vector<std::uint32_t> seen_;
  std::vector<std::uint32_t> accepted_;
};

// ---- the attacks

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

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

  testing::AssertionResult ping() {
    auto p = ScriptedPeer::connect(*node_);
    if (!p) return testing::AssertionFailure() << "connection refused";
    return p->ping();
  }

  std::unique_ptr<ScriptedPeer> attacker() {
    auto p = ScriptedPeer::connect(*node_);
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
                mib(sent), mib(baseline_), mib(during.peak), mib(after.rss), served.empty() ? "" : "; honest: ",
                served.c_str());
    EXPECT_LT(during.peak, kPeakLimit) << attack;
    EXPECT_LT(during.peak - baseline_, kPeakGrowthLimit) << attack;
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
  auto honest = ScriptedPeer::connect(*node_);
  ASSERT_TRUE(honest);
  announce_providers(*honest, 1, "honest-key-");
  EXPECT_TRUE(providers_include(*honest, "honest-key-0", honest->peer_id()))
      << "an honest peer's new key is accepted after the greedy ones";
  EXPECT_TRUE(providers_include(*honest, "greedy-key-0", all[0]->peer_id())) << "greedy peers keep some keys";
  EXPECT_FALSE(providers_include(*honest, "greedy-key-599", all[0]->peer_id()))
      << "but not every key they ask for";
  finish("kademlia provider records", std::move(all));
}

// ---- connection slots, attacked from other addresses than the honest peer's

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// A TCP connection from `from` that will send nothing; -1 when refused.
int raw_connect(std::uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Forty sockets from five other addresses (eight each, the most one address
// may have pending) connect and send nothing, and connect again whenever the
// node drops one. Thirty honest pings from 127.0.0.1 over three seconds get
// through meanwhile: a new connection takes the place of a stalled set-up
// (one that has run for a second) when all 32 pending places are taken.
TEST_F(HostileTest, StalledSetUpsFromOtherAddressesKeepNobodyOut) {
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread attack([&] {
    struct Sock {
      int fd;
      std::string from;
    };
    std::vector<Sock> socks;
    for (int ip = 2; ip < 7; ++ip)
      for (int i = 0; i < 8; ++i) socks.push_back({raw_connect(node_->port(), loopback(ip)), loopback(ip)});
    while (!stop) {
      std::vector<pollfd> fds;
      for (const auto& s : socks) fds.push_back({s.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < socks.size(); ++i) {
        char buf[4096];
        if (socks[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (socks[i].fd >= 0 && ::recv(socks[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (socks[i].fd >= 0) ::close(socks[i].fd);
        socks[i].fd = raw_connect(node_->port(), socks[i].from);
        ++reconnects;
      }
    }
    for (const auto& s : socks)
      if (s.fd >= 0) ::close(s.fd);
  });
  std::this_thread::sleep_for(1500ms);  // the pending places fill, and their set-ups stall
  // One honest peer after another, ten a second, for three seconds.
  int pinged = 0;
  for (int i = 0; i < 30; ++i) {
    const auto next = SteadyClock::now() + 100ms;
    auto r = ping();
    pinged += r ? 1 : 0;
    if (!r) std::printf("ping %d: %s\n", i, r.message());
    std::this_thread::sleep_until(next);
  }
  stop = true;
  attack.join();
  EXPECT_EQ(pinged, 30) << "honest pings during the attack";
  finish("stalled set-ups from five addresses (" + std::to_string(reconnects.load()) + " reconnects)", {},
         std::to_string(pinged) + " of 30 pings");
}

// Ninety-six connections from fresh peer ids on twelve other addresses
// (eight each, the most one address may have established) fill the node's
// established places and then run nothing. Seventeen honest peers connect
// and ping meanwhile, each in the place of an idle connection.
TEST_F(HostileTest, IdleConnectionsFillingTheCapGiveWayToHonestPeers) {
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  for (int ip = 2; ip < 14; ++ip) {
    for (int i = 0; i < 8; ++i) {
      auto a = ScriptedPeer::connect(*node_, loopback(ip).c_str());
      ASSERT_TRUE(a) << "attacker " << all.size() << " could not connect";
      all.push_back(std::move(a));
    }
  }
  // (The node refuses once the peer is known, after the upgrade.)
  auto ninth = ScriptedPeer::connect(*node_, loopback(2).c_str());
  EXPECT_TRUE(!ninth || !ninth->ping()) << "a ninth connection from one address is refused";
  ninth.reset();
  std::this_thread::sleep_for(1500ms);  // the attackers' connections have been idle a while
  int pinged = 0;
  for (int i = 0; i < 17; ++i) pinged += ping() ? 1 : 0;
  EXPECT_EQ(pinged, 17) << "honest pings while the established places are taken";
  finish("96 idle connections from twelve addresses", std::move(all), std::to_string(pinged) + " of 17 pings");
}

// ---- Bitswap on `p2p-peer serve-blocks`

std::vector<std::uint8_t> varint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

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
    auto got = honest_get_blocks(*node_, node_->cids(), timeout_ms);
    *ok = got && *got == node_->cids().size();
    return (got ? std::to_string(*got) : std::string("0 (get-blocks failed)")) + " of " +
           std::to_string(node_->cids().size()) + " blocks";
  }

  std::vector<std::uint8_t> want_block(std::size_t index) const {
    BitswapMessage m;
    m.wantlist.push_back(WantlistEntry{Cid::parse(node_->cids().at(index))->to_bytes(), 1, false, WantType::Block, false});
    return frame_bitswap_message(m);
  }

  // A peer that wants block 0 a thousand times, agrees to the node's stream
  // for the answers, and never reads from it (it stays at its first window).
  std::unique_ptr<ScriptedPeer> slow_reader() {
    auto a = ScriptedPeer::connect(*node_, "127.0.0.2");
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
  BitswapDeadlineTest() { extra_args_ = {"--message-timeout-ms", "4000"}; }
};

// Two connections from another address, each with up to 128 Bitswap streams
// that announce a frame of 8 MiB - 1 bytes and send what the node's windows
// take, but never the frame's last byte. The node holds a bounded part of
// them, honest peers are served meanwhile, and every stream ends once the
// message deadline has passed.
TEST_F(BitswapDeadlineTest, FramesBegunAndNeverFinished) {
  ASSERT_EQ(node_->cids().size(), kBlocks);
  constexpr std::uint64_t kFrame = 8 * kMiB - 1;
  struct Begun {
    std::uint32_t id;
    std::uint64_t sent;
  };
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  std::vector<std::vector<Begun>> begun;
  const auto prefix = varint(kFrame);
  for (int c = 0; c < 2; ++c) {
    auto a = ScriptedPeer::connect(*node_, "127.0.0.2");
    ASSERT_TRUE(a) << "the attacker could not connect";
    std::vector<Begun> mine;
    for (int i = 0; i < 128; ++i) {
      const auto id = a->open(kBitswapProtocol);
      a->write(id, prefix);
      mine.push_back({id, 0});
      if (!a->flush()) break;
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
  while (SteadyClock::now() - start < 8s && total < 1024 * kMiB) {
    for (std::size_t c = 0; c < all.size(); ++c) {
      for (auto& b : begun[c]) {
        const auto room = std::min<std::uint64_t>(filler.size(), kFrame - 1 - b.sent);
        if (room == 0) continue;
        const auto n = all[c]->write(b.id, std::span(filler).first(static_cast<std::size_t>(room)));
        b.sent += n;
        total += n;
      }
      all[c]->flush(200ms);
      all[c]->pump(5ms);
    }
  }
  honest.join();
  EXPECT_TRUE(fetched) << "an honest peer fetches every block during the attack: " << served;
  std::size_t ended = 0, streams = 0;
  for (std::size_t c = 0; c < all.size(); ++c) {
    all[c]->pump(200ms);
    for (const auto& b : begun[c]) {
      ++streams;
      ended += all[c]->ended(b.id) ? 1 : 0;
    }
  }
  EXPECT_EQ(ended, streams) << "every unfinished frame's stream is ended by the deadline";
  finish("bitswap frames begun and never finished (" + std::to_string(streams) + " streams, " +
             std::to_string(ended) + " ended)",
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
// it is reset once a message waited that long.
TEST_F(BitswapDeadlineTest, AStalledAnswerStreamIsReset) {
  ASSERT_EQ(node_->cids().size(), kBlocks);
  auto a = slow_reader();
  ASSERT_TRUE(a) << "the slow peer could not set up its streams";
  const auto answers = a->accept_opened(kBitswapProtocol).front();
  std::this_thread::sleep_for(5s);
  bool reset = false;
  for (auto end = SteadyClock::now() + 3s; SteadyClock::now() < end && !reset;) {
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
