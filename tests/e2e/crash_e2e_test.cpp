// A download survives its service being killed (SIGKILL) at random moments:
// every restart resumes the same task with the chunks already written, the
// finished file is identical to the shared one, and no incomplete file ever
// appears under the final name. It also survives the loss of its last
// commits, as a crash of the machine may cause (the database does not sync
// its log at each commit).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>

#include "core/store/sqlite.hpp"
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
    completed = !std::filesystem::is_empty(inbox);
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
  std::vector<std::filesystem::path> delivered;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) delivered.push_back(entry.path());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].filename().string().ends_with("big.bin")) << delivered[0];
  EXPECT_TRUE(files_identical(delivered[0], work / "big.bin"));
  EXPECT_TRUE(resumed_with_progress || completed) << "no kill came after a chunk was written; nothing was resumed";

  b.process()->signal(SIGTERM);
  EXPECT_EQ(b.process()->wait_for(30s), 0);
  a.process()->signal(SIGTERM);
  EXPECT_EQ(a.process()->wait_for(30s), 0);
}

// Where each commit ends in a database's log: the offsets just past every
// commit frame, in order. A log is a 32-byte header (big-endian page size at
// offset 8, the two salts at 16 and 20) and frames of a 24-byte header (the
// database's size after a commit at offset 4, nonzero only in a commit's
// last frame; the salts again at 8 and 12) and a page; frames left from an
// earlier round of the log carry other salts and end it.
std::vector<std::uint64_t> commit_ends(const std::filesystem::path& wal) {
  const std::string bytes = testing::slurp(wal);
  const auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  std::vector<std::uint64_t> ends;
  if (bytes.size() < 32) return ends;
  const std::uint64_t page = u32(8);
  for (std::uint64_t at = 32; at + 24 + page <= bytes.size(); at += 24 + page) {
    if (u32(at + 8) != u32(16) || u32(at + 12) != u32(20)) break;
    if (u32(at + 4) != 0) ends.push_back(at + 24 + page);
  }
  return ends;
}

// Chunk rows of the task in a copy of the database as its files are now (the
// copy is opened, which would otherwise fold the log into the database).
std::int64_t chunk_rows_in_copy(const std::filesystem::path& data, const std::filesystem::path& scratch,
                                const std::string& task_id) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  for (const char* name : {"app.db", "app.db-wal"}) std::filesystem::copy_file(data / name, scratch / name);
  auto db = SqliteConnection::open((scratch / "app.db").string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db) << db.error().full();
  auto st = db->prepare("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1 AND completed = 1");
  EXPECT_TRUE(st && st->bind_all(static_cast<std::int64_t>(std::stoll(task_id))) && *st->step());
  return *st->get_int(0);
}

// The service is killed mid-download, and its log then loses its last
// commits, as the page cache does when the machine goes down before the log
// reached the disk: the task comes back with fewer chunks than it had
// written, refetches the rest and finishes with a file identical to the
// shared one.
TEST(DownloadCrash, LostLastCommitsAreFetchedAgainAndTheFileIsWhole) {
  constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
  constexpr int kLostCommits = 3;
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
  write_pattern_file(work / "big.bin", kSize, 0xc0ffee);
  const RunResult created = a.client({"--create-share", (work / "big.bin").string()});
  ASSERT_EQ(created.status, 0) << created.err << a.log_text();
  auto share = kv_lines(created.out);
  const std::vector<std::string> bootstrap{"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()};
  const std::vector<std::string> start_download{"--start-download", share["cid"], "--password", share["password"],
                                                "--target-dir", inbox.string()};

  b.start(bootstrap);
  ASSERT_TRUE(b.wait_ready()) << b.log_text();
  const RunResult started = b.client(start_download);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const std::string task_id = kv_lines(started.out).at("task_id");
  // Killed once enough chunks are recorded for a few of them to be lost.
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (completed_chunks(task_line(b, task_id)) < kLostCommits + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  b.process()->signal(SIGKILL);
  EXPECT_EQ(b.process()->wait(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::is_empty(inbox)) << "the download finished before the kill: nothing to lose";

  const auto data = b.home() / "data";
  const auto ends = commit_ends(data / "app.db-wal");
  ASSERT_GT(ends.size(), static_cast<std::size_t>(kLostCommits)) << "the log holds the download's commits";
  const std::int64_t had = chunk_rows_in_copy(data, dir.path() / "before", task_id);
  std::filesystem::resize_file(data / "app.db-wal", ends[ends.size() - 1 - kLostCommits]);
  std::filesystem::remove(data / "app.db-shm");
  const std::int64_t kept = chunk_rows_in_copy(data, dir.path() / "after", task_id);
  std::printf("chunk rows: %lld before the last %d commits were lost, %lld after\n", static_cast<long long>(had),
              kLostCommits, static_cast<long long>(kept));
  ASSERT_LT(kept, had) << "the lost commits held chunk rows";

  b.start(bootstrap);
  ASSERT_TRUE(b.wait_ready()) << b.log_text();
  const auto line = task_line(b, task_id);
  ASSERT_FALSE(line.empty()) << "the task itself was committed long before";
  EXPECT_EQ(completed_chunks(line), static_cast<std::uint64_t>(kept));
  const RunResult resumed = b.client(start_download);
  ASSERT_EQ(resumed.status, 0) << resumed.err << b.log_text();
  EXPECT_EQ(kv_lines(resumed.out).at("task_id"), task_id);
  std::map<std::string, std::string> last;
  for (const auto end = std::chrono::steady_clock::now() + 600s; std::chrono::steady_clock::now() < end;) {
    last = task_line(b, task_id);
    if (last["status"] == "completed") break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(last["status"], "completed") << "last_error=" << last["last_error"] << "\n" << b.log_text();
  std::vector<std::filesystem::path> delivered;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) delivered.push_back(entry.path());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(files_identical(delivered[0], work / "big.bin"));

  b.process()->signal(SIGTERM);
  EXPECT_EQ(b.process()->wait_for(30s), 0);
  a.process()->signal(SIGTERM);
  EXPECT_EQ(a.process()->wait_for(30s), 0);
}

}  // namespace
}  // namespace velquin::e2e
