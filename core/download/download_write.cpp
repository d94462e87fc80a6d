// Password submission and chunk writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/download/download_store.hpp"
#include "core/crypto/crypto.hpp"
#include "base/file_move.hpp"
#include "core/download/chunk_write.hpp"
#include "core/download/disk_space.hpp"
#include "core/download/download_manifest.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_records.hpp"
#include "core/download/file_names.hpp"
#include "core/download/password_submission.hpp"
#include "core/download/download_internal.hpp"
#include "core/share/manifest_cache.hpp"
#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// Returned when a task still waiting for its password gets a key that unwraps; the task is then
// left paused with the key stored.
constexpr const char* kPasswordAccepted = "password accepted; download is ready for chunk transfer";
// Used only when the password unwraps for a task already past waiting_password; nothing is written
// in that case.
constexpr const char* kPasswordResumed = "password verified (resumed download)";
// Reported for a failed unwrap in any state, and also stored as last_error when the task is still
// waiting for its password.
constexpr const char* kPasswordRejected = "password rejected";

// Reads only the status column; a missing row becomes a NotFound error, and a status text that
// does not parse comes back as parse_download_state's error.
Result<DownloadState> read_task_state(const SqliteConnection& db, std::int64_t task_id) {
  auto st = db.prepare("SELECT status FROM download_tasks WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(task_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "Query returned no rows");
  auto text = st->get_text(0);
  if (!text) return std::unexpected(text.error());
  return parse_download_state(*text);
}

// True when another task already claims `path` as its final file.
Result<bool> final_path_claimed(const SqliteConnection& db, const fs::path& path, std::int64_t task_id) {
  // The id != ?2 test keeps the task's own current final path from counting as claimed, so
  // re-deriving a name the task already holds finds it free.
  auto st = db.prepare("SELECT 1 FROM download_tasks WHERE final_file_path = ?1 AND id != ?2 LIMIT 1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(path_to_db_text(path), task_id));
  return st->step();
}

// The first of "{c}", "{stem} (1){ext}", "{stem} (2){ext}", ... in `dir` that
// is neither an existing file nor another task's final file (`name_start` as
// numbered_file_component takes it).
Result<fs::path> free_final_path(const SqliteConnection& db, const fs::path& dir, std::string_view component,
                                 std::size_t name_start, std::int64_t task_id, unsigned first) {
  // Tries numbers from `first` up to 99999; finish_password_submission starts at 0, while
  // finish_download_move starts at the number after the name whose move was refused.
  for (unsigned n = first; n < 100000; ++n) {
    const fs::path candidate = dir / numbered_file_component(component, n, name_start);
    // A file already on disk is skipped before the database is asked, so only names free on disk
    // are checked for claims by other tasks.
    if (path_exists(candidate)) continue;
    auto claimed = final_path_claimed(db, candidate, task_id);
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) return candidate;
  }
  return fail("no free file name for " + (dir / std::string(component)).string());
}

// Changes only status and updated_at_unix; last_error keeps whatever it held.
Result<void> set_task_status(const SqliteConnection& db, std::int64_t task_id, DownloadState state, std::uint64_t now) {
  VQ_TRY(db.execute("UPDATE download_tasks SET status = ?1, updated_at_unix = ?2 WHERE id = ?3",
                    std::string(to_string(state)), now, task_id));
  return {};
}

}  // namespace

// Touches no store state, only the check's manifest data. A failed unwrap leaves both file_key and
// file_name empty, which finish_password_submission reads as a rejection. A name that fails to
// decrypt leaves only file_name empty: the key is still accepted.
PasswordUnwrap unwrap_download_password(PasswordCheck check, const std::string& password) {
  PasswordUnwrap out{std::move(check), std::nullopt, std::nullopt};
  auto key = unwrap_file_key(password, out.check.kdf_salt, out.check.wrapped_file_key);
  if (!key) return out;
  if (auto name = decrypt_file_name(key->view(), out.check.encrypted_file_name)) out.file_name = std::move(*name);
  out.file_key = std::move(*key);
  return out;
}

// The parsed state is not used further; the parse only makes an unreadable status fail here,
// before any unwrap work. The check carries the cid, so the finish step can tell whether the row
// still belongs to the same manifest.
Result<PasswordCheck> DownloadStore::begin_password_submission(std::int64_t task_id) {
  auto row = read_download_task_row(database.connection, task_id);
  if (!row) return fail_with(std::move(row), "download task " + std::to_string(task_id) + " not found");
  auto state = parse_download_state(row->status_text);
  if (!state) return std::unexpected(std::move(state.error()));
  auto retrieved = manifests.get_manifest_by_cid(row->cid);
  if (!retrieved) return std::unexpected(std::move(retrieved.error()));
  const ShareManifest& m = retrieved->manifest;
  return PasswordCheck{task_id, row->cid, m.kdf_salt, m.wrapped_file_key, m.encrypted_file_name};
}

Result<PasswordSubmissionResult> DownloadStore::finish_password_submission(const PasswordUnwrap& unwrapped) {
  const auto& db = database.connection;
  const std::int64_t task_id = unwrapped.check.task_id;
  // Decided on the row as it is now, so that the outcome is the one a
  // submission made entirely at this moment would have had: the unwrap
  // depends only on the cid's manifest, which a cid fixes.
  auto row = read_download_task_row(db, task_id);
  // A row that now names a different cid is reported exactly as a missing task, since the
  // unwrapped key belongs to the other manifest.
  if (row && row->cid != unwrapped.check.cid) row = fail(ErrorKind::NotFound, "Query returned no rows");
  if (!row) return fail_with(std::move(row), "download task " + std::to_string(task_id) + " not found");
  auto state = parse_download_state(row->status_text);
  if (!state) return std::unexpected(std::move(state.error()));
  const bool accepted = unwrapped.file_key.has_value();
  // Only a task waiting for its password is changed. For example, a paused task given the right
  // password gets the "resumed" text and keeps its state; its stored key is not rewritten.
  if (*state != DownloadState::WaitingPassword) {
    return PasswordSubmissionResult{accepted ? kPasswordResumed : kPasswordRejected, task_id, accepted, *state};
  }
  if (!accepted) {
    // The status is written back unchanged so that last_error and updated_at_unix record the
    // failed attempt.
    VQ_TRY(db.execute("UPDATE download_tasks SET status = ?1, last_error = ?2, updated_at_unix = ?3 WHERE id = ?4",
                      "waiting_password", kPasswordRejected, now_unix(), task_id));
    return PasswordSubmissionResult{kPasswordRejected, task_id, false, DownloadState::WaitingPassword};
  }

  // A cached context holds a copy of the old file key, so it is dropped before a new key is
  // stored; the next download_context reads the key again.
  forget_download_context(task_id);
  // Key, name and state commit together: one sync of the log, and never a
  // stored key without its state or the reverse.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The upsert lets a key stored earlier for this task be replaced rather than fail on the task_id
  // conflict.
  VQ_TRY(db.execute(
      "INSERT INTO download_secrets (task_id, file_key, created_at_unix) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(task_id) DO UPDATE SET file_key = excluded.file_key, created_at_unix = excluded.created_at_unix",
      task_id, unwrapped.file_key->view(), now_unix()));

  // A name that does not decrypt keeps the placeholder final path.
  if (unwrapped.file_name) {
    // The decrypted name passes through safe_download_file_name before it becomes a path
    // component; the cid's prefix length is passed as name_start so numbering starts after that
    // prefix.
    const std::string component = download_file_component(row->cid, safe_download_file_name(*unwrapped.file_name), 0);
    // Searched from 0, so the plain name is tried first and only a name taken on disk or by
    // another task moves on to a numbered one.
    auto final_path = free_final_path(db, fs::path(row->target_directory), component,
                                      download_file_prefix(row->cid).size(), task_id, 0);
    if (!final_path) return std::unexpected(std::move(final_path.error()));
    VQ_TRY(db.execute("UPDATE download_tasks SET final_file_path = ?1 WHERE id = ?2", path_to_db_text(*final_path),
                      task_id));
  }
  // Paused rather than downloading: chunk transfer starts the task later, and last_error is
  // cleared because the rejection no longer applies.
  VQ_TRY(db.execute("UPDATE download_tasks SET status = ?1, last_error = NULL, updated_at_unix = ?2 WHERE id = ?3",
                    "paused", now_unix(), task_id));
  // Any earlier VQ_TRY returns before this line, so the key, the name and the state are never
  // committed apart from one another.
  VQ_TRY(tx->commit());
  return PasswordSubmissionResult{kPasswordAccepted, task_id, true, DownloadState::Paused};
}

// Builds the cached per-task context once: chunk geometry from the manifest, the file key from
// download_secrets, an open descriptor on the temporary file and the set of completed chunks.
// Later calls return the cached shared pointer until it is forgotten or dropped.
Result<std::shared_ptr<DownloadTaskContext>> DownloadStore::download_context(std::int64_t task_id) {
  // A context whose temporary file was replaced is found out by the write
  // (write_chunk_data) and dropped before the next begin.
  if (auto it = download_contexts_.find(task_id); it != download_contexts_.end()) return it->second;
  const auto& db = database.connection;
  auto row = read_download_task_row(db, task_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto retrieved = manifests.get_manifest_by_cid(row->cid);
  if (!retrieved) return std::unexpected(std::move(retrieved.error()));
  const ShareManifest& m = retrieved->manifest;

  auto ctx = std::make_shared<DownloadTaskContext>();
  ctx->task_id = task_id;
  ctx->temp_file_path = fs::path(row->temp_file_path);
  ctx->chunk_size = m.chunk_size;
  ctx->chunk_count = m.chunk_count;
  ctx->file_size = m.file_size;
  ctx->content_nonce_seed = m.content_nonce_seed;
  {
    auto st = db.prepare("SELECT file_key FROM download_secrets WHERE task_id = ?1");
    if (!st) return std::unexpected(st.error());
    VQ_TRY(st->bind_all(task_id));
    auto found = st->step();
    if (!found) return std::unexpected(found.error());
    // A task with no stored key, such as one still waiting for its password, cannot get a context.
    if (!*found) return fail("Query returned no rows");
    auto blob = st->get_blob(0);
    if (!blob) return std::unexpected(blob.error());
    // Both the rejected and the accepted path wipe the blob, so key bytes are left only in
    // ctx->file_key.
    if (blob->size() != FileKey::size()) {
      wipe(*blob);
      return fail("stored file key of download task " + std::to_string(task_id) + " has invalid length");
    }
    std::copy(blob->begin(), blob->end(), ctx->file_key.data());
    wipe(*blob);
  }
  // Directories and the space check apply only when the path has a parent; a bare file name opens
  // in the working directory with neither.
  if (ctx->temp_file_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(ctx->temp_file_path.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec));
    // Checked before the file is first created, so that a refused chunk leaves nothing behind.
    VQ_TRY(check_chunk_space(ctx->temp_file_path, ctx->chunk_size));
  }
  // O_CREAT without truncation: a temporary file left by an earlier session is reopened with its
  // written chunks intact.
  ctx->fd = ::open(ctx->temp_file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (ctx->fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(ctx->fd, &st) != 0) return std::unexpected(os_error(errno));
  // Device and inode record which file this descriptor opened, so a later look at the path can
  // tell whether it was replaced.
  ctx->dev = st.st_dev;
  ctx->ino = st.st_ino;
  {
    // Only rows marked completed count; record_chunk_write later adds to this set only after its
    // own commit.
    auto q = db.prepare("SELECT chunk_index FROM download_chunks WHERE task_id = ?1 AND completed = 1");
    if (!q) return std::unexpected(q.error());
    VQ_TRY(q->bind_all(task_id));
    for (;;) {
      auto more = q->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto idx = q->get_int(0);
      if (!idx) return std::unexpected(idx.error());
      ctx->completed.insert(static_cast<std::uint64_t>(*idx));
    }
  }
  // The cache is filled only after every step succeeded, so a failure leaves no entry and the next
  // call starts again from the database.
  download_contexts_[task_id] = ctx;
  return ctx;
}

Result<ChunkWriteTicket> DownloadStore::begin_chunk_write(std::int64_t task_id, std::uint64_t chunk_index,
                                                          std::size_t data_len, FileAccess access) {
  auto state = read_task_state(database.connection, task_id);
  if (!state) return std::unexpected(std::move(state.error()));
  ChunkWriteTicket ticket{task_id, chunk_index, nullptr, {}, *state};
  // A finished task takes no more chunks: a late or repeated block must not
  // write into a file that has been moved or is being moved.
  if (*state == DownloadState::Verifying || *state == DownloadState::Completed) {
    auto row = read_download_task_row(database.connection, task_id);
    if (!row) return std::unexpected(std::move(row.error()));
    ticket.temp_file_path = fs::path(row->temp_file_path);
    return ticket;
  }
  // Returns before download_context could create or open the temporary file; needs_context tells
  // the caller that no context is cached yet.
  if (access == FileAccess::None && !download_contexts_.contains(task_id)) {
    ticket.needs_context = true;
    return ticket;
  }
  auto ctx = download_context(task_id);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  const DownloadTaskContext& c = **ctx;
  if (chunk_index >= c.chunk_count) {
    return fail("chunk index " + std::to_string(chunk_index) + " is out of range for download task " +
                std::to_string(task_id) + " (" + std::to_string(c.chunk_count) + " chunks)");
  }
  // The data must be exactly this chunk's expected plaintext length plus one GCM tag; any other
  // size is refused before any write happens.
  const std::uint64_t want = expected_chunk_length(c.file_size, c.chunk_size, chunk_index) + kGcmTagLen;
  if (data_len != want) {
    return fail("chunk " + std::to_string(chunk_index) + " of download task " + std::to_string(task_id) + " has " +
                std::to_string(data_len) + " bytes, expected " + std::to_string(want));
  }
  ticket.context = *ctx;
  ticket.temp_file_path = c.temp_file_path;
  // Reported as downloading even when the stored state is paused; record_chunk_write is what
  // writes the downloading state.
  ticket.status = DownloadState::Downloading;
  return ticket;
}

// Erases only when the cache still holds this ticket's context, so a context built after the
// ticket was issued survives.
void DownloadStore::drop_chunk_context(const ChunkWriteTicket& ticket) {
  const auto it = download_contexts_.find(ticket.task_id);
  if (it != download_contexts_.end() && it->second == ticket.context) download_contexts_.erase(it);
}

Result<RecordedChunk> DownloadStore::record_chunk_write(const ChunkWriteTicket& ticket, std::uint64_t bytes_written) {
  RecordedChunk out{ChunkWriteResult{ticket.temp_file_path, ticket.task_id, ticket.chunk_index, 0, ticket.status},
                    false};
  ChunkWriteResult& result = out.result;
  // No context means begin_chunk_write refused the chunk or still needs a context: zero bytes are
  // reported and nothing is recorded.
  if (!ticket.context) return out;
  const auto it = download_contexts_.find(ticket.task_id);
  // A replaced or missing cache entry means begin_download_move, a reset or a delete forgot the
  // context meanwhile; only a finished task turns this into a quiet result, and any failure to
  // read the state becomes the reset error.
  if (it == download_contexts_.end() || it->second != ticket.context) {
    // The task finished, was reset or was deleted while the data was written.
    auto state = read_task_state(database.connection, ticket.task_id);
    if (state && (*state == DownloadState::Verifying || *state == DownloadState::Completed)) {
      result.status = *state;
      return out;
    }
    return fail("download task " + std::to_string(ticket.task_id) + " was reset while chunk " +
                std::to_string(ticket.chunk_index) + " was being written");
  }
  DownloadTaskContext& ctx = *it->second;
  const auto& db = database.connection;
  const std::uint64_t now = now_unix();
  // Counts this chunk only when it is new. With chunk_count 4 and completed {0,1,2}, index 3 gives
  // 3+1 = 4, so it is last; a repeat of index 2 gives 3, not last.
  const bool last = ctx.completed.size() + (ctx.completed.contains(ticket.chunk_index) ? 0 : 1) >= ctx.chunk_count;
  // The chunk row and the state change commit together: one sync of the
  // log per chunk, and never a row without its state or the reverse.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  VQ_TRY(db.execute(
      "INSERT INTO download_chunks (task_id, chunk_index, completed, updated_at_unix) VALUES (?1, ?2, 1, ?3) "
      "ON CONFLICT(task_id, chunk_index) DO UPDATE SET completed = 1, updated_at_unix = excluded.updated_at_unix",
      ticket.task_id, ticket.chunk_index, now));
  // The last chunk leaves the status as it was, since the move that follows sets verifying itself.
  if (!last) VQ_TRY(set_task_status(db, ticket.task_id, DownloadState::Downloading, now));
  VQ_TRY(tx->commit());
  // The in-memory set grows only after the commit, so it never counts a chunk the database lacks.
  ctx.completed.insert(ticket.chunk_index);
  result.bytes_written = bytes_written;
  result.status = DownloadState::Downloading;
  // Tells the caller to run the move; a repeated chunk after all were in sets this again, and the
  // move then finds the task completed.
  out.move_due = last;
  return out;
}

namespace {

// The inner error's text is repeated in the outer context, and the inner error itself is kept.
ContextError move_error(const fs::path& from, const fs::path& to, ContextError e) {
  // Where only the outermost text is shown (a reply, a task's last error) it
  // still says why the folder refused the file.
  std::string text = "failed to move completed file from " + from.string() + " to " + to.string() + ": " + e.what();
  return std::move(e).context(std::move(text));
}

}  // namespace

// Setting verifying first makes begin_chunk_write refuse further chunks, and forgetting the
// context makes an in-flight record_chunk_write see the change and report verifying.
Result<DownloadMoveTicket> DownloadStore::begin_download_move(std::int64_t task_id) {
  const auto& db = database.connection;
  VQ_TRY(set_task_status(db, task_id, DownloadState::Verifying, now_unix()));
  forget_download_context(task_id);
  auto row = read_download_task_row(db, task_id);
  if (!row) return std::unexpected(std::move(row.error()));
  DownloadMoveTicket ticket{task_id, row->cid, fs::path(row->temp_file_path), fs::path(row->final_file_path), false};
  const fs::path& temp = ticket.temp_file_path;
  const fs::path& final_path = ticket.final_file_path;
  if (final_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return std::unexpected(move_error(temp, final_path, os_error(ec)));
  }
  // A file of nothing has no chunk to create it.
  if (!path_exists(temp)) {
    auto retrieved = manifests.get_manifest_by_cid(row->cid);
    if (!retrieved) return std::unexpected(std::move(retrieved.error()));
    if (retrieved->manifest.chunk_count == 0) {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(move_error(temp, final_path, os_error(errno)));
      ::close(fd);
    }
  }
  const fs::path dir = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  // A copy is staged only across file systems; on the same one the finish step moves the temporary
  // file itself.
  ticket.needs_copy = path_exists(temp) && !same_file_system(temp, dir);
  return ticket;
}

// Uses no store state; returns an empty optional when a plain move will do, otherwise a copy
// staged in the destination directory.
Result<std::optional<StagedCopy>> stage_download_move(const DownloadMoveTicket& ticket, std::stop_token stop) {
  if (!ticket.needs_copy) return std::optional<StagedCopy>();
  const fs::path dir = ticket.final_file_path.has_parent_path() ? ticket.final_file_path.parent_path() : fs::path(".");
  auto staged = stage_copy(ticket.temp_file_path, dir, std::move(stop));
  if (!staged)
    return std::unexpected(move_error(ticket.temp_file_path, ticket.final_file_path, std::move(staged.error())));
  return std::optional<StagedCopy>(std::move(*staged));
}

Result<ChunkWriteResult> DownloadStore::finish_download_move(const DownloadMoveTicket& ticket,
                                                             std::optional<StagedCopy> staged) {
  return finish_download_move(ticket, std::move(staged), nullptr);
}

Result<ChunkWriteResult> DownloadStore::finish_download_move(const DownloadMoveTicket& ticket,
                                                             std::optional<StagedCopy> staged,
                                                             std::vector<FileRemoval>& orphaned) {
  return finish_download_move(ticket, std::move(staged), &orphaned);
}

// With an orphaned list, removing the temporary source is left to the caller after the state is
// written; without one it is unlinked here.
Result<ChunkWriteResult> DownloadStore::finish_download_move(const DownloadMoveTicket& ticket,
                                                             std::optional<StagedCopy> staged,
                                                             std::vector<FileRemoval>* orphaned) {
  const auto& db = database.connection;
  const std::int64_t task_id = ticket.task_id;
  const fs::path& temp = ticket.temp_file_path;
  const fs::path& final_path = ticket.final_file_path;
  {
    // The task must still be the one whose file was staged; a staged copy
    // left unused is removed with `staged`. Another move of the same file
    // that finished first (a chunk sent twice, a verification) leaves the
    // task "completed": this one then has nothing left to do.
    auto row = read_download_task_row(db, task_id);
    // A completed row with the same cid and temporary path means another move finished first, so
    // this one reports completed and does nothing.
    const bool same = row && row->cid == ticket.cid && fs::path(row->temp_file_path) == temp;
    if (same && row->status_text == to_string(DownloadState::Completed)) {
      return ChunkWriteResult{temp, task_id, 0, 0, DownloadState::Completed};
    }
    // Any other state, or a final path changed since the begin step, means the task was reset or
    // deleted, and the move is refused.
    if (!same || row->status_text != to_string(DownloadState::Verifying) ||
        fs::path(row->final_file_path) != final_path) {
      return fail("download task " + std::to_string(task_id) + " was deleted or reset while its file was being moved");
    }
  }
  // Never replace a file that is not ours: a taken name gets the next " (n)".
  const std::string final_name = final_path.filename().string();
  const std::size_t name_start = download_name_start(ticket.cid, final_name);
  const auto [component, numbered] = split_numbered_file_component(final_name, name_start);
  fs::path target = final_path;
  // Starts after the number the name already carries. If the move to "x.txt" is refused and "x
  // (1).txt" exists, the search returns "x (2).txt", n becomes 2 and then 3 for any next search.
  for (unsigned n = numbered + 1;; ++n) {
    auto moved = staged ? staged->publish(target) : move_file_no_replace(temp, target);
    if (moved) break;
    // Only an already-exists refusal moves on to another name; every other error, or running past
    // 99999, fails the move.
    if (!is_already_exists(moved.error()) || n >= 100000) {
      return std::unexpected(move_error(temp, target, std::move(moved.error())));
    }
    auto next = free_final_path(db, final_path.parent_path(), component, name_start, task_id, n);
    if (!next) return std::unexpected(std::move(next.error()));
    target = *next;
    n = split_numbered_file_component(target.filename().string(), name_start).second;
  }
  // Without an orphaned list the source is removed now; when that fails, the published copy is
  // unlinked so the file is not left in both places.
  if (staged && !orphaned && ::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    // The source must go for the move to be one; undo the copy's name.
    const int err = errno;
    ::unlink(target.c_str());
    return std::unexpected(move_error(temp, target, os_error(err)));
  }
  // The stored final path follows the name actually used, so later verification examines the right
  // file.
  if (target != final_path) {
    VQ_TRY(
        db.execute("UPDATE download_tasks SET final_file_path = ?1 WHERE id = ?2", path_to_db_text(target), task_id));
  }
  VQ_TRY(set_task_status(db, task_id, DownloadState::Completed, now_unix()));
  // The copy is the task's file now; its source belongs to nothing.
  if (staged && orphaned) {
    orphaned->push_back(FileRemoval{
        temp, false, "failed to remove the temporary file of completed download task " + std::to_string(task_id)});
  }
  return ChunkWriteResult{temp, task_id, 0, 0, DownloadState::Completed};
}

}  // namespace velquin
