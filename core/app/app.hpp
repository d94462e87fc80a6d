// The node's application state: configuration, identity, home layout and the
// database. Every share and download operation is a method on it.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex (core/app/shared_runtime.hpp): every call is made while
// the caller holds it. Each method is marked:
//
//   Loop: statements on indexed rows and work in memory; no file-system call
//         at all. May run on the event loop under the lock.
//   Files: Loop work plus short file-system calls (a stat, a rename, a
//         directory made, a manifest file read). The node service runs them
//         on the blocking pool while it holds the lock (SharedRuntime::with_files),
//         so that the event loop never waits on the disk.
//   Heavy: reads, writes, syncs or removes whole files, or derives a key
//         (Argon2id, 64 MiB, 3 passes); must run neither on the event loop
//         nor under the lock. The heavy operations of a running node
//         (prepare_share, submit_download_password, write_chunk_to_task,
//         verify_download_task, cache_manifest, delete_share,
//         delete_download_task) are thin wrappers over steps: a locked step
//         that reads what it needs, a free function that does the work
//         without the lock on the blocking pool, and a locked step that
//         commits after checking that the row is still as it was read (a
//         task deleted or reset meanwhile commits nothing and fails with a
//         clear error); a deletion commits its rows first and leaves the
//         files it orphaned to be removed without the lock (FileRemoval).
//         SharedRuntime runs the steps for the node service. The start-up
//         ones (bootstrap, validate_files_on_startup) run before the node
//         serves anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/dir_watch.hpp"
#include "base/error.hpp"
#include "base/file_remove.hpp"
#include "core/store/config.hpp"
#include "core/store/identity.hpp"
#include "core/store/storage.hpp"

namespace velquin {

struct ShareManifest;
struct PreparedShare;
struct FinalizedShare;
struct CreatedShare;
struct ShareSummary;
struct ShareDownloader;
struct RetrievedManifest;
enum class ManifestOrigin;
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

// Whether an operation that can answer from memory may read files for the
// rest. With None it makes no file-system call: what memory cannot answer
// fails with the code std::errc::operation_would_block ("needs files"), and
// nothing has been changed.
enum class FileAccess { Allowed, None };

// The error of an operation that needed a file read where FileAccess::None forbade it.
[[nodiscard]] bool needs_files(const ContextError& error);

class AppRuntime {
 public:
  AppConfig config;
  LocalIdentity identity;
  HomeLayout layout;
  Database database;

  // Layout, directories, database, schema, identity, then the config's
  // identity.peer_id is synced (the file is rewritten only when it differs).
  // Also checks that the stored key decodes and that the stored peer id is the
  // key's own. The first failing step ends it; nothing is left open.
  // Heavy (the node's start-up, before the loop runs).
  [[nodiscard]] static Result<AppRuntime> bootstrap(AppConfig config);

  // Lets the kernel tell of changes to the manifest files in shares/
  // (DirectoryWatch): a manifest decoded from there is then used without
  // looking at its file again until the file changes, and the download list
  // can be answered from memory (FileAccess::None). Without the watch (or
  // when it cannot be set up: false) every use of a manifest checks its file.
  // The node service turns it on; one inotify instance per call. Files.
  bool watch_manifest_files();

  // ---- share creation (core/share/share_pipeline.cpp) ----------------------
  // Checks the source file and records the share as "preparing" under the
  // placeholder cid "preparing-{share_id}". Errors: "failed to canonicalize
  // source path {}", "failed to read metadata for {}", "source path is not a
  // file: {}", crypto and database errors.
  // Heavy: draft_share → seal_share_draft → commit_prepared_share.
  [[nodiscard]] Result<PreparedShare> prepare_share(const std::string& path);
  // Loop. The last step: inserts the share ("preparing") and its secret row
  // and starts counting its chunks as the pass writes them (list_shares);
  // nothing is stored when it fails.
  [[nodiscard]] Result<PreparedShare> commit_prepared_share(PreparedShare sealed);
  // (finalize_share_blocking, between prepare_share and activate_share: Heavy.)
  // Stores the share's cid and makes it "active", but only while it is still
  // "preparing": a share revoked or deleted meanwhile is not brought back
  // (Errors: "share {} was revoked or deleted while being prepared"); the
  // files of a deleted share are removed, a revoked one keeps them and its cid.
  // Heavy when the share was deleted meanwhile; the Loop form below leaves
  // the removal to its caller.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized);
  // Loop. activate_share, the files of a share deleted meanwhile appended to `orphaned`.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized, std::vector<FileRemoval>& orphaned);
  // Loop. Sets "error" with `message` as last_error.
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);

  // ---- share management (core/share/share.cpp) -----------------------------
  // Every share, newest first; a "preparing" share counts the chunk files
  // its pass has written so far: the pass's own count when this runtime
  // prepares it, else the entries of its chunk directory. Files; Loop with
  // FileAccess::None, which fails with "needs files" when a directory would
  // have to be counted.
  [[nodiscard]] Result<std::vector<ShareSummary>> list_shares(FileAccess access = FileAccess::Allowed);
  // Loop. The share's cid when it changed to "revoked"; nullopt when no row changed.
  [[nodiscard]] Result<std::optional<std::string>> revoke_share(const std::string& share_id);
  // Files. The cid when a "revoked" share became "active" again; nullopt when
  // it was not revoked. Errors: "cannot reactivate: share data has been deleted".
  [[nodiscard]] Result<std::optional<std::string>> reactivate_share(const std::string& share_id);
  // Deletes the rows, the manifest and the chunk directory; the deleted share's
  // cid, or nullopt when there is no such share. Errors: "failed to remove
  // manifest for deleted share {}", "failed to remove chunks dir for deleted
  // share {}" (the rows are gone by then). Heavy: one unlink per 4 MiB chunk.
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id);
  // Loop. delete_share's rows only; its manifest and chunk directory are
  // appended to `orphaned` (with the two failure texts above).
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id,
                                                                std::vector<FileRemoval>& orphaned);
  // Loop. Lookups by cid find "active" shares only (never a "preparing-" placeholder).
  [[nodiscard]] Result<std::optional<std::string>> get_share_auth_tag(const std::string& cid);
  [[nodiscard]] Result<std::optional<std::string>> get_share_id_by_cid(const std::string& cid);
  // chunks_dir / share_id. Errors: "invalid share id {}" unless the id is a
  // canonical UUID, so that no other text ever names a directory. Loop.
  [[nodiscard]] Result<std::filesystem::path> get_share_chunks_dir(const std::string& share_id) const;
  // Loop.
  [[nodiscard]] Result<void> record_share_download(const std::string& share_id, const std::string& peer_id);
  // Loop. Most recently seen first.
  [[nodiscard]] Result<std::vector<ShareDownloader>> list_share_downloaders(const std::string& share_id);
  [[nodiscard]] Result<std::int64_t> get_share_download_count(const std::string& share_id);

  // ---- manifest cache (core/share/manifest_cache.cpp) -----------------------
  // Writes shares/cached-{cid}.manifest.cbor atomically and upserts its row;
  // returns the file's path. Errors: "invalid cid {}", "failed to write
  // manifest {}". Heavy (the write is synced): write_cached_manifest, then
  // record_cached_manifest.
  [[nodiscard]] Result<std::filesystem::path> cache_manifest(const std::string& cid, const ShareManifest& manifest,
                                                             ManifestOrigin origin);
  // Loop. Upserts the row of a cache file written by write_cached_manifest.
  [[nodiscard]] Result<void> record_cached_manifest(const std::string& cid, const ShareManifest& manifest,
                                                    ManifestOrigin origin, const std::filesystem::path& path);
  // Files. The active own share's manifest, else the cached one, decoded once
  // per version of its file. Errors: "no manifest found for cid {}", "failed
  // to read manifest {}", decoder errors.
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // ---- start-up validation (core/app/startup.cpp) ---------------------------
  // Brings the database back in line with the disk once per service start;
  // see core/app/startup.cpp for the rules. Heavy (start-up, before the node
  // serves anyone).
  [[nodiscard]] Result<void> validate_files_on_startup();
  [[nodiscard]] Result<void> validate_shares_on_startup();
  [[nodiscard]] Result<void> validate_downloads_on_startup();

  // ---- download tasks (core/download/download_task.cpp, download_write.cpp, download_verify.cpp)
  // check_download_disk_space (core/download/disk_space.hpp) needs no lock
  // but is a file-system call.
  //
  // Checks the peer's manifest, caches it, then reuses the newest task of `cid`
  // that is not "completed" (paths and state as stored, `target_directory`
  // ignored) or creates one in "waiting_password" under `target_directory`
  // (default downloads/final, created when missing). Errors: "invalid manifest:
  // {}", "invalid CID {}", the cache's, file-system and database errors.
  // Heavy: check_download_cid and validate_download_manifest, write_cached_manifest,
  // then commit_download_from_manifest.
  [[nodiscard]] Result<PreparedDownload> prepare_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::optional<std::filesystem::path>& target_directory);
  // Files. The last step of prepare_download_from_manifest, once the manifest
  // is written to `cached_path`: its row, then the task found or made.
  [[nodiscard]] Result<PreparedDownload> commit_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::filesystem::path& cached_path,
      const std::optional<std::filesystem::path>& target_directory);
  // Files. Most recently updated first (ties: higher id first). A task whose
  // manifest is gone is listed with chunk_count and file_size 0. One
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
  // Removes the task's temporary file, its final file only when that file is
  // the task's own delivered file, then its rows. False (nothing done) when the
  // task cannot be read. Heavy (unlinking a large file takes long).
  [[nodiscard]] Result<bool> delete_download_task(std::int64_t task_id);
  // Files. delete_download_task's rows only, removed first; the files are
  // appended to `orphaned` (failures to remove them are ignored, as above).
  [[nodiscard]] Result<bool> delete_download_task(std::int64_t task_id, std::vector<FileRemoval>& orphaned);
  // Loop.
  [[nodiscard]] Result<void> update_download_task_state(std::int64_t task_id, DownloadState state,
                                                        const std::optional<std::string>& last_error);
  // Loop.
  [[nodiscard]] Result<void> update_download_source_peer(std::int64_t task_id, const std::string& peer_id);
  // Unwraps the file key (Argon2id, ~0.1-0.5 s). For a task in
  // "waiting_password": accepted → key stored, final name chosen, "paused";
  // rejected → last_error "password rejected". Other states are only checked.
  // Errors: "download task {} not found", the manifest lookup's error.
  // Heavy: begin_password_submission → unwrap_download_password → finish_password_submission.
  [[nodiscard]] Result<PasswordSubmissionResult> submit_download_password(std::int64_t task_id,
                                                                          const std::string& password);
  // Files. The first step: the task and its manifest's key fields.
  // Errors: "download task {} not found", the manifest lookup's error.
  [[nodiscard]] Result<PasswordCheck> begin_password_submission(std::int64_t task_id);
  // Files (free final names are looked for on disk). The last step, decided
  // on the task as it is now (as if the whole submission happened at this
  // moment). Errors: "download task {} not found" when the task was deleted meanwhile.
  [[nodiscard]] Result<PasswordSubmissionResult> finish_password_submission(const PasswordUnwrap& unwrapped);

  // Heavy: begin_chunk_write → write_chunk_data → finish_chunk_write (the
  // last of which copies the file when its final directory is on another
  // file system; see record_chunk_write).
  [[nodiscard]] Result<ChunkWriteResult> write_chunk_to_task(std::int64_t task_id, std::uint64_t chunk_index,
                                                             ByteView data);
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
  // "downloading", or, with the last chunk, moves the file into place
  // ("verifying" → "completed"). Errors: "download task {} was reset while
  // chunk {} was being written", "failed to move completed file from {} to {}".
  // Files on one file system; a move across file systems copies the file: a
  // caller on the loop uses record_chunk_write and the move's three steps.
  [[nodiscard]] Result<ChunkWriteResult> finish_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  // Loop. finish_chunk_write without the move: records the chunk; with the
  // last one `move_due` is set and the status is left for begin_download_move.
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

  // Checks the final file (existence, size, BLAKE3) against the manifest and
  // repairs the task's state; see core/download/download_verify.cpp. Errors:
  // "download task {} not found", the manifest lookup's error, "failed to read
  // downloaded file {}" (nothing changed), the reset's removal errors.
  // Heavy: begin_verify_download → (the move when due) → examine_download_file
  // → finish_verify_download.
  [[nodiscard]] Result<DownloadVerificationResult> verify_download_task(std::int64_t task_id);
  // Files. The first step: the task and what its manifest expects. Errors as above.
  [[nodiscard]] Result<VerifyTicket> begin_verify_download(std::int64_t task_id);
  // Files. The last step: the decision of verify_download_task on `facts`.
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
  AppRuntime(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
      : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}

  // Download tasks taking chunks, by task id; see begin_chunk_write. Dropped
  // whenever a task's key, files or chunk rows change under it.
  std::unordered_map<std::int64_t, std::shared_ptr<DownloadTaskContext>> download_contexts_;
  void forget_download_context(std::int64_t task_id) { download_contexts_.erase(task_id); }
  [[nodiscard]] Result<std::shared_ptr<DownloadTaskContext>> download_context(std::int64_t task_id);

  // Chunk files written so far by the pass of each share this runtime is
  // preparing (finalize_share_blocking counts them); dropped when the share
  // leaves "preparing" through this runtime.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> share_progress_;

  // The identity of one version of a file: a file replaced (a new inode) or
  // rewritten (size, modification time) has another.
  struct FileVersion {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileVersion&) const = default;
  };
  static std::optional<FileVersion> file_version(const std::filesystem::path& path);
  // Manifest files read, by path. A file in the watched shares/ folder is
  // kept, with the outcome of its read (a missing or undecodable file too),
  // until the watch tells of a change to it; any other file is kept with
  // the version it was read at and checked against its file at every use.
  // Cleared whole past kDecodedManifestLimit.
  struct DecodedManifestFile {
    bool watched = false;
    std::optional<FileVersion> version;  // unwatched files only
    Result<std::shared_ptr<const ShareManifest>> decoded;
  };
  static constexpr std::size_t kDecodedManifestLimit = 1024;
  std::unordered_map<std::string, DecodedManifestFile> decoded_manifests_;
  DirectoryWatch manifest_watch_;
  // Changes whenever a kept manifest file is forgotten or another is read.
  std::uint64_t manifest_generation_ = 0;
  // Applies the changes the watch reported: every file it names is forgotten.
  void take_manifest_changes();
  bool is_watched_manifest(const std::filesystem::path& path) const;
  // The file a manifest lookup went to: its path (empty when no row named
  // one), whether the watch covers it, and an unwatched file's version taken
  // before the read (nullopt when it could not be identified).
  struct ManifestSource {
    std::filesystem::path path;
    bool watched = false;
    std::optional<FileVersion> version;
  };
  // get_manifest_by_cid; `source` (when given) receives the file it went to.
  [[nodiscard]] Result<RetrievedManifest> find_manifest(const std::string& cid, ManifestSource* source,
                                                        FileAccess access);
  [[nodiscard]] Result<RetrievedManifest> read_manifest_file(const std::string& cid, std::string share_id,
                                                             const std::filesystem::path& path,
                                                             ManifestSource* source, FileAccess access);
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
  [[nodiscard]] Result<ChunkWriteResult> complete_download(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::uint64_t bytes_written);
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged,
                                                              std::vector<FileRemoval>* orphaned);
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts,
                                                                          std::vector<FileRemoval>* orphaned);
};

}  // namespace velquin
