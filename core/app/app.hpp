// The node's application state: configuration, identity, home layout and the
// one database, and the three stores over it: shares (core/share/share_store.hpp),
// manifests (core/share/manifest_store.hpp) and downloads
// (core/download/download_store.hpp). The operations are the stores'; the
// runtime names each once more below, forwarding to its store, so that the
// node service holds one object and takes one lock for all of them.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex (core/app/shared_runtime.hpp): every call is made while
// the caller holds it. Each operation is marked (in its store's header):
//
//   Loop: statements on indexed rows and work in memory; no file-system call
//         at all. May run on the event loop under the lock.
//   Files: Loop work plus short file-system calls (a stat, a rename, a
//         directory made, a manifest file read). The node service runs them
//         on the blocking pool while it holds the lock (SharedRuntime::with_files),
//         so that the event loop never waits on the disk.
//   Heavy: reads, writes, syncs or removes whole files, or derives a key
//         (Argon2id, 64 MiB, 3 passes); must run neither on the event loop
//         nor under the lock. The stores hold no heavy operation of a running
//         node: each is in steps, a locked step that reads what it needs, a
//         free function that does the work without the lock on the blocking
//         pool, and a locked step that commits after checking that the row is
//         still as it was read (a task deleted or reset meanwhile commits
//         nothing and fails with a clear error); a deletion commits its rows
//         first and leaves the files it orphaned to be removed without the
//         lock (FileRemoval). SharedRuntime runs the steps for the node
//         service. The start-up ones (bootstrap, validate_files_on_startup,
//         and delete_share in its one-step form, which they use) run before
//         the node serves anyone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_remove.hpp"
#include "core/download/download_store.hpp"
#include "core/share/manifest_store.hpp"
#include "core/share/share_store.hpp"
#include "core/store/config.hpp"
#include "core/store/file_access.hpp"
#include "core/store/identity.hpp"
#include "core/store/storage.hpp"

namespace velquin {

class AppRuntime {
  // Everything the runtime holds, in one place that does not move when the
  // runtime does: the stores keep references to the database, the layout and
  // each other.
  struct Parts {
    Parts(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
        : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}
    AppConfig config;
    LocalIdentity identity;
    HomeLayout layout;
    Database database;
    ManifestStore manifests{database, layout};
    ShareStore shares{database, layout};
    DownloadStore downloads{database, layout, manifests};
  };
  std::unique_ptr<Parts> parts_;

 public:
  AppConfig& config;
  LocalIdentity& identity;
  HomeLayout& layout;
  Database& database;
  ManifestStore& manifests;
  ShareStore& shares;
  DownloadStore& downloads;

  AppRuntime(AppRuntime&&) noexcept = default;

  // Layout, directories, database, schema, identity, then the config's
  // identity.peer_id is synced (the file is rewritten only when it differs).
  // Also checks that the stored key decodes and that the stored peer id is the
  // key's own. The first failing step ends it; nothing is left open.
  // Heavy (the node's start-up, before the loop runs).
  [[nodiscard]] static Result<AppRuntime> bootstrap(AppConfig config);

  // ---- start-up validation (core/app/startup.cpp) ---------------------------
  // Brings the database back in line with the disk once per service start;
  // see core/app/startup.cpp for the rules. Heavy (start-up, before the node
  // serves anyone).
  [[nodiscard]] Result<void> validate_files_on_startup();
  [[nodiscard]] Result<void> validate_shares_on_startup();
  [[nodiscard]] Result<void> validate_downloads_on_startup();

  // ---- shares: ShareStore (core/share/share_store.hpp) ----------------------
  [[nodiscard]] Result<PreparedShare> commit_prepared_share(PreparedShare sealed);
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized, std::vector<FileRemoval>& orphaned);
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);
  [[nodiscard]] Result<bool> mark_preparing_share_error(const std::string& share_id, const std::string& message);
  [[nodiscard]] Result<std::vector<ShareSummary>> list_shares(FileAccess access = FileAccess::Allowed);
  [[nodiscard]] Result<std::optional<std::string>> revoke_share(const std::string& share_id);
  [[nodiscard]] Result<std::optional<std::string>> reactivate_share(const std::string& share_id);
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id);
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id,
                                                                std::vector<FileRemoval>& orphaned);
  [[nodiscard]] Result<std::optional<std::string>> get_share_auth_tag(const std::string& cid);
  [[nodiscard]] Result<std::optional<std::string>> get_share_id_by_cid(const std::string& cid);
  [[nodiscard]] Result<std::filesystem::path> get_share_chunks_dir(const std::string& share_id) const;
  [[nodiscard]] Result<void> record_share_download(const std::string& share_id, const std::string& peer_id);
  [[nodiscard]] Result<std::vector<ShareDownloader>> list_share_downloaders(const std::string& share_id);
  [[nodiscard]] Result<std::int64_t> get_share_download_count(const std::string& share_id);

  // ---- manifests: ManifestStore (core/share/manifest_store.hpp) -------------
  bool watch_manifest_files();
  [[nodiscard]] Result<void> record_cached_manifest(const std::string& cid, const ShareManifest& manifest,
                                                    ManifestOrigin origin, const std::filesystem::path& path);
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // ---- downloads: DownloadStore (core/download/download_store.hpp) ----------
  [[nodiscard]] Result<PreparedDownload> commit_download_from_manifest(
      const std::string& cid, const ShareManifest& manifest, const std::filesystem::path& cached_path,
      const std::optional<std::filesystem::path>& target_directory);
  [[nodiscard]] Result<std::vector<DownloadTaskSummary>> list_download_tasks();
  [[nodiscard]] Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>> shared_download_task_list(
      FileAccess access = FileAccess::Allowed);
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details(std::int64_t task_id);
  [[nodiscard]] Result<DownloadTaskDetails> get_download_task_details_by_cid(const std::string& cid);
  [[nodiscard]] Result<std::vector<std::uint64_t>> list_missing_chunks(std::int64_t task_id);
  [[nodiscard]] Result<bool> delete_download_task(std::int64_t task_id, std::vector<FileRemoval>& orphaned);
  [[nodiscard]] Result<void> update_download_task_state(std::int64_t task_id, DownloadState state,
                                                        const std::optional<std::string>& last_error);
  [[nodiscard]] Result<void> update_download_source_peer(std::int64_t task_id, const std::string& peer_id);
  [[nodiscard]] Result<PasswordCheck> begin_password_submission(std::int64_t task_id);
  [[nodiscard]] Result<PasswordSubmissionResult> finish_password_submission(const PasswordUnwrap& unwrapped);
  [[nodiscard]] Result<ChunkWriteTicket> begin_chunk_write(std::int64_t task_id, std::uint64_t chunk_index,
                                                           std::size_t data_len,
                                                           FileAccess access = FileAccess::Allowed);
  void drop_chunk_context(const ChunkWriteTicket& ticket);
  [[nodiscard]] Result<RecordedChunk> record_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written);
  [[nodiscard]] Result<DownloadMoveTicket> begin_download_move(std::int64_t task_id);
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged);
  [[nodiscard]] Result<ChunkWriteResult> finish_download_move(const DownloadMoveTicket& ticket,
                                                              std::optional<StagedCopy> staged,
                                                              std::vector<FileRemoval>& orphaned);
  [[nodiscard]] Result<VerifyTicket> begin_verify_download(std::int64_t task_id);
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts);
  [[nodiscard]] Result<DownloadVerificationResult> finish_verify_download(const VerifyTicket& ticket,
                                                                          const DownloadFileFacts& facts,
                                                                          std::vector<FileRemoval>& orphaned);

 private:
  explicit AppRuntime(std::unique_ptr<Parts> parts)
      : parts_(std::move(parts)),
        config(parts_->config),
        identity(parts_->identity),
        layout(parts_->layout),
        database(parts_->database),
        manifests(parts_->manifests),
        shares(parts_->shares),
        downloads(parts_->downloads) {}
};

}  // namespace velquin
