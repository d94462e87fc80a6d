// A download survives its service being killed (SIGKILL) at random moments:
// every restart resumes the same task with the chunks already written, the
// finished file is identical to the shared one, and no incomplete file ever
// appears under the final name.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "tests/e2e/service_support.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 256ull * 1024 * 1024;
constexpr int kKillRounds = 4;

// The fields of the task's list line, or an empty map while it is not listed.
std::map<std::string, std::string> task_line(const ServiceNode& node, const std::string& task_id) {
  const RunResult r = node.client({"--list-downloads"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto f = list_fields(line);
    if (f["task_id"] == task_id) return f;
  }
  return {};
}

std::uint64_t completed_chunks(const std::map<std::string, std::string>& line) {
  auto it = line.find("chunks");
  if (it == line.end()) return 0;
  return std::stoull(it->second.substr(0, it->second.find('/')));
}

TEST(DownloadCrash, KilledServiceResumesAndNeverShowsAPartialFile) {
  testing::TempDir dir;
  ServiceNode a(dir.path(), "a", 4370, 4311);
  ServiceNode b(dir.path(), "b", 4371, 4312);
  a.prepare();
  b.prepare();
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();

  const auto work = dir.path() / "work";
  const auto inbox = work / "inbox";
  std::filesystem::create_directories(inbox);
  write_pattern_file(work / "big.bin", kFileSize, 0x5eed);
  const RunResult created = a.client({"--create-share", (work / "big.bin").string()});
  ASSERT_EQ(created.status, 0) << created.err << a.log_text();
  auto share = kv_lines(created.out);

  const std::vector<std::string> bootstrap{"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()};
  const std::vector<std::string> start_download{"--start-download", share["cid"], "--password", share["password"],
                                                "--target-dir", inbox.string()};
  // Every file under the final directory must be the whole file.
  auto check_inbox = [&](const char* when) {
    for (const auto& entry : std::filesystem::directory_iterator(inbox))
      EXPECT_TRUE(files_identical(entry.path(), work / "big.bin")) << when << ": incomplete " << entry.path();
  };

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(300, 4000);
  SCOPED_TRACE("kill moments seeded with " + std::to_string(seed));

  std::string task_id;
  bool resumed_with_progress = false;
  bool completed = false;
  for (int round = 0; round < kKillRounds && !completed; ++round) {
    b.start(bootstrap);
    ASSERT_TRUE(b.wait_ready()) << b.log_text();
    if (!task_id.empty()) {
      // What survived the kill is still recorded, and the same task is taken up again.
      const auto line = task_line(b, task_id);
      ASSERT_FALSE(line.empty()) << "task " << task_id << " lost after a restart";
      const auto kept = completed_chunks(line);
      EXPECT_LE(kept, 64u);
      resumed_with_progress |= kept > 0;
    }
    const RunResult started = b.client(start_download);
    ASSERT_EQ(started.status, 0) << started.err << b.log_text();
    const auto task = kv_lines(started.out);
    if (task_id.empty()) task_id = task.at("task_id");
    EXPECT_EQ(task.at("task_id"), task_id) << "a restart began a new task instead of resuming";

    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    b.process()->signal(SIGKILL);
    EXPECT_EQ(b.process()->wait(), 128 + SIGKILL);
    check_inbox("after a kill");
    completed = std::filesystem::exists(inbox / "big.bin");
  }

  // The last run goes to the end.
  b.start(bootstrap);
  ASSERT_TRUE(b.wait_ready()) << b.log_text();
  if (!completed) {
    const RunResult started = b.client(start_download);
    ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  }
  const auto until = std::chrono::steady_clock::now() + 600s;
  std::map<std::string, std::string> line;
  while (std::chrono::steady_clock::now() < until) {
    line = task_line(b, task_id);
    if (line["status"] == "completed") break;
    check_inbox("during the last run");
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(line["status"], "completed") << "last_error=" << line["last_error"] << "\n" << b.log_text();
  EXPECT_EQ(line["chunks"], "64/64");
  EXPECT_TRUE(files_identical(inbox / "big.bin", work / "big.bin"));
  EXPECT_TRUE(resumed_with_progress || completed) << "no kill came after a chunk was written; nothing was resumed";

  b.process()->signal(SIGTERM);
  EXPECT_EQ(b.process()->wait_for(30s), 0);
  a.process()->signal(SIGTERM);
  EXPECT_EQ(a.process()->wait_for(30s), 0);
}

}  // namespace
}  // namespace velquin::e2e
