// The download store: the node's download tasks over its database (the
// download_tasks, download_chunks and download_secrets tables), their files,
// and the context of every task taking chunks. Each heavy operation is in
// steps: a locked step here that reads, the work without the lock
// (core/download/chunk_write.hpp, password_submission.hpp, download_move.hpp,
// download_verify.hpp), and a locked step here that commits after checking
// that the row is still as it was read.
//
// Thread: no locks of its own; part of AppRuntime (core/app/app.hpp) and
// called under its lock. Each method is marked as AppRuntime's are (Loop,
// Files, Heavy; see there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_remove.hpp"
#include "core/share/manifest_store.hpp"
#include "core/store/file_access.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/storage.hpp"

namespace velquin {

struct ShareManifest;
enum class DownloadState;
struct PreparedDownload;
struct DownloadTaskDetails;
struct DownloadTaskSummary;
struct DownloadVerificationResult;
struct PasswordSubmissionResult;
struct ChunkWriteResult;
struct ChunkWriteTicket;
struct RecordedChunk;
struct DownloadTaskContext;
struct PasswordCheck;
struct PasswordUnwrap;
struct DownloadMoveTicket;
struct VerifyTicket;
struct DownloadFileFacts;
class StagedCopy;

class DownloadStore {
 public:
  // `manifests` resolves every task's manifest by its cid.
  DownloadStore(Database& database, const HomeLayout& layout, ManifestStore& manifests)
      : database(database), layout(layout), manifests(manifests) {}
  DownloadStore(const DownloadStore&) = delete;
  DownloadStore& operator=(const DownloadStore&) = delete;

  // ---- tasks (download_task.cpp) -------------------------------------------
  // check_download_disk_space (core/download/disk_space.hpp) needs no lock
  // but is a file-system call.
  //
  // Checks the peer's manifest, caches it, then reuses the newest task of `cid`
  // that is not "completed" (paths and state as stored) or creates one in
  // "waiting_password" under `target_directory` (default downloads/final,
  // created when missing). A reused task keeps its folder, except that one
  // which has written nothing yet (no chunk recorded, no temporary file) takes
  // a `target_directory` that names another: it holds nothing in the old one,
  // and a start refused there (no room, say) must not bind every later start. Errors: "invalid manifest:
  // {}", "invalid CID {}", the cache's, file-system and database errors.
  // The steps: check_download_cid and validate_download_manifest, then
  // write_cached_manifest (Heavy, no lock), then this one. Files: once the
  // manifest is written to `cached_path`, its row, then the task found or made.
  [[nodiscard]] Result<PreparedDownload> commit_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::filesystem::path& cached_path,
      const std::optional<std::filesystem::path>& target_directory);
  // Files. Most recently updated first (ties: higher id first). A task whose
  // manifest is gone is listed with chunk_count and file_size 0 and, unless
  // "completed", progress 0 and a last_error that says so ("the download's
  // manifest cannot be read ({}); start the download again to fetch it"). One
  // statement, each cid's manifest looked up once: cheap enough to poll.
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> list_download_tasks();
  // The same list, shared: the list of an earlier call (the same pointer) as
  // long as no row of the database and none of the manifest files it was
  // built from changed since, else a new one. Pollers that keep what they
  // made of a list (its JSON) can tell by the pointer that it still holds.
  // Files; Loop with FileAccess::None, which answers a null list when a
  // manifest file would have to be read (with the watch on, only after one
  // changed).
  [[nodiscard]] Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>> shared_download_task_list(
      FileAccess access = FileAccess::Allowed);
  // Files. Errors: "download task {} not found", the manifest lookup's error,
  // "unknown download state {}".
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details(std::int64_t task_id);
  // Files. The newest task of `cid` that is not "completed". Errors: "no active download task for cid {}".
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details_by_cid(const std::string& cid);
  // Files. Ascending. When neither the temporary nor the final file exists,
  // the task's chunk rows are deleted first and every index is returned.
  [[nodiscard]] Result<std::vector<std::uint64_t>> list_missing_chunks(std::int64_t task_id);
  // Deletes the task's rows; its temporary file, and its final file only when
  // that file is the task's own delivered file, are appended to `orphaned`
  // for the caller to remove without the lock (unlinking a large file takes
  // long; failures to remove them are ignored). False (nothing done) when the
  // task cannot be read. Files.
  [[nodiscard]] Result<bool> delete_download_task(std::int64_t task_id, std::vector<FileRemoval>& orphaned);
  // Loop.
  [[nodiscard]] Result<void> update_download_task_state(std::int64_t task_id, DownloadState state,
                                                        const std::optional<std::string>& last_error);
  // Loop.
  [[nodiscard]] Result<void> update_download_source_peer(std::int64_t task_id, const std::string& peer_id);
  // Unwraps the file key (Argon2id, ~0.1-0.5 s). For a task in
  // "waiting_password": accepted → key stored, final name chosen, "paused";
  // rejected → last_error "password rejected". Other states are only checked.
  // The steps: begin_password_submission → unwrap_download_password (Heavy,
  // no lock) → finish_password_submission.
  // Files. The first step: the task and its manifest's key fields.
  // Errors: "download task {} not found", the manifest lookup's error.
  [[nodiscard]] Result<PasswordCheck> begin_password_submission(std::int64_t task_id);
  // Files (free final names are looked for on disk). The last step, decided
  // on the task as it is now (as if the whole submission happened at this
  // moment). Errors: "download task {} not found" when the task was deleted meanwhile.
  [[nodiscard]] Result<PasswordSubmissionResult> finish_password_submission(const PasswordUnwrap& unwrapped);

  // ---- chunks and the move into place (download_write.cpp) ----------------
  // A chunk is stored in three steps: begin_chunk_write → write_chunk_data
  // (Heavy, no lock) → record_chunk_write; with the last chunk the file is
  // moved into place: begin_download_move → stage_download_move (Heavy when
  // the final directory is on another file system) → finish_download_move.
  // First locked step of a chunk write: finds the task's cached context (built
  // once: manifest, key, open temporary file), checks the index and the
  // data's length. A task that is "verifying" or "completed" gets a ticket
  // without context: the write then changes nothing. With FileAccess::None a
  // task whose context is not built yet gets a ticket with `needs_context`
  // set: build it with FileAccess::Allowed and begin again.
  // Errors: "chunk index {} is out of range for download task {} ({} chunks)",
  // "chunk {} of download task {} has {} bytes, expected {}", when building
  // the context "insufficient disk space: {} available, need at least {}"
  // (the temporary file not yet created), database and file-system errors.
  // Files; Loop with FileAccess::None.
  [[nodiscard]] Result<ChunkWriteTicket> begin_chunk_write(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::size_t data_len,
                                                           FileAccess access = FileAccess::Allowed);
  // Loop. Forgets the context `ticket` was written with, unless the task has
  // another by now: after write_chunk_data found its temporary file replaced
  // (ESTALE), the next begin builds a new one.
  void drop_chunk_context(const ChunkWriteTicket& ticket);
  // Last locked step: records the chunk written by write_chunk_data and sets
  // "downloading"; with the last one `move_due` is set and the status is left
  // for begin_download_move. Errors: "download task {} was reset while chunk
  // {} was being written". Loop.
  [[nodiscard]] Result<RecordedChunk> record_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  // Files. Sets "verifying", reads the task's paths, creates the final
  // directory (and the empty temporary file of a file of nothing).
  [[nodiscard]] Result<DownloadMoveTicket> begin_download_move(std::int64_t task_id);
  // Files. Gives the file its final name (the next free " (n)" when the name
  // is taken) from `staged` (stage_download_move) or by a rename, removes the
  // temporary file and sets "completed"; a task another move has already
  // completed is reported "completed" with nothing done. Errors: "download
  // task {} was deleted or reset while its file was being moved" (nothing
  // done, the staged copy discarded), "failed to move completed file from {} to {}".
  // After a staged copy the removal of the temporary file (the whole
  // download) is Heavy: the form below leaves it to the caller.
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged);
  // Files. finish_download_move, the temporary file of a staged copy appended
  // to `orphaned` once the task is "completed" instead of removed.
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged,
                                                              std::vector<FileRemoval>& orphaned);

  // ---- verification (download_verify.cpp) -----------------------------------
  // Checks the final file (existence, size, BLAKE3) against the manifest and
  // repairs the task's state; see core/download/download_verify.cpp. The
  // steps: begin_verify_download → (the move when due) → examine_download_file
  // (Heavy, no lock) → finish_verify_download. Errors: "download task {} not
  // found", the manifest lookup's error, "failed to read downloaded file {}"
  // (nothing changed), the reset's removal errors.
  // Files. The first step: the task and what its manifest expects.
  [[nodiscard]] Result<VerifyTicket> begin_verify_download(std::int64_t task_id);
  // Files. The last step: the decision of the verification on `facts`.
  // Errors: "download task {} changed while it was being verified" (nothing
  // changed), the reset's removal errors.
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts);
  // Files. finish_verify_download, a reset's own final file (the whole
  // download) appended to `orphaned` after the task is "paused" instead of
  // removed; the temporary file is still removed here.
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts,
                                                                          std::vector<FileRemoval>& orphaned);

 private:
  Database& database;
  const HomeLayout& layout;
  ManifestStore& manifests;
  using FileVersion = ManifestStore::FileVersion;
  using ManifestSource = ManifestStore::ManifestSource;

  // Download tasks taking chunks, by task id; see begin_chunk_write. Dropped
  // whenever a task's key, files or chunk rows change under it.
  std::unordered_map<std::int64_t, std::shared_ptr<DownloadTaskContext>> download_contexts_;
  void forget_download_context(std::int64_t task_id) { download_contexts_.erase(task_id); }
  [[nodiscard]] Result<std::shared_ptr<DownloadTaskContext>> download_context(std::int64_t task_id);
  // A reused task that has written nothing (no chunk recorded, no temporary
  // file, not on its final move) moved to `target_directory` (made ready
  // first): its final file keeps its name there. The new final path, or
  // nullopt when the task has written something and stays where it is.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> retarget_unwritten_task(
      std::int64_t task_id, DownloadState state, const std::filesystem::path& temp_file_path,
      const std::filesystem::path& final_file_path, const std::filesystem::path& target_directory);

  // The last shared download list and what it was built from: the
  // connection's count of changed rows, the database's data version (changes
  // by other connections), the manifest generation and every unwatched
  // manifest file read for it.
  struct DownloadListMemo {
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    std::uint64_t manifest_generation = 0;
    std::vector<std::pair<std::filesystem::path, FileVersion>> unwatched;
    std::shared_ptr<const std::vector<DownloadTaskSummary>> list;
  };
  std::optional<DownloadListMemo> download_list_memo_;
  // list_download_tasks; fills `unwatched` with the file of every unwatched
  // manifest it used, or clears `memoisable` when a manifest could not be
  // identified.
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> build_download_task_list(
      std::vector<std::pair<std::filesystem::path, FileVersion>>* unwatched, bool* memoisable, FileAccess access);
  [[nodiscard]] Result<std::int64_t> database_data_version();
  // "PRAGMA data_version", prepared once: every listing asks it.
  std::optional<SqliteStatement> data_version_query_;
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged,
                                                              std::vector<FileRemoval>* orphaned);
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts,
                                                                          std::vector<FileRemoval>* orphaned);
};

}  // namespace velquin
