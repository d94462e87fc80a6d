// The runtime's heavy operations in one step, for tests and benchmarks only.
//
// The node service never runs these: it runs each operation as its steps
// (a locked step that reads, the work without the lock on the blocking pool,
// a locked step that commits; core/app/shared_runtime.hpp). Here the steps
// run back to back on the calling thread, which is what a test that wants
// the outcome of a whole operation, or a benchmark of one step, needs.
// Each function does what its steps do together; their comments hold the
// errors.
//
// Thread: the caller's, no lock taken. Heavy: reads, writes, syncs or removes
// whole files, or derives a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/utils.hpp"
#include "base/error.hpp"
#include "core/app/app.hpp"
#include "core/download/chunk_write.hpp"
#include "core/download/download_records.hpp"
#include "core/records/manifest.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin {

// draft_share → seal_share_draft → commit_prepared_share.
[[nodiscard]] Result<PreparedShare> prepare_share(AppRuntime& rt, const std::string& path);
// activate_share, with the files of a share deleted meanwhile removed.
[[nodiscard]] Result<CreatedShare> activate_share(AppRuntime& rt, FinalizedShare finalized);
// write_cached_manifest, then record_cached_manifest; the file's path.
[[nodiscard]] Result<std::filesystem::path> cache_manifest(AppRuntime& rt, const std::string& cid,
                                                           const ShareManifest& manifest, ManifestOrigin origin);
// check_download_cid and validate_download_manifest, write_cached_manifest,
// then commit_download_from_manifest.
[[nodiscard]] Result<PreparedDownload> prepare_download_from_manifest(
    AppRuntime& rt, const std::string& cid, const ShareManifest& manifest,
    const std::optional<std::filesystem::path>& target_directory);
// delete_download_task, with the files it orphaned removed.
[[nodiscard]] Result<bool> delete_download_task(AppRuntime& rt, std::int64_t task_id);
// begin_password_submission → unwrap_download_password → finish_password_submission.
[[nodiscard]] Result<PasswordSubmissionResult> submit_download_password(AppRuntime& rt, std::int64_t task_id,
                                                                        const std::string& password);
// record_chunk_write, and with the last chunk the move into place
// (begin_download_move → stage_download_move → finish_download_move).
[[nodiscard]] Result<ChunkWriteResult> finish_chunk_write(AppRuntime& rt, const ChunkWriteTicket& ticket,
                                                          std::uint64_t bytes_written);
// begin_chunk_write → write_chunk_data → finish_chunk_write, once more with a
// new context when the temporary file was replaced under the first.
[[nodiscard]] Result<ChunkWriteResult> write_chunk_to_task(AppRuntime& rt, std::int64_t task_id,
                                                           std::uint64_t chunk_index, ByteView data);
// begin_verify_download → (the move when due) → examine_download_file → finish_verify_download.
[[nodiscard]] Result<DownloadVerificationResult> verify_download_task(AppRuntime& rt, std::int64_t task_id);

}  // namespace velquin
