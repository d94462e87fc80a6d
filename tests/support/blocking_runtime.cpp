/*
 * Runs each heavy operation's steps back to back on the calling thread: a runtime call opens the
 * operation and yields a ticket or draft, the work on that ticket runs without the runtime, and a
 * second runtime call commits its outcome. The first failing step ends the chain, and its error is
 * returned unchanged. Files a runtime call lists as orphaned are removed only after that call
 * returns. A chunk write or verification that finds the move into place due performs that move
 * itself through complete_download.
 */
#include "tests/support/blocking_runtime.hpp"

#include <vector>

#include "base/file_remove.hpp"
#include "core/download/chunk_write.hpp"
#include "core/download/download_manifest.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_verify.hpp"
#include "core/download/password_submission.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// The move into place of a task whose last chunk is written, in one step.
Result<ChunkWriteResult> complete_download(AppRuntime& rt, std::int64_t task_id, std::uint64_t chunk_index,
                                           std::uint64_t bytes_written) {
  // The move result comes from finish_download_move; chunk_index and bytes_written are then
  // overwritten with the caller's values so it reports the write that triggered the move
  // (verify_download_task passes 0 and 0).
  auto ticket = rt.begin_download_move(task_id);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  auto staged = stage_download_move(*ticket);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto done = rt.finish_download_move(*ticket, std::move(*staged));
  if (!done) return std::unexpected(std::move(done.error()));
  done->chunk_index = chunk_index;
  done->bytes_written = bytes_written;
  return done;
}

}  // namespace

Result<PreparedShare> prepare_share(AppRuntime& rt, const std::string& path) {
  auto draft = draft_share(rt.layout, path);
  if (!draft) return std::unexpected(std::move(draft.error()));
  auto sealed = seal_share_draft(std::move(*draft));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return rt.commit_prepared_share(std::move(*sealed));
}

Result<CreatedShare> activate_share(AppRuntime& rt, FinalizedShare f) {
  std::vector<FileRemoval> orphaned;
  // The runtime fills `orphaned`; `created` is returned as it is, value or error, only after those
  // removals.
  auto created = rt.activate_share(std::move(f), orphaned);
  // The removals of a deleted share's files ignore failures: what cannot be
  // removed belongs to nothing either way.
  VQ_TRY(remove_files(orphaned));
  return created;
}

Result<fs::path> cache_manifest(AppRuntime& rt, const std::string& cid, const ShareManifest& manifest,
                                ManifestOrigin origin) {
  auto path = write_cached_manifest(rt.layout, cid, manifest);
  if (!path) return std::unexpected(std::move(path.error()));
  // The record is made only after the file exists, so a failed write records nothing; the path
  // returned is the written file's.
  VQ_TRY(rt.record_cached_manifest(cid, manifest, origin, *path));
  return path;
}

Result<PreparedDownload> prepare_download_from_manifest(AppRuntime& rt, const std::string& cid,
                                                        const ShareManifest& manifest,
                                                        const std::optional<fs::path>& target_directory) {
  // Both checks come before any write, so a bad cid or manifest leaves no cached file behind.
  VQ_TRY(check_download_cid(cid));
  VQ_TRY(validate_download_manifest(manifest));
  auto cached = write_cached_manifest(rt.layout, cid, manifest);
  if (!cached) return std::unexpected(std::move(cached.error()));
  return rt.commit_download_from_manifest(cid, manifest, *cached, target_directory);
}

Result<bool> delete_download_task(AppRuntime& rt, std::int64_t task_id) {
  std::vector<FileRemoval> orphaned;
  auto deleted = rt.delete_download_task(task_id, orphaned);
  // A failed deletion returns at once, so files are removed only when the runtime accepted the
  // deletion.
  if (!deleted) return deleted;
  VQ_TRY(remove_files(orphaned));
  return deleted;
}

Result<PasswordSubmissionResult> submit_download_password(AppRuntime& rt, std::int64_t task_id,
                                                          const std::string& password) {
  auto check = rt.begin_password_submission(task_id);
  if (!check) return std::unexpected(std::move(check.error()));
  // The unwrap outcome, success or not, is handed to finish_password_submission, which decides the
  // result.
  return rt.finish_password_submission(unwrap_download_password(std::move(*check), password));
}

Result<ChunkWriteResult> finish_chunk_write(AppRuntime& rt, const ChunkWriteTicket& ticket,
                                            std::uint64_t bytes_written) {
  auto recorded = rt.record_chunk_write(ticket, bytes_written);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Without a due move the recorded result is final; with one, the result returned is the move's.
  if (!recorded->move_due) return recorded->result;
  return complete_download(rt, ticket.task_id, ticket.chunk_index, bytes_written);
}

Result<ChunkWriteResult> write_chunk_to_task(AppRuntime& rt, std::int64_t task_id, std::uint64_t chunk_index,
                                             ByteView data) {
  // At most two passes: a replaced temporary file on the first drops the chunk context so the
  // second begin_chunk_write makes a new one; the same failure on the second pass, or any other
  // failure, is returned.
  for (int attempt = 0;; ++attempt) {
    auto ticket = rt.begin_chunk_write(task_id, chunk_index, data.size());
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    auto written = write_chunk_data(*ticket, data);
    if (!written && is_replaced_temp_file(written.error()) && attempt == 0) {
      // Removed under us: once more with the file a new context makes.
      rt.drop_chunk_context(*ticket);
      continue;
    }
    if (!written) return std::unexpected(std::move(written.error()));
    return finish_chunk_write(rt, *ticket, *written);
  }
}

Result<DownloadVerificationResult> verify_download_task(AppRuntime& rt, std::int64_t task_id) {
  auto ticket = rt.begin_verify_download(task_id);
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  // The old ticket describes the task before the move, so a new one is taken after it before the
  // file is examined.
  if (ticket->move_due) {
    auto done = complete_download(rt, task_id, 0, 0);
    if (!done) return std::unexpected(std::move(done.error()));
    ticket = rt.begin_verify_download(task_id);
    if (!ticket) return std::unexpected(std::move(ticket.error()));
  }
  auto facts = examine_download_file(*ticket);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return rt.finish_verify_download(*ticket, *facts);
}

}  // namespace velquin
