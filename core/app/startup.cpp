// Start-up validation: once per service start, before any share is registered
// or any task runs, the database is brought back in line with the disk.
//
// Shares ("error" and "revoked" are left alone):
//   * "preparing": no preparation survives a restart, so the share was
//     interrupted; its partial files are removed and it is marked "error".
//   * any other: it needs its manifest file and its chunk directory, and the
//     directory must hold chunks when the file is not empty (an empty file's
//     share has none). Without them the share is deleted.
// Download tasks: a "completed" task needs its final file; any other task that
// has written a chunk needs its temporary or its final file. A task that has
// written nothing yet has no file by design and stays. Stale tasks lose their
// rows; their files are left alone. A task left "downloading" or "verifying"
// becomes "paused" with a last error that says the transfer was interrupted.
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/app/app.hpp"
#include "base/log.hpp"
#include "core/share/share.hpp"
#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velquin_core::app";
constexpr const char* kInterruptedDownloadMessage =
    "download interrupted: the service stopped during the transfer; start the download again to resume";

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// At least one entry; an entry that cannot be read counts, a listing that cannot be opened does not.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<void> AppRuntime::validate_files_on_startup() {
  VQ_TRY(validate_shares_on_startup());
  VQ_TRY(validate_downloads_on_startup());
  return {};
}

Result<void> AppRuntime::validate_shares_on_startup() {
  struct Row {
    std::string share_id;
    std::string status;
    std::int64_t file_size;
  };
  std::vector<Row> rows;
  {
    auto st = database.connection.prepare("SELECT share_id, status, file_size FROM shares ORDER BY id");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->get_text(0);
      if (!id) return std::unexpected(id.error());
      auto status = st->get_text(1);
      if (!status) return std::unexpected(status.error());
      auto size = st->get_int(2);
      if (!size) return std::unexpected(size.error());
      rows.push_back({std::move(*id), std::move(*status), *size});
    }
  }

  std::vector<std::string> stale;
  for (const Row& r : rows) {
    if (r.status == to_string(ShareState::Error) || r.status == to_string(ShareState::Revoked)) continue;

    auto chunks = share_chunks_path(layout, r.share_id);
    auto manifest = share_manifest_path(layout, r.share_id);
    const bool chunks_dir_exists = chunks && dir_exists(*chunks);
    const bool manifest_exists = manifest && metadata_readable(*manifest);
    const bool chunks_present = chunks_dir_exists && (r.file_size == 0 || has_entries(*chunks));
    const bool has_data = chunks_present && manifest_exists;
    const bool preparing = r.status == to_string(ShareState::Preparing);
    if (has_data && !preparing) continue;

    if (has_data) {
      // Its data is whole, but the pass that made it ended with the previous
      // run (a crash: a stop marks it failed) before its activation: it can
      // never become active, so it goes like a share whose files are gone.
      VQ_LOG(Warn, kTarget, "share_preparation_interrupted", {"share_id", r.share_id});
    } else {
      VQ_LOG(Warn, kTarget, "share_data_missing_cleaning_up", {"share_id", r.share_id},
             {"chunks_dir_exists", bool_text(chunks_dir_exists)}, {"manifest_exists", bool_text(manifest_exists)});
    }
    if (preparing) {
      // With what its pass left: the deletion below removes the chunk
      // directory and the manifest; a torn manifest write's temporary file
      // goes here.
      if (auto removed = remove_partial_share_files(layout, r.share_id); !removed) {
        VQ_LOG(Warn, kTarget, "share_files_remove_failed", {"share_id", r.share_id}, {"error", removed.error().full()});
      }
    }
    stale.push_back(r.share_id);
  }

  for (const std::string& id : stale) {
    auto deleted = delete_share(id);
    if (deleted) {
      VQ_LOG(Info, kTarget, "stale_share_deleted", {"share_id", id});
    } else {
      VQ_LOG(Warn, kTarget, "stale_share_delete_failed", {"share_id", id}, {"error", deleted.error().what()});
    }
  }
  if (!stale.empty()) VQ_LOG(Info, kTarget, "startup_stale_shares_cleaned", {"count", std::to_string(stale.size())});
  return {};
}

Result<void> AppRuntime::validate_downloads_on_startup() {
  struct Row {
    std::int64_t id;
    std::string status;
    std::string temp_path;
    std::string final_path;
  };
  std::vector<Row> rows;
  {
    auto st = database.connection.prepare(
        "SELECT id, status, temp_file_path, final_file_path FROM download_tasks ORDER BY id");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->get_int(0);
      if (!id) return std::unexpected(id.error());
      auto status = st->get_text(1);
      if (!status) return std::unexpected(status.error());
      auto temp = st->get_text(2);
      if (!temp) return std::unexpected(temp.error());
      auto final_path = st->get_text(3);
      if (!final_path) return std::unexpected(final_path.error());
      rows.push_back({*id, std::move(*status), std::move(*temp), std::move(*final_path)});
    }
  }

  std::vector<std::int64_t> stale;
  for (const Row& r : rows) {
    const bool temp_exists = metadata_readable(r.temp_path);
    const bool final_exists = metadata_readable(r.final_path);
    bool is_stale;
    if (r.status == "completed") {
      is_stale = !final_exists;
    } else if (temp_exists || final_exists) {
      is_stale = false;
    } else {
      // The temporary file is made by the first chunk written: a task that has
      // written none (waiting for its password, paused before the first chunk)
      // has no file yet and is not stale.
      auto st =
          database.connection.prepare("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1 AND completed = 1");
      if (!st) return std::unexpected(st.error());
      VQ_TRY(st->bind_all(r.id));
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      auto written = *row ? st->get_int(0) : Result<std::int64_t>(0);
      if (!written) return std::unexpected(written.error());
      is_stale = *written > 0;
    }
    if (!is_stale) continue;
    VQ_LOG(Warn, kTarget, "download_files_missing_cleaning_up", {"task_id", std::to_string(r.id)}, {"status", r.status},
           {"temp_path", r.temp_path}, {"final_path", r.final_path});
    stale.push_back(r.id);
  }

  for (const std::int64_t id : stale) {
    // The task goes with its chunk rows and its key, or not at all.
    auto tx = SqliteTransaction::begin(database.connection);
    if (!tx) return std::unexpected(std::move(tx.error()));
    VQ_TRY(database.connection.execute("DELETE FROM download_chunks WHERE task_id = ?1", id));
    VQ_TRY(database.connection.execute("DELETE FROM download_secrets WHERE task_id = ?1", id));
    auto removed = database.connection.execute("DELETE FROM download_tasks WHERE id = ?1", id);
    if (!removed) return std::unexpected(removed.error());
    VQ_TRY(tx->commit());
    if (*removed > 0) VQ_LOG(Info, kTarget, "stale_download_deleted", {"task_id", std::to_string(id)});
  }
  if (!stale.empty()) VQ_LOG(Info, kTarget, "startup_stale_downloads_cleaned", {"count", std::to_string(stale.size())});

  // No transfer survives a restart: a task that says it is transferring or
  // moving its file is paused, and the next start resumes it from its chunks
  // (a file already moved into place is found by the verification then).
  auto interrupted = database.connection.execute(
      "UPDATE download_tasks SET status = 'paused', last_error = ?1, updated_at_unix = ?2 "
      "WHERE status IN ('downloading', 'verifying')",
      std::string(kInterruptedDownloadMessage), now_unix());
  if (!interrupted) return std::unexpected(interrupted.error());
  if (*interrupted > 0) {
    VQ_LOG(Info, kTarget, "startup_interrupted_downloads_paused", {"count", std::to_string(*interrupted)});
  }
  return {};
}

}  // namespace velquin
