// A stop (SIGINT or SIGTERM) at any moment of a transfer, on a machine whose
// every core is busy: the stopped service, downloader or provider, logs
// "shutdown_signal_received" and exits with status 0, never by an abort; the
// next start takes up the same task with every chunk written before, and
// once the stops are over the download completes with a file identical to
// the shared one. The stops land at random moments from the download's
// start on, while chunks are asked for, read, sent, received and stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/service_support.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 256ull * 1024 * 1024;
constexpr std::size_t kChunks = 64;  // of 4 MiB
constexpr int kRounds = 10;
// After kMinRounds, no round begins once this much of the test has gone
// (a restarted provider is found only once it has announced its share again,
// which can take its refresh period); the rest is the last completion.
constexpr int kMinRounds = 3;
constexpr auto kRoundsBudget = 55s;

// Busy loops on every core for as long as it lives: the services' threads
// are preempted at arbitrary points, as on a machine busy with other work.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!done_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyCores() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

std::size_t completed_chunks(const std::map<std::string, std::string>& line) {
  auto it = line.find("chunks");
  if (it == line.end()) return 0;
  return std::stoull(it->second.substr(0, it->second.find('/')));
}

// The log written since byte `from`.
std::string log_since(const ServiceNode& node, std::size_t from) {
  const std::string text = node.log_text();
  return text.substr(std::min(from, text.size()));
}

std::size_t log_size(const ServiceNode& node) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(node.log(), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// Stops `node` with `sig` and expects the clean end of a stop: status 0 and
// the stop's event in what it logged since `from`.
void expect_clean_stop(ServiceNode& node, int sig, std::size_t from, const std::string& what) {
  node.process()->signal(sig);
  const auto status = node.process()->wait_for(60s);
  const std::string log = log_since(node, from);
  ASSERT_TRUE(status) << what << ": still running a minute after the signal\n" << log;
  EXPECT_EQ(*status, 0) << what << "\n" << log;
  EXPECT_NE(log.find("WARN velquin: shutdown_signal_received"), std::string::npos) << what << "\n" << log;
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << what << "\n" << log;
}

TEST(ServiceStop, AStopAtAnyMomentOfATransferEndsCleanlyAndTheDownloadResumes) {
  testing::TempDir dir;
  ServiceNode a(dir.path(), "a", 4370, 4311);
  ServiceNode b(dir.path(), "b", 4371, 4312);
  a.prepare();
  b.prepare();
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();

  const auto source = dir.path() / "big.bin";
  write_pattern_file(source, kFileSize, 0x5709);
  const RunResult created = a.client({"--create-share", source.string()});
  ASSERT_EQ(created.status, 0) << created.err << a.log_text();
  auto share = kv_lines(created.out);
  const std::vector<std::string> bootstrap{"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()};

  // One transfer after another, each into a folder of its own: a transfer
  // that completes between two stops is checked and the next one begins,
  // so that every round stops a running one.
  int transfer = 0;
  std::string task_id;    // of the current transfer; empty before its first start
  std::size_t had = 0;    // its chunks recorded at the last look
  int resumed = 0;        // starts that took up a task begun before a stop
  std::vector<int> done;  // transfers completed
  auto inbox = [&] { return dir.path() / ("inbox" + std::to_string(transfer)); };
  // A provider just started announces its share at its first refresh (up to
  // 20 s later); until then a start finds no provider, and a user tries again.
  int no_provider = 0;
  auto start_download = [&] {
    std::filesystem::create_directories(inbox());
    const std::vector<std::string> args{"--start-download", share["cid"],   "--password",
                                        share["password"],  "--target-dir", inbox().string()};
    RunResult r = b.client(args);
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         r.status != 0 && r.err.find("no provider available") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      ++no_provider;
      std::this_thread::sleep_for(500ms);
      r = b.client(args);
    }
    return r;
  };
  // The one file of the current transfer's folder is the shared file.
  auto check_delivered = [&](const std::string& when) {
    std::vector<std::filesystem::path> delivered;
    for (const auto& entry : std::filesystem::directory_iterator(inbox())) delivered.push_back(entry.path());
    ASSERT_EQ(delivered.size(), 1u) << when;
    EXPECT_TRUE(files_identical(delivered[0], source)) << when << ": " << delivered[0];
  };
  auto ensure_running = [&](ServiceNode& node, const std::vector<std::string>& extra, const std::string& when) {
    if (node.process() && node.process()->running()) return;
    node.start(extra);
    ASSERT_TRUE(node.wait_ready()) << when << "\n" << node.log_text();
  };

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("stop moments seeded with " + std::to_string(seed));
  std::uniform_int_distribution<int> moment_ms(100, 1200);
  std::uniform_int_distribution<int> gap_ms(0, 300);
  std::bernoulli_distribution sigint(0.5);
  // Who is stopped in a round: the downloader, or both, one after the other;
  // each is started again, and the task with the downloader.
  enum class Whom { Downloader, Both };
  std::discrete_distribution<int> whom({4, 1});

  const auto rounds_until = std::chrono::steady_clock::now() + kRoundsBudget;
  std::optional<BusyCores> busy(std::in_place);
  int stops = 0;
  for (int round = 0; round < kRounds && (round < kMinRounds || std::chrono::steady_clock::now() < rounds_until);
       ++round) {
    const std::string run = "round " + std::to_string(round + 1);
    ensure_running(a, {}, run);
    ensure_running(b, bootstrap, run);
    if (::testing::Test::HasFatalFailure()) return;
    if (!task_id.empty()) {
      // What was written before the stop is still recorded.
      const auto line = task_line(b, task_id);
      ASSERT_FALSE(line.empty()) << run << ": task " << task_id << " lost after a stop";
      const std::size_t now = completed_chunks(line);
      EXPECT_GE(now, had) << run << ": chunks recorded before the stop are missing";
      had = now;
      if (line.at("status") == "completed") {
        check_delivered(run + ", transfer " + std::to_string(transfer) + " completed between stops");
        done.push_back(transfer++);
        task_id.clear();
        had = 0;
      }
    }
    const RunResult started = start_download();
    ASSERT_EQ(started.status, 0) << run << ": " << started.err << b.log_text();
    const std::string id = kv_lines(started.out).at("task_id");
    if (task_id.empty()) {
      task_id = id;
    } else {
      ASSERT_EQ(id, task_id) << run << ": a start after a stop began a new task instead of resuming";
      ++resumed;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
    had = completed_chunks(task_line(b, task_id));
    const Whom w = static_cast<Whom>(whom(rng));
    const int sig = sigint(rng) ? SIGINT : SIGTERM;
    const std::size_t a_from = log_size(a), b_from = log_size(b);
    std::vector<ServiceNode*> order{&b};
    if (w == Whom::Both) order = sigint(rng) ? std::vector<ServiceNode*>{&a, &b} : std::vector<ServiceNode*>{&b, &a};
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
      ServiceNode* node = order[i];
      const std::string who = node == &b ? "the downloader" : "the provider";
      expect_clean_stop(*node, sig, node == &b ? b_from : a_from,
                        run + ": " + who + " stopped by " + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      if (::testing::Test::HasFatalFailure()) return;
    }
    ++stops;
    std::printf("%s: transfer %d, stopped %s by %s with %zu/%zu chunks\n", run.c_str(), transfer,
                w == Whom::Downloader ? "the downloader" : "both", sig == SIGINT ? "SIGINT" : "SIGTERM", had, kChunks);
    std::fflush(stdout);
    if (::testing::Test::HasFailure()) return;
  }

  // The last start runs to the end, on a quiet machine.
  busy.reset();
  ensure_running(a, {}, "the last start");
  ensure_running(b, bootstrap, "the last start");
  if (::testing::Test::HasFatalFailure()) return;
  auto line = task_line(b, task_id);
  if (line["status"] != "completed") {
    const RunResult started = start_download();
    ASSERT_EQ(started.status, 0) << started.err << b.log_text();
    EXPECT_EQ(kv_lines(started.out).at("task_id"), task_id);
    ++resumed;
    for (const auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      line = task_line(b, task_id);
      if (line["status"] == "completed" || line["status"] == "failed") break;
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_EQ(line["status"], "completed") << "last_error=" << line["last_error"] << "\n" << b.log_text();
  check_delivered("the last transfer");
  done.push_back(transfer);
  std::printf(
      "%d stops; %d starts resumed a stopped transfer; %zu transfers completed; %d starts tried again "
      "while the provider was not yet announced\n",
      stops, resumed, done.size(), no_provider);
  EXPECT_GE(resumed, 1);

  for (ServiceNode* node : {&b, &a}) expect_clean_stop(*node, SIGTERM, log_size(*node), "the last stop");
}

}  // namespace
}  // namespace velquin::e2e
