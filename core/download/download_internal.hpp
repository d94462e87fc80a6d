// Helpers shared by the download sources; not for use outside core/download*.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/download/download_records.hpp"
#include "core/store/sqlite.hpp"

namespace velquin {

// One download_tasks row as stored.
struct DownloadTaskRow {
  std::int64_t id = 0;
  std::string cid;
  std::string status_text;
  std::string target_directory;
  std::string temp_file_path;
  std::string final_file_path;
  std::optional<std::string> last_error;
};

// Errors: "Query returned no rows" for an unknown id, database errors.
[[nodiscard]] Result<DownloadTaskRow> read_download_task_row(const SqliteConnection& db, std::int64_t task_id);
[[nodiscard]] Result<std::uint64_t> count_completed_chunks(const SqliteConnection& db, std::int64_t task_id);

// A path as stored in a text column: bytes that are not UTF-8 become U+FFFD.
std::string path_to_db_text(const std::filesystem::path& p);
// The path's metadata can be read.
bool path_exists(const std::filesystem::path& p);
// `cause` under "target_dir {target}: {cause's text}".
ContextError target_dir_error(const std::filesystem::path& target, ContextError cause);
// Whether the target folder takes a new file (the task's file is moved there
// at the end). Errors: "target_dir {target} does not accept new files: {system error}".
[[nodiscard]] Result<void> check_target_directory(const std::filesystem::path& target);
// The target folder made (with its parents) and checked: NUL-free text, a
// folder, one that takes a new file. Errors: check_path_text's,
// target_dir_error's, check_target_directory's.
[[nodiscard]] Result<void> ready_target_directory(const std::filesystem::path& target);
// Whether the file at a task's final path was put there by the task itself.
bool final_file_is_own(DownloadState status, const std::filesystem::path& temp_file_path);

}  // namespace velquin
