// The whole transfer of one download between two node services, as a user runs
// it: two `velquin --daemon` processes on fresh homes with loopback addresses,
// B bootstrapped from A; A shares a file of random bytes, B downloads it with
// the share's password and the program polls the task on B's control API.
//
//   transfer_bench [--mib N] [--runs N] [--dir DIR] [--velquin PATH] [--poll-ms N]
//                  [--anchors DIR] [--keep] [--log-a FILTER] [--log-b FILTER]
//
// Printed per run: the share's creation time; MB/s (1e6 bytes) from B's first
// Bitswap want (the first "bitswap_query_dispatched" of B's log, timestamped by
// the service itself) to the moment B's control API shows the task completed
// (asked every --poll-ms, 20 ms by default), and from the start request to
// that moment; the peak RSS (VmHWM) of both services; and the CPU time each
// service's threads spent during the download, by thread name. The file B
// wrote is then checked byte for byte against A's (and with
// `--verify-download`); a run that fails either check fails the program.
//
// `--log-a`/`--log-b` set the services' VELQUIN_LOG filters (B's must keep
// velquin::swarm_loop at debug for the timing from the first want).
//
// `--anchors DIR` also runs DIR/bench_wormhole.sh and DIR/bench_libtorrent.sh
// (one run each at the same size) and prints both of our MB/s figures against
// theirs, whose times span their whole transfer command; their Debian
// packages are not part of the project's setup, so a clear note is printed
// when they are missing.
//
// Data (source file, homes, download) lives under DIR, by default /dev/shm
// when it exists. The services listen on fixed loopback ports, so run it
// inside a network namespace (it refuses to run beside any other interface):
//   scripts/netns-run build-release/bench/transfer_bench
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/service_bench_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velquin::e2e::run_program;
using velquin::e2e::RunResult;
using namespace velquin::bench;
using SysTime = std::chrono::system_clock::time_point;

struct Options {
  std::size_t mib = 1024;
  std::size_t runs = 1;
  fs::path dir;
  std::string velquin = VELQUIN_PATH;
  int poll_ms = 20;
  fs::path anchors;
  bool keep = false;
  std::string log_a = "info";
  std::string log_b = "info,velquin::swarm_loop=debug";
};

// The run's data directory; on failure only the services' logs are kept there.
fs::path g_root;
bool g_keep = false;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "transfer_bench: " << what << '\n';
  if (!g_root.empty() && !g_keep) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (const auto& e : fs::recursive_directory_iterator(g_root, ec))
      if (e.is_regular_file(ec) && e.path().extension() != ".log") doomed.push_back(e.path());
    for (const auto& p : doomed) fs::remove(p, ec);
    std::cerr << "transfer_bench: logs kept in " << g_root.string() << '\n';
  }
  std::exit(1);
}

bool files_identical(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

// The service's own timestamp of a log line ("2026-01-02T03:04:05.123456Z ...").
std::optional<SysTime> log_time(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

std::optional<SysTime> first_log_time(const fs::path& log, const std::string& event) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + event) != std::string::npos) return log_time(line);
  }
  return std::nullopt;
}

double seconds(SysTime a, SysTime b) { return std::chrono::duration<double>(b - a).count(); }

struct RunResultFigures {
  double share_s = 0;
  double from_want_mbs = 0;
  double from_request_mbs = 0;
  long rss_a_kib = 0;
  long rss_b_kib = 0;
};

RunResultFigures one_run(const Options& o, const fs::path& root, const fs::path& source, std::size_t run) {
  const fs::path dir = root / ("run-" + std::to_string(run));
  fs::create_directories(dir / "inbox");
  const std::uint64_t size = static_cast<std::uint64_t>(o.mib) << 20;
  Service a(o.velquin, dir / "a", dir / "a.log", 4371, 4311);
  Service b(o.velquin, dir / "b", dir / "b.log", 4372, 4312);
  a.prepare();
  b.prepare();
  a.start({}, o.log_a);
  // B's swarm loop at debug level logs each want as it is sent, timestamped.
  b.start({"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()}, o.log_b);

  auto t = std::chrono::steady_clock::now();
  const RunResult created = a.client({"--create-share", source.string()});
  if (created.status != 0) fail("--create-share: " + created.err);
  RunResultFigures f;
  f.share_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  auto share = kv_lines(created.out);
  // What the source file and the share wrote goes to the disk before the
  // download starts, so that the download does not share the disk with the
  // writeback of the share it follows (nothing to do on tmpfs).
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }

  const auto a_cpu0 = thread_cpu(a.pid());
  const auto b_cpu0 = thread_cpu(b.pid());
  const SysTime requested = std::chrono::system_clock::now();
  const RunResult started = b.client(
      {"--start-download", share["cid"], "--password", share["password"], "--target-dir", (dir / "inbox").string()});
  if (started.status != 0) fail("--start-download: " + started.err);
  const std::string task_id = kv_lines(started.out)["task_id"];

  // The task's record straight from B's control API: a client process per
  // poll would take tens of milliseconds of its own to answer.
  const std::string token = read_token(b.home());
  std::string status, chunks;
  SysTime done{};
  const auto until = std::chrono::steady_clock::now() + 30min;
  for (;;) {
    const auto [code, body] = api_call(static_cast<unsigned short>(b.api_port()), token, boost::beast::http::verb::get,
                                       "/v1/downloads/" + task_id);
    done = std::chrono::system_clock::now();
    const auto j = nlohmann::json::parse(body, nullptr, false);
    status = code == 200 && j.is_object() ? j.value("status", "") : "unreadable (HTTP " + std::to_string(code) + ")";
    chunks = std::to_string(j.is_object() ? j.value("completed_chunks", std::uint64_t{0}) : 0) + "/" +
             std::to_string(j.is_object() ? j.value("chunk_count", std::uint64_t{0}) : 0);
    if (status == "completed") break;
    if (status == "failed" || status.starts_with("unreadable"))
      fail("download " + task_id + " ended " + status + "; logs in " + dir.string());
    if (std::chrono::steady_clock::now() > until)
      fail("download " + task_id + " still " + status + " after 30 minutes; logs in " + dir.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
  }
  const auto a_cpu1 = thread_cpu(a.pid());
  const auto b_cpu1 = thread_cpu(b.pid());
  f.rss_a_kib = status_kib(a.pid(), "VmHWM");
  f.rss_b_kib = status_kib(b.pid(), "VmHWM");

  const RunResult verified = b.client({"--verify-download", task_id});
  const auto v = kv_lines(verified.out);
  const auto inspected = kv_lines(b.client({"--inspect-download", task_id}).out);
  const bool same = files_identical(source, inspected.count("final") ? fs::path(inspected.at("final")) : fs::path());
  a.stop();
  b.stop();
  if (verified.status != 0 || v.count("file_size_matches") == 0 || v.at("file_size_matches") != "true")
    fail("--verify-download: " + verified.out + verified.err);
  if (!same) fail("the downloaded file differs from the shared one; logs in " + dir.string());

  const double wall_request = seconds(requested, done);
  f.from_request_mbs = static_cast<double>(size) / wall_request / 1e6;
  const auto first_want = first_log_time(b.log(), "bitswap_query_dispatched");
  std::printf("run %zu: %zu MiB shared in %.2f s; chunks %s\n", run, o.mib, f.share_s, chunks.c_str());
  if (first_want) {
    const double wall_want = seconds(*first_want, done);
    f.from_want_mbs = static_cast<double>(size) / wall_want / 1e6;
    std::printf("  first want %.3f s after the start request\n", seconds(requested, *first_want));
    std::printf("  %.1f MB/s from the first want to the completed file (%.3f s)\n", f.from_want_mbs, wall_want);
  } else {
    std::printf("  (no \"bitswap_query_dispatched\" in B's log: timed from the start request only)\n");
  }
  std::printf("  %.1f MB/s from the start request to the completed file (%.3f s; task polled every %d ms)\n",
              f.from_request_mbs, wall_request, o.poll_ms);
  std::printf("  file verified (--verify-download and byte for byte)\n");
  std::printf("  peak RSS: A (sharing) %.1f MiB, B (downloading) %.1f MiB\n", f.rss_a_kib / 1024.0,
              f.rss_b_kib / 1024.0);
  print_threads("A", a_cpu0, a_cpu1, wall_request);
  print_threads("B", b_cpu0, b_cpu1, wall_request);
  if (!o.keep) fs::remove_all(dir);
  return f;
}

// The median MB/s of every tool in an anchors results.tsv (MB = 1e6 bytes).
std::map<std::string, double> anchor_medians(const fs::path& tsv) {
  std::map<std::string, std::vector<double>> all;
  std::istringstream in(slurp(tsv));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    std::string c;
    while (std::getline(l, c, '\t')) cols.push_back(c);
    if (cols.size() < 4) continue;
    const double bytes = std::atof(cols[2].c_str()), wall = std::atof(cols[3].c_str());
    if (wall > 0) all[cols[0]].push_back(bytes / wall / 1e6);
  }
  std::map<std::string, double> out;
  for (auto& [tool, v] : all) {
    std::sort(v.begin(), v.end());
    out[tool] = v[v.size() / 2];
  }
  return out;
}

bool have_program(const std::string& name) { return run_program("/bin/sh", {"-c", "command -v " + name}).status == 0; }

// The tools' times span their whole transfer command, set-up included, so each
// ratio is printed twice: against our figure from the first want (the aim's
// measure) and against our figure from the start request, which includes the
// password step and the manifest fetch as theirs include their handshakes.
void run_anchors(const Options& o, const fs::path& root, double ours_from_want, double ours_from_request) {
  std::vector<std::string> missing;
  if (!have_program("wormhole")) missing.push_back("magic-wormhole");
  if (run_program("/usr/bin/python3", {"-c", "import wormhole_mailbox_server"}).status != 0)
    missing.push_back("python3-magic-wormhole-mailbox-server");
  if (run_program("/usr/bin/python3", {"-c", "import wormhole_transit_relay"}).status != 0)
    missing.push_back("magic-wormhole-transit-relay");
  if (run_program("/usr/bin/python3", {"-c", "import libtorrent"}).status != 0) missing.push_back("python3-libtorrent");
  if (!have_program("socat")) missing.push_back("socat");
  if (!missing.empty()) {
    std::printf("anchors: not run; missing Debian packages:");
    for (const auto& m : missing) std::printf(" %s", m.c_str());
    std::printf(" (scripts/bench-setup installs them)\n");
    return;
  }
  const fs::path results = root / "anchors-results";
  fs::create_directories(results);
  const std::vector<std::string> env{"RESULTS_DIR=" + results.string(), "RUNS=1",
                                     "FILE_SIZE=" + std::to_string(o.mib) + "M",
                                     "DATA_DIR=" + (root / "anchors-data").string()};
  for (const char* script : {"bench_wormhole.sh", "bench_libtorrent.sh"}) {
    std::printf("anchors: running %s\n", script);
    std::fflush(stdout);
    const RunResult r = run_program("/bin/bash", {(o.anchors / script).string()}, env);
    std::fputs(r.out.c_str(), stdout);
    if (r.status != 0) std::printf("anchors: %s failed (%d): %s\n", script, r.status, r.err.c_str());
  }
  for (const auto& [tool, mbs] : anchor_medians(results / "results.tsv")) {
    std::printf("anchors: %-28s %8.1f MB/s; velquin/%s = %.2f (from the first want), %.2f (from the start request)\n",
                tool.c_str(), mbs, tool.c_str(), ours_from_want / mbs, ours_from_request / mbs);
  }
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
    else if (a == "--runs") o.runs = std::stoul(value());
    else if (a == "--dir") o.dir = value();
    else if (a == "--velquin") o.velquin = value();
    else if (a == "--poll-ms") o.poll_ms = std::stoi(value());
    else if (a == "--anchors") o.anchors = value();
    else if (a == "--keep") o.keep = true;
    else if (a == "--log-a") o.log_a = value();
    else if (a == "--log-b") o.log_b = value();
    else if (a == "--help" || a == "-h") {
      std::puts(
          "transfer_bench [--mib N (1024)] [--runs N (1)] [--dir DIR (/dev/shm or the temp dir)] "
          "[--velquin PATH] [--poll-ms N (20)] [--anchors DIR] [--keep] [--log-a FILTER] [--log-b FILTER]");
      std::exit(0);
    } else fail("unknown option " + a);
  }
  if (o.mib == 0 || o.runs == 0 || o.poll_ms <= 0) fail("--mib, --runs and --poll-ms must be positive");
  if (o.dir.empty()) o.dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return o;
}

}  // namespace

[[noreturn]] void velquin::bench::bench_fail(const std::string& what) { ::fail(what); }

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  require_private_network("scripts/netns-run build-release/bench/transfer_bench");
  const fs::path root = o.dir / ("velquin-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  g_root = root;
  g_keep = o.keep;
  const fs::path source = root / "shared.bin";
  std::printf("transfer_bench: %zu MiB of random bytes in %s, %zu run(s), velquin %s\n", o.mib, root.c_str(), o.runs,
              o.velquin.c_str());
  std::fflush(stdout);
  write_random_file(source, static_cast<std::uint64_t>(o.mib) << 20);

  std::vector<RunResultFigures> figures;
  for (std::size_t run = 1; run <= o.runs; ++run) {
    figures.push_back(one_run(o, root, source, run));
    std::fflush(stdout);
  }
  auto by = [&](auto member) {
    std::vector<double> v;
    for (const auto& f : figures) v.push_back(static_cast<double>(f.*member));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double want_mbs = by(&RunResultFigures::from_want_mbs);
  const double ours = want_mbs > 0 ? want_mbs : by(&RunResultFigures::from_request_mbs);
  const double rss_a = by(&RunResultFigures::rss_a_kib) / 1024.0, rss_b = by(&RunResultFigures::rss_b_kib) / 1024.0;
  std::printf(
      "median of %zu: %.1f MB/s (%s), peak RSS A %.1f MiB, B %.1f MiB; aims >= 1000 MB/s %s, "
      "<= 128 MiB each %s\n",
      figures.size(), ours, want_mbs > 0 ? "from the first want" : "from the start request", rss_a, rss_b,
      ours >= 1000 ? "met" : "missed", rss_a <= 128 && rss_b <= 128 ? "met" : "missed");
  std::fflush(stdout);
  if (!o.anchors.empty()) run_anchors(o, root, ours, by(&RunResultFigures::from_request_mbs));
  if (!o.keep) fs::remove_all(root);
  return 0;
}
