// Verification of a finished download against its manifest.
//
// Decision, with `completed` = chunk rows marked complete, `expected` = the
// manifest's chunk_count, and the final file "consistent" when it exists, has
// the manifest's size and (when the manifest has a file_hash) its digest:
//
//   consistent, completed = expected     → "completed" (written when it was not yet)
//   not consistent, completed = expected → reset: chunk rows, temporary file and
//                                          the task's own final file removed, "paused"
//   completed ≠ expected, completed = 0  → unchanged
//   completed ≠ expected, completed > 0  → "paused"
//
// Before deciding, a download whose chunks are all in but whose move into
// place has not happened (it failed, or the file is empty and needed no chunk)
// is moved now, so that the only complete copy is never taken for missing.
// A final file that exists but cannot be read is an error: nothing is changed
// and nothing is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/download/download_store.hpp"
#include "core/crypto/blake3.hpp"
#include "core/download/download_records.hpp"
#include "core/download/download_verify.hpp"
#include "core/download/download_internal.hpp"
#include "core/share/manifest_cache.hpp"
#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResetError = "download content missing or inconsistent; progress reset";

Result<bool> has_file_key(const SqliteConnection& db, std::int64_t task_id) {
  auto st = db.prepare("SELECT 1 FROM download_secrets WHERE task_id = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(task_id));
  return st->step();
}

}  // namespace

Result<DownloadFileFacts> examine_download_file(const VerifyTicket& ticket, std::stop_token stop) {
  const fs::path& path = ticket.final_file_path;
  const std::string& file_hash = ticket.file_hash;
  const auto unreadable = [&](int err) {
    return std::unexpected(
        os_error(err).with_kind(ErrorKind::Internal).context("failed to read downloaded file " + path.string()));
  };
  DownloadFileFacts facts;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return facts;
    return unreadable(errno);
  }
  facts.exists = true;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  if (file_hash.empty()) return facts;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    if (stop.stop_requested()) {
      ::close(fd);
      return fail(ErrorKind::Cancelled, "verification cancelled");
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  facts.hash_matches = hasher.finalize_hex() == file_hash;
  return facts;
}

Result<VerifyTicket> DownloadStore::begin_verify_download(std::int64_t task_id) {
  auto details = get_download_task_details(task_id);
  if (!details) return std::unexpected(std::move(details.error()));
  auto retrieved = manifests.get_manifest_by_cid(details->cid);
  if (!retrieved) return std::unexpected(std::move(retrieved.error()));
  const ShareManifest& m = retrieved->manifest;
  VerifyTicket t{task_id,
                 details->cid,
                 details->status,
                 details->completed_chunks,
                 details->chunk_count,
                 details->temp_file_path,
                 details->final_file_path,
                 m.file_size,
                 m.file_hash,
                 false};
  if (details->status != DownloadState::Completed && details->completed_chunks >= details->chunk_count &&
      !final_file_is_own(details->status, details->temp_file_path)) {
    if (details->chunk_count > 0) {
      t.move_due = path_exists(details->temp_file_path);
    } else if (details->status != DownloadState::WaitingPassword) {
      auto keyed = has_file_key(database.connection, task_id);
      if (!keyed) return std::unexpected(std::move(keyed.error()));
      t.move_due = *keyed;
    }
  }
  return t;
}

Result<DownloadVerificationResult> DownloadStore::finish_verify_download(const VerifyTicket& t,
                                                                         const DownloadFileFacts& facts) {
  return finish_verify_download(t, facts, nullptr);
}

Result<DownloadVerificationResult> DownloadStore::finish_verify_download(const VerifyTicket& t,
                                                                         const DownloadFileFacts& facts,
                                                                         std::vector<FileRemoval>& orphaned) {
  return finish_verify_download(t, facts, &orphaned);
}

Result<DownloadVerificationResult> DownloadStore::finish_verify_download(const VerifyTicket& t,
                                                                         const DownloadFileFacts& facts,
                                                                         std::vector<FileRemoval>* orphaned) {
  const auto& db = database.connection;
  const std::int64_t task_id = t.task_id;
  auto details = get_download_task_details(task_id);
  if (!details) return std::unexpected(std::move(details.error()));
  // The facts describe the task as the first step saw it; a task whose state,
  // progress or files changed meanwhile is not judged on them.
  if (details->cid != t.cid || details->status != t.status || details->completed_chunks != t.completed_chunks ||
      details->chunk_count != t.chunk_count || details->temp_file_path != t.temp_file_path ||
      details->final_file_path != t.final_file_path) {
    // Another step moved the task meanwhile: a check asked again judges it as it is then.
    return fail(ErrorKind::Unavailable,
                "download task " + std::to_string(task_id) + " changed while it was being verified");
  }

  DownloadVerificationResult result;
  result.task_id = task_id;
  result.cid = details->cid;
  result.status = details->status;
  result.file_exists = facts.exists;
  result.file_size_matches = facts.exists && facts.size == t.file_size;
  result.file_hash_matches = facts.hash_matches;
  result.expected_file_size = t.file_size;
  result.actual_file_size = facts.exists ? std::optional<std::uint64_t>(facts.size) : std::nullopt;
  result.completed_chunks = details->completed_chunks;
  result.expected_chunks = details->chunk_count;

  const bool consistent = facts.exists && result.file_size_matches && facts.hash_matches.value_or(true);
  const std::uint64_t completed = details->completed_chunks;
  const std::uint64_t expected = details->chunk_count;

  if (completed == expected) {
    if (consistent) {
      if (details->status != DownloadState::Completed) {
        VQ_TRY(update_download_task_state(task_id, DownloadState::Completed, std::nullopt));
      }
      result.status = DownloadState::Completed;
      return result;
    }
    if (details->status == DownloadState::WaitingPassword) return result;  // nothing received, nothing to reset

    // Reset: start the download over.
    forget_download_context(task_id);
    VQ_TRY(db.execute("DELETE FROM download_chunks WHERE task_id = ?1", task_id));
    std::error_code ec;
    const bool own_final = final_file_is_own(details->status, details->temp_file_path);
    if (path_exists(details->temp_file_path) && !fs::remove(details->temp_file_path, ec) && ec) {
      return std::unexpected(
          os_error(ec)
              .with_kind(ErrorKind::Internal)
              .context("failed to remove temp file while resetting task " + details->temp_file_path.string()));
    }
    const std::string final_failure =
        "failed to remove final file while resetting task " + details->final_file_path.string();
    if (own_final && orphaned) {
      // The wrong file goes after the state is written, without the lock:
      // the task's next file comes only with a new download (a password
      // unwrapped, chunks fetched), and a move that found this one still in
      // place would number its own name.
      VQ_TRY(update_download_task_state(task_id, DownloadState::Paused, std::string(kResetError)));
      orphaned->push_back(FileRemoval{details->final_file_path, false, final_failure});
      result.status = DownloadState::Paused;
      return result;
    }
    if (own_final && path_exists(details->final_file_path) && !fs::remove(details->final_file_path, ec) && ec) {
      return std::unexpected(os_error(ec).with_kind(ErrorKind::Internal).context(final_failure));
    }
    VQ_TRY(update_download_task_state(task_id, DownloadState::Paused, std::string(kResetError)));
    result.status = DownloadState::Paused;
    return result;
  }
  if (completed == 0) return result;
  if (details->status != DownloadState::Paused) {
    VQ_TRY(update_download_task_state(task_id, DownloadState::Paused, std::nullopt));
  }
  result.status = DownloadState::Paused;
  return result;
}

}  // namespace velquin
