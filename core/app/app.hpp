// The node's application state: configuration, identity, home layout and the
// database. Every share and download operation is a method on it.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex (core/app/shared_runtime.hpp): every call is made while
// the caller holds it, on the event loop. Each method is marked:
//
//   Loop: short (statements on indexed rows, a manifest decoded at most once
//         per file version, renames); may run on the event loop under the lock.
//   Heavy: reads or copies whole files or derives a key (Argon2id, 64 MiB,
//         3 passes); must not run on the event loop nor under the lock. The
//         heavy operations of a running node (prepare_share,
//         submit_download_password, write_chunk_to_task, verify_download_task)
//         are thin wrappers over three steps: a Loop step that reads what it
//         needs, a free function that does the work without the lock on the
//         blocking pool, and a Loop step that commits after checking that the
//         row is still as it was read (a task deleted or reset meanwhile
//         commits nothing and fails with a clear error). SharedRuntime runs
//         the three steps for the node service. The start-up ones (bootstrap,
//         validate_files_on_startup) run before the loop serves anyone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/config.hpp"
#include "base/error.hpp"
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
struct ShareDraft;
struct PasswordCheck;
struct PasswordUnwrap;
struct DownloadMoveTicket;
struct VerifyTicket;
struct DownloadFileFacts;
class StagedCopy;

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

  // ---- share creation (core/share/share_pipeline.cpp) ----------------------
  // Checks the source file and records the share as "preparing" under the
  // placeholder cid "preparing-{share_id}". Errors: "failed to canonicalize
  // source path {}", "failed to read metadata for {}", "source path is not a
  // file: {}", crypto and database errors.
  // Heavy: begin_prepare_share → seal_share_draft → commit_prepared_share.
  [[nodiscard]] Result<PreparedShare> prepare_share(const std::string& path);
  // Loop. The first step: checks and measures the source file, picks the share
  // id; stores nothing. Errors: the first three of prepare_share's.
  [[nodiscard]] Result<ShareDraft> begin_prepare_share(const std::string& path);
  // Loop. The last step: inserts the share ("preparing") and its secret row;
  // nothing is stored when it fails.
  [[nodiscard]] Result<PreparedShare> commit_prepared_share(PreparedShare sealed);
  // (finalize_share_blocking, between prepare_share and activate_share: Heavy.)
  // Loop. Stores the share's cid and makes it "active", but only while it is still
  // "preparing": a share revoked or deleted meanwhile is not brought back
  // (Errors: "share {} was revoked or deleted while being prepared"); the
  // files of a deleted share are removed, a revoked one keeps them and its cid.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized);
  // Loop. Sets "error" with `message` as last_error.
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);

  // ---- share management (core/share/share.cpp) -----------------------------
  // All Loop. delete_share also removes the share's chunk directory: one
  // unlink per 4 MiB chunk.
  // Every share, newest first.
  [[nodiscard]] Result<std::vector<ShareSummary>> list_shares();
  // The share's cid when it changed to "revoked"; nullopt when no row changed.
  [[nodiscard]] Result<std::optional<std::string>> revoke_share(const std::string& share_id);
  // The cid when a "revoked" share became "active" again; nullopt when it was
  // not revoked. Errors: "cannot reactivate: share data has been deleted".
  [[nodiscard]] Result<std::optional<std::string>> reactivate_share(const std::string& share_id);
  // Deletes the rows, the manifest and the chunk directory; the deleted share's
  // cid, or nullopt when there is no such share. Errors: "failed to remove
  // manifest for deleted share {}", "failed to remove chunks dir for deleted share {}".
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id);
  // Lookups by cid find "active" shares only (never a "preparing-" placeholder).
  [[nodiscard]] Result<std::optional<std::string>> get_share_auth_tag(const std::string& cid);
  [[nodiscard]] Result<std::optional<std::string>> get_share_id_by_cid(const std::string& cid);
  // chunks_dir / share_id. Errors: "invalid share id {}" unless the id is a
  // canonical UUID, so that no other text ever names a directory.
  [[nodiscard]] Result<std::filesystem::path> get_share_chunks_dir(const std::string& share_id) const;
  [[nodiscard]] Result<void> record_share_download(const std::string& share_id, const std::string& peer_id);
  // Most recently seen first.
  [[nodiscard]] Result<std::vector<ShareDownloader>> list_share_downloaders(const std::string& share_id);
  [[nodiscard]] Result<std::int64_t> get_share_download_count(const std::string& share_id);

  // ---- manifest cache (core/share/manifest_cache.cpp) -----------------------
  // Loop (one manifest file, a few KiB to a few MiB, written and synced).
  // Writes shares/cached-{cid}.manifest.cbor atomically and upserts its row;
  // returns the file's path. Errors: "failed to write manifest {}".
  [[nodiscard]] Result<std::filesystem::path> cache_manifest(const std::string& cid, const ShareManifest& manifest,
                                                             ManifestOrigin origin);
  // Loop. The active own share's manifest, else the cached one, decoded once
  // per version of its file. Errors: "no manifest found for cid {}", "failed
  // to read manifest {}", decoder errors.
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // ---- start-up validation (core/app/startup.cpp) ---------------------------
  // Brings the database back in line with the disk once per service start;
  // see core/app/startup.cpp for the rules. Heavy (start-up, before the loop
  // serves anyone).
  [[nodiscard]] Result<void> validate_files_on_startup();
  [[nodiscard]] Result<void> validate_shares_on_startup();
  [[nodiscard]] Result<void> validate_downloads_on_startup();

  // ---- download tasks (core/download/download_task.cpp, download_write.cpp, download_verify.cpp)
  // Loop unless marked. check_download_disk_space (core/download/disk_space.hpp)
  // needs no lock at all.
  //
  // Checks the peer's manifest, caches it, then reuses the newest task of `cid`
  // that is not "completed" (paths and state as stored, `target_directory`
  // ignored) or creates one in "waiting_password" under `target_directory`
  // (default downloads/final, created when missing). Errors: "invalid manifest:
  // {}", "invalid CID {}", the cache's, file-system and database errors.
  [[nodiscard]] Result<PreparedDownload> prepare_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::optional<std::filesystem::path>& target_directory);
  // Most recently updated first (ties: higher id first). A task whose manifest
  // is gone is listed with chunk_count and file_size 0. One statement, each
  // cid's manifest looked up once: cheap enough to poll.
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> list_download_tasks();
  // The same list, shared: the list of an earlier call (the same pointer) as
  // long as no row of the database and none of the manifest files it was
  // built from changed since, else a new one. Pollers that keep what they
  // made of a list (its JSON) can tell by the pointer that it still holds.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>> shared_download_task_list();
  // Errors: "download task {} not found", the manifest lookup's error,
  // "unknown download state {}".
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details(std::int64_t task_id);
  // The newest task of `cid` that is not "completed". Errors: "no active download task for cid {}".
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details_by_cid(const std::string& cid);
  // Ascending. When neither the temporary nor the final file exists, the
  // task's chunk rows are deleted first and every index is returned.
  [[nodiscard]] Result<std::vector<std::uint64_t>> list_missing_chunks(std::int64_t task_id);
  // Removes the task's temporary file, its final file only when that file is
  // the task's own delivered file, then its rows. False (nothing done) when the
  // task cannot be read.
  [[nodiscard]] Result<bool> delete_download_task(std::int64_t task_id);
  [[nodiscard]] Result<void> update_download_task_state(std::int64_t task_id, DownloadState state,
                                                        const std::optional<std::string>& last_error);
  [[nodiscard]] Result<void> update_download_source_peer(std::int64_t task_id, const std::string& peer_id);
  // Unwraps the file key (Argon2id, ~0.1-0.5 s). For a task in
  // "waiting_password": accepted → key stored, final name chosen, "paused";
  // rejected → last_error "password rejected". Other states are only checked.
  // Errors: "download task {} not found", the manifest lookup's error.
  // Heavy: begin_password_submission → unwrap_download_password → finish_password_submission.
  [[nodiscard]] Result<PasswordSubmissionResult> submit_download_password(std::int64_t task_id,
                                                                          const std::string& password);
  // The first step: the task and its manifest's key fields.
  // Errors: "download task {} not found", the manifest lookup's error.
  [[nodiscard]] Result<PasswordCheck> begin_password_submission(std::int64_t task_id);
  // The last step, decided on the task as it is now (as if the whole
  // submission happened at this moment). Errors: "download task {} not found"
  // when the task was deleted meanwhile.
  [[nodiscard]] Result<PasswordSubmissionResult> finish_password_submission(const PasswordUnwrap& unwrapped);

  // Heavy: begin_chunk_write → write_chunk_data → finish_chunk_write (the
  // last of which copies the file when its final directory is on another
  // file system; see record_chunk_write).
  [[nodiscard]] Result<ChunkWriteResult> write_chunk_to_task(std::int64_t task_id, std::uint64_t chunk_index,
                                                             ByteView data);
  // First locked step of a chunk write: finds the task's cached context (built
  // once: manifest, key, open temporary file), checks the index, the data's
  // length and the free space. A task that is "verifying" or "completed" gets
  // a ticket without context: the write then changes nothing.
  // Errors: "chunk index {} is out of range for download task {} ({} chunks)",
  // "chunk {} of download task {} has {} bytes, expected {}", "insufficient disk
  // space: {} available, need at least {}", database and file-system errors.
  [[nodiscard]] Result<ChunkWriteTicket> begin_chunk_write(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::size_t data_len);
  // Last locked step: records the chunk written by write_chunk_data and sets
  // "downloading", or, with the last chunk, moves the file into place
  // ("verifying" → "completed"). Errors: "download task {} was reset while
  // chunk {} was being written", "failed to move completed file from {} to {}".
  // Loop on one file system; a move across file systems copies the file: a
  // caller on the loop uses record_chunk_write and the move's three steps.
  [[nodiscard]] Result<ChunkWriteResult> finish_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  // Loop. finish_chunk_write without the move: records the chunk; with the
  // last one `move_due` is set and the status is left for begin_download_move.
  [[nodiscard]] Result<RecordedChunk> record_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  // Loop. Sets "verifying", reads the task's paths, creates the final
  // directory (and the empty temporary file of a file of nothing).
  [[nodiscard]] Result<DownloadMoveTicket> begin_download_move(std::int64_t task_id);
  // Loop. Gives the file its final name (the next free " (n)" when the name
  // is taken) from `staged` (stage_download_move) or by a rename, removes the
  // temporary file and sets "completed"; a task another move has already
  // completed is reported "completed" with nothing done. Errors: "download
  // task {} was deleted or reset while its file was being moved" (nothing
  // done, the staged copy discarded), "failed to move completed file from {} to {}".
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged);

  // Checks the final file (existence, size, BLAKE3) against the manifest and
  // repairs the task's state; see core/download/download_verify.cpp. Errors:
  // "download task {} not found", the manifest lookup's error, "failed to read
  // downloaded file {}" (nothing changed), the reset's removal errors.
  // Heavy: begin_verify_download → (the move when due) → examine_download_file
  // → finish_verify_download.
  [[nodiscard]] Result<DownloadVerificationResult> verify_download_task(std::int64_t task_id);
  // The first step: the task and what its manifest expects. Errors as above.
  [[nodiscard]] Result<VerifyTicket> begin_verify_download(std::int64_t task_id);
  // The last step: the decision of verify_download_task on `facts`. Errors:
  // "download task {} changed while it was being verified" (nothing changed),
  // the reset's removal errors.
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts);

 private:
  AppRuntime(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
      : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}

  // Download tasks taking chunks, by task id; see begin_chunk_write. Dropped
  // whenever a task's key, files or chunk rows change under it.
  std::unordered_map<std::int64_t, std::shared_ptr<DownloadTaskContext>> download_contexts_;
  void forget_download_context(std::int64_t task_id) { download_contexts_.erase(task_id); }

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
  // Decoded manifests by file path, each with the version of the file it was
  // read from; cleared whole past kDecodedManifestLimit.
  struct DecodedManifestFile {
    FileVersion version;
    std::shared_ptr<const ShareManifest> manifest;
  };
  static constexpr std::size_t kDecodedManifestLimit = 1024;
  std::unordered_map<std::string, DecodedManifestFile> decoded_manifests_;
  // get_manifest_by_cid; `seen` (when given) receives the version of the
  // file the manifest was read from, taken before the read (nullopt when the
  // file could not be identified).
  [[nodiscard]] Result<RetrievedManifest> find_manifest(const std::string& cid, std::optional<FileVersion>* seen);
  [[nodiscard]] Result<RetrievedManifest> read_manifest_file(const std::string& cid, std::string share_id,
                                                             const std::filesystem::path& path,
                                                             std::optional<FileVersion>* seen);
  // The last shared download list and what it was built from: the
  // connection's count of changed rows, the database's data version (changes
  // by other connections) and every manifest file read for it.
  struct DownloadListMemo {
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    std::vector<std::pair<std::filesystem::path, FileVersion>> manifests;
    std::shared_ptr<const std::vector<DownloadTaskSummary>> list;
  };
  std::optional<DownloadListMemo> download_list_memo_;
  // list_download_tasks; fills `manifests` with the file of every manifest
  // it used, or clears `memoisable` when a manifest could not be read or
  // identified.
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> build_download_task_list(
      std::vector<std::pair<std::filesystem::path, FileVersion>>* manifests, bool* memoisable);
  [[nodiscard]] Result<std::int64_t> database_data_version();
  // "PRAGMA data_version", prepared once: every listing asks it.
  std::optional<SqliteStatement> data_version_query_;
  [[nodiscard]] Result<std::shared_ptr<DownloadTaskContext>> download_context(std::int64_t task_id);
  [[nodiscard]] Result<ChunkWriteResult> complete_download(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::uint64_t bytes_written);
};

}  // namespace velquin
