// What a person meets at home with two real node services and the program's
// own client: a first target folder without room for the file, a disk that
// fills during a download, paths whose names are not UTF-8, a home made under
// an open umask, and a damaged configuration file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "apps/control/http_client.hpp"
#include "core/download/disk_space.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/storage.hpp"
#include "tests/e2e/service_support.hpp"
#include "tests/support/disk_fill.hpp"
#include "tests/support/prerequisite.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The permission bits of `p`, or -1 when it cannot be read.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for as long as this lives; the services started
// meanwhile inherit it.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskFor() { ::umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

// The status and last error of task `id` as the database of the service on
// `home` holds them ("status last_error"), read beside the running service;
// the failure's text when it cannot be read.
std::string stored_task_state(const fs::path& home, const std::string& id) {
  auto db = SqliteConnection::open(HomeLayout::make(home).db_path.string(), SQLITE_OPEN_READONLY);
  if (!db) return "cannot open: " + db.error().full();
  auto row = db->query_text("SELECT status || ' ' || coalesce(last_error, '-') FROM download_tasks WHERE id = " + id);
  if (!row) return "cannot read: " + row.error().full();
  return row->value_or("no such task");
}

// Two services (TwoServices): A shares a file of pattern 5, B knows A as its bootstrap peer.
class HomeRun : public TwoServices {
 protected:
  void start_both(std::uint64_t file_size) { TwoServices::start_both(file_size, 5); }
};

// A start into a folder without room is refused with that folder's space. The
// next start names a roomy folder: the task, which has written nothing, goes
// there, and the download completes; the small folder holds nothing.
TEST_F(HomeRun, AStartRefusedForSpaceDoesNotBindTheNextStartToItsFolder) {
  // A 16 MiB file system, in a mount namespace of this test and the services it starts.
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0) {
    VELQUIN_MISSING_PREREQUISITE("cannot mount a small tmpfs here (needs CAP_SYS_ADMIN in a mount namespace)");
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  // 12 MiB: with the 10 MiB margin more than the 16 MiB there.
  ASSERT_NO_FATAL_FAILURE(start_both(12ull * 1024 * 1024));
  const RunResult refused = start_download(small);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.starts_with("Error: api request failed (400 Bad Request): insufficient disk space: 16.0 MB "
                              "available but 22.0 MB needed"))
      << refused.err;

  const fs::path roomy = work / "roomy";
  const RunResult started = start_download(roomy);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const auto task = kv_lines(started.out);
  EXPECT_EQ(fs::path(task.at("final")).parent_path(), roomy);
  const auto done = wait_for_status(b, task.at("task_id"), "completed", 120s);
  EXPECT_TRUE(files_identical(work / "big.bin", roomy / done.at("file")));
  EXPECT_TRUE(fs::is_empty(small)) << "nothing written where the start was refused";
  const RunResult listed = b.client({"--list-downloads"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << "one task:\n" << listed.out;
}

// A download whose disk fills, in the two layouts people meet. B's home is
// on a small disk of its own (a tmpfs in a mount namespace of this test and
// the services it starts).
struct FullDisk {
  const char* name;
  std::uint64_t disk_size;
  std::uint64_t file_size;
  bool target_on_disk;       // the target folder on that disk too (else on a roomy one)
  bool filled_by_another;    // another program fills it to its last byte once a chunk is in
  std::uint64_t grown_size;  // space comes back: the disk grows to this size (0: the filler goes)
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class FullDiskRun : public TwoServices, public ::testing::WithParamInterface<FullDisk> {};

// What the user sees never claims a transfer that is not running: the task
// is listed "paused" with the reason (no room for a chunk), which the log
// says too, while no transfer runs; once there is room again a start
// finishes the download with the file as shared.
TEST_P(FullDiskRun, TheDownloadPausesWithItsReasonAndAStartFinishesItOnceThereIsRoom) {
  const FullDisk& c = GetParam();
  const fs::path disk = b.home();
  fs::create_directories(disk);
  const std::string size_option = "size=" + std::to_string(c.disk_size);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, size_option.c_str()) != 0) {
    VELQUIN_MISSING_PREREQUISITE("cannot mount a small tmpfs here (needs CAP_SYS_ADMIN in a mount namespace)");
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // With another program filling the disk, the link is slowed (this test's
  // own loopback, 1 MB/s) so that the transfer, 3 chunks of 4 MiB, is still
  // running when the first chunk is in: the filling comes mid-download. The
  // link's packets are cut to Ethernet's size before the services connect:
  // tbf drops a packet larger than its burst, and loopback's are 64 KiB.
  const std::string tc = "/usr/sbin/tc";
  struct Unslow {
    std::string tc;
    bool on = false;
    void off() {
      if (on) run_program(tc, {"qdisc", "del", "dev", "lo", "root"});
      on = false;
    }
    ~Unslow() { off(); }
  } unslow{tc};
  if (c.filled_by_another) {
    const RunResult cut = run_program("/usr/sbin/ip", {"link", "set", "lo", "mtu", "1500"});
    if (cut.status != 0) {
      VELQUIN_MISSING_PREREQUISITE("cannot set the loopback link's MTU: " + cut.err);
    }
  }
  ASSERT_NO_FATAL_FAILURE(start_both(c.file_size, 5));
  if (c.filled_by_another) {
    const RunResult slowed = run_program(
        tc, {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8mbit", "burst", "64kb", "latency", "400ms"});
    if (slowed.status != 0) {
      VELQUIN_MISSING_PREREQUISITE("cannot slow the loopback link with tc: " + slowed.err);
    }
    unslow.on = true;
  }

  const fs::path target = c.target_on_disk ? disk / "inbox" : work / "inbox";
  const RunResult started = start_download(target);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const auto task = kv_lines(started.out);
  EXPECT_EQ(task.at("status"), "downloading");
  const std::string id = task.at("task_id");

  fs::path filler;
  if (c.filled_by_another) {
    // A chunk recorded, not only written: filled between the two, the disk
    // would refuse the chunk's row first.
    const auto until = std::chrono::steady_clock::now() + 120s;
    const auto chunk_in = [&] {
      const std::string chunks = task_line(b, id)["chunks"];
      return !chunks.empty() && !chunks.starts_with("0/");
    };
    while (!chunk_in() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(chunk_in()) << "no chunk came in\n" << b.log_text();
    std::string error;
    filler = testing::fill_disk(disk, &error);
    ASSERT_FALSE(filler.empty()) << error;
    // Nothing more can be written: the rest may come at full speed.
    unslow.off();
  }

  const auto paused = wait_for_status(b, id, "paused", 120s);
  const std::string last_error = paused.count("last_error") ? paused.at("last_error") : "";
  const auto no_room_for_a_chunk = [](const std::string& error) {
    return error.starts_with("download failed: insufficient disk space: ") ||
           error.starts_with("download failed: No space left on device");
  };
  EXPECT_TRUE(no_room_for_a_chunk(last_error)) << last_error;
  const std::string log = b.log_text();
  auto http = ControlHttpClient::create("http://" + b.api_addr(), HomeLayout::make(b.home()), {});
  ASSERT_TRUE(http) << http.error();
  const auto info = http->send("GET", "/v1/swarm/info", std::nullopt);
  ASSERT_TRUE(info) << info.error().description;
  EXPECT_NE(info->body.find(R"("active_downloads":0)"), std::string::npos) << info->body;
  if (c.filled_by_another) {
    // The fault itself: the database, on the full disk, could not take the pause.
    EXPECT_NE(log.find("download_pause_record_failed task_id=" + id + " error=database or disk is full"),
              std::string::npos)
        << log;
  } else {
    // Chunks written side by side left the margin free for the database.
    EXPECT_EQ(log.find("download_pause_record_failed"), std::string::npos) << log;
    EXPECT_GE(available_disk_space(disk).value_or(0), kDownloadSpaceMargin);
  }

  // A start while there is still no room claims no transfer that cannot run:
  // on a disk full to its last byte it cannot store the manifest and says so;
  // with the margin kept it begins the task again, which pauses for want of room.
  const RunResult early = start_download(target);
  if (c.filled_by_another) {
    EXPECT_NE(early.status, 0) << early.out;
    EXPECT_NE(early.err.find("failed to write manifest "), std::string::npos) << early.err;
  } else {
    ASSERT_EQ(early.status, 0) << early.err << b.log_text();
    EXPECT_EQ(kv_lines(early.out).at("task_id"), id) << "the task goes on";
  }
  const auto still = wait_for_status(b, id, "paused", 120s);
  const std::string still_error = still.count("last_error") ? still.at("last_error") : "";
  EXPECT_TRUE(no_room_for_a_chunk(still_error)) << still_error;

  if (c.grown_size == 0) {
    fs::remove(filler);
  } else {
    const std::string grown = "size=" + std::to_string(c.grown_size);
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, grown.c_str()), 0) << std::strerror(errno);
  }
  if (c.filled_by_another) {
    // Written as soon as the disk takes it: the service's database says
    // "paused" with the reason (read beside the service).
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string stored;
    for (;;) {
      stored = stored_task_state(b.home(), id);
      if (stored == "paused " + still_error || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(stored, "paused " + still_error);
  }

  const RunResult again = start_download(target);
  ASSERT_EQ(again.status, 0) << again.err << b.log_text();
  EXPECT_EQ(kv_lines(again.out).at("task_id"), id) << "the task goes on";
  const auto done = wait_for_status(b, id, "completed", 120s);
  EXPECT_TRUE(files_identical(work / "big.bin", target / done.at("file")));
  const RunResult listed = b.client({"--list-downloads"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << "one task:\n" << listed.out;
}

constexpr std::uint64_t kMiB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(Layouts, FullDiskRun,
                         ::testing::Values(
                             // Room at the start for the file and the margin, and after the filler
                             // goes for them again beside a chunk or two already in.
                             FullDisk{"HomeAndTargetFilledByAnotherProgram", 34 * kMiB, 12 * kMiB, true, true, 0},
                             // 30 MiB through a temporary folder of 20: the margin stops it after
                             // two chunks; the disk then grows.
                             FullDisk{"HomeSmallerThanTheFile", 20 * kMiB, 30 * kMiB, false, false, 64 * kMiB}),
                         [](const ::testing::TestParamInfo<FullDisk>& info) { return std::string(info.param.name); });

// A path whose bytes are not UTF-8 cannot travel to the node as the same
// path: the client refuses it, naming the option and the path (its odd byte
// escaped), before anything is sent, made or stored; it never acts on the
// path the bytes would turn into (each fault read as U+FFFD).
TEST_F(HomeRun, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsDone) {
  ASSERT_NO_FATAL_FAILURE(start_both(4 * 1024 * 1024 + 3));
  const std::string cafe = "caf\xe9";             // Latin-1 "café"
  const std::string read_as = "caf\xef\xbf\xbd";  // what UTF-8 text makes of it
  testing::spit(work / (cafe + ".txt"), "bonjour");
  fs::create_directories(work / (cafe + "-dir"));
  testing::spit(work / (cafe + "-dir") / "in.txt", "salut");
  const std::string tail = "; the node service takes paths as UTF-8 text, so ";
  const auto shown = [&](const fs::path& p) {
    std::string text = p.string();
    for (std::size_t at; (at = text.find('\xe9')) != std::string::npos;) text.replace(at, 1, "\\xe9");
    return text;
  };
  const struct {
    std::string why;
    const ServiceNode* node;
    std::vector<std::string> args;
    fs::path cwd;
    std::string error;
    fs::path never_made;  // nor its U+FFFD twin
  } kCases[] = {
      {"a file to share",
       &a,
       {"--create-share", (work / (cafe + ".txt")).string()},
       {},
       "--create-share path is not valid UTF-8: " + shown(work / (cafe + ".txt")) + tail +
           "rename the file (or its folder) to share it",
       {}},
      {"a relative file in a folder so named",
       &a,
       {"--create-share", "in.txt"},
       work / (cafe + "-dir"),
       "--create-share path is not valid UTF-8: " + shown(work / (cafe + "-dir") / "in.txt") + tail +
           "rename the file (or its folder) to share it",
       {}},
      {"a target folder",
       &b,
       {"--start-download", share.at("cid"), "--password", share.at("password"), "--target-dir",
        (work / cafe).string()},
       {},
       "--target-dir path is not valid UTF-8: " + shown(work / cafe) + tail + "choose a folder whose path is UTF-8",
       work / cafe},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const RunResult r = c.node->client(c.args, c.cwd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    if (!c.never_made.empty()) {
      EXPECT_FALSE(fs::exists(c.never_made));
      std::string twin = c.never_made.string();
      twin.replace(twin.find(cafe), cafe.size(), read_as);
      EXPECT_FALSE(fs::exists(twin)) << "a folder made under another name";
    }
  }
  const RunResult shares = a.client({"--list-shares"});
  EXPECT_EQ(std::count(shares.out.begin(), shares.out.end(), '\n'), 1) << "only the first share:\n" << shares.out;
  EXPECT_EQ(b.client({"--list-downloads"}).out, "") << "no task stored";

  // A service's home: it records the paths of its files as text.
  const fs::path home = dir.path() / cafe;
  Background service(VELQUIN_PROGRAM, {"--home", home.string(), "--daemon", "--listen-addr", "/ip4/127.0.0.1/tcp/4313"},
                     dir.path() / "home.log", {"VELQUIN_LOG=warn"});
  const auto status = service.wait_for(30s);
  ASSERT_TRUE(status) << "the service started on that home";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(testing::slurp(dir.path() / "home.log"),
            "Error: --home path is not valid UTF-8: " + shown(home) + tail + "choose a home whose path is UTF-8\n");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(dir.path() / read_as));
}

// Under umask 000 the home and everything the node keeps in it are its
// owner's alone: nobody else can point its client elsewhere, read its key,
// token or database, or see its downloads.
TEST_F(HomeRun, AHomeMadeUnderAnOpenUmaskIsTheOwnersAlone) {
  {
    UmaskFor loose(0);
    ASSERT_NO_FATAL_FAILURE(start_both(4 * 1024 * 1024 + 3));
  }
  const RunResult started = start_download(work / "inbox");
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  wait_for_status(b, kv_lines(started.out).at("task_id"), "completed", 120s);
  const struct {
    const char* path;
    int mode;
  } kCases[] = {
      {"", 0700},
      {"config", 0700},
      {"config/config.json", 0600},
      {"config/api_token", 0600},
      {"node.lock", 0600},
      {"data", 0700},
      {"data/app.db", 0600},
      {"data/app.db-wal", 0600},
      {"data/app.db-shm", 0600},
      {"downloads", 0700},
      {"downloads/tmp", 0700},
      {"downloads/final", 0700},
      {"logs", 0700},
      {"shares", 0700},
      {"chunks", 0700},
  };
  for (const ServiceNode* node : {&a, &b}) {
    for (const auto& c : kCases) {
      const fs::path p = node->home() / c.path;
      EXPECT_EQ(mode_of(p), c.mode) << p << std::oct << " is 0" << mode_of(p);
    }
  }
}

// A configuration file broken by hand: the first line of the error says
// where and how, for those who see only that line.
TEST_F(HomeRun, ADamagedConfigurationSaysWhereAndWhy) {
  const fs::path home = dir.path() / "damaged";
  testing::spit(home / "config/config.json", "{\n  \"network\": {\n    \"api_listen_addr\": 4370\n  }\n}");
  const RunResult r = run_program(VELQUIN_PROGRAM, {"--home", home.string(), "--status"});
  EXPECT_EQ(r.status, 1);
  const std::string first_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first_line, "Error: failed to parse config file " + (home / "config/config.json").string() +
                            ": invalid type: integer `4370`, expected a string at line 3 column 24")
      << r.err;
}

}  // namespace
}  // namespace velquin::e2e
