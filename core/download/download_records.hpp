// The records a download task is described by, as the runtime returns them.
//
// A download task is one row of `download_tasks` (plus one `download_chunks`
// row per chunk written and one `download_secrets` row holding the unwrapped
// file key); these records are its views. Their JSON forms: download_json.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velquin {

// Stored in download_tasks.status and written to JSON as its text.
// "waiting_manifest" and "failed" belong to the vocabulary; nothing sets them.
enum class DownloadState { WaitingManifest, WaitingPassword, Downloading, Paused, Verifying, Completed, Failed };

std::string_view to_string(DownloadState state);
// Errors: "unknown download state {}".
[[nodiscard]] Result<DownloadState> parse_download_state(std::string_view text);

// What deleting a task did: whether its row went, and each of its files that
// could not be removed ("{path}: {system error}").
struct DownloadDeletion {
  bool deleted = false;
  std::vector<std::string> not_removed;
};

struct PreparedDownload {
  std::string cid;
  std::filesystem::path target_directory;
  std::filesystem::path temp_file_path;
  std::filesystem::path final_file_path;
  std::int64_t task_id = 0;
  DownloadState status = DownloadState::WaitingPassword;

  friend bool operator==(const PreparedDownload&, const PreparedDownload&) = default;
};

struct DownloadTaskDetails {
  std::int64_t task_id = 0;
  std::string cid;
  DownloadState status = DownloadState::WaitingPassword;
  std::uint64_t chunk_count = 0;
  std::uint64_t completed_chunks = 0;
  std::filesystem::path temp_file_path;
  std::filesystem::path final_file_path;
  std::optional<std::string> last_error;

  friend bool operator==(const DownloadTaskDetails&, const DownloadTaskDetails&) = default;
};

struct DownloadTaskSummary {
  std::int64_t task_id = 0;
  std::string cid;
  DownloadState status = DownloadState::WaitingPassword;
  std::uint64_t chunk_count = 0;
  std::uint64_t completed_chunks = 0;
  float progress_percent = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> last_error;
  std::filesystem::path final_file_path;
  std::string source_peer_id;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;

  friend bool operator==(const DownloadTaskSummary&, const DownloadTaskSummary&) = default;
};

struct DownloadVerificationResult {
  std::int64_t task_id = 0;
  std::string cid;
  DownloadState status = DownloadState::WaitingPassword;
  bool file_exists = false;
  bool file_size_matches = false;
  std::optional<bool> file_hash_matches;
  std::uint64_t expected_file_size = 0;
  std::optional<std::uint64_t> actual_file_size;
  std::uint64_t completed_chunks = 0;
  std::uint64_t expected_chunks = 0;

  friend bool operator==(const DownloadVerificationResult&, const DownloadVerificationResult&) = default;
};

struct PasswordSubmissionResult {
  std::string message;
  std::int64_t task_id = 0;
  bool accepted = false;
  DownloadState status = DownloadState::WaitingPassword;
};

struct ChunkWriteResult {
  std::filesystem::path temp_file_path;
  std::int64_t task_id = 0;
  std::uint64_t chunk_index = 0;
  std::uint64_t bytes_written = 0;
  DownloadState status = DownloadState::Downloading;
};

// Progress in percent, in single precision: 100 when there are no chunks.
float download_progress_percent(std::uint64_t completed_chunks, std::uint64_t chunk_count);

}  // namespace velquin
