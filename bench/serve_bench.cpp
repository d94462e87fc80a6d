// One `velquin --daemon` serving N others at once, as friends on one machine
// use it: A shares a file of random bytes, its chunk files are dropped from
// the page cache (as after a reboot), and N downloaders bootstrapped from A
// start the download at the same moment; meanwhile a client asks A's
// GET /v1/status every --poll-ms.
//
//   serve_bench [--mib N] [--downloaders LIST] [--dir DIR] [--downloaders-dir DIR] [--velquin PATH]
//               [--poll-ms N] [--keep]
//
// Printed per N of LIST (default 1,3,6): MB/s (1e6 bytes) of all downloads
// together, from the first start request to the last completed task, and each
// downloader's own; A's API latency during the downloads (p50, p99, max over
// the requests); A's peak RSS (VmHWM); the CPU time of A's threads during the
// downloads; and the load average when the run began (the machine may be
// shared). Each download is checked with --verify-download.
//
// The homes live under DIR (default: the temporary directory), which should be
// a disk (ext4) for the cold-cache figures; the program says which file
// system it found. --downloaders-dir puts the downloaders' homes and inboxes
// elsewhere (default: DIR): friends write to disks of their own, while on one
// machine N downloaders share its one disk, whose writeback then bounds the
// figure before the provider does; a tmpfs there leaves the disk to A's
// cold reads. The cache is dropped for A's chunk files only
// (posix_fadvise DONTNEED after syncfs), leaving the rest of the machine's
// cache alone. The services listen on fixed loopback ports, so run it inside
// a network namespace of its own:
//   scripts/netns-run build-release/bench/serve_bench
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/service_bench_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquin::e2e::RunResult;
using namespace velquin::bench;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t mib = 1024;
  std::vector<std::size_t> downloaders{1, 3, 6};
  fs::path dir;
  fs::path downloaders_dir;
  std::string velquin = VELQUIN_PATH;
  int poll_ms = 20;
  bool keep = false;
};

fs::path g_root, g_root_b;
bool g_keep = false;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "serve_bench: " << what << '\n';
  if (!g_root.empty() && !g_keep) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (const auto& root : {g_root, g_root_b}) {
      if (root.empty()) continue;
      for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.is_regular_file(ec) && e.path().extension() != ".log") doomed.push_back(e.path());
      std::cerr << "serve_bench: logs kept in " << root.string() << '\n';
    }
    for (const auto& p : doomed) fs::remove(p, ec);
  }
  std::exit(1);
}

std::string file_system(const fs::path& dir) {
  struct statfs s {};
  if (::statfs(dir.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    default: return "other";
  }
}

// Writes what is dirty under `dir` to the disk, then drops every regular
// file under it from the page cache; returns how many bytes were dropped.
std::uint64_t drop_cache(const fs::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) bytes += e.file_size(ec);
    ::close(fd);
  }
  return bytes;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::string s = slurp("/proc/loadavg");
  const auto n = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return n == std::string::npos ? s : s.substr(0, n);
}

struct Figures {
  double together_mbs = 0;
  double api_p99_ms = 0, api_max_ms = 0;
  long rss_a_kib = 0;
};

Figures one_run(const Options& o, const fs::path& root, const fs::path& root_b, const fs::path& source, std::size_t n) {
  const fs::path dir = root / ("n" + std::to_string(n));
  const fs::path dir_b = root_b / ("n" + std::to_string(n));
  const std::uint64_t size = static_cast<std::uint64_t>(o.mib) << 20;
  const std::string load = load_average();
  Service a(o.velquin, dir / "a", dir / "a.log", 4371, 4311);
  a.prepare();
  a.start({}, "info");
  std::vector<std::unique_ptr<Service>> bs;
  for (std::size_t i = 0; i < n; ++i) {
    const auto name = "b" + std::to_string(i);
    fs::create_directories(dir_b / (name + "-inbox"));
    bs.push_back(std::make_unique<Service>(o.velquin, dir_b / name, dir_b / (name + ".log"), 4372 + static_cast<int>(i),
                                           4312 + static_cast<int>(i)));
    bs.back()->prepare();
    bs.back()->start({"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()}, "info");
  }
  const RunResult created = a.client({"--create-share", source.string()});
  if (created.status != 0) fail("--create-share: " + created.err);
  auto share = kv_lines(created.out);
  const std::uint64_t dropped = drop_cache(a.home());

  // A's API, asked every poll_ms on a connection per request, as a client does.
  const std::string token_a = read_token(a.home());
  std::atomic<bool> polling{true};
  std::vector<double> latencies;
  std::thread poller([&] {
    while (polling) {
      const auto t0 = Clock::now();
      const auto [code, body] =
          api_call(static_cast<unsigned short>(a.api_port()), token_a, boost::beast::http::verb::get, "/v1/status");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (code == 200) latencies.push_back(ms);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(o.poll_ms));
    }
  });

  const auto a_cpu0 = thread_cpu(a.pid());
  // Every download is started at the same moment, each from a thread of its own.
  std::vector<std::string> tasks(n);
  std::vector<std::string> errors(n);
  const auto requested = Clock::now();
  {
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < n; ++i) {
      starters.emplace_back([&, i] {
        const RunResult r = bs[i]->client({"--start-download", share["cid"], "--password", share["password"],
                                           "--target-dir", (dir_b / ("b" + std::to_string(i) + "-inbox")).string()});
        if (r.status != 0) errors[i] = r.err + r.out;
        else tasks[i] = kv_lines(r.out)["task_id"];
      });
    }
    for (auto& t : starters) t.join();
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!errors[i].empty()) fail("--start-download on b" + std::to_string(i) + ": " + errors[i]);

  std::vector<std::optional<Clock::time_point>> done(n);
  std::vector<std::string> tokens;
  for (const auto& b : bs) tokens.push_back(read_token(b->home()));
  const auto until = Clock::now() + 30min;
  for (std::size_t left = n; left > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      const auto [code, body] = api_call(static_cast<unsigned short>(bs[i]->api_port()), tokens[i],
                                         boost::beast::http::verb::get, "/v1/downloads/" + tasks[i]);
      const auto j = nlohmann::json::parse(body, nullptr, false);
      const std::string status = code == 200 && j.is_object() ? j.value("status", "") : "unreadable";
      if (status == "completed") {
        done[i] = Clock::now();
        --left;
      } else if (status == "failed" || status == "unreadable") {
        fail("download on b" + std::to_string(i) + " ended " + status + "; logs in " + dir_b.string());
      }
    }
    if (Clock::now() > until) fail("downloads not done after 30 minutes; logs in " + dir.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
  }
  const auto last = *std::max_element(done.begin(), done.end());
  polling = false;
  poller.join();
  const auto a_cpu1 = thread_cpu(a.pid());
  Figures f;
  f.rss_a_kib = status_kib(a.pid(), "VmHWM");

  for (std::size_t i = 0; i < n; ++i) {
    const RunResult verified = bs[i]->client({"--verify-download", tasks[i]});
    const auto v = kv_lines(verified.out);
    if (verified.status != 0 || v.count("file_size_matches") == 0 || v.at("file_size_matches") != "true")
      fail("--verify-download on b" + std::to_string(i) + ": " + verified.out + verified.err);
  }
  a.stop();
  for (auto& b : bs) b->stop();

  const double wall = std::chrono::duration<double>(*last - requested).count();
  f.together_mbs = static_cast<double>(size * n) / wall / 1e6;
  f.api_p99_ms = percentile(latencies, 0.99);
  f.api_max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("N=%zu (load average %s at the start; %.0f MiB of chunk files dropped from the cache)\n", n, load.c_str(),
              static_cast<double>(dropped) / 1048576.0);
  std::printf("  together %.1f MB/s (%zu x %zu MiB in %.3f s from the start requests); each:", f.together_mbs, n, o.mib,
              wall);
  for (std::size_t i = 0; i < n; ++i)
    std::printf(" %.1f", static_cast<double>(size) / std::chrono::duration<double>(*done[i] - requested).count() / 1e6);
  std::printf(" MB/s\n");
  std::printf("  A's GET /v1/status every %d ms: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", o.poll_ms,
              latencies.size(), percentile(latencies, 0.5), f.api_p99_ms, f.api_max_ms);
  std::printf("  A's peak RSS %.1f MiB\n", static_cast<double>(f.rss_a_kib) / 1024.0);
  print_threads("A", a_cpu0, a_cpu1, wall);
  std::fflush(stdout);
  if (!o.keep) {
    fs::remove_all(dir);
    fs::remove_all(dir_b);
  }
  return f;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mib") o.mib = std::stoul(value());
    else if (a == "--downloaders") {
      o.downloaders.clear();
      std::istringstream in(value());
      std::string n;
      while (std::getline(in, n, ',')) o.downloaders.push_back(std::stoul(n));
    } else if (a == "--dir") o.dir = value();
    else if (a == "--downloaders-dir") o.downloaders_dir = value();
    else if (a == "--velquin") o.velquin = value();
    else if (a == "--poll-ms") o.poll_ms = std::stoi(value());
    else if (a == "--keep") o.keep = true;
    else if (a == "--help" || a == "-h") {
      std::puts(
          "serve_bench [--mib N (1024)] [--downloaders LIST (1,3,6)] [--dir DIR (the temp dir)] "
          "[--downloaders-dir DIR (DIR)] [--velquin PATH] [--poll-ms N (20)] [--keep]");
      std::exit(0);
    } else fail("unknown option " + a);
  }
  if (o.mib == 0 || o.poll_ms <= 0 || o.downloaders.empty()) fail("--mib, --poll-ms and --downloaders must be set");
  for (auto n : o.downloaders)
    if (n == 0 || n > 50) fail("each of --downloaders must be from 1 to 50");
  if (o.dir.empty()) o.dir = fs::temp_directory_path();
  if (o.downloaders_dir.empty()) o.downloaders_dir = o.dir;
  return o;
}

}  // namespace

[[noreturn]] void velquin::bench::bench_fail(const std::string& what) { ::fail(what); }

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  require_private_network("scripts/netns-run build-release/bench/serve_bench");
  const fs::path root = o.dir / ("velquin-serve-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  g_root = root;
  const fs::path root_b = o.downloaders_dir / root.filename() / "downloaders";
  fs::create_directories(root_b);
  g_root_b = root_b.parent_path() == root ? fs::path() : root_b.parent_path();
  g_keep = o.keep;
  const fs::path source = root / "shared.bin";
  std::printf("serve_bench: %zu MiB of random bytes in %s (%s), the downloaders in %s (%s), velquin %s\n", o.mib,
              root.c_str(), file_system(root).c_str(), root_b.c_str(), file_system(root_b).c_str(), o.velquin.c_str());
  std::fflush(stdout);
  write_random_file(source, static_cast<std::uint64_t>(o.mib) << 20);
  std::vector<std::pair<std::size_t, Figures>> all;
  for (auto n : o.downloaders) all.emplace_back(n, one_run(o, root, root_b, source, n));
  const Figures* one = nullptr;
  for (const auto& [n, f] : all)
    if (n == 1) one = &f;
  for (const auto& [n, f] : all) {
    std::printf("summary N=%zu: %.1f MB/s together", n, f.together_mbs);
    if (one && n > 1) std::printf(" (%.2fx N=1)", f.together_mbs / one->together_mbs);
    std::printf(", A's API p99 %.2f ms max %.2f ms, A's peak RSS %.1f MiB\n", f.api_p99_ms, f.api_max_ms,
                static_cast<double>(f.rss_a_kib) / 1024.0);
  }
  if (!o.keep) {
    fs::remove_all(root);
    if (!g_root_b.empty()) fs::remove_all(g_root_b);
  }
  return 0;
}
