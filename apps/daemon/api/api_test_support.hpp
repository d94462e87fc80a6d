// Test support: a live control interface on a temporary home, and a plain
// HTTP/1.1 client for it that runs on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/daemon/api/api_server.hpp"
#include "apps/daemon/node/channel/swarm_port.hpp"
#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "core/network/network_node.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/loop_fs_probe.hpp"
#include "core/store/api_token.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::daemon::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  bool keep_alive = false;
  std::optional<std::uint64_t> content_length;  // as announced; nullopt when the reply announced none
};

struct HttpRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string content_type = "application/json";  // empty: no header
  std::optional<std::string> host;                // default: 127.0.0.1:<port>
  std::optional<std::string> authorization;       // default: Bearer <token>; "" leaves it out
  std::vector<std::pair<std::string, std::string>> headers;
};

inline HttpRequest make_request(std::string method, std::string target, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// One request on a fresh connection.
inline HttpReply http_call(unsigned short port, const std::string& token, const HttpRequest& r) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
  req.set(http::field::host, r.host.value_or("127.0.0.1:" + std::to_string(port)));
  const std::string auth = r.authorization.value_or("Bearer " + token);
  if (!auth.empty()) req.set(http::field::authorization, auth);
  if (!r.content_type.empty() && (!r.body.empty() || r.method != "GET"))
    req.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) req.set(k, v);
  req.body() = r.body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  HttpReply out{res.result_int(), res.body(), std::string(res[http::field::content_type]), res.keep_alive(), {}};
  if (res.count(http::field::content_length) != 0) {
    out.content_length = std::stoull(std::string(res[http::field::content_length]));
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Stands in for the swarm task: its answers are held at gates the test
// opens, and it counts the calls that reached it (the events a test waits for).
// Thread: the event loop, like the handlers that call it.
class GatedPort final : public SwarmPort {
 public:
  ShareManifest manifest;
  std::optional<ContextError> fetch_error;  // answered in place of `manifest` when set
  Result<void> transfer = fail("no provider found");
  Result<void> disconnect;  // the answer to every disconnect_peer
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  std::optional<ContextError> info_error;  // answered in place of `info` when set
  int fetches = 0, runs = 0, runs_ended = 0, infos = 0;
  std::vector<std::string> registered;    // the cids of every register_share_bitswap, in order
  std::vector<std::string> unregistered;  // ... of every unregister_share_bitswap
  std::vector<std::string> unprovided;    // ... of every stop_providing
  std::optional<OneShotEvent> fetch_gate, run_gate, info_gate;

  // On the event loop.
  void open(std::optional<OneShotEvent>& gate, asio::any_io_executor ex) {
    if (!gate) gate.emplace(ex);
    gate->set();
  }

  asio::awaitable<Result<ShareManifest>> fetch_remote_manifest(std::string, std::string) override {
    ++fetches;
    if (!fetch_gate) fetch_gate.emplace(co_await asio::this_coro::executor);
    co_await fetch_gate->wait();
    if (fetch_error) co_return std::unexpected(*fetch_error);
    co_return manifest;
  }
  asio::awaitable<Result<void>> run_remote_download(std::string, std::vector<std::uint64_t>, std::vector<std::string>,
                                                    std::int64_t) override {
    ++runs;
    struct Ended {
      int& n;
      ~Ended() { ++n; }
    } ended{runs_ended};
    if (!run_gate) run_gate.emplace(co_await asio::this_coro::executor);
    co_await run_gate->wait();
    co_return transfer;
  }
  asio::awaitable<Result<void>> register_share_bitswap(std::string cid, std::vector<std::string>,
                                                       std::filesystem::path) override {
    registered.push_back(std::move(cid));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> unregister_share_bitswap(std::string cid) override {
    unregistered.push_back(std::move(cid));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> start_providing(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> stop_providing(std::string cid) override {
    unprovided.push_back(std::move(cid));
    co_return Result<void>{};
  }
  asio::awaitable<Result<nlohmann::ordered_json>> get_swarm_info() override {
    ++infos;
    if (!info_gate) info_gate.emplace(co_await asio::this_coro::executor);
    co_await info_gate->wait();
    if (info_error) co_return std::unexpected(*info_error);
    co_return info;
  }
  asio::awaitable<Result<void>> disconnect_peer(std::string) override { co_return disconnect; }
};

struct LiveServerOptions {
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // A real network node with its swarm loop behind the server; without it
  // the swarm task is gone (every command fails with the channel's text).
  bool with_node = false;
  std::optional<p2p::Multiaddr> bootstrap;  // with its /p2p part
  // Stands in for the swarm task when set.
  std::shared_ptr<SwarmPort> port;
  // The node's home; default: a fresh folder of the server's own.
  std::optional<std::filesystem::path> home;
};

// A tmpfs of `bytes` mounted at `at` (made if missing) in a mount namespace
// of the test process's own, detached when it goes: a disk that fills.
// Requires: no other thread runs yet (a namespace is entered per thread;
// only threads started afterwards share it), so make it first in the test.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_namespace) {
      ADD_FAILURE() << "no mount namespace of its own: " << std::strerror(errno);
      return;
    }
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) ADD_FAILURE() << "mount tmpfs at " << at_ << ": " << std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// A node home with its runtime behind the lock and the server running on its
// own event-loop thread. That thread is watched for file-system calls
// (LoopFsProbe) from start to end: the server, its handlers and the swarm
// loop must make none, and the server's end checks that they made none.
class LiveServer {
 public:
  explicit LiveServer(LiveServerOptions opts = {}) {
    auto config = AppConfig::load_or_create(opts.home.value_or(dir.path() / "home"));
    EXPECT_TRUE(config) << config.error().full();
    config->network.api_listen_addr = "127.0.0.1:0";
    auto rt = AppRuntime::bootstrap(std::move(*config));
    EXPECT_TRUE(rt) << rt.error().full();
    auto tok = create_api_token(rt->layout);
    EXPECT_TRUE(tok) << tok.error().full();
    token = *tok;
    peer_id = rt->identity.peer_id;
    home = rt->layout;
    std::optional<NetworkNode> node;
    SwarmLoopSettings settings;
    if (opts.with_node) {
      auto n = NetworkNode::create(io.get_executor(), rt->identity);
      EXPECT_TRUE(n) << n.error().full();
      node.emplace(std::move(*n));
      auto listener = node->listen_on(p2p::testing::kLoopback);
      EXPECT_TRUE(listener) << listener.error().full();
      node_addr = node->swarm().listen_addrs().at(0).with_p2p(node->local_peer_id());
      if (opts.bootstrap) {
        auto boot = node->add_bootstrap(*opts.bootstrap);
        EXPECT_TRUE(boot) << boot.error().full();
        settings.bootstrap_addrs = {*opts.bootstrap};
        settings.bootstrap_peer_ids = {*boot};
        settings.bootstrap_retry_secs = 1;
      }
    }
    EXPECT_TRUE(rt->watch_manifest_files());
    runtime = std::make_shared<SharedRuntime>(std::move(*rt), io.get_executor(), pool.get_executor(),
                                              file_steps.get_executor());
    auto [tx, rx] = make_swarm_command_channel(io.get_executor());
    if (node) {
      DaemonSwarm swarm(std::move(*node), runtime, std::move(rx), settings);
      loops.spawn(DaemonSwarm::run(std::move(swarm)));
    }
    ApiStateParts parts;
    parts.runtime = runtime;
    parts.swarm = opts.port ? opts.port : make_swarm_port(SwarmController(std::move(tx)));
    parts.downloads = std::make_shared<Downloads>(io.get_executor(), runtime, parts.swarm);
    parts.shares = std::make_shared<Shares>(io.get_executor(), runtime, parts.swarm, share_pool);
    parts.role = "relay";
    parts.listen_addr = "/ip4/127.0.0.1/tcp/0";
    parts.api_addr = "127.0.0.1:0";
    parts.api_token = token;
    state = make_api_state(std::move(parts));

    std::promise<unsigned short> listening;
    api::ServeOptions options;
    options.on_listening = [&listening](unsigned short p) { listening.set_value(p); };
    options.request_read_timeout = opts.read_timeout;
    served = asio::co_spawn(io, api::serve(state, std::move(options)), asio::use_future);
    thread = std::thread([this] {
      velquin::testing::LoopFsProbe::watch_this_thread();
      io.run();
      velquin::testing::LoopFsProbe::unwatch_this_thread();
    });
    auto f = listening.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "server did not listen";
      return;
    }
    port = f.get();
  }

  ~LiveServer() {
    if (served.valid() && served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::post(io, [s = state] {
        if (s.shutdown->sender) s.shutdown->sender->fire();
      });
      served.wait_for(std::chrono::seconds(10));
    }
    asio::post(io, [this] { loops.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io.stop();
    if (thread.joinable()) thread.join();
    EXPECT_EQ(velquin::testing::LoopFsProbe::calls(), std::vector<std::string>{})
        << "the event loop made these file-system calls";
    velquin::testing::LoopFsProbe::clear();
  }

  HttpReply call(const HttpRequest& r) const { return http_call(port, token, r); }
  HttpReply get(const std::string& target) const { return call(make_request("GET", target)); }

  // Runs `f(AppRuntime&)` on the event loop under the runtime's lock and
  // returns its result. What the test itself does there is not watched.
  template <class F>
  auto with_runtime(F f) {
    auto body = [rt = runtime,
                 f = std::move(f)]() mutable -> asio::awaitable<decltype(f(std::declval<AppRuntime&>()))> {
      auto lock = co_await rt->lock();
      velquin::testing::LoopFsProbe::unwatch_this_thread();
      auto out = f(**lock);
      velquin::testing::LoopFsProbe::watch_this_thread();
      co_return out;
    };
    return asio::co_spawn(io, std::move(body), asio::use_future).get();
  }

  velquin::testing::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  asio::thread_pool file_steps{1};
  std::shared_ptr<SharePool> share_pool = std::make_shared<SharePool>(SharePoolOptions{.workers = 2});
  std::shared_ptr<SharedRuntime> runtime;
  p2p::TaskGroup loops{io.get_executor(), [](const std::string& what) { ADD_FAILURE() << "swarm loop: " << what; }};
  p2p::Multiaddr node_addr;
  ApiState state;
  std::string token;
  std::string peer_id;
  HomeLayout home;
  unsigned short port = 0;
  std::future<Result<void>> served;
  std::thread thread;
};

}  // namespace velquin::daemon::testing
