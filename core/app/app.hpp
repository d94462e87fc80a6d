// The node's application state: configuration, identity, home layout and the
// database. Every share and download operation is a method on it.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex and every method runs while the caller holds it.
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
struct DownloadTaskContext;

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
  [[nodiscard]] static Result<AppRuntime> bootstrap(AppConfig config);

  // ---- share creation (core/share_pipeline.cpp) ----------------------------
  // Checks the source file and records the share as "preparing" under the
  // placeholder cid "preparing-{share_id}". Errors: "failed to canonicalize
  // source path {}", "failed to read metadata for {}", "source path is not a
  // file: {}", crypto and database errors.
  [[nodiscard]] Result<PreparedShare> prepare_share(const std::string& path);
  // Stores the share's cid and makes it "active", but only while it is still
  // "preparing": a share revoked or deleted meanwhile is not brought back
  // (Errors: "share {} was revoked or deleted while being prepared"); the
  // files of a deleted share are removed, a revoked one keeps them and its cid.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized);
  // Sets "error" with `message` as last_error.
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);

  // ---- share management (core/share.cpp) -----------------------------------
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

  // ---- manifest cache (core/manifest_cache.cpp) -----------------------------
  // Writes shares/cached-{cid}.manifest.cbor atomically and upserts its row;
  // returns the file's path. Errors: "failed to write manifest {}".
  [[nodiscard]] Result<std::filesystem::path> cache_manifest(const std::string& cid, const ShareManifest& manifest,
                                                             ManifestOrigin origin);
  // The active own share's manifest, else the cached one. Errors: "no manifest
  // found for cid {}", "failed to read manifest {}", decoder errors.
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // ---- start-up validation (core/startup.cpp) -------------------------------
  // Brings the database back in line with the disk once per service start;
  // see core/startup.cpp for the rules.
  [[nodiscard]] Result<void> validate_files_on_startup();
  [[nodiscard]] Result<void> validate_shares_on_startup();
  [[nodiscard]] Result<void> validate_downloads_on_startup();

  // ---- download tasks (core/download_task.cpp, download_write.cpp, download_verify.cpp)
  // Checks the peer's manifest, caches it, then reuses the newest task of `cid`
  // that is not "completed" (paths and state as stored, `target_directory`
  // ignored) or creates one in "waiting_password" under `target_directory`
  // (default downloads/final, created when missing). Errors: "invalid manifest:
  // {}", "invalid CID {}", the cache's, file-system and database errors.
  [[nodiscard]] Result<PreparedDownload> prepare_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::optional<std::filesystem::path>& target_directory);
  // Most recently updated first (ties: higher id first). A task whose manifest
  // is gone is listed with chunk_count and file_size 0.
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> list_download_tasks();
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
  [[nodiscard]] Result<PasswordSubmissionResult> submit_download_password(std::int64_t task_id,
                                                                          const std::string& password);
  // All three steps below in one call.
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
  [[nodiscard]] Result<ChunkWriteResult> finish_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  // Checks the final file (existence, size, BLAKE3) against the manifest and
  // repairs the task's state; see core/download_verify.cpp. Errors: "download
  // task {} not found", the manifest lookup's error, "failed to read
  // downloaded file {}" (nothing changed), the reset's removal errors.
  [[nodiscard]] Result<DownloadVerificationResult> verify_download_task(std::int64_t task_id);

 private:
  AppRuntime(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
      : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}

  // Download tasks taking chunks, by task id; see begin_chunk_write. Dropped
  // whenever a task's key, files or chunk rows change under it.
  std::unordered_map<std::int64_t, std::shared_ptr<DownloadTaskContext>> download_contexts_;
  void forget_download_context(std::int64_t task_id) { download_contexts_.erase(task_id); }
  [[nodiscard]] Result<std::shared_ptr<DownloadTaskContext>> download_context(std::int64_t task_id);
  [[nodiscard]] Result<ChunkWriteResult> complete_download(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::uint64_t bytes_written);
};

}  // namespace velquin
