// Bitswap throughput on loopback: two of our swarms (each on its own thread,
// over VelquinBlockstore: a registered share on one side, received blocks on
// the other) against two js-libp2p nodes with the npm Bitswap package
// (tests/interop/js_peer.mjs), printed side by side.
//
//   bitswap_bench [--mib N] [--block N] [--js-block N] [--inflight N] [--runs N] [--no-js]
//
// Our pair runs `runs` times over the same chunk files (fresh nodes each
// time); the median is printed.
//
// Run it inside a network namespace to keep it off every real interface:
//   scripts/netns-run build-release/bench/bitswap_bench
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "core/blockstore/blockstore.hpp"
#include "base/utils.hpp"
#include "p2p/swarm/swarm.hpp"

namespace {

using namespace p2p;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Options {
  std::size_t mib = 256;
  std::size_t block = 4u << 20;
  std::size_t js_block = 1u << 20;
  std::size_t inflight = 8;
  std::size_t runs = 3;
  bool js = true;
};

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

// The served blocks: one chunk file per block, as a share keeps them.
struct Chunks {
  std::filesystem::path dir;
  std::vector<std::string> cids;
};

Chunks write_chunks(const Options& o) {
  namespace fs = std::filesystem;
  Chunks c{fs::temp_directory_path() / ("velquin-bitswap-bench-" + std::to_string(::getpid())), {}};
  fs::create_directories(c.dir);
  const std::size_t count = o.mib * (1u << 20) / o.block;
  auto block = velquin::random_bytes(o.block);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(block.data(), &i, sizeof i);  // distinct blocks
    std::FILE* f = std::fopen((c.dir / (std::to_string(i) + ".bin")).c_str(), "wb");
    if (!f || std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fclose(f) != 0) std::abort();
    c.cids.push_back(Cid::raw_sha256(block).to_string());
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

// Seconds for fetching every block of `chunks` from a fresh serving node into
// a fresh fetching node, `inflight` wants at a time.
double ours(const Options& o, const Chunks& chunks, Runtime& rt) {
  const auto& cids = chunks.cids;
  const auto& dir = chunks.dir;
  const std::size_t count = cids.size();
  auto server_store = std::make_shared<velquin::VelquinBlockstore>();
  auto client_store = std::make_shared<velquin::VelquinBlockstore>();
  if (!server_store->register_share("bench", cids, dir)) std::abort();

  auto& io_a = rt.io_a;
  auto& io_b = rt.io_b;
  io_a.restart();
  io_b.restart();
  Swarm server(io_a.get_executor(), Ed25519Keypair::generate(),
               std::make_unique<VelquinBehaviour>(config(server_store, rt.work.get_executor())),
               swarm_config(rt.crypto.get_executor()));
  Swarm client(io_b.get_executor(), Ed25519Keypair::generate(),
               std::make_unique<VelquinBehaviour>(config(client_store, rt.work.get_executor())),
               swarm_config(rt.crypto.get_executor()));
  if (!server.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) std::abort();
  const auto addr = server.listen_addrs().at(0).with_p2p(server.local_peer_id());
  asio::co_spawn(io_a, [&]() -> awaitable<void> {
    while (co_await server.next_event()) {}
  }, asio::detached);
  double seconds = -1;
  std::size_t bytes = 0;
  asio::co_spawn(io_b, [&]() -> awaitable<void> {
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
      auto* b = std::get_if<BehaviourEvent>(&*e);
      auto* bs = b ? std::get_if<BitswapEvent>(&b->event) : nullptr;
      if (!bs) continue;
      auto* got = std::get_if<BitswapBlockReceived>(bs);
      if (!got) {
        std::cerr << "query failed: " << std::get<BitswapQueryFailed>(*bs).reason << '\n';
        co_return;
      }
      bytes += got->data.size();
      client_store->remove(got->cid);  // as a download does once the chunk is written
      ++done;
      if (next < cids.size()) bitswap.get(*Cid::parse(cids[next++]));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.stop();
    io_a.stop();
  }, [&](std::exception_ptr) { io_b.stop(); });
  // Named for profilers (perf report --sort comm).
  std::thread ta([&] {
    ::pthread_setname_np(::pthread_self(), "bench-serving");
    io_a.run();
  });
  ::pthread_setname_np(::pthread_self(), "bench-fetching");
  io_b.run();
  io_a.stop();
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
  if (seconds < 0 || bytes != count * o.block) return -1;
  return seconds;
}

// A child process whose standard output is read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, ::fdopen(fds[0], "r")};
}

// The next JSON line of `c` whose "event" is `event`; nullopt at its end.
std::optional<nlohmann::json> next_event(Child& c, std::string_view event) {
  std::string line;
  for (int ch; (ch = std::fgetc(c.out)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    try {
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == event) return j;
      if (j.value("event", "") == "error") std::cerr << "js: " << j.dump() << '\n';
    } catch (const std::exception&) {
    }
    line.clear();
  }
  return std::nullopt;
}

void finish(Child& c) {
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  std::fclose(c.out);
}

// Two js nodes (two processes) with the npm Bitswap package: one serves a file
// of the same size in `js_block` blocks, the other fetches them `inflight` at
// a time. The seconds the fetching node reports, or -1.
double js_pair(const Options& o) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("velquin-bitswap-bench-js-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return -1;
    auto data = velquin::random_bytes(o.js_block);
    for (std::size_t i = 0; i < o.mib * (1u << 20) / o.js_block; ++i) {
      std::memcpy(data.data(), &i, sizeof i);
      std::fwrite(data.data(), 1, data.size(), f);
    }
    std::fclose(f);
  }
  const std::string polyfill = std::string(JS_PEERS_DIR) + "/polyfill.mjs";
  const std::string script = std::string(JS_PEERS_DIR) + "/js_peer.mjs";
  Child server = spawn({NODE_PATH, "--import", polyfill, script, "bitswap-serve", file.string(), std::to_string(o.js_block)});
  double seconds = -1;
  auto blocks = next_event(server, "blocks");
  auto listening = blocks ? next_event(server, "listening") : std::nullopt;
  if (listening) {
    std::vector<std::string> argv{NODE_PATH, "--import", polyfill, script, "bitswap-get",
                                  listening->at("addrs").at(0).get<std::string>(), std::to_string(o.inflight)};
    for (const auto& c : blocks->at("cids")) argv.push_back(c.get<std::string>());
    Child getter = spawn(argv);
    if (auto done = next_event(getter, "done")) seconds = done->at("seconds").get<double>();
    finish(getter);
  }
  finish(server);
  fs::remove(file);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto num = [&] { return static_cast<std::size_t>(std::stoull(argv[++i])); };
    if (a == "--mib" && i + 1 < argc) o.mib = num();
    else if (a == "--block" && i + 1 < argc) o.block = num();
    else if (a == "--js-block" && i + 1 < argc) o.js_block = num();
    else if (a == "--inflight" && i + 1 < argc) o.inflight = num();
    else if (a == "--runs" && i + 1 < argc) o.runs = std::max<std::size_t>(num(), 1);
    else if (a == "--no-js") o.js = false;
    else {
      std::cerr << "usage: bitswap_bench [--mib N] [--block N] [--js-block N] [--inflight N] [--runs N] [--no-js]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks are buffers of up to 4 MiB: keep freed ones in the heap for reuse
  // rather than returning them to the kernel and faulting fresh pages in for
  // every block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const double total = static_cast<double>(o.mib) * (1u << 20);
  const Chunks chunks = write_chunks(o);
  std::vector<double> times;
  Runtime rt;
  for (std::size_t i = 0; i < o.runs; ++i) {
    const double t = ours(o, chunks, rt);
    if (t < 0) break;
    std::fprintf(stderr, "velquin run %zu: %.3f s\n", i + 1, t);
    times.push_back(t);
  }
  std::filesystem::remove_all(chunks.dir);
  std::sort(times.begin(), times.end());
  const double s_ours = times.size() == o.runs ? times[times.size() / 2] : -1;
  std::printf("%-34s %10s %12s\n", "pair", "seconds", "MB/s");
  if (s_ours > 0) std::printf("%-34s %10.3f %12.1f\n", ("velquin (" + std::to_string(o.block) + " B blocks)").c_str(), s_ours, total / s_ours / 1e6);
  else std::printf("velquin: failed\n");
  if (o.js) {
    const double s_js = js_pair(o);
    if (s_js > 0) {
      std::printf("%-34s %10.3f %12.1f\n", ("js-libp2p (" + std::to_string(o.js_block) + " B blocks)").c_str(), s_js, total / s_js / 1e6);
      if (s_ours > 0) std::printf("ratio: %.1fx\n", s_js / s_ours);
    } else {
      std::printf("js-libp2p: failed\n");
    }
  }
  return s_ours > 0 ? 0 : 1;
}
