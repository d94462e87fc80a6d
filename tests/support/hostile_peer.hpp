// A peer scripted from our own sans-I/O pieces (multistream, Noise handshake
// and transport, Yamux frames) over a blocking socket, for the tests that
// attack a node as a hostile peer would (p2p-peer, the node service): each
// step is explicit, what is sent and that nothing sent back is read unless
// asked. Also what those tests share: connections from other loopback
// addresses (127.0.0.2 and up: another IP as far as the node can tell), and
// a child's resident memory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/multistream/multistream.hpp"
#include "p2p/muxer/yamux.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/security/noise.hpp"

namespace p2p::hostile {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMiB = 1u << 20;
inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// ---- a child's memory

struct Memory {
  std::uint64_t rss = 0;   // VmRSS, bytes
  std::uint64_t peak = 0;  // VmHWM, bytes
};

inline Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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
inline void reset_peak_of(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- a child's waits for a CPU

// How long a child's threads were ready to run and waited for a CPU since
// this was made, by the kernel's scheduler statistics
// (/proc/PID/task/TID/schedstat). A deadline the child keeps passes late by
// about its waits on a loaded machine: a bound on what the child does by a
// deadline adds what this measures meanwhile, and nothing when the machine
// is idle. Without scheduler statistics it measures no wait.
class CpuWait {
 public:
  explicit CpuWait(pid_t pid) : pid_(pid), start_(threads()) {}
  // The longest any one of its threads waited (a chain of work on one thread
  // is held up by that thread's waits, not by the others').
  std::chrono::nanoseconds longest() const {
    std::uint64_t most = 0;
    for (const auto& [tid, waited] : threads()) {
      const auto before = start_.find(tid);
      most = std::max(most, waited - (before == start_.end() ? 0 : std::min(waited, before->second)));
    }
    return std::chrono::nanoseconds(most);
  }

 private:
  // Each thread's total wait, nanoseconds: the second field of its schedstat.
  std::map<std::string, std::uint64_t> threads() const {
    std::map<std::string, std::uint64_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      std::uint64_t ran = 0, waited = 0;
      if (in >> ran >> waited) out[task.path().filename().string()] = waited;
    }
    return out;
  }

  pid_t pid_;
  std::map<std::string, std::uint64_t> start_;
};

// AddressSanitizer (sanitizer builds) keeps freed memory in a quarantine of
// 256 MiB and returns it to the system late; a child with these options
// behaves like the allocator of a release build, so that what it frees shows
// in its resident size.
inline constexpr const char* kChildAsanOptions =
    "quarantine_size_mb=4:allocator_release_to_os_interval_ms=100:detect_leaks=0";

// ---- connections

inline std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// A TCP connection from `from` to 127.0.0.1:`port` that has sent nothing; -1 when refused.
inline int raw_connect(std::uint16_t port, const std::string& from) {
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

inline std::vector<std::uint8_t> varint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// ---- a scripted peer

inline std::vector<std::uint8_t> multistream_line(std::string_view text) {
  std::vector<std::uint8_t> out;
  multistream_append(out, text);
  return out;
}

inline std::vector<std::uint8_t> frame(YamuxType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  std::vector<std::uint8_t> v;
  YamuxHeader{t, flags, id, len}.encode(v);
  return v;
}

inline constexpr std::uint16_t kSyn = 1;

// One connection to the node, upgraded like any libp2p dialer, then driven
// step by step. Stream frames come from a YamuxSession of ours (so they obey
// the windows the node grants, as far as we have read them); raw frames are
// added where the script misbehaves. Nothing the node sends is read unless
// pump() is called.
class ScriptedPeer {
 public:
  // Connects from `from` (any address of 127.0.0.0/8, which is all on lo)
  // to the node `node` listening on 127.0.0.1:`port`; nothing when that
  // fails, and then `why` says at which step. `wait`: how long the node is
  // given to answer, here and in every read of the peer that names no limit.
  // `speak_after`: how long the peer waits between its TCP connect and its
  // first bytes (a busy dialer is slow to speak).
  static std::unique_ptr<ScriptedPeer> connect(std::uint16_t port, const PeerId& node,
                                               const std::string& from = "127.0.0.1", std::string* why = nullptr,
                                               std::chrono::milliseconds wait = 5000ms,
                                               std::chrono::milliseconds speak_after = 0ms) {
    auto p = std::unique_ptr<ScriptedPeer>(new ScriptedPeer());
    p->wait_ = wait;
    p->fd_ = raw_connect(port, from);
    std::string failed = p->fd_ < 0 ? "TCP connect refused" : "";
    if (failed.empty() && speak_after > 0ms) std::this_thread::sleep_for(speak_after);
    if (failed.empty()) {
      int one = 1;
      ::setsockopt(p->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(p->fd_, F_SETFL, O_NONBLOCK);
      failed = p->upgrade(node);
      if (!failed.empty()) failed += p->closed_ ? " (the node closed the connection)" : " (no answer in time)";
    }
    if (failed.empty()) return p;
    if (why) *why = failed;
    return nullptr;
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
  std::optional<std::vector<std::uint8_t>> read(std::uint32_t id, std::size_t n,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    const auto end = SteadyClock::now() + limit.value_or(wait_);
    while (got < n) {
      auto r = mux_.read(id, std::span(out).subspan(got));
      got += r.n;
      if (got == n) break;
      if (r.eof || r.reset || SteadyClock::now() > end) return std::nullopt;
      if (!flush() || !pump(100ms)) return std::nullopt;
    }
    return out;
  }
  // Reads stream `id` to its end (the node's half-close) within `limit`;
  // nothing when it is reset, passes `max` bytes or does not end in time.
  std::optional<std::vector<std::uint8_t>> read_to_end(std::uint32_t id, std::size_t max,
                                                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (const auto end = SteadyClock::now() + limit.value_or(wait_);;) {
      auto r = mux_.read(id, buf);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.reset || out.size() > max) return std::nullopt;
      if (r.eof) return out;
      if (r.n > 0) continue;
      if (SteadyClock::now() > end || !flush() || !pump(50ms)) return std::nullopt;
    }
  }
  // Forgets stream `id` (ended, or given up) in our session's books.
  void forget(std::uint32_t id) { mux_.release(id); }
  // Waits until the node ends or resets stream `id`, dropping what it sends.
  bool wait_end(std::uint32_t id, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (const auto end = SteadyClock::now() + limit.value_or(wait_); SteadyClock::now() < end;) {
      auto r = mux_.read(id, sink);
      if (r.eof || r.reset) return true;
      if (r.n == 0 && (!flush() || !pump(100ms))) return false;
    }
    return false;
  }
  // Whether the node ended or reset stream `id` (what it sent is dropped);
  // `reset` tells which.
  bool ended(std::uint32_t id, bool* reset = nullptr) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
      auto r = mux_.read(id, sink);
      if (reset) *reset = r.reset;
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
  ::testing::AssertionResult ping() {
    const auto id = open(kPingProtocol);
    std::vector<std::uint8_t> payload(kPingSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    write(id, payload);
    if (!flush(wait_)) return ::testing::AssertionFailure() << "the ping was not taken";
    if (!read_agreement(id, kPingProtocol)) return ::testing::AssertionFailure() << "no protocol agreement";
    auto echo = read(id, payload.size());
    if (!echo) return ::testing::AssertionFailure() << "no echo";
    if (*echo != payload) return ::testing::AssertionFailure() << "the echo differs";
    reset(id);
    flush();
    return ::testing::AssertionSuccess();
  }

 private:
  ScriptedPeer()
      : key_(Ed25519Keypair::generate()), id_(key_.peer_id()), mux_(YamuxSession::Role::Client, unbounded()) {}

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
    return flush(wait_);
  }
  // What arrives within `limit`; empty on end, error or time-out.
  std::vector<std::uint8_t> read_some(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<std::uint8_t> buf(64 * 1024);
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.value_or(wait_).count())) <= 0) return {};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) closed_ = true;
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  template <class Send>
  std::optional<Negotiated> negotiate(std::string_view protocol, Send send, std::vector<std::uint8_t>& pending,
                                      bool via_noise) {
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
  // The set-up as a dialer; the step that failed, or empty.
  std::string upgrade(const PeerId& node) {
    std::vector<std::uint8_t> pending;
    auto sec = negotiate(
        kNoiseProtocolId, [&](std::span<const std::uint8_t> b) { return write_all(b); }, pending, false);
    if (!sec) return "security negotiation failed";
    NoiseHandshake hs(NoiseHandshake::Role::Initiator, key_, node);
    if (!sec->rest.empty() && !hs.on_bytes(sec->rest)) return "noise handshake failed";
    for (;;) {
      if (auto out = hs.take_outbound(); !out.empty() && !write_all(out)) return "noise handshake failed";
      if (hs.done()) break;
      auto in = read_some();
      if (in.empty() || !hs.on_bytes(in)) return "noise handshake failed";
    }
    auto outcome = hs.finish();
    noise_ = std::move(outcome.transport);
    if (!noise_->decrypt(outcome.rest, pending)) return "noise transport failed";
    auto send_noise = [&](std::span<const std::uint8_t> b) {
      std::vector<std::uint8_t> w;
      noise_->encrypt(b, w);
      return write_all(w);
    };
    auto mux = negotiate(kYamuxProtocolId, send_noise, pending, true);
    if (!mux) return "muxer negotiation failed";
    if (!mux->rest.empty() && !mux_.on_bytes(mux->rest)) return "muxer failed";
    return {};
  }

  int fd_ = -1;
  std::chrono::milliseconds wait_ = 5000ms;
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

}  // namespace p2p::hostile
