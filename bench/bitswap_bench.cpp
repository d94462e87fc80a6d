// Bitswap throughput on loopback, like compared with like: the same bytes in
// the same block size, the same number of wants open, the same number of
// runs, each pair timed the same way.
//
//   bitswap_bench [--mib N] [--block N] [--large-block N] [--inflight N] [--runs N]
//                 [--no-js] [--no-tool] [--no-inprocess]
//
// Pairs:
//   p2p-peer    our shipped tool, two processes: `p2p-peer serve-blocks` and
//               `p2p-peer get-blocks --window INFLIGHT`
//   js-libp2p   two js-libp2p processes with the npm Bitswap package
//               (tests/interop/js_peer.mjs bitswap-serve / bitswap-get)
//   in process  two of our swarms in this process, each on its own thread,
//               over VelquinBlockstore (a registered share on one side,
//               received blocks dropped once counted on the other)
//
// Two-process pairs are timed alike: the wall time of the fetching process
// (start to exit) minus the wall time of fetching one block from the same
// server, which takes out start-up, connection set-up and exit; the bytes
// counted are those of the blocks beyond the first. The in-process pair is
// timed from the established connection to the last block. Each run of every
// pair alternates with the others; the medians of `--runs` runs are printed
// with their ratios, and the peak RSS of the fetching process (GNU time,
// /usr/bin/time, measures it).
//
// The comparison uses `--block` (default 1 MiB): stock js Bitswap refuses
// blocks above 4193648 bytes. Our pairs run once more with `--large-block`
// (default 4 MiB, 0 = skip), printed as extra lines.
//
// Run it inside a network namespace to keep it off every real interface:
//   scripts/netns-run build-release/bench/bitswap_bench
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <thread>

#include "base/fd.hpp"
#include "base/utils.hpp"
#include "core/blockstore/blockstore.hpp"
#include "core/network/velquin_behaviour.hpp"
#include "tests/support/test_bytes.hpp"

namespace {

using namespace p2p;
using namespace std::chrono_literals;
using velquin::NodeBehaviourEvent;
using velquin::VelquinBehaviour;
using velquin::VelquinBehaviourConfig;
using velquin::VelquinSwarm;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

struct Options {
  std::size_t mib = 256;
  std::size_t block = 1u << 20;
  std::size_t large_block = 4u << 20;
  std::size_t inflight = 8;
  std::size_t runs = 3;
  bool js = true;
  bool tool = true;
  bool inprocess = true;
};

// One timed fetch: seconds and bytes counted, peak RSS of the fetching
// process (0 when in this process).
struct Sample {
  double seconds = -1;
  std::size_t bytes = 0;
  long rss_kib = 0;
  double mbs() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

// ---------------------------------------------------------------- in process

VelquinBehaviourConfig config(std::shared_ptr<velquin::VelquinBlockstore> store, Executor work) {
  VelquinBehaviourConfig c;
  c.bitswap.store = std::make_shared<velquin::VelquinBitswapStore>(std::move(store));
  c.bitswap.work = std::move(work);
  return c;
}

SwarmConfig swarm_config(Executor crypto) {
  SwarmConfig c;
  c.connection.crypto = std::move(crypto);
  return c;
}

// The served blocks of the in-process pair: the data file cut into one chunk
// file per block, as a share keeps them.
struct Chunks {
  fs::path dir;
  std::vector<std::string> cids;
};

Chunks write_chunks(const fs::path& file, std::size_t block) {
  Chunks c{
      fs::temp_directory_path() / ("velquin-bitswap-bench-" + std::to_string(::getpid()) + "-" + std::to_string(block)),
      {}};
  fs::create_directories(c.dir);
  velquin::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) std::abort();
  std::vector<std::uint8_t> buf(block);
  for (std::size_t i = 0;; ++i) {
    auto n = velquin::read_full(in.get(), buf);
    if (!n) std::abort();
    if (*n == 0) break;
    const std::span<const std::uint8_t> data(buf.data(), *n);
    velquin::UniqueFd out(
        ::open((c.dir / (std::to_string(i) + ".bin")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid() || !velquin::write_all(out.get(), data)) std::abort();
    c.cids.push_back(Cid::raw_sha256(data).to_string());
  }
  return c;
}

// The program's threads, created once and kept for every run as a node keeps
// them for its life (fresh pools each run would time their cold start): the
// two nodes' io_contexts and the pools both nodes share. Members in this
// order: the pools are joined before the io_contexts they post to are destroyed.
struct Runtime {
  asio::io_context io_a, io_b;
  asio::thread_pool crypto{crypto_threads()};
  asio::thread_pool work{bitswap_work_threads()};
};

// Fetches every block of `chunks` from a fresh serving node into a fresh
// fetching node, `inflight` wants at a time; timed from the connection.
Sample in_process(const Options& o, const Chunks& chunks, std::size_t block, Runtime& rt) {
  const auto& cids = chunks.cids;
  auto server_store = std::make_shared<velquin::VelquinBlockstore>();
  auto client_store = std::make_shared<velquin::VelquinBlockstore>();
  if (!server_store->register_share("bench", cids, chunks.dir)) std::abort();

  auto& io_a = rt.io_a;
  auto& io_b = rt.io_b;
  io_a.restart();
  io_b.restart();
  VelquinSwarm server(io_a.get_executor(), Ed25519Keypair::generate(),
                      std::make_unique<VelquinBehaviour>(config(server_store, rt.work.get_executor())),
                      swarm_config(rt.crypto.get_executor()));
  VelquinSwarm client(io_b.get_executor(), Ed25519Keypair::generate(),
                      std::make_unique<VelquinBehaviour>(config(client_store, rt.work.get_executor())),
                      swarm_config(rt.crypto.get_executor()));
  if (!server.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) std::abort();
  const auto addr = server.listen_addrs().at(0).with_p2p(server.local_peer_id());
  asio::co_spawn(
      io_a,
      [&]() -> awaitable<void> {
        while (co_await server.next_event()) {
        }
      },
      asio::detached);
  Sample s;
  asio::co_spawn(
      io_b,
      [&]() -> awaitable<void> {
        if (!client.dial(addr)) co_return;
        for (;;) {
          auto e = co_await client.next_event();
          if (!e) co_return;
          if (std::holds_alternative<SwarmConnectionEstablished>(*e)) break;
        }
        const auto start = std::chrono::steady_clock::now();
        std::size_t next = 0, done = 0;
        auto& bitswap = client.behaviour().bitswap;
        for (; next < std::min(o.inflight, cids.size()); ++next) bitswap.get(*Cid::parse(cids[next]));
        while (done < cids.size()) {
          auto e = co_await client.next_event();
          if (!e) co_return;
          auto* b = std::get_if<NodeBehaviourEvent>(&*e);
          auto* bs = b ? std::get_if<BitswapEvent>(&b->event) : nullptr;
          if (!bs) continue;
          auto* got = std::get_if<BitswapBlockReceived>(bs);
          if (!got) {
            std::cerr << "query failed: " << std::get<BitswapQueryFailed>(*bs).reason << '\n';
            co_return;
          }
          s.bytes += got->data.size();
          client_store->remove(got->cid);  // as a download does once the chunk is written
          ++done;
          if (next < cids.size()) bitswap.get(*Cid::parse(cids[next++]));
        }
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      [&](std::exception_ptr) {
        // However the fetch ended: both swarms stop, on their own threads.
        client.stop();
        asio::post(io_a, [&] { server.stop(); });
      });
  // Named for profilers (perf report --sort comm).
  std::thread ta([&] {
    ::pthread_setname_np(::pthread_self(), "bench-serving");
    io_a.run();
  });
  ::pthread_setname_np(::pthread_self(), "bench-fetching");
  // Both contexts run until their swarms' last work is done, jobs on the
  // shared work threads included.
  io_b.run();
  ta.join();
  // The io_contexts outlive this run: its tasks end here, before the nodes
  // they refer to are destroyed.
  server.stop();
  client.stop();
  io_a.restart();
  io_b.restart();
  std::thread drain([&] { io_a.run_for(std::chrono::seconds(20)); });
  io_b.run_for(std::chrono::seconds(20));
  drain.join();
  if (!io_a.stopped() || !io_b.stopped()) {
    std::cerr << "bitswap_bench: a run's tasks did not end\n";
    std::abort();
  }
  if (s.bytes != cids.size() * block) s.seconds = -1;
  return s;
}

// ------------------------------------------------------------- two processes

// A child process whose standard output is read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// posix_spawn rather than fork: a fork would mark every page of this
// process copy-on-write, and the in-process pair would then fault on each
// buffer it touches next.
Child spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    std::cerr << "cannot start " << argv[0] << ": " << std::strerror(err) << '\n';
    std::abort();
  }
  return {pid, ::fdopen(fds[0], "r")};
}

// The next JSON line of `c`; nullopt at its end.
std::optional<nlohmann::json> next_line(Child& c) {
  std::string line;
  for (int ch; (ch = std::fgetc(c.out)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    try {
      return nlohmann::json::parse(line);
    } catch (const std::exception&) {
    }
    line.clear();
  }
  return std::nullopt;
}

// The next line of `c` whose "event" is `event`; error lines are shown.
std::optional<nlohmann::json> next_event(Child& c, std::string_view event, std::string_view who) {
  while (auto j = next_line(c)) {
    if (j->value("event", "") == event) return j;
    if (j->value("event", "") == "error") std::cerr << who << ": " << j->dump() << '\n';
  }
  return std::nullopt;
}

void finish(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  std::fclose(c.out);
}

// A serving process and the command line of its fetching counterpart.
struct ProcessPair {
  std::string name;
  Child server;
  std::string addr;
  std::vector<std::string> cids;
  std::size_t block = 0;
  // The fetching process's command line for `cids`.
  std::function<std::vector<std::string>(const ProcessPair&, std::span<const std::string>)> getter;
};

// Starts `serve` and reads the CIDs and address it prints.
std::optional<ProcessPair> start_pair(std::string name, const std::vector<std::string>& serve, std::size_t block,
                                      decltype(ProcessPair::getter) getter) {
  ProcessPair p{std::move(name), spawn(serve), {}, {}, block, std::move(getter)};
  auto blocks = next_event(p.server, "blocks", p.name);
  auto listening = blocks ? next_event(p.server, "listening", p.name) : std::nullopt;
  if (!listening) {
    std::cerr << p.name << ": the serving process did not start\n";
    finish(p.server);
    return std::nullopt;
  }
  p.addr = listening->at("addrs").at(0).get<std::string>();
  for (const auto& c : blocks->at("cids")) p.cids.push_back(c.get<std::string>());
  return p;
}

// Wall seconds of one fetching process for `cids` and its peak RSS in KiB;
// -1 seconds when it failed or printed another number of blocks. The process
// runs under GNU time, which reports its peak RSS: the kernel's figure for a
// child of this process would include this process's own peak, which the
// child had before its exec.
std::pair<double, long> fetch_once(const ProcessPair& p, std::span<const std::string> cids) {
  const fs::path rss_file = fs::temp_directory_path() / ("velquin-bitswap-bench-rss-" + std::to_string(::getpid()));
  std::vector<std::string> argv{TIME_PATH, "-f", "%M", "-o", rss_file.string()};
  for (auto& a : p.getter(p, cids)) argv.push_back(std::move(a));
  const auto start = std::chrono::steady_clock::now();
  Child c = spawn(argv);
  std::size_t blocks = 0;
  while (auto j = next_line(c)) {
    if (j->value("event", "") == "block") ++blocks;
    if (j->value("event", "") == "error") std::cerr << p.name << ": " << j->dump() << '\n';
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fclose(c.out);
  long rss_kib = 0;
  if (std::FILE* f = std::fopen(rss_file.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &rss_kib) != 1) rss_kib = 0;
    std::fclose(f);
  }
  fs::remove(rss_file);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && blocks == cids.size();
  if (!ok) std::cerr << p.name << ": fetching process failed (" << blocks << " of " << cids.size() << " blocks)\n";
  return {ok ? seconds : -1, rss_kib};
}

// One run: all blocks minus one block, both timed as whole processes.
Sample process_run(const ProcessPair& p) {
  const auto [one, one_rss] = fetch_once(p, std::span(p.cids).first(1));
  const auto [all, rss] = fetch_once(p, p.cids);
  (void)one_rss;
  Sample s;
  if (one < 0 || all < 0 || all <= one) return s;
  s.seconds = all - one;
  s.bytes = (p.cids.size() - 1) * p.block;
  s.rss_kib = rss;
  return s;
}

// ------------------------------------------------------------------- figures

// The runs of one pair and their median.
struct Figures {
  std::string label;
  std::string timing;
  std::vector<Sample> runs;
  bool failed = false;

  void add(Sample s) {
    if (s.seconds <= 0) failed = true;
    else runs.push_back(s);
  }
  // The median run by throughput; nullopt when a run failed or none ran.
  std::optional<Sample> median() const {
    if (failed || runs.empty()) return std::nullopt;
    auto v = runs;
    std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.mbs() < b.mbs(); });
    return v[v.size() / 2];
  }
};

void print_row(const Figures& f) {
  auto m = f.median();
  if (!m) {
    std::printf("%-50s %-22s failed\n", f.label.c_str(), f.timing.c_str());
    return;
  }
  long rss = 0;
  for (const auto& r : f.runs) rss = std::max(rss, r.rss_kib);
  std::printf("%-50s %-22s %9.3f %9.1f %10s\n", f.label.c_str(), f.timing.c_str(), m->seconds, m->mbs(),
              rss ? std::to_string(rss / 1024).c_str() : "-");
}

void print_ratio(const char* text, const Figures& a, const Figures& b) {
  auto x = a.median(), y = b.median();
  if (x && y) std::printf("ratio %-60s %6.2fx\n", text, x->mbs() / y->mbs());
}

fs::path write_data(const Options& o) {
  const fs::path file = fs::temp_directory_path() / ("velquin-bitswap-bench-" + std::to_string(::getpid()) + ".bin");
  // No block repeats another at any block size.
  std::uint64_t seed = 0;
  velquin::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  if (!velquin::testing::write_pattern_file(file, static_cast<std::uint64_t>(o.mib) << 20, seed)) std::abort();
  return file;
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto num = [&] { return static_cast<std::size_t>(std::stoull(argv[++i])); };
    if (a == "--mib" && i + 1 < argc) o.mib = std::max<std::size_t>(num(), 2);
    else if (a == "--block" && i + 1 < argc) o.block = num();
    else if (a == "--large-block" && i + 1 < argc) o.large_block = num();
    else if (a == "--inflight" && i + 1 < argc) o.inflight = std::max<std::size_t>(num(), 1);
    else if (a == "--runs" && i + 1 < argc) o.runs = std::max<std::size_t>(num(), 1);
    else if (a == "--no-js") o.js = false;
    else if (a == "--no-tool") o.tool = false;
    else if (a == "--no-inprocess") o.inprocess = false;
    else {
      std::cerr << "usage: bitswap_bench [--mib N] [--block N] [--large-block N] [--inflight N] [--runs N]\n"
                   "                     [--no-js] [--no-tool] [--no-inprocess]\n";
      return 2;
    }
  }
  for (std::size_t b : {o.block, o.large_block}) {
    if (b != 0 && (b > 4194320 || (o.mib << 20) % b != 0 || (o.mib << 20) / b < 2)) {
      std::cerr << "block sizes must divide --mib MiB into at least two blocks of at most 4194320 bytes\n";
      return 2;
    }
  }
  if (o.js && o.block > 4193648) {
    std::cerr << "js-libp2p Bitswap refuses blocks above 4193648 bytes: use a smaller --block or --no-js\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // As p2p-peer does for itself, so that both of our pairs run with the same
  // allocator settings: keep freed block buffers in the heap for reuse rather
  // than returning them to the kernel and faulting fresh pages in.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  const fs::path file = write_data(o);
  const std::string polyfill = std::string(JS_PEERS_DIR) + "/polyfill.mjs";
  const std::string script = std::string(JS_PEERS_DIR) + "/js_peer.mjs";
  const std::string window = std::to_string(o.inflight);
  auto ours_getter = [window](const ProcessPair& p, std::span<const std::string> cids) {
    std::vector<std::string> argv{P2P_PEER_PATH, "get-blocks", "--peer", p.addr, "--window", window};
    for (const auto& c : cids) argv.insert(argv.end(), {"--cid", c});
    return argv;
  };
  auto js_getter = [&, window](const ProcessPair& p, std::span<const std::string> cids) {
    std::vector<std::string> argv{NODE_PATH, "--import", polyfill, script, "bitswap-get", p.addr, window};
    argv.insert(argv.end(), cids.begin(), cids.end());
    return argv;
  };
  auto ours_server = [&](std::size_t block) {
    return std::vector<std::string>{P2P_PEER_PATH,  "serve-blocks",        "--file",   file.string(),
                                    "--block-size", std::to_string(block), "--listen", "/ip4/127.0.0.1/tcp/0"};
  };

  // Each comparison: the pairs that run at one block size.
  struct Set {
    std::size_t block;
    std::optional<ProcessPair> tool, js;
    std::optional<Chunks> chunks;
    Figures f_tool, f_js, f_in;
  };
  std::vector<Set> sets;
  for (std::size_t block : {o.block, o.large_block}) {
    if (block == 0 || (!sets.empty() && block == sets.front().block)) continue;
    const bool main = sets.empty();
    Set s{block, {}, {}, {}, {}, {}, {}};
    const std::string size = size_text(block) + " blocks";
    s.f_tool = {"velquin p2p-peer, two processes, " + size, "wall - 1-block wall", {}, false};
    s.f_js = {"js-libp2p js_peer.mjs, two processes, " + size, "wall - 1-block wall", {}, false};
    s.f_in = {"velquin in process, " + size, "from connection", {}, false};
    if (o.tool) {
      s.tool = start_pair("p2p-peer", ours_server(block), block, ours_getter);
      if (!s.tool) s.f_tool.failed = true;
    }
    if (o.js && main) {
      s.js = start_pair(
          "js-libp2p", {NODE_PATH, "--import", polyfill, script, "bitswap-serve", file.string(), std::to_string(block)},
          block, js_getter);
      if (!s.js) s.f_js.failed = true;
    }
    if (o.inprocess) s.chunks = write_chunks(file, block);
    sets.push_back(std::move(s));
  }

  Runtime rt;
  for (std::size_t r = 0; r < o.runs; ++r) {
    for (auto& s : sets) {
      if (s.tool) s.f_tool.add(process_run(*s.tool));
      if (s.js) s.f_js.add(process_run(*s.js));
      if (s.chunks) s.f_in.add(in_process(o, *s.chunks, s.block, rt));
    }
    std::fprintf(stderr, "run %zu of %zu done\n", r + 1, o.runs);
  }
  for (auto& s : sets) {
    if (s.tool) finish(s.tool->server);
    if (s.js) finish(s.js->server);
    if (s.chunks) fs::remove_all(s.chunks->dir);
  }
  fs::remove(file);

  std::printf("Bitswap on loopback: %zu MiB, %zu wants open, median of %zu runs (MB/s = 10^6 bytes per second)\n",
              o.mib, o.inflight, o.runs);
  std::printf("%-50s %-22s %9s %9s %10s\n", "pair", "timed", "seconds", "MB/s", "fetch RSS");
  std::printf("%-50s %-22s %9s %9s %10s\n", "", "", "", "", "MiB");
  bool ok = true;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& s = sets[i];
    if (i == 1) std::printf("extra, our pairs only (larger blocks than js-libp2p takes):\n");
    if (o.tool) print_row(s.f_tool);
    if (s.js || s.f_js.failed) print_row(s.f_js);
    if (o.inprocess) print_row(s.f_in);
    ok = ok && !s.f_tool.failed && !s.f_js.failed && !s.f_in.failed;
  }
  const auto& m = sets.front();
  print_ratio("velquin p2p-peer / js-libp2p (two processes each)", m.f_tool, m.f_js);
  print_ratio("velquin in process / velquin p2p-peer", m.f_in, m.f_tool);
  return ok ? 0 : 1;
}
