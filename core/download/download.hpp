// Download tasks: the records a download is described by, their JSON forms,
// and the file-system helpers that chunk writing and verification share.
//
// A download task is one row of `download_tasks` (plus one `download_chunks`
// row per chunk written and one `download_secrets` row holding the unwrapped
// file key). The operations on tasks are methods of AppRuntime (core/app.hpp):
//
//   prepare_download_from_manifest → "waiting_password"
//   submit_download_password       → "paused" (key stored, final name chosen)
//   write_chunk_to_task × n        → "downloading" … "verifying" → "completed"
//   verify_download_task           → checks the final file against the manifest
//
// Chunk writing is split so that the expensive part runs without the runtime
// lock (see AppRuntime::begin_chunk_write):
//
//   auto ticket = rt.begin_chunk_write(id, index, data.size());   // lock held
//   auto n = write_chunk_data(*ticket, data);                      // no lock
//   auto done = rt.finish_chunk_write(*ticket, n);                 // lock held
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/manifest.hpp"

namespace velquin {

// Stored in download_tasks.status and written to JSON as its text.
// "waiting_manifest" and "failed" belong to the vocabulary; nothing sets them.
enum class DownloadState { WaitingManifest, WaitingPassword, Downloading, Paused, Verifying, Completed, Failed };

std::string_view to_string(DownloadState state);
// Errors: "unknown download state {}".
[[nodiscard]] Result<DownloadState> parse_download_state(std::string_view text);

// Free space kept in reserve beside a download, in bytes (10 MiB).
inline constexpr std::uint64_t kDownloadSpaceMargin = 10485760;
// Largest chunk size accepted in a manifest from a peer (16 MiB).
inline constexpr std::uint64_t kMaxManifestChunkSize = 16777216;
// Smallest chunk size accepted in a manifest from a peer (64 KiB; our own
// shares use 4 MiB, so any sender of ours passes with room to spare). A
// download pays a fixed cost per chunk whatever its size: a CID in the
// manifest, a block request, a database row, a 16-byte tag, an entry in the
// missing list, a few hundred bytes in all. At 64 KiB that stays under half a
// percent of the data moved; chunks of a few bytes would cost far more than
// the data itself.
inline constexpr std::uint64_t kMinManifestChunkSize = 65536;
// Longest file-name component written, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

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

// ---- JSON -------------------------------------------------------------------

// A single-precision value as a JSON number written in its shortest form that
// reads back to the same float (33.333336, 100.0); null when not finite.
nlohmann::ordered_json float32_to_json(float value);

nlohmann::ordered_json to_json(DownloadState state);
// Errors: "path contains invalid UTF-8 characters".
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const DownloadTaskSummary& s);
nlohmann::ordered_json to_json(const DownloadVerificationResult& r);
// The details have no object of their own: their eight members go first into
// an enclosing object (the HTTP layer's task response).
[[nodiscard]] Result<void> append_json_members(const DownloadTaskDetails& d, nlohmann::ordered_json& out);

// ---- sizes and free space ---------------------------------------------------

// 1024-based, one decimal: "1023 B", "1.2 KB", "10.0 MB", "1.0 GB".
std::string format_bytes(std::uint64_t n);

// statvfs: blocks available to unprivileged users × fragment size; nullopt
// when the path holds a NUL byte or the call fails.
std::optional<std::uint64_t> available_disk_space(const std::filesystem::path& path);

// Errors: "insufficient disk space: {} available but {} needed (file size {} + {} buffer)".
// Succeeds when the free space cannot be determined.
[[nodiscard]] Result<void> check_download_disk_space(const std::filesystem::path& directory, std::uint64_t file_size);

// ---- names and files --------------------------------------------------------

// Turns a file name decrypted from a peer's manifest into exactly one safe
// path component: the last "/"-separated segment that is not empty or "."
// ("download" when there is none, when it is "..", or when the segment holds
// NUL or another control character), cut to at most 255 bytes on a UTF-8
// character boundary.
std::string safe_download_file_name(std::string_view decrypted_name);

// `component` for n = 0, else "{stem} (n){ext}" ("report (2).pdf"); either
// kept within 255 bytes by shortening the stem on a character boundary.
std::string numbered_file_component(std::string_view component, unsigned n);
// The inverse: "report (2).pdf" → {"report.pdf", 2}; an unnumbered name → {name, 0}.
std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component);
// "{first 8 characters of cid}-{name}" numbered as above.
std::string download_file_component(std::string_view cid, std::string_view name, unsigned n);

// Refuses a manifest from a peer that would make a task unworkable or unsafe:
// version 1; chunk_size 64 KiB … 16 MiB; chunk_count = ceil(file_size / chunk_size)
// and equal to the number of chunk_cids (a chunk is fetched by its CID, so
// every chunk needs one; this also bounds chunk_count by the bytes the peer
// actually sent); file_hash of 64
// lower-case hexadecimal digits; kdf_salt, wrapped_file_key,
// content_nonce_seed and encrypted_file_name valid base64.
// Errors: "invalid manifest: {what}".
[[nodiscard]] Result<void> validate_download_manifest(const ShareManifest& m);

// Plain length of chunk `index` of a file cut into `chunk_size` pieces.
std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index);

// Moves `from` to `to` without ever replacing an existing file: a rename, or
// when the two are on different file systems a copy to `to` (created
// exclusively, 0600), flushed to disk, after which `from` is removed. On a
// failure `from` is left as it was and nothing half-copied stays at `to`.
// Errors: the system error; EEXIST (use `is_already_exists`) when `to` exists.
[[nodiscard]] Result<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The copy half of the above, for the EXDEV case.
[[nodiscard]] Result<void> copy_file_then_remove(const std::filesystem::path& from, const std::filesystem::path& to);
bool is_already_exists(const ContextError& e);

// ---- chunk writing without the runtime lock ---------------------------------

// What a task needs to take chunks, kept by the runtime between chunks so that
// a chunk costs no manifest read, key read or row count. Everything but
// `completed` is fixed once built; `completed` is changed only under the
// runtime lock.
struct DownloadTaskContext {
  std::int64_t task_id = 0;
  std::filesystem::path temp_file_path;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t file_size = 0;
  std::string content_nonce_seed;
  FileKey file_key;
  int fd = -1;  // the temporary file, open read-write
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_set<std::uint64_t> completed;  // indexes recorded with completed = 1

  DownloadTaskContext() = default;
  DownloadTaskContext(const DownloadTaskContext&) = delete;
  DownloadTaskContext& operator=(const DownloadTaskContext&) = delete;
  ~DownloadTaskContext();
};

// The outcome of the first locked step of a chunk write. With `context` null
// the task no longer takes chunks ("verifying" or "completed") and the write
// is a no-op reported with `status`.
struct ChunkWriteTicket {
  std::int64_t task_id = 0;
  std::uint64_t chunk_index = 0;
  std::shared_ptr<DownloadTaskContext> context;
  std::filesystem::path temp_file_path;
  DownloadState status = DownloadState::Downloading;
};

// Decrypts one received chunk and writes it at index × chunk_size of the
// task's temporary file (one positioned write). Returns the plain length.
// Thread: any; needs no runtime lock. Errors: "failed to decrypt chunk {}"
// (nothing written), the system error of the write.
[[nodiscard]] Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data);

}  // namespace velquin

namespace velquin {

// DownloadState reads from its text; another text fails with
// "unknown variant `x`, expected one of `waiting_manifest`, …, `failed`".
template <>
struct JsonTraits<DownloadState> {
  static Result<DownloadState> get(const JsonValue& v);
};
// Object or twelve-element array; every key required except "last_error".
template <>
struct JsonTraits<DownloadTaskSummary> {
  static Result<DownloadTaskSummary> get(const JsonValue& v);
};
// Object or ten-element array; "file_hash_matches" and "actual_file_size" may be absent or null.
template <>
struct JsonTraits<DownloadVerificationResult> {
  static Result<DownloadVerificationResult> get(const JsonValue& v);
};
// Object only: the eight detail keys, every one required except "last_error";
// other keys are left to the enclosing record.
template <>
struct JsonTraits<DownloadTaskDetails> {
  static Result<DownloadTaskDetails> get(const JsonValue& v);
};

}  // namespace velquin
