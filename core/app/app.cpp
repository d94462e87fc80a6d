/*
 * Builds the node's runtime and hands every share, manifest and download operation to one of three
 * members: `shares`, `manifests` or `downloads`. `bootstrap` is the only method with logic of its
 * own. It prepares the home, opens and initializes the database, then loads the identity and
 * checks it before the runtime exists. The begin_/finish_ pairs split one operation in two: the
 * ticket or check a begin_ call returns is what its matching finish_ (or record_/drop_) call
 * takes. Overloads with an `orphaned` vector pass the caller's vector through to the member
 * unchanged.
 */
#include "core/app/app.hpp"

#include "core/download/download.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin {

// Each step returns the first error it meets, so later steps never run on a half-built home.
// Database::open gets the layout only after `ensure` has run on it.
Result<AppRuntime> AppRuntime::bootstrap(AppConfig config) {
  HomeLayout layout = HomeLayout::make(config.home_dir);
  VQ_TRY(layout.ensure());
  auto db = Database::open(layout);
  if (!db) return std::unexpected(db.error());
  VQ_TRY(db->initialize_schema());
  // The identity is read through the database, so it comes after `initialize_schema`.
  auto identity = LocalIdentity::load_or_create(*db);
  if (!identity) return std::unexpected(identity.error());

  // A stored key that does not decode, or a peer id that is not the key's own,
  // would make the node announce one id and prove another.
  auto kp = identity->keypair();
  // Decoding the stored key is the first proof that it is usable; its error keeps the decoder's
  // message and adds this context.
  if (!kp) return std::unexpected(std::move(kp.error()).context("failed to decode node identity key"));
  // The peer id derived from the key is compared, as base58 text, with the stored one. The error
  // message names both, so the stored value and the derived one can be told apart.
  if (kp->peer_id().to_base58() != identity->peer_id) {
    return fail("stored peer id " + identity->peer_id + " does not match the stored identity key (" +
                kp->peer_id().to_base58() + ")");
  }

  // The config is synced only once the identity has passed both checks, so a mismatched peer id
  // never reaches the config.
  VQ_TRY(config.sync_identity(identity->peer_id));
  // The config, identity, layout and database are moved into one heap-allocated Parts, so the
  // locals above are empty after this line.
  return AppRuntime(
      std::make_unique<Parts>(std::move(config), std::move(*identity), std::move(layout), std::move(*db)));
}

// Forwards the sealed share by move; the caller's `sealed` is moved from.
Result<PreparedShare> AppRuntime::commit_prepared_share(PreparedShare sealed) {
  return shares.commit_prepared_share(std::move(sealed));
}

// `orphaned` is the caller's vector, passed by reference to the share store.
Result<CreatedShare> AppRuntime::activate_share(FinalizedShare finalized, std::vector<FileRemoval>& orphaned) {
  return shares.activate_share(std::move(finalized), orphaned);
}

Result<void> AppRuntime::mark_share_error(const std::string& share_id, const std::string& message) {
  return shares.mark_share_error(share_id, message);
}

// Returns a bool from the share store, where `mark_share_error` returns nothing.
Result<bool> AppRuntime::mark_preparing_share_error(const std::string& share_id, const std::string& message) {
  return shares.mark_preparing_share_error(share_id, message);
}

Result<std::vector<ShareSummary>> AppRuntime::list_shares(FileAccess access) { return shares.list_shares(access); }

Result<std::optional<std::string>> AppRuntime::revoke_share(const std::string& share_id) {
  return shares.revoke_share(share_id);
}

Result<std::optional<std::string>> AppRuntime::reactivate_share(const std::string& share_id) {
  return shares.reactivate_share(share_id);
}

Result<std::optional<std::string>> AppRuntime::delete_share(const std::string& share_id) {
  return shares.delete_share(share_id);
}

// Same as the one-argument `delete_share`, but also passes the caller's `orphaned` vector through.
Result<std::optional<std::string>> AppRuntime::delete_share(const std::string& share_id,
                                                            std::vector<FileRemoval>& orphaned) {
  return shares.delete_share(share_id, orphaned);
}

Result<std::optional<std::string>> AppRuntime::get_share_auth_tag(const std::string& cid) {
  return shares.get_share_auth_tag(cid);
}

Result<std::optional<std::string>> AppRuntime::get_share_id_by_cid(const std::string& cid) {
  return shares.get_share_id_by_cid(cid);
}

Result<std::filesystem::path> AppRuntime::get_share_chunks_dir(const std::string& share_id) const {
  return shares.get_share_chunks_dir(share_id);
}

Result<void> AppRuntime::record_share_download(const std::string& share_id, const std::string& peer_id) {
  return shares.record_share_download(share_id, peer_id);
}

Result<std::vector<ShareDownloader>> AppRuntime::list_share_downloaders(const std::string& share_id) {
  return shares.list_share_downloaders(share_id);
}

Result<std::int64_t> AppRuntime::get_share_download_count(const std::string& share_id) {
  return shares.get_share_download_count(share_id);
}

// The boolean comes straight from the manifest member.
bool AppRuntime::watch_manifest_files() { return manifests.watch_manifest_files(); }

Result<void> AppRuntime::record_cached_manifest(const std::string& cid, const ShareManifest& manifest,
                                                ManifestOrigin origin, const std::filesystem::path& path) {
  // `origin` is moved into the call, and `path` is passed alongside the manifest.
  return manifests.record_cached_manifest(cid, manifest, std::move(origin), path);
}

Result<RetrievedManifest> AppRuntime::get_manifest_by_cid(const std::string& cid) {
  return manifests.get_manifest_by_cid(cid);
}

Result<PreparedDownload> AppRuntime::commit_download_from_manifest(
    const std::string& cid, const ShareManifest& manifest, const std::filesystem::path& cached_path,
    const std::optional<std::filesystem::path>& target_directory) {
  return downloads.commit_download_from_manifest(cid, manifest, cached_path, target_directory);
}

Result<std::vector<DownloadTaskSummary>> AppRuntime::list_download_tasks() { return downloads.list_download_tasks(); }

// The list comes back as a shared pointer to a const vector, so callers share one list instead of
// each getting a copy.
Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>> AppRuntime::shared_download_task_list(
    FileAccess access) {
  return downloads.shared_download_task_list(access);
}

Result<DownloadTaskDetails> AppRuntime::get_download_task_details(std::int64_t task_id) {
  return downloads.get_download_task_details(task_id);
}

Result<DownloadTaskDetails> AppRuntime::get_download_task_details_by_cid(const std::string& cid) {
  return downloads.get_download_task_details_by_cid(cid);
}

Result<std::vector<std::uint64_t>> AppRuntime::list_missing_chunks(std::int64_t task_id) {
  return downloads.list_missing_chunks(task_id);
}

// The bool and any entries in `orphaned` come from the download store unchanged.
Result<bool> AppRuntime::delete_download_task(std::int64_t task_id, std::vector<FileRemoval>& orphaned) {
  return downloads.delete_download_task(task_id, orphaned);
}

Result<void> AppRuntime::update_download_task_state(std::int64_t task_id, DownloadState state,
                                                    const std::optional<std::string>& last_error) {
  return downloads.update_download_task_state(task_id, state, last_error);
}

Result<void> AppRuntime::update_download_source_peer(std::int64_t task_id, const std::string& peer_id) {
  return downloads.update_download_source_peer(task_id, peer_id);
}

// The PasswordCheck this returns leads, through a PasswordUnwrap, to `finish_password_submission`.
Result<PasswordCheck> AppRuntime::begin_password_submission(std::int64_t task_id) {
  return downloads.begin_password_submission(task_id);
}

Result<PasswordSubmissionResult> AppRuntime::finish_password_submission(const PasswordUnwrap& unwrapped) {
  return downloads.finish_password_submission(unwrapped);
}

// The returned ticket identifies this chunk write. It is then passed either to
// `record_chunk_write` with the bytes written, or to `drop_chunk_context`.
Result<ChunkWriteTicket> AppRuntime::begin_chunk_write(std::int64_t task_id, std::uint64_t chunk_index,
                                                       std::size_t data_len, FileAccess access) {
  return downloads.begin_chunk_write(task_id, chunk_index, data_len, access);
}

void AppRuntime::drop_chunk_context(const ChunkWriteTicket& ticket) { downloads.drop_chunk_context(ticket); }

Result<RecordedChunk> AppRuntime::record_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written) {
  return downloads.record_chunk_write(ticket, bytes_written);
}

// The ticket from here is what `finish_download_move` takes, together with an optional staged
// copy.
Result<DownloadMoveTicket> AppRuntime::begin_download_move(std::int64_t task_id) {
  return downloads.begin_download_move(task_id);
}

Result<ChunkWriteResult> AppRuntime::finish_download_move(const DownloadMoveTicket& ticket,
                                                          std::optional<StagedCopy> staged) {
  return downloads.finish_download_move(ticket, std::move(staged));
}

// Same as the two-argument `finish_download_move`, with the caller's `orphaned` vector passed
// through.
Result<ChunkWriteResult> AppRuntime::finish_download_move(const DownloadMoveTicket& ticket,
                                                          std::optional<StagedCopy> staged,
                                                          std::vector<FileRemoval>& orphaned) {
  return downloads.finish_download_move(ticket, std::move(staged), orphaned);
}

// The VerifyTicket returned here is later given to `finish_verify_download` along with facts about
// the downloaded file.
Result<VerifyTicket> AppRuntime::begin_verify_download(std::int64_t task_id) {
  return downloads.begin_verify_download(task_id);
}

Result<DownloadVerificationResult> AppRuntime::finish_verify_download(const VerifyTicket& ticket,
                                                                      const DownloadFileFacts& facts) {
  return downloads.finish_verify_download(ticket, facts);
}

// Same as the two-argument `finish_verify_download`, with `orphaned` passed through to the
// download store.
Result<DownloadVerificationResult> AppRuntime::finish_verify_download(const VerifyTicket& ticket,
                                                                      const DownloadFileFacts& facts,
                                                                      std::vector<FileRemoval>& orphaned) {
  return downloads.finish_verify_download(ticket, facts, orphaned);
}

}  // namespace velquin
