// api_bench: requests per second and latency percentiles of the control
// interface under 32 concurrent keep-alive clients, for GET /v1/status and
// GET /v1/downloads with 100 download tasks on record. One JSON line per route.
//
//   build-release/bench/api_bench [--clients 32] [--requests 300]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "apps/daemon/api/api_server.hpp"
#include "apps/daemon/api/controller_port.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share_pipeline.hpp"
#include "core/store/api_token.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace velquin;
using namespace velquin::daemon;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
  return std::move(*r);
}

std::filesystem::path make_temp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "api-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  return tmpl;
}

// A share on another home, to give the tasks a real manifest.
std::pair<std::string, ShareManifest> remote_manifest(const std::filesystem::path& dir) {
  const auto file = dir / "remote.bin";
  { std::FILE* f = std::fopen(file.c_str(), "wb"); std::fputs("remote", f); std::fclose(f); }
  auto rt = must(AppRuntime::bootstrap(must(AppConfig::load_or_create(dir / "remote-home"), "config")), "bootstrap");
  SharePool pool(SharePoolOptions{.workers = 1});
  auto prepared = must(rt.prepare_share(file.string()), "prepare_share");
  auto finalized = must(finalize_share_blocking(std::move(prepared), pool), "finalize");
  auto created = must(rt.activate_share(std::move(finalized)), "activate");
  return {created.cid, created.manifest};
}

struct RouteResult {
  double seconds = 0;
  std::vector<double> latencies_ms;
};

RouteResult hammer(unsigned short port, const std::string& token, const std::string& target, int clients,
                   int requests) {
  RouteResult out;
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::flat_buffer buf;
      for (int i = 0; i < requests; ++i) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::authorization, "Bearer " + token);
        req.keep_alive(true);
        const auto t0 = std::chrono::steady_clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        if (res.result_int() != 200) die(target + " answered " + std::to_string(res.result_int()));
        per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& v : per) out.latencies_ms.insert(out.latencies_ms.end(), v.begin(), v.end());
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32, requests = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--clients") clients = std::atoi(argv[i + 1]);
    else if (k == "--requests") requests = std::atoi(argv[i + 1]);
    else die("unknown option " + k);
  }
  const auto dir = make_temp();
  const auto [cid, manifest] = remote_manifest(dir);

  asio::io_context io;
  asio::thread_pool pool{2};
  auto config = must(AppConfig::load_or_create(dir / "home"), "config");
  auto rt = must(AppRuntime::bootstrap(std::move(config)), "bootstrap");
  // 100 tasks of one identifier: each finished one makes room for the next.
  for (int i = 0; i < 100; ++i) {
    auto task = must(rt.prepare_download_from_manifest(cid, manifest, std::nullopt), "prepare download");
    if (i == 99) break;
    if (auto done = rt.update_download_task_state(task.task_id, DownloadState::Completed, std::nullopt); !done) {
      die("complete: " + done.error().full());
    }
  }
  const std::string token = must(create_api_token(rt.layout), "token");
  auto runtime = std::make_shared<SharedRuntime>(std::move(rt), io.get_executor(), pool.get_executor());
  auto [tx, rx] = make_swarm_command_channel(io.get_executor());
  ApiStateParts parts;
  parts.runtime = runtime;
  parts.swarm = make_swarm_port(SwarmController(std::move(tx)));
  parts.listen_addr = "/ip4/127.0.0.1/tcp/0";
  parts.api_addr = "127.0.0.1:0";
  parts.api_token = token;
  parts.share_pool = std::make_shared<SharePool>(SharePoolOptions{.workers = 1});
  ApiState state = make_api_state(io.get_executor(), std::move(parts));
  std::promise<unsigned short> listening;
  api::ServeOptions options;
  options.on_listening = [&](unsigned short p) { listening.set_value(p); };
  auto served = asio::co_spawn(io, api::serve(state, std::move(options)), asio::use_future);
  std::thread loop([&] { io.run(); });
  const unsigned short port = listening.get_future().get();

  for (const std::string target : {"/v1/status", "/v1/downloads"}) {
    hammer(port, token, target, clients, std::max(1, requests / 10));  // warm-up
    const RouteResult r = hammer(port, token, target, clients, requests);
    nlohmann::ordered_json line;
    line["route"] = "GET " + target;
    line["clients"] = clients;
    line["requests"] = r.latencies_ms.size();
    line["requests_per_sec"] = static_cast<double>(r.latencies_ms.size()) / r.seconds;
    line["p50_ms"] = percentile(r.latencies_ms, 0.50);
    line["p99_ms"] = percentile(r.latencies_ms, 0.99);
    line["max_ms"] = r.latencies_ms.back();
    std::printf("%s\n", line.dump().c_str());
  }

  asio::post(io, [s = state] {
    if (s.shutdown->sender) s.shutdown->sender->fire();
  });
  served.wait();
  io.stop();
  loop.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
