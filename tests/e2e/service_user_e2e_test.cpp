// What a person meets using two real node services through the program's own
// client: names that would break the client's lines, path text the file
// system would read differently, target folders that refuse files (at the
// start and at the final move), identifiers in upper case, a changed file
// found by verification, a deletion that cannot remove a file, and a share
// revoked while it is being downloaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "apps/daemon/cli/api_client.hpp"
#include "tests/e2e/service_support.hpp"
#include "tests/support/prerequisite.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text this node gives a system error: "Not a directory (os error 20)".
std::string os_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string api_error(const std::string& text) { return "Error: api request failed (400 Bad Request): " + text + "\n"; }

// A folder made to refuse new files for as long as this lives: the immutable
// flag where the file system and our privileges allow it (root), else no
// write permission (a user without CAP_DAC_OVERRIDE). `refusal` is the errno a
// new file meets; 0 when neither works here.
class RefusingFolder {
 public:
  explicit RefusingFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!immutable_) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path probe = dir_ / "probe";
    const int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (p >= 0) {
      ::close(p);
      ::unlink(probe.c_str());
    } else {
      refusal_ = errno;
    }
  }
  ~RefusingFolder() { release(); }
  RefusingFolder(const RefusingFolder&) = delete;
  RefusingFolder& operator=(const RefusingFolder&) = delete;

  void release() {
    if (immutable_) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
      immutable_ = false;
    }
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  int refusal() const { return refusal_; }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  bool immutable_ = false;
  int refusal_ = 0;
};

// Two services (TwoServices): A shares a file of pattern 11, B knows A as its bootstrap peer.
class UserRun : public TwoServices {
 protected:
  void start_both(std::uint64_t file_size) { TwoServices::start_both(file_size, 11); }

  daemon::ApiClient api(const ServiceNode& node) const {
    return daemon::ApiClient::create(node.api_addr(), HomeLayout::make(node.home()));
  }
};

// A file name with a line break and blanks cannot add a line or a field to
// the list, and an error naming it stays one line.
TEST_F(UserRun, NamesCannotForgeLinesOfTheClient) {
  a.prepare();
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();
  fs::create_directories(dir.path() / "with space");
  const fs::path folder = fs::canonical(dir.path() / "with space");
  const std::string evil = "evil\nshare_id=FAKE status=active.txt";
  testing::spit(folder / evil, "forged");

  const RunResult created = a.client({"--create-share", (folder / evil).string()});
  ASSERT_EQ(created.status, 0) << created.err << a.log_text();
  const auto made = kv_lines(created.out);

  const RunResult listed = a.client({"--list-shares"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string escaped_path = folder.string() + "/evil\\nshare_id=FAKE status=active.txt";
  EXPECT_EQ(listed.out, "share_id=" + made.at("share_id") + " cid=" + made.at("cid") +
                            " status=active file_size=6 path=\"" + escaped_path + "\"\n");
  const auto fields = list_fields(listed.out.substr(0, listed.out.size() - 1));
  EXPECT_EQ(fields.at("share_id"), made.at("share_id"));
  EXPECT_EQ(fields.at("status"), "active");
  EXPECT_EQ(fields.at("path"), escaped_path);

  const RunResult missing = a.client({"--create-share", (folder / "gone\nError: all is well").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            api_error("failed to canonicalize source path " + folder.string() + "/gone\\nError: all is well"));
}

// Path text holding a NUL is refused whole, before anything is stored: the
// file system would read only the part before it.
TEST_F(UserRun, PathTextWithANulIsRefusedBeforeAnythingIsStored) {
  ASSERT_NO_FATAL_FAILURE(start_both(5 * 1024 * 1024));
  testing::spit(work / "one.bin", "one");
  auto a_api = api(a);
  auto b_api = api(b);
  const struct {
    const char* why;
    const daemon::ApiClient* client;
    std::string route;
    nlohmann::json body;
    std::string error;
  } kCases[] = {
      {"a share of the file before the NUL",
       &a_api,
       "/v1/shares",
       {{"path", (work / "one.bin").string() + std::string(1, '\0') + "/x"}},
       "path must not contain a NUL byte: " + (work / "one.bin").string() + "\\0/x"},
      {"a download into the folder before the NUL",
       &b_api,
       "/v1/downloads",
       {{"cid", share.at("cid")},
        {"password", share.at("password")},
        {"target_dir", (work / "dl").string() + std::string(1, '\0') + "/sub"}},
       "target_dir must not contain a NUL byte: " + (work / "dl").string() + "\\0/sub"},
  };
  for (const auto& c : kCases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(std::string(c.why) + ", attempt " + std::to_string(attempt + 1));
      auto r = c.client->send("POST", c.route, c.body.dump());
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json({{"error", c.error}})) << r->body;
    }
  }
  EXPECT_FALSE(fs::exists(work / "dl")) << "no folder made for a refused start";
  const RunResult shares = a.client({"--list-shares"});
  EXPECT_EQ(std::count(shares.out.begin(), shares.out.end(), '\n'), 1) << "only the first share:\n" << shares.out;
  EXPECT_EQ(b.client({"--list-downloads"}).out, "") << "no task stored";

  // Nothing left behind blocks the next start of the cid.
  const RunResult started = start_download(work / "inbox");
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const auto task = kv_lines(started.out);
  const auto done = wait_for_status(b, task.at("task_id"), "completed", 120s);
  EXPECT_TRUE(files_identical(work / "big.bin", work / "inbox" / done.at("file")));
}

// A target folder that cannot take the file is refused at the start, named
// with its field and path and the system's reason, and leaves no task.
TEST_F(UserRun, TargetFoldersThatCannotTakeTheFileAreRefusedAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(start_both(5 * 1024 * 1024));
  const fs::path a_file = work / "a-file";
  testing::spit(a_file, "x");
  RefusingFolder refusing(work / "refusing");
  struct Case {
    std::string why;
    fs::path target;
    std::string error;
  };
  std::vector<Case> cases{
      {"a file", a_file, "target_dir " + a_file.string() + ": " + os_text(ENOTDIR)},
      {"a folder under a file", a_file / "sub", "target_dir " + (a_file / "sub").string() + ": " + os_text(ENOTDIR)},
  };
  if (refusing.refusal() != 0) {
    cases.push_back(
        {"a folder that refuses new files", refusing.path(),
         "target_dir " + refusing.path().string() + " does not accept new files: " + os_text(refusing.refusal())});
    cases.push_back({"a new folder inside it", refusing.path() / "sub",
                     "target_dir " + (refusing.path() / "sub").string() + ": " + os_text(refusing.refusal())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const RunResult r = start_download(c.target);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, api_error(c.error));
    EXPECT_EQ(b.client({"--list-downloads"}).out, "") << "no task stored";
  }

  // Once the folder takes files the same start goes through; the identifier
  // may be given in upper case, and is the share's own lower-case one.
  refusing.release();
  std::string upper = share.at("cid");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, share.at("cid"));
  const RunResult started = start_download(refusing.path(), upper);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const auto task = kv_lines(started.out);
  EXPECT_EQ(task.at("cid"), share.at("cid"));
  const auto done = wait_for_status(b, task.at("task_id"), "completed", 120s);
  EXPECT_EQ(done.at("cid"), share.at("cid"));
  EXPECT_TRUE(files_identical(work / "big.bin", refusing.path() / done.at("file")));
  const RunResult again = start_download(refusing.path(), upper);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(kv_lines(again.out).at("task_id"), task.at("task_id")) << "the completed task is not reused";
  if (refusing.refusal() == 0) {
    VELQUIN_MISSING_PREREQUISITE(
        "no folder could be made to refuse files here (neither the immutable flag nor "
        "permissions hold against this user)");
  }
}

// The target folder turns into something that refuses the file while the
// chunks arrive: the final move fails with the system's reason, the task is
// paused with it and keeps its chunks, a start meets the same refusal at once,
// and once the folder is back the file is put in place without fetching again.
TEST_F(UserRun, ARefusedFinalMoveIsReportedAndRetriedWhenTheFolderTakesFiles) {
  // 40 MiB: ten chunks take far longer to arrive than the folder takes to change.
  ASSERT_NO_FATAL_FAILURE(start_both(40ull * 1024 * 1024));
  const fs::path target = work / "inbox";
  fs::create_directories(target);
  const RunResult started = start_download(target);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  fs::remove(target);
  testing::spit(target, "in the folder's place");
  const std::string task_id = kv_lines(started.out).at("task_id");

  const auto paused = wait_for_status(b, task_id, "paused", 180s);
  EXPECT_EQ(paused.at("chunks"), "10/10");
  const auto details = kv_lines(b.client({"--inspect-download", task_id}).out);
  const std::string move_error = "failed to move completed file from " + details.at("temp") + " to " +
                                 details.at("final") + ": " + os_text(ENOTDIR);
  EXPECT_EQ(paused.at("last_error"), "download failed: " + move_error) << b.log_text();
  EXPECT_TRUE(fs::exists(details.at("temp"))) << "the fetched file is kept";

  const RunResult refused = start_download(target);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, api_error("target_dir " + target.string() + ": " + os_text(ENOTDIR)));
  EXPECT_EQ(task_line(b, task_id).at("status"), "paused");

  fs::remove(target);
  fs::create_directories(target);
  const std::size_t log_from = b.log_text().size();
  const RunResult retried = start_download(target);
  ASSERT_EQ(retried.status, 0) << retried.err << b.log_text();
  EXPECT_EQ(kv_lines(retried.out).at("task_id"), task_id);
  const auto done = wait_for_status(b, task_id, "completed", 120s);
  EXPECT_EQ(done.at("last_error"), "-");
  EXPECT_TRUE(files_identical(work / "big.bin", details.at("final")));
  EXPECT_EQ(b.log_text().find("bitswap_window_status task_id=" + task_id, log_from), std::string::npos)
      << "no chunk fetched again";
}

// A finished file changed on disk: verification says why it failed. A task
// whose file cannot be removed is deleted, and the reply says what stayed.
TEST_F(UserRun, VerificationSaysWhyAndDeletionSaysWhatStayed) {
  ASSERT_NO_FATAL_FAILURE(start_both(5 * 1024 * 1024 + 7));
  const fs::path inbox = work / "inbox";
  const RunResult started = start_download(inbox);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const std::string task_id = kv_lines(started.out).at("task_id");
  wait_for_status(b, task_id, "completed", 120s);
  const std::string final_path = kv_lines(b.client({"--inspect-download", task_id}).out).at("final");
  {
    // One byte changed, the length kept.
    std::fstream f(final_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f.put('\x5a' ^ static_cast<char>(f.peek()));
  }
  const RunResult verified = b.client({"--verify-download", task_id});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "task_id " + task_id + "\ncid " + share.at("cid") +
                              "\nstatus paused\nfile_exists true\nfile_size_matches true\n"
                              "expected_file_size 5242887\nactual_file_size 5242887\ncompleted_chunks 2\n"
                              "expected_chunks 2\nfile_hash_matches false\n"
                              "reason the final file's content differs from the shared file's hash; the file was "
                              "removed and the download starts over from the first chunk\n");
  EXPECT_FALSE(fs::exists(final_path));

  const RunResult again = start_download(inbox);
  ASSERT_EQ(again.status, 0) << again.err << b.log_text();
  wait_for_status(b, task_id, "completed", 120s);
  ASSERT_TRUE(files_identical(work / "big.bin", final_path));

  // Something the node cannot remove stands where its file was.
  fs::remove(final_path);
  fs::create_directories(fs::path(final_path) / "keep");
  auto r = api(b).send("DELETE", "/v1/downloads/" + task_id, std::nullopt);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json({{"task_id", std::stoll(task_id)},
                                                            {"deleted", true},
                                                            {"not_removed", {final_path + ": " + os_text(ENOTEMPTY)}}}))
      << r->body;
  EXPECT_NE(b.log_text().find("download_file_not_removed task_id=" + task_id), std::string::npos) << b.log_text();
  EXPECT_EQ(b.client({"--list-downloads"}).out, "");
}

// The sharer revokes during the transfer: every want is answered DONT_HAVE
// and no other provider exists, so the download ends with that reason at
// once rather than at its deadline (here at least the 180 s request time-out).
TEST_F(UserRun, ARevokedShareEndsTheDownloadWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(start_both(96ull * 1024 * 1024));
  const RunResult started = start_download(work / "inbox");
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  const RunResult revoked = a.client({"--revoke-share", share.at("share_id")});
  ASSERT_EQ(revoked.out, "revoked true\n") << revoked.err;
  const std::string task_id = kv_lines(started.out).at("task_id");
  const auto ended = wait_for_status(b, task_id, "paused", 170s);
  EXPECT_EQ(ended.at("last_error"), "download failed: the provider answered that it does not have this file")
      << b.log_text();
  EXPECT_NE(ended.at("chunks"), "24/24") << "the transfer ended before the revocation";
}

// A provider whose share lost one of its files cannot serve it: it notices
// when a peer asks (a WARN, the share "error" saying why it cannot be served,
// withdrawn from the network), and the downloader's reason says what the
// provider answered, not that it revoked the share.
TEST_F(UserRun, AProviderThatLostAFileOfAShareSaysItCannotServeIt) {
  ASSERT_NO_FATAL_FAILURE(start_both(12ull * 1024 * 1024));  // three chunks
  const struct {
    const char* why;
    std::string lost;         // under A's home; {id} is the share's id
    bool start_refused;       // the manifest is asked for first, so the start fails
    const char* reason_part;  // in the share's last_error
  } kCases[] = {
      {"a chunk file removed", "chunks/{id}/1.bin", false, "/1.bin is missing"},
      {"the manifest file removed", "shares/{id}.manifest.cbor", true, ".manifest.cbor"},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ++row;
    const fs::path source = work / ("lost-" + std::to_string(row) + ".bin");
    write_pattern_file(source, 12ull * 1024 * 1024, 20 + row);
    const RunResult created = a.client({"--create-share", source.string()});
    ASSERT_EQ(created.status, 0) << created.err << a.log_text();
    const auto made = kv_lines(created.out);
    std::string lost = c.lost;
    lost.replace(lost.find("{id}"), 4, made.at("share_id"));
    ASSERT_TRUE(fs::remove(a.home() / lost)) << lost;

    const RunResult started = b.client({"--start-download", made.at("cid"), "--password", made.at("password"),
                                        "--target-dir", (work / ("inbox-" + std::to_string(row))).string()});
    if (c.start_refused) {
      EXPECT_NE(started.status, 0) << started.out;
      EXPECT_NE(started.err.find("share not found or not active"), std::string::npos) << started.err;
    } else {
      ASSERT_EQ(started.status, 0) << started.err << b.log_text();
      const auto ended = wait_for_status(b, kv_lines(started.out).at("task_id"), "paused", 120s);
      EXPECT_EQ(ended.at("last_error"), "download failed: the provider answered that it does not have this file")
          << b.log_text();
    }

    // The provider's own view: no longer listed as active.
    nlohmann::json listed;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = api(a).send("GET", "/v1/shares", std::nullopt);
      ASSERT_TRUE(r) << r.error().full();
      for (const auto& sh : nlohmann::json::parse(r->body)) {
        if (sh["share_id"] == made.at("share_id")) listed = sh;
      }
      if (listed["status"] != "active" || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(listed["status"], "error") << listed.dump() << a.log_text();
    const std::string last_error = listed["last_error"].is_string() ? std::string(listed["last_error"]) : "";
    EXPECT_TRUE(last_error.starts_with("share cannot be served: ")) << last_error;
    EXPECT_NE(last_error.find(c.reason_part), std::string::npos) << last_error;
    EXPECT_NE(a.log_text().find("WARN velquin::api: share_cannot_be_served share_id=" + made.at("share_id")),
              std::string::npos)
        << a.log_text();
  }
}

}  // namespace
}  // namespace velquin::e2e
