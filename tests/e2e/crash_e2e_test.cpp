// A download survives its service being killed (SIGKILL) while chunks are
// being written: every restart takes up the same task with the chunks written
// before the kill, asks the provider only for the chunks still missing, the
// finished file is identical to the shared one, and no incomplete file ever
// appears under the final name. It also survives the loss of its last
// commits, as a crash of the machine may cause (the database does not sync
// its log at each commit).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "core/store/sqlite.hpp"
#include "tests/e2e/service_support.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 256ull * 1024 * 1024;
constexpr std::size_t kChunks = 64;  // of 4 MiB
constexpr int kKills = 3;
// The service's wants are logged at debug level, one line per chunk asked for.
constexpr const char* kLogFilter = "info,velquin::swarm_loop=debug";

std::size_t completed_chunks(const std::map<std::string, std::string>& line) {
  auto it = line.find("chunks");
  if (it == line.end()) return 0;
  return std::stoull(it->second.substr(0, it->second.find('/')));
}

// The chunk indexes the task still misses, as the service reports them.
std::set<std::size_t> missing_chunks(const ServiceNode& node, const std::string& task_id) {
  const RunResult r = node.client({"--inspect-download", task_id});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::size_t> out;
  std::istringstream list(kv_lines(r.out)["missing_chunks"]);
  std::string index;
  while (std::getline(list, index, ',')) {
    if (index != "-") out.insert(std::stoull(index));
  }
  return out;
}

// The chunk indexes of `task_id` that the service asked its provider for, in
// the log from byte `from` on (one line per want sent).
std::multiset<std::size_t> asked_chunks(const std::string& log, std::size_t from, const std::string& task_id) {
  std::multiset<std::size_t> out;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" bitswap_query_dispatched ") == std::string::npos) continue;
    auto f = list_fields(line);
    if (f["task_id"] == task_id) out.insert(std::stoull(f["chunk_index"]));
  }
  return out;
}

// How many chunks of the task the service has written, read from its
// database beside it (fast enough to time a kill; nothing while busy).
std::optional<std::size_t> written_chunks(const ServiceNode& node, const std::string& task_id) {
  auto db = SqliteConnection::open((node.home() / "data/app.db").string(), SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1 AND completed = 1");
  if (!st || !st->bind(1, static_cast<std::int64_t>(std::stoll(task_id)))) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto n = st->get_int(0);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

std::size_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// A pattern file shared by `a`, and what another service needs to download it
// into an empty inbox beside it.
struct SharedFile {
  std::filesystem::path source, inbox;
  std::vector<std::string> bootstrap, start_download;
};
std::optional<SharedFile> share_pattern_file(const ServiceNode& a, const std::filesystem::path& work,
                                             std::uint64_t size, std::uint64_t seed, std::string& error) {
  SharedFile f{work / "big.bin", work / "inbox", {}, {}};
  std::filesystem::create_directories(f.inbox);
  write_pattern_file(f.source, size, seed);
  const RunResult created = a.client({"--create-share", f.source.string()});
  if (created.status != 0) {
    error = created.err;
    return std::nullopt;
  }
  auto share = kv_lines(created.out);
  f.bootstrap = {"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()};
  f.start_download = {"--start-download", share["cid"],   "--password",
                      share["password"],  "--target-dir", f.inbox.string()};
  return f;
}

TEST(DownloadCrash, KilledServiceResumesWithOnlyTheMissingChunks) {
  testing::TempDir dir;
  ServiceNode a(dir.path(), "a", 4370, 4311);
  ServiceNode b(dir.path(), "b", 4371, 4312);
  a.prepare();
  b.prepare();
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();

  std::string why;
  const auto shared = share_pattern_file(a, dir.path() / "work", kFileSize, 0x5eed, why);
  ASSERT_TRUE(shared) << why << a.log_text();
  const auto& source = shared->source;
  const auto& inbox = shared->inbox;
  const auto& bootstrap = shared->bootstrap;
  const auto& start_download = shared->start_download;
  // Every file under the final directory must be the whole file.
  auto check_inbox = [&](const std::string& when) {
    for (const auto& entry : std::filesystem::directory_iterator(inbox))
      EXPECT_TRUE(files_identical(entry.path(), source)) << when << ": incomplete " << entry.path();
  };

  // A kill comes once 1 to 3 more chunks than at the run's start are written,
  // and up to 200 ms later, so that it lands at different moments of a write.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> more_chunks(1, 3);
  std::uniform_int_distribution<int> extra_ms(0, 200);
  SCOPED_TRACE("kill moments seeded with " + std::to_string(seed));

  std::string task_id;
  std::set<std::size_t> missing;  // at the start of the current run
  for (std::size_t i = 0; i < kChunks; ++i) missing.insert(i);
  int resumed_with_progress = 0;
  bool completed = false;
  for (int round = 0; !completed; ++round) {
    const std::string run = "run " + std::to_string(round + 1);
    const bool kill_it = round < kKills;
    const std::size_t log_from = file_size_or_zero(b.log());
    b.start(bootstrap, kLogFilter);
    ASSERT_TRUE(b.wait_ready()) << run << "\n" << b.log_text();
    if (!task_id.empty()) {
      // What was written before the kill is still recorded, and nothing more is missing than before.
      const auto line = task_line(b, task_id, false);
      ASSERT_FALSE(line.empty()) << "task " << task_id << " lost after a restart";
      // Nothing transfers after a restart until a client starts it again, and the task says so.
      EXPECT_EQ(line.at("status"), "paused") << run;
      EXPECT_EQ(line.at("last_error"),
                "download interrupted: the service stopped during the transfer; start the download again to resume")
          << run;
      const auto now_missing = missing_chunks(b, task_id);
      EXPECT_EQ(completed_chunks(line), kChunks - now_missing.size()) << run;
      EXPECT_TRUE(std::includes(missing.begin(), missing.end(), now_missing.begin(), now_missing.end()))
          << run << ": a chunk written before the kill is missing again";
      ASSERT_LT(now_missing.size(), missing.size()) << run << ": the run before the kill wrote no chunk";
      ASSERT_FALSE(now_missing.empty()) << run << ": every chunk was written before the kill";
      missing = now_missing;
      ++resumed_with_progress;
    }
    const RunResult started = b.client(start_download);
    ASSERT_EQ(started.status, 0) << started.err << b.log_text();
    const auto task = kv_lines(started.out);
    if (task_id.empty()) task_id = task.at("task_id");
    EXPECT_EQ(task.at("task_id"), task_id) << "a restart began a new task instead of resuming";

    // Until the kill's moment (the written chunks read from the database,
    // which is quick), or to the end (the list, as a client sees it).
    const std::size_t kill_at = kChunks - missing.size() + more_chunks(rng);
    const auto until = std::chrono::steady_clock::now() + 600s;
    std::map<std::string, std::string> line;
    std::size_t written = 0;
    bool kill_now = kill_it;
    while (std::chrono::steady_clock::now() < until) {
      if (kill_now) {
        written = written_chunks(b, task_id).value_or(written);
        if (written >= kChunks) kill_now = false;  // too late for a kill: to the end
        if (written >= kill_at && kill_now) break;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      line = task_line(b, task_id, false);
      if (line["status"] == "completed" || line["status"] == "paused") break;
      check_inbox(run);
      std::this_thread::sleep_for(200ms);
    }
    completed = line["status"] == "completed";
    ASSERT_NE(line["status"], "paused") << run << ": last_error=" << line["last_error"] << "\n" << b.log_text();
    if (!completed) {
      ASSERT_TRUE(kill_now) << "the download did not end: " << line["status"] << " last_error=" << line["last_error"]
                            << "\n"
                            << b.log_text();
      ASSERT_GE(written, kill_at) << run << ": no progress before the kill\n" << b.log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms(rng)));
      b.process()->signal(SIGKILL);
      EXPECT_EQ(b.process()->wait(), 128 + SIGKILL);
      check_inbox(run + ", after the kill");
      // A write may have ended between the last look and the kill.
      completed = !std::filesystem::is_empty(inbox);
    }

    // This run asked the provider for missing chunks only, and for each of them.
    const auto asked = asked_chunks(b.log_text(), log_from, task_id);
    ASSERT_FALSE(asked.empty()) << run << " asked for no chunk";
    for (std::size_t index : std::set<std::size_t>(asked.begin(), asked.end())) {
      EXPECT_TRUE(missing.contains(index)) << run << " asked again for chunk " << index << ", written before";
    }
    if (completed) {
      for (std::size_t index : missing) EXPECT_TRUE(asked.contains(index)) << run << " never asked for chunk " << index;
    }
    std::printf("%s: %zu chunks missing at its start, %zu wants sent, %s\n", run.c_str(), missing.size(), asked.size(),
                completed ? "completed" : ("killed with " + std::to_string(written) + " chunks written").c_str());
    ASSERT_FALSE(completed && round == 0) << "the download ended before the first kill; nothing was resumed";
  }

  ASSERT_GE(resumed_with_progress, 1);
  std::vector<std::filesystem::path> delivered;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) delivered.push_back(entry.path());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].filename().string().ends_with("big.bin")) << delivered[0];
  EXPECT_TRUE(files_identical(delivered[0], source));
  if (b.process()->running()) {
    const auto line = task_line(b, task_id, false);
    EXPECT_EQ(line.at("status"), "completed");
    EXPECT_EQ(line.at("chunks"), "64/64");
    b.process()->signal(SIGTERM);
    EXPECT_EQ(b.process()->wait_for(30s), 0);
  }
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
  std::string why;
  const auto shared = share_pattern_file(a, dir.path() / "work", kSize, 0xc0ffee, why);
  ASSERT_TRUE(shared) << why << a.log_text();
  const auto& source = shared->source;
  const auto& inbox = shared->inbox;
  const auto& bootstrap = shared->bootstrap;
  const auto& start_download = shared->start_download;

  b.start(bootstrap);
  ASSERT_TRUE(b.wait_ready()) << b.log_text();
  const RunResult started = b.client(start_download);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const std::string task_id = kv_lines(started.out).at("task_id");
  // Killed once enough chunks are recorded for a few of them to be lost.
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (completed_chunks(task_line(b, task_id, false)) < kLostCommits + 2 &&
         std::chrono::steady_clock::now() < until) {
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
  const auto line = task_line(b, task_id, false);
  ASSERT_FALSE(line.empty()) << "the task itself was committed long before";
  EXPECT_EQ(completed_chunks(line), static_cast<std::uint64_t>(kept));
  const RunResult resumed = b.client(start_download);
  ASSERT_EQ(resumed.status, 0) << resumed.err << b.log_text();
  EXPECT_EQ(kv_lines(resumed.out).at("task_id"), task_id);
  std::map<std::string, std::string> last;
  for (const auto end = std::chrono::steady_clock::now() + 600s; std::chrono::steady_clock::now() < end;) {
    last = task_line(b, task_id, false);
    if (last["status"] == "completed") break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(last["status"], "completed") << "last_error=" << last["last_error"] << "\n" << b.log_text();
  std::vector<std::filesystem::path> delivered;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) delivered.push_back(entry.path());
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(files_identical(delivered[0], source));

  b.process()->signal(SIGTERM);
  EXPECT_EQ(b.process()->wait_for(30s), 0);
  a.process()->signal(SIGTERM);
  EXPECT_EQ(a.process()->wait_for(30s), 0);
}

}  // namespace
}  // namespace velquin::e2e
