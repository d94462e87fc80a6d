// api_bench: requests per second and latency percentiles of the control
// interface under 32 concurrent keep-alive clients, for GET /v1/status and
// GET /v1/downloads with 100 download tasks on record. One JSON line per route.
//
//   build-release/bench/api_bench [--clients 32] [--requests 300]
//
// With --with-download the routes are measured on a real `velquin --daemon`
// (B, its 100 tasks written into its home before it starts) twice: idle, then
// while B downloads a file of random bytes (--mib, default 1024) that a second
// service (A) shares. During the download every client asks until the
// download is completed; each route gets a download of its own. B also shares
// a file of the same size before each download and deletes that share once a
// quarter of the download has arrived (--no-delete leaves it), so that the
// figures include a large deletion. The services listen on fixed loopback
// ports, so run it inside a network namespace:
//
//   scripts/netns-run build-release/bench/api_bench --with-download [--mib 1024]
//       [--dir DIR (/dev/shm)] [--velquin PATH] [--no-delete]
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

#include <atomic>
#include <fstream>
#include <signal.h>
#include <sstream>

#include "apps/daemon/api/api_server.hpp"
#include "apps/daemon/node/channel/swarm_port.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share_pipeline.hpp"
#include "core/store/api_token.hpp"
#include "bench/service_bench_support.hpp"
#include "tests/support/blocking_runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace velquin;
using namespace velquin::daemon;

namespace {

// Reports on stderr and exits with status 1 at once. std::exit skips local destructors, so nothing
// is cleaned up and the files stay for inspection.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  // Unwraps a Result, or dies with `what` followed by the error's whole context chain.
  if (!r) die(std::string(what) + ": " + r.error().full());
  return std::move(*r);
}

std::filesystem::path make_temp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "api-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl's buffer becomes the created directory's path.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  return tmpl;
}

// A share on another home, to give the tasks a real manifest.
std::pair<std::string, ShareManifest> remote_manifest(const std::filesystem::path& dir) {
  // Writes a six-byte file and shares it from a home of its own through prepare, finalize and
  // activate, in that order, each result feeding the next. The returned cid and manifest let
  // another home prepare download tasks without contacting this one.
  const auto file = dir / "remote.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("remote", f);
    std::fclose(f);
  }
  auto rt = must(AppRuntime::bootstrap(must(AppConfig::load_or_create(dir / "remote-home"), "config")), "bootstrap");
  SharePool pool(SharePoolOptions{.workers = 1});
  auto prepared = must(prepare_share(rt, file.string()), "prepare_share");
  auto finalized = must(finalize_share_blocking(std::move(prepared), pool), "finalize");
  auto created = must(activate_share(rt, std::move(finalized)), "activate");
  return {created.cid, created.manifest};
}

struct RouteResult {
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// Each client sends `requests` requests, or fewer when `stop` is set first.
RouteResult hammer(unsigned short port, const std::string& token, const std::string& target, int clients, int requests,
                   const std::atomic<bool>* stop = nullptr) {
  RouteResult out;
  // One vector per client, so the threads never write to the same vector. They are merged only
  // after every thread has joined.
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each client has its own io_context and one keep-alive connection. Requests are
      // synchronous, so each latency covers exactly one write and one read.
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::flat_buffer buf;
      // The stop flag is checked before each request, so a request already sent is still answered
      // and counted.
      for (int i = 0; i < requests && !(stop && stop->load()); ++i) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::authorization, "Bearer " + token);
        req.keep_alive(true);
        const auto t0 = std::chrono::steady_clock::now();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        // Any answer other than 200 ends the whole process, so no figure is printed from failed
        // requests.
        if (res.result_int() != 200) die(target + " answered " + std::to_string(res.result_int()));
        per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Taken after all joins, so this is the wall time of the whole run, connection set-up included.
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& v : per) out.latencies_ms.insert(out.latencies_ms.end(), v.begin(), v.end());
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  return out;
}

// Reads index floor(p times size), clamped to the last element, and needs a sorted, non-empty
// vector. Example: 32 clients with 300 requests each give 9600 latencies, so p50 reads index 4800
// and p99 reads index 9504.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void print_route(const std::string& target, const RouteResult& r, int clients, const char* download) {
  // Checked first, because percentile and back() need at least one latency.
  if (r.latencies_ms.empty()) die(target + ": no request answered");
  nlohmann::ordered_json line;
  line["route"] = "GET " + target;
  // The download field appears only when given; the in-process run passes nullptr and omits it.
  if (download) line["download"] = download;
  line["clients"] = clients;
  line["requests"] = r.latencies_ms.size();
  // Throughput over all clients together: every answered request divided by the wall time of the
  // run.
  line["requests_per_sec"] = static_cast<double>(r.latencies_ms.size()) / r.seconds;
  line["p50_ms"] = percentile(r.latencies_ms, 0.50);
  line["p99_ms"] = percentile(r.latencies_ms, 0.99);
  line["max_ms"] = r.latencies_ms.back();
  std::printf("%s\n", line.dump().c_str());
  // Flushed after each line, so a result reaches a pipe or file before the next route starts.
  std::fflush(stdout);
}

// ---- --with-download: two services -----------------------------------------------

namespace fs = std::filesystem;
using velquin::e2e::run_program;
using velquin::e2e::RunResult;
using namespace velquin::bench;
using namespace std::chrono_literals;

int run_with_download(int clients, int requests, std::uint64_t mib, fs::path dir, const std::string& velquin,
                      bool delete_share) {
  require_private_network("scripts/netns-run build-release/bench/api_bench --with-download");
  // Defaults to memory-backed /dev/shm when it exists, otherwise the system temporary directory.
  if (dir.empty()) dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id in the name keeps two runs on one machine apart.
  const fs::path root = dir / ("velquin-api-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "inbox");
  const fs::path source = root / "shared.bin";
  // mib << 20 turns MiB into bytes, so the default 1024 gives 1073741824 bytes.
  write_random_file(source, mib << 20);

  Service a(velquin, root / "a", root / "a.log", 4371, 4311);
  Service b(velquin, root / "b", root / "b.log", 4372, 4312);
  a.prepare();
  b.prepare();
  {
    // B's 100 tasks, as in the in-process run: 99 completed (their final
    // files present, so that start-up keeps them) and one waiting.
    const auto [cid, manifest] = remote_manifest(root);
    // B's home is bootstrapped here, before B starts, so the tasks are already on record when B
    // reads its state.
    auto rt = must(AppRuntime::bootstrap(must(AppConfig::load_or_create(b.home()), "config")), "bootstrap");
    for (int i = 0; i < 100; ++i) {
      auto task = must(prepare_download_from_manifest(rt, cid, manifest, std::nullopt), "prepare download");
      // The hundredth task leaves the loop before it is completed, so it stays waiting.
      if (i == 99) break;
      std::ofstream(task.final_file_path).put('x');
      if (auto done = rt.update_download_task_state(task.task_id, DownloadState::Completed, std::nullopt); !done) {
        die("complete: " + done.error().full());
      }
    }
  }
  a.start({});
  // B gets A's swarm address and peer id as its bootstrap peer, so it can reach A's share.
  b.start({"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()});
  const std::string token = must(read_api_token(HomeLayout::make(b.home())), "token");
  const auto port = static_cast<unsigned short>(b.api_port());

  const RunResult created = a.client({"--create-share", source.string()});
  if (created.status != 0) die("--create-share: " + created.err);
  // The client's key-value output supplies the cid and password used for every download below.
  auto share = kv_lines(created.out);
  std::printf("api_bench: B has %zu MiB to download from A; %d clients\n", static_cast<std::size_t>(mib), clients);

  const std::vector<std::string> targets{"/v1/status", "/v1/downloads"};
  for (const auto& target : targets) {
    // Warm-up runs a tenth of the requests, at least one per client, and its figures are dropped.
    hammer(port, token, target, clients, std::max(1, requests / 10));  // warm-up
    print_route(target, hammer(port, token, target, clients, requests), clients, "none");
  }
  const fs::path own = root / "own.bin";
  // Written once and shared again for each route, since each route's share is deleted during its
  // download.
  if (delete_share) write_random_file(own, mib << 20);
  for (const auto& target : targets) {
    // B's own share, to be deleted while the download runs.
    std::string own_share_id;
    if (delete_share) {
      const RunResult mine = b.client({"--create-share", own.string()});
      if (mine.status != 0) die("--create-share on B: " + mine.err);
      own_share_id = kv_lines(mine.out)["share_id"];
    }
    const RunResult started = b.client(
        {"--start-download", share["cid"], "--password", share["password"], "--target-dir", (root / "inbox").string()});
    if (started.status != 0) die("--start-download: " + started.err + started.out);
    const std::string task_id = kv_lines(started.out)["task_id"];
    // Set by the watcher when the task ends, and passed to hammer as the flag that stops the
    // clients.
    std::atomic<bool> done{false};
    std::string ended;
    double delete_secs = -1;
    const auto t0 = std::chrono::steady_clock::now();
    // The watcher polls with its own requests, apart from the measured clients. An unreadable
    // answer also counts as an end, and that fails the run below.
    std::thread watch([&] {
      // The task's own record, every 50 ms, until the download has ended.
      for (;;) {
        const auto [status, body] = api_call(port, token, http::verb::get, "/v1/downloads/" + task_id);
        const auto j = nlohmann::json::parse(body, nullptr, false);
        const std::string state = (status == 200 && j.is_object()) ? j.value("status", "") : "unreadable";
        if (state == "completed" || state == "failed" || state == "paused" || state == "unreadable") {
          ended = state;
          done = true;
          return;
        }
        const auto chunks = j.value("chunk_count", std::uint64_t{0});
        // Deletes once a quarter of the chunks has arrived, that is, completed times 4 is at least
        // chunk_count: 4096 chunks trigger at 1024. The chunks > 0 test waits until the count is
        // known, and clearing own_share_id makes the deletion happen once.
        if (!own_share_id.empty() && chunks > 0 && j.value("completed_chunks", std::uint64_t{0}) * 4 >= chunks) {
          const auto d0 = std::chrono::steady_clock::now();
          const auto [del_status, del_body] =
              api_call(port, token, http::verb::post, "/v1/shares/" + own_share_id, R"({"action":"delete"})");
          if (del_status != 200 || del_body.find("\"deleted\":true") == std::string::npos) {
            die("deleting B's share answered " + std::to_string(del_status) + " " + del_body);
          }
          delete_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
          own_share_id.clear();
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    // A limit of 1 << 30 requests per client leaves the stop flag as what ends the run.
    const RouteResult r = hammer(port, token, target, clients, 1 << 30, &done);
    watch.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Any end other than completed fails the run and leaves root and its logs in place.
    if (ended != "completed") die("download " + task_id + " ended " + ended + "; logs in " + root.string());
    std::printf("api_bench: download %s of %zu MiB completed in %.2f s (%.0f MB/s) under the load below\n",
                task_id.c_str(), static_cast<std::size_t>(mib), secs, static_cast<double>(mib << 20) / secs / 1e6);
    if (delete_share) {
      // delete_secs still at -1 means the task ended before the quarter mark was seen, so no
      // deletion was measured.
      if (delete_secs < 0) die("the download ended before B's share was deleted");
      std::printf("api_bench: B deleted its share of %zu MiB during the download; the request took %.3f s\n",
                  static_cast<std::size_t>(mib), delete_secs);
    }
    print_route(target, r, clients, "running");
    // The next route gets a download of its own.
    if (api_call(port, token, http::verb::delete_, "/v1/downloads/" + task_id).first != 200) die("delete " + task_id);
  }
  a.stop();
  b.stop();
  std::error_code ec;
  // Removal errors are collected in ec and ignored.
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

// The support code's failure hook, routed to die so every failure reads the same and exits with
// status 1.
[[noreturn]] void velquin::bench::bench_fail(const std::string& what) { die(what); }

int main(int argc, char** argv) {
  int clients = 32, requests = 300;
  bool with_download = false, delete_share = true;
  std::uint64_t mib = 1024;
  std::filesystem::path data_dir;
  // VELQUIN_PATH is the default program path, and --velquin replaces it.
  std::string velquin = VELQUIN_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--with-download") {
      with_download = true;
      continue;
    }
    if (k == "--no-delete") {
      delete_share = false;
      continue;
    }
    // Every other option takes the next argument as its value.
    if (i + 1 >= argc) die(k + " needs a value");
    const std::string v = argv[++i];
    // atoi and strtoull give 0 for text without a leading number, which the positivity check below
    // rejects.
    if (k == "--clients") clients = std::atoi(v.c_str());
    else if (k == "--requests") requests = std::atoi(v.c_str());
    else if (k == "--mib") mib = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--dir") data_dir = v;
    else if (k == "--velquin") velquin = v;
    else die("unknown option " + k);
  }
  if (clients <= 0 || requests <= 0 || mib == 0) die("--clients, --requests and --mib must be positive");
  if (with_download) return run_with_download(clients, requests, mib, data_dir, velquin, delete_share);
  // In-process mode: one temporary home and one API server running on this process's own
  // io_context.
  const auto dir = make_temp();
  const auto [cid, manifest] = remote_manifest(dir);

  asio::io_context io;
  // Two worker threads, passed to SharedRuntime as its second executor.
  asio::thread_pool pool{2};
  auto config = must(AppConfig::load_or_create(dir / "home"), "config");
  auto rt = must(AppRuntime::bootstrap(std::move(config)), "bootstrap");
  // 100 tasks of one identifier: each finished one makes room for the next.
  for (int i = 0; i < 100; ++i) {
    auto task = must(prepare_download_from_manifest(rt, cid, manifest, std::nullopt), "prepare download");
    // As in the download mode, the last task is left waiting.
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
  parts.downloads = std::make_shared<Downloads>(io.get_executor(), runtime, parts.swarm);
  parts.shares = std::make_shared<Shares>(io.get_executor(), runtime, parts.swarm,
                                          std::make_shared<SharePool>(SharePoolOptions{.workers = 1}));
  // Port 0 lets the system choose free ports; the API's actual port arrives through on_listening.
  parts.listen_addr = "/ip4/127.0.0.1/tcp/0";
  parts.api_addr = "127.0.0.1:0";
  parts.api_token = token;
  ApiState state = make_api_state(std::move(parts));
  std::promise<unsigned short> listening;
  api::ServeOptions options;
  options.on_listening = [&](unsigned short p) { listening.set_value(p); };
  // use_future gives a future that becomes ready when serve returns, which the shutdown below
  // waits on.
  auto served = asio::co_spawn(io, api::serve(state, std::move(options)), asio::use_future);
  std::thread loop([&] { io.run(); });
  // Blocks until the server reports its port, so no client connects before it is listening.
  const unsigned short port = listening.get_future().get();

  for (const std::string target : {"/v1/status", "/v1/downloads"}) {
    hammer(port, token, target, clients, std::max(1, requests / 10));  // warm-up
    print_route(target, hammer(port, token, target, clients, requests), clients, nullptr);
  }

  // The shutdown is posted so that it runs on the io thread that serve runs on; serve then
  // returns.
  asio::post(io, [s = state] {
    if (s.shutdown->sender) s.shutdown->sender->fire();
  });
  served.wait();
  // io.stop ends run() even if other work is still queued, so loop.join can return.
  io.stop();
  loop.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
