// Perf-protocol throughput on loopback: two of our nodes (p2p-peer) against
// two js-libp2p nodes (tests/interop/js_peer.mjs), each pair as two processes,
// printed side by side.
//
//   p2p_perf_bench [--bytes N] [--runs N]
//
// Both pairs move the same --bytes per direction (default 1 GiB) and are
// timed the same way: by their client, from opening the perf stream to the
// end of the transfer. With --runs N (default 3) each pair runs N times,
// alternating with the other pair, and the medians are printed: other work
// on the machine makes single runs vary by tens of percent.
//
// Run it inside a network namespace to keep it off every real interface:
//   scripts/netns-run build-release/bench/p2p_perf_bench
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
};

Child spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0], {}};
}

// The next stdout line of `c` as JSON; nullopt at its end or after `timeout_ms`.
std::optional<nlohmann::json> next_line(Child& c, int timeout_ms) {
  for (;;) {
    if (auto nl = c.buf.find('\n'); nl != std::string::npos) {
      auto line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      try {
        return nlohmann::json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
    }
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char tmp[4096];
    const ssize_t n = read(c.out, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    c.buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.out >= 0) close(c.out);
  c = {};
}

struct Result {
  double upload_mbs = 0;
  double download_mbs = 0;
};

// Starts `listen`, runs an upload and a download of `bytes` with `client` + args, and returns MB/s.
std::optional<Result> measure(const std::string& name, std::vector<std::string> listen,
                              const std::vector<std::string>& client, std::uint64_t bytes) {
  Child server = spawn(listen);
  auto hello = next_line(server, 20000);
  if (!hello || hello->value("event", "") != "listening") {
    std::cerr << name << ": listener did not start\n";
    stop(server);
    return std::nullopt;
  }
  const std::string addr = (*hello)["addrs"][0];
  Result r;
  for (int dir = 0; dir < 2; ++dir) {
    const std::string up = dir == 0 ? std::to_string(bytes) : "0";
    const std::string down = dir == 0 ? "0" : std::to_string(bytes);
    auto argv = client;
    if (argv.front() == NODE_PATH) {  // js_peer.mjs takes positional arguments
      argv.insert(argv.end(), {addr, up, down});
    } else {
      argv.insert(argv.end(), {"--peer", addr, "--upload", up, "--download", down});
    }
    Child c = spawn(argv);
    auto line = next_line(c, 600000);
    stop(c);
    if (!line || line->value("event", "") != "perf") {
      std::cerr << name << ": perf run failed" << (line ? ": " + line->dump() : std::string()) << "\n";
      stop(server);
      return std::nullopt;
    }
    const double mbs = static_cast<double>(bytes) / 1e6 / (*line)["seconds"].get<double>();
    (dir == 0 ? r.upload_mbs : r.download_mbs) = mbs;
  }
  stop(server);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30;
  int runs = 3;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      bytes = std::stoull(argv[i + 1]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[i + 1]));
    } else {
      std::cerr << "usage: p2p_perf_bench [--bytes N] [--runs N]\n";
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string peer = P2P_PEER_PATH;
  const std::string js_dir = JS_PEERS_DIR;
  const std::vector<std::string> node{NODE_PATH, "--import", js_dir + "/polyfill.mjs", js_dir + "/js_peer.mjs"};

  auto js_listen = node;
  js_listen.insert(js_listen.end(), {"listen", "/ip4/127.0.0.1/tcp/0"});
  auto js_client = node;
  js_client.push_back("perf");
  std::vector<double> ours_up, ours_down, js_up, js_down;
  for (int r = 0; r < runs; ++r) {
    auto o = measure("ours", {peer, "listen", "--listen", "/ip4/127.0.0.1/tcp/0"}, {peer, "perf"}, bytes);
    auto j = measure("js-libp2p", js_listen, js_client, bytes);
    if (!o || !j) return 1;
    ours_up.push_back(o->upload_mbs);
    ours_down.push_back(o->download_mbs);
    js_up.push_back(j->upload_mbs);
    js_down.push_back(j->download_mbs);
  }
  const Result ours{median(ours_up), median(ours_down)};
  const Result js{median(js_up), median(js_down)};

  std::printf(
      "perf /perf/1.0.0 over TCP + Noise + Yamux on loopback, %llu bytes per direction for each pair "
      "(MB/s = 10^6 bytes per second, median of %d)\n",
      static_cast<unsigned long long>(bytes), runs);
  std::printf("%-12s %14s %14s %12s\n", "", "ours", "js-libp2p", "ratio");
  std::printf("%-12s %14.0f %14.0f %11.1fx\n", "upload", ours.upload_mbs, js.upload_mbs,
              ours.upload_mbs / js.upload_mbs);
  std::printf("%-12s %14.0f %14.0f %11.1fx\n", "download", ours.download_mbs, js.download_mbs,
              ours.download_mbs / js.download_mbs);
  nlohmann::ordered_json j{{"event", "perf_bench"},
                           {"ours_upload_mbs", ours.upload_mbs},
                           {"ours_download_mbs", ours.download_mbs},
                           {"js_upload_mbs", js.upload_mbs},
                           {"js_download_mbs", js.download_mbs}};
  std::cout << j.dump() << '\n';
  return 0;
}
