#pragma once
// What the benchmarks that run whole `velquin` services share: the client's
// plain-text output, incompressible test data, the check that only loopback
// is present, a service on a home of its own with fixed ports, and one
// request to its control API.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store/api_token.hpp"
#include "tests/e2e/client_output.hpp"
#include "tests/e2e/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"

namespace velquin::bench {

// Reports a failure and ends the program; each benchmark defines it.
[[noreturn]] void bench_fail(const std::string& what);

using e2e::kv_lines;
using e2e::list_fields;
using testing::slurp;

// `size` pseudo-random bytes (incompressible for the purpose), other ones every run.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
  const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (!testing::write_pattern_file(path, size, seed)) bench_fail("cannot write " + path.string());
}

// Fixed ports and loopback only: refuses to run beside any interface but lo.
// `command` is how to run the benchmark inside a namespace of its own.
inline void require_private_network(const std::string& command) {
  // /proc/net/dev lists the interfaces of this process's namespace (/sys/class/net may show the host's).
  std::istringstream in(slurp("/proc/net/dev"));
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;  // two header lines
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") bench_fail("interface " + name + " present: run inside a network namespace (" + command + ")");
  }
}

// A `velquin --daemon` on a home of its own, its API and swarm on fixed loopback ports.
class Service {
 public:
  Service(std::string velquin, std::filesystem::path home, std::filesystem::path log, int api_port, int swarm_port)
      : velquin_(std::move(velquin)),
        home_(std::move(home)),
        log_(std::move(log)),
        api_port_(api_port),
        swarm_port_(swarm_port) {}

  std::string swarm_addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(swarm_port_); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& log() const { return log_; }
  int api_port() const { return api_port_; }
  const std::string& peer_id() const { return peer_id_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  e2e::RunResult client(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--home", home_.string()});
    return e2e::run_program(velquin_, std::move(args), {"VELQUIN_LOG=warn"});
  }

  // Creates the home and points its API at this service's port.
  void prepare() {
    const e2e::RunResult r = client({});
    if (r.status != 0) bench_fail("cannot create home " + home_.string() + ": " + r.err);
    const std::filesystem::path cfg = home_ / "config/config.json";
    std::string text = slurp(cfg);
    const auto at = text.find("127.0.0.1:4370");
    if (at == std::string::npos) bench_fail("no default API address in " + cfg.string());
    text.replace(at, 14, "127.0.0.1:" + std::to_string(api_port_));
    std::ofstream(cfg, std::ios::binary | std::ios::trunc) << text;
  }

  // Starts the service and waits (at most 60 s) until its API answers.
  void start(std::vector<std::string> extra, const std::string& log_filter = "warn") {
    using namespace std::chrono_literals;
    std::vector<std::string> args{"--home", home_.string(), "--daemon", "--listen-addr", swarm_addr()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(velquin_, args, log_, std::vector<std::string>{"VELQUIN_LOG=" + log_filter});
    if (process_->pid() <= 0) bench_fail("cannot start " + velquin_);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (process_->wait_for(0ms)) bench_fail("the service ended at start; log " + log_.string());
      const e2e::RunResult r = client({"--status"});
      if (r.status == 0) {
        peer_id_ = kv_lines(r.out)["peer_id"];
        if (!peer_id_.empty()) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    bench_fail("the service did not answer in 60 s; log " + log_.string());
  }

  void stop() {
    using namespace std::chrono_literals;
    if (!process_) return;
    process_->signal(SIGTERM);
    if (!process_->wait_for(20s)) {
      process_->signal(SIGKILL);
      process_->wait();
    }
  }

 private:
  std::string velquin_;
  std::filesystem::path home_;
  std::filesystem::path log_;
  int api_port_;
  int swarm_port_;
  std::string peer_id_;
  std::optional<e2e::Background> process_;
};

// The control API's token of the service whose home is `home`.
inline std::string read_token(const std::filesystem::path& home) {
  auto token = read_api_token(HomeLayout::make(home));
  if (!token) bench_fail("cannot read the API token of " + home.string() + ": " + token.error().full());
  return *token;
}

// One request to the control API on 127.0.0.1:`port`, on a connection of its
// own; the answer's status and body.
inline std::pair<unsigned, std::string> api_call(unsigned short port, const std::string& token,
                                                 boost::beast::http::verb verb, const std::string& target,
                                                 const std::string& json_body = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  if (!json_body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = json_body;
  }
  req.prepare_payload();
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {res.result_int(), res.body()};
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// CPU seconds (user + system) of every thread of `pid`, keyed "name/tid" (the
// pools' threads share the program's name, so one busy thread stays visible).
inline std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = slurp(t.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (fields.size() < 13) continue;
    out[name + "/" + t.path().filename().string()] +=
        (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
  }
  return out;
}

inline void print_threads(const char* who, const std::map<std::string, double>& before,
                          const std::map<std::string, double>& after, double wall) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, cpu] : after) {
    const auto it = before.find(name);
    const double d = cpu - (it == before.end() ? 0.0 : it->second);
    if (d >= 0.01) rows.emplace_back(d, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  double total = 0;
  for (const auto& r : rows) total += r.first;
  std::printf("  %s CPU during the download: %.2f s (%.0f%% of wall); busiest threads (name/tid=s):", who, total,
              100.0 * total / wall);
  for (std::size_t i = 0; i < rows.size() && i < 6; ++i)
    std::printf(" %s=%.2f(%.0f%%)", rows[i].second.c_str(), rows[i].first, 100.0 * rows[i].first / wall);
  std::printf("\n");
}

}  // namespace velquin::bench
