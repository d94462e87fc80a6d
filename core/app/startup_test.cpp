// Start-up validation against real homes: rows as the node writes them and
// files present, missing or left half-made.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/app/app.hpp"
#include "base/log.hpp"
#include "core/share/share.hpp"
#include "tests/support/test_home.hpp"
#include "base/utils.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::status_of;
using testing::TempHome;

// Collects log lines for the length of a test.
struct LogCapture {
  // Guards lines: the sink appends under it and count reads under it.
  std::mutex mu;
  std::vector<std::string> lines;
  // The filter is set to "info" before the sink is installed, so the Info summary lines as well as
  // the Warn lines reach lines.
  LogCapture() {
    log_set_filter("info");
    log_set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  // Clearing the sink keeps the logger from calling the lambda, which captures this, after the
  // capture is destroyed.
  ~LogCapture() { log_set_sink(nullptr); }
  // Lines that contain every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

// Inserts a share row with a fixed chunk_size and manifest_version, plus a share_secrets row, then
// builds on disk only what the flags ask for: the chunk directory at chunks_dir/<id>, a chunk
// 0.bin in it and a manifest at shares_dir/<id>.manifest.cbor. The assertions below expect these
// to be exactly the paths the validation checks and removes. A "preparing" share gets a
// "preparing-" cid, any other a "cid-" one.
std::string insert_share(AppRuntime& rt, std::string_view status, std::int64_t file_size, bool chunk_dir,
                         bool chunk_file, bool manifest) {
  const std::string id = uuid_v4();
  EXPECT_TRUE(rt.database.connection.execute(
      "INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, created_at_unix) "
      "VALUES (?1, ?2, ?3, ?4, 4194304, 1, 1)",
      id, status == "preparing" ? "preparing-" + id : "cid-" + id, status, file_size));
  EXPECT_TRUE(rt.database.connection.execute(
      "INSERT INTO share_secrets (share_id, file_key, auth_tag, created_at_unix) VALUES (?1, x'00', 'x', 1)", id));
  const fs::path dir = rt.layout.chunks_dir / id;
  if (chunk_dir) fs::create_directories(dir);
  // Only works when chunk_dir is also set, since ofstream does not create the directory; every
  // table case that sets chunk also sets dir.
  if (chunk_file) std::ofstream(dir / "0.bin") << "c";
  if (manifest) std::ofstream(rt.layout.shares_dir / (id + ".manifest.cbor")) << "m";
  return id;
}

// With no rows nothing is stale or interrupted, and both "cleaned" summaries and the "paused"
// summary are logged only for a count above zero.
TEST(StartupValidation, EmptyDatabaseLogsNothing) {
  TempHome home;
  LogCapture log;
  ASSERT_TRUE(home.rt().validate_files_on_startup());
  EXPECT_TRUE(log.lines.empty());
}

TEST(StartupValidation, SharesTable) {
  TempHome home;
  auto& rt = home.rt();
  // One share per case. want is read back from the database, and a case is expected to be deleted
  // exactly when it has a warning or is interrupted.
  const struct {
    std::string_view why, status;
    std::int64_t file_size;
    bool dir, chunk, manifest;
    std::string_view want;     // status afterwards, or "<none>" once the row is deleted
    std::string_view warning;  // "" or the fields of share_data_missing_cleaning_up
    bool interrupted = false;  // share_preparation_interrupted: gone although its data is whole
  } kCases[] = {
      {"complete active share stays", "active", 10, true, true, true, "active", ""},
      {"empty chunk dir of a non-empty file", "active", 10, true, false, true, "<none>",
       "chunks_dir_exists=true manifest_exists=true"},
      {"manifest gone", "active", 10, true, true, false, "<none>", "chunks_dir_exists=true manifest_exists=false"},
      {"chunk dir gone", "active", 10, false, false, true, "<none>", "chunks_dir_exists=false manifest_exists=true"},
      {"share of an empty file has an empty chunk dir and survives", "active", 0, true, false, true, "active", ""},
      {"empty file's share still needs its chunk dir", "active", 0, false, false, true, "<none>",
       "chunks_dir_exists=false manifest_exists=true"},
      {"revoked share with nothing left stays", "revoked", 10, false, false, false, "revoked", ""},
      {"failed share with nothing left stays", "error", 10, false, false, false, "error", ""},
      {"preparing share whose pass stopped before its manifest", "preparing", 10, true, true, false, "<none>",
       "chunks_dir_exists=true manifest_exists=false"},
      {"preparing share with nothing written", "preparing", 10, false, false, false, "<none>",
       "chunks_dir_exists=false manifest_exists=false"},
      {"preparing share whose data is whole but was never activated", "preparing", 10, true, true, true, "<none>", "",
       true},
  };
  std::vector<std::string> ids;
  // ids[i] belongs to kCases[i]; the loop below relies on that order.
  for (const auto& c : kCases) ids.push_back(insert_share(rt, c.status, c.file_size, c.dir, c.chunk, c.manifest));
  // A chunk "directory" that is a plain file.
  const std::string file_id = insert_share(rt, "active", 10, false, false, true);
  // A plain file at the chunk path fails the directory check, so the warning reports
  // chunks_dir_exists=false although something exists there.
  std::ofstream(rt.layout.chunks_dir / file_id) << "not a dir";

  LogCapture log;
  ASSERT_TRUE(rt.validate_files_on_startup());
  // Counts the cases expected to be deleted. The summary below adds one for the plain-file share,
  // which is not in kCases.
  std::size_t stale = 0;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(status_of(rt, ids[i]), c.want) << c.why;
    EXPECT_EQ(log.count({"WARN velquin_core::app: share_data_missing_cleaning_up", "share_id=" + ids[i]}),
              c.warning.empty() ? 0u : 1u)
        << c.why;
    EXPECT_EQ(log.count({"WARN velquin_core::app: share_preparation_interrupted", "share_id=" + ids[i]}),
              c.interrupted ? 1u : 0u)
        << c.why;
    // The interrupted case has no missing-data warning but is still deleted, so it still needs the
    // deleted log line and its files gone.
    if (!c.warning.empty() || c.interrupted) {
      ++stale;
      if (!c.warning.empty()) {
        EXPECT_EQ(
            log.count({"WARN velquin_core::app: share_data_missing_cleaning_up", "share_id=" + ids[i], c.warning}), 1u)
            << c.why;
      }
      EXPECT_EQ(log.count({"INFO velquin_core::app: stale_share_deleted", "share_id=" + ids[i]}), 1u) << c.why;
      // Checked for every deleted share, including preparing ones whose chunk directory and
      // manifest were whole.
      EXPECT_FALSE(fs::exists(rt.layout.chunks_dir / ids[i])) << c.why;
      EXPECT_FALSE(fs::exists(rt.layout.shares_dir / (ids[i] + ".manifest.cbor"))) << c.why;
    }
  }
  EXPECT_EQ(status_of(rt, file_id), "<none>");
  EXPECT_EQ(log.count({"share_id=" + file_id, "chunks_dir_exists=false manifest_exists=true"}), 1u);
  EXPECT_EQ(log.count({"INFO velquin_core::app: startup_stale_shares_cleaned", "count=" + std::to_string(stale + 1)}),
            1u);
}

// Each task i gets files dir/t<i> and dir/f<i> when asked for, chunks_written chunk rows marked
// completed and one secret row. Only "completed" rows skip the chunk count: case 0 is stale with a
// temp file and no chunks, and case 4 is stale only because it has written chunks.
TEST(StartupValidation, DownloadTasksTable) {
  TempHome home;
  auto& rt = home.rt();
  const fs::path dir = home.root / "dl";
  fs::create_directories(dir);
  const struct {
    std::string_view why, status;
    bool temp, final_file;
    int chunks_written;
    bool kept;
    std::string_view status_after;  // of a kept task; "paused" with the interrupted text for a transfer cut off
  } kCases[] = {
      {"completed, final file deleted, temp left: stale (temp stays on disk)", "completed", true, false, 0, false, ""},
      {"completed with its final file", "completed", false, true, 3, true, "completed"},
      {"downloading with its temporary file: interrupted", "downloading", true, false, 1, true, "paused"},
      {"paused, temp gone, final present", "paused", false, true, 1, true, "paused"},
      {"downloading, both files gone after chunks were written", "downloading", false, false, 2, false, ""},
      {"waiting for its password: no file yet by design", "waiting_password", false, false, 0, true,
       "waiting_password"},
      {"paused before its first chunk: no file yet by design", "paused", false, false, 0, true, "paused"},
      {"downloading before its first chunk: interrupted", "downloading", false, false, 0, true, "paused"},
      {"verifying, its file not yet moved: interrupted", "verifying", true, false, 2, true, "paused"},
  };
  // Must match the message startup.cpp writes character for character; the check below compares it
  // whole.
  constexpr std::string_view kInterrupted =
      "download interrupted: the service stopped during the transfer; start the download again to resume";
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const fs::path temp = dir / ("t" + std::to_string(i)), fin = dir / ("f" + std::to_string(i));
    if (c.temp) std::ofstream(temp) << "t";
    if (c.final_file) std::ofstream(fin) << "f";
    ASSERT_TRUE(rt.database.connection.execute(
        "INSERT INTO download_tasks (cid, status, manifest_digest, target_directory, temp_file_path, "
        "final_file_path, updated_at_unix) VALUES ('c', ?1, 'd', ?2, ?3, ?4, 1)",
        c.status, dir.string(), temp.string(), fin.string()));
    // The task id that the chunk and secret rows below, and the checks afterwards, refer to.
    ids.push_back(rt.database.connection.last_insert_rowid());
    for (int k = 0; k < c.chunks_written; ++k) {
      ASSERT_TRUE(rt.database.connection.execute(
          "INSERT INTO download_chunks (task_id, chunk_index, completed, updated_at_unix) VALUES (?1, ?2, 1, 1)",
          ids.back(), k));
    }
    ASSERT_TRUE(rt.database.connection.execute(
        "INSERT INTO download_secrets (task_id, file_key, created_at_unix) VALUES (?1, x'00', 1)", ids.back()));
  }

  LogCapture log;
  ASSERT_TRUE(rt.validate_files_on_startup());
  std::size_t stale = 0;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // COUNT(*) always yields one row, so a single step suffices. The id is bound to ?1 in every
    // query passed in.
    auto count = [&](const char* sql) {
      auto st = rt.database.connection.prepare(sql);
      EXPECT_TRUE(st && st->bind_all(ids[i]) && st->step());
      return *st->get_int(0);
    };
    // A stale task loses its task, secret and chunk rows together; a kept one keeps all of its
    // chunk rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks WHERE id = ?1"), c.kept ? 1 : 0) << c.why;
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_secrets WHERE task_id = ?1"), c.kept ? 1 : 0) << c.why;
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1"), c.kept ? c.chunks_written : 0) << c.why;
    const std::string task = "task_id=" + std::to_string(ids[i]);
    EXPECT_EQ(log.count({"WARN velquin_core::app: download_files_missing_cleaning_up", task,
                         "status=" + std::string(c.status)}),
              c.kept ? 0u : 1u)
        << c.why;
    EXPECT_EQ(log.count({"INFO velquin_core::app: stale_download_deleted", task}), c.kept ? 0u : 1u) << c.why;
    if (!c.kept) ++stale;
    if (c.kept) {
      auto st = rt.database.connection.prepare("SELECT status, last_error FROM download_tasks WHERE id = ?1");
      ASSERT_TRUE(st && st->bind_all(ids[i]) && st->step());
      EXPECT_EQ(*st->get_text(0), c.status_after) << c.why;
      // Decided from the status before validation. A task that was not cut off must come out with
      // no last_error, since the insert never set one.
      const bool cut_off = c.status == "downloading" || c.status == "verifying";
      EXPECT_EQ(*st->get_text_opt(1), cut_off ? std::optional<std::string>(kInterrupted) : std::nullopt) << c.why;
    }
  }
  // Task 0 was deleted, but its leftover temporary file must still be on disk.
  EXPECT_TRUE(fs::exists(dir / "t0")) << "validation removes rows only";
  // Two tasks are stale here: case 0 and case 4.
  EXPECT_EQ(log.count({"startup_stale_downloads_cleaned", "count=" + std::to_string(stale)}), 1u);
  // Three tasks are paused: cases 2, 7 and 8. Case 4 was also "downloading", but its row is
  // deleted before the UPDATE runs, so it is not counted.
  EXPECT_EQ(log.count({"INFO velquin_core::app: startup_interrupted_downloads_paused", "count=3"}), 1u);
}

}  // namespace
}  // namespace velquin
