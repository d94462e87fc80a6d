// The local file commands with real processes: the desktop's xdg-open and
// gdbus are replaced on PATH by scripts that record their arguments, and
// save_download_as reads its task from a scripted node and copies real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "apps/desktop/commands.hpp"
#include "apps/desktop/local_files.hpp"
#include "apps/desktop/test_support/scripted_http_server.hpp"
#include "core/store/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::desktop {
namespace {

namespace fs = std::filesystem;
using velquin::testing::slurp;
using velquin::testing::spit;
using velquin::testing::TempDir;

// Waits for a file the detached script writes (whole, by a rename); empty
// when it never appears.
std::string wait_for(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) return slurp(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(bin());
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    auto config = AppConfig::load_or_create(dir / "home");
    ASSERT_TRUE(config);
    config->network.api_listen_addr = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(config->save());
    ctx.home = dir / "home";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  fs::path bin() const { return dir / "bin"; }
  // A stand-in program that writes each argument on its own line to `record`.
  void fake(const std::string& name, const fs::path& record, int status = 0) {
    spit(bin() / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record.string() + ".tmp\nmv " +
                           record.string() + ".tmp " + record.string() + "\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  void task_reply(const fs::path& final_path) {
    server.reply({200, R"({"task_id":5,"cid":"c","status":"completed","chunk_count":1,"completed_chunks":1,)"
                       R"("temp_file_path":"/t","final_file_path":")" +
                           final_path.string() +
                           R"(","last_error":null,"progress_percent":100.0,"missing_chunks":[]})"});
  }

  TempDir dir;
  testing::ScriptedHttpServer server;
  CommandContext ctx;
  std::string old_path_;
};

TEST_F(LocalFiles, OpenFileHandsTheAbsolutePathToXdgOpenAsOneArgument) {
  const fs::path record = dir / "xdg-open.args";
  fake("xdg-open", record);
  const fs::path weird = dir / "-x; rm -rf $HOME";
  spit(weird, "x");

  // A relative path beginning with "-" reaches xdg-open absolute, never as an option.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = open_file(ctx, "-x; rm -rf $HOME");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), "null");
  EXPECT_EQ(wait_for(record), weird.string() + "\n");

  // A directory passes the check.
  fs::remove(record);
  ASSERT_TRUE(open_file(ctx, dir.path().string()).has_value());
  EXPECT_EQ(wait_for(record), dir.path().string() + "\n");

  // A missing path starts nothing.
  fs::remove(record);
  auto missing = open_file(ctx, (dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "File does not exist.");
  auto empty = show_in_folder(ctx, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "File does not exist.");
  EXPECT_EQ(wait_for(record, std::chrono::milliseconds(300)), "");

  // No xdg-open on PATH at all.
  ::setenv("PATH", bin().c_str(), 1);
  fs::remove(bin() / "xdg-open");
  auto none = open_file(ctx, weird.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "failed to open file: No such file or directory (os error 2)");
  auto none_reveal = show_in_folder(ctx, weird.string());
  ASSERT_FALSE(none_reveal.has_value());
  EXPECT_EQ(none_reveal.error().text, "failed to reveal in Finder: No such file or directory (os error 2)");
}

TEST_F(LocalFiles, ShowInFolderAsksTheFileManagerElseOpensTheFolder) {
  const fs::path dbus_record = dir / "gdbus.args";
  const fs::path open_record = dir / "xdg-open.args";
  fake("xdg-open", open_record);
  const fs::path file = dir / "sub dir" / "a'b.txt";
  spit(file, "x");

  fake("gdbus", dbus_record, 0);
  auto r = show_in_folder(ctx, file.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), "null");
  const std::string uri = "file://" + dir.path().string() + "/sub%20dir/a%27b.txt";
  EXPECT_EQ(slurp(dbus_record),
            "call\n--session\n--timeout\n5\n--dest\norg.freedesktop.FileManager1\n"
            "--object-path\n/org/freedesktop/FileManager1\n--method\n"
            "org.freedesktop.FileManager1.ShowItems\n['" +
                uri + "']\n\n");
  EXPECT_EQ(wait_for(open_record, std::chrono::milliseconds(300)), "");

  // No file manager answers: the containing folder is opened.
  fake("gdbus", dbus_record, 1);
  ASSERT_TRUE(show_in_folder(ctx, file.string()).has_value());
  EXPECT_EQ(wait_for(open_record), (dir / "sub dir").string() + "\n");
}

TEST_F(LocalFiles, SaveDownloadAsCopiesTheFinishedFileAndNeverTruncatesOnFailure) {
  const fs::path final_path = dir / "final.bin";
  std::string content(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  spit(final_path, content);
  fs::permissions(final_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  task_reply(final_path);

  // Onto an existing file: replaced, with the source's permission bits.
  const fs::path dest = dir / "out" / "copy.bin";
  spit(dest, "old contents");
  auto r = save_download_as(ctx, -5, dest.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), "true");
  EXPECT_EQ(slurp(dest), content);
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().target, "/v1/downloads/-5");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);

  // Onto itself: refused, the file intact.
  auto self = save_download_as(ctx, 5, final_path.string());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().text, "failed to copy file: source and destination are the same file");
  EXPECT_EQ(slurp(final_path), content);

  // Into a missing directory: fails, nothing created.
  auto missing_dir = save_download_as(ctx, 5, (dir / "no such dir" / "f").string());
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().text, "failed to copy file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "no such dir"));

  // A copy that fails midway (the source is a directory) leaves the target as it was.
  const fs::path kept = dir / "kept.txt";
  spit(kept, "keep me");
  task_reply(dir / "out");
  auto failed = save_download_as(ctx, 5, kept.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "failed to copy file: Is a directory (os error 21)");
  EXPECT_EQ(slurp(kept), "keep me");

  // Not written yet: the destination is not touched.
  task_reply(dir / "not-yet.bin");
  auto pending = save_download_as(ctx, 5, kept.string());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text, "Downloaded file does not exist. It may not be completed yet.");
  EXPECT_EQ(slurp(kept), "keep me");

  // The node refuses the task id.
  server.reply({400, R"({"error":"download task 9 not found"})"});
  auto refused = save_download_as(ctx, 9, kept.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Request failed: download task 9 not found");
}

}  // namespace
}  // namespace velquin::desktop
