/*
 * Runs the node's operations on one AppRuntime behind an asynchronous mutex, each as a coroutine
 * that chains steps. Short steps run with the lock held, either on the loop (with_lock) or on the
 * file-step executor (with_files); heavy work runs on the blocking pool through run_blocking with
 * no lock. Locked steps hand back the files they orphaned, which are removed afterwards without
 * the lock. A second mutex, config_writes_, keeps configuration updates one at a time, and the
 * file-step executor is the pool when none is given.
 */
#include "core/app/shared_runtime.hpp"

#include <boost/asio/post.hpp>

#include "core/download/chunk_write.hpp"
#include "core/download/download_manifest.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_verify.hpp"
#include "core/download/password_submission.hpp"
#include "core/share/manifest_cache.hpp"

namespace velquin {

namespace asio = boost::asio;

// Each operation below is a chain of steps; a step's error ends it. A short
// step runs under the lock on the loop (with_lock) or on the file-step thread
// (with_files); heavy work runs on the pool between them, without the lock.

SharedRuntime::SharedRuntime(AppRuntime runtime, asio::any_io_executor loop, asio::any_io_executor blocking_pool,
                             asio::any_io_executor file_steps, std::stop_token stop)
    : runtime_(std::move(runtime)),
      mutex_(loop),
      config_writes_(loop),
      pool_(std::move(blocking_pool)),
      file_steps_(file_steps ? std::move(file_steps) : pool_),
      stop_(std::move(stop)),
      layout_(runtime_.layout) {
  // Copying the log into the database syncs both files: never on the loop,
  // where a commit would otherwise do it once the log is long.
  runtime_.database.checkpoint_elsewhere(
      [pool = pool_](std::function<void()> job) { asio::post(pool, std::move(job)); });
}

// Starting the log touches the disk, so it runs as a files step rather than on the loop.
asio::awaitable<Result<void>> SharedRuntime::start_log() {
  auto start = [](AppRuntime& rt) { return rt.database.start_log(); };
  co_return co_await with_files(std::move(start));
}

// Wraps the mutex's guard with the runtime's address, for a caller that must keep one hold across
// several steps; a cancelled wait's error is passed on and nothing is held.
asio::awaitable<Result<SharedRuntime::Lock>> SharedRuntime::lock() {
  auto g = co_await mutex_.lock();
  if (!g) co_return std::unexpected(std::move(g.error()));
  co_return Lock(std::move(*g), &runtime_);
}

// An empty list returns at once without a trip to the pool; otherwise the removal honours the stop
// token, and the lambda refers to this coroutine's own parameter, which lives until run_blocking
// resumes.
asio::awaitable<Result<void>> SharedRuntime::remove_orphaned(std::vector<FileRemoval> orphaned) {
  if (orphaned.empty()) co_return Result<void>{};
  auto remove = [&orphaned, stop = stop_] { return remove_files(orphaned, stop); };
  co_return co_await run_blocking(pool_, std::move(remove));
}

// The draft and seal run on the pool without the lock; a draft error ends it before sealing, and
// only the sealed share is committed under the lock.
asio::awaitable<Result<PreparedShare>> SharedRuntime::prepare_share(std::string path) {
  // The source file's checks and the key derivation need nothing of the
  // runtime but its (fixed) layout.
  auto seal = [&layout = layout_, path = std::move(path)]() -> Result<PreparedShare> {
    auto draft = draft_share(layout, path);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return seal_share_draft(std::move(*draft));
  };
  auto sealed = co_await run_blocking(pool_, std::move(seal));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto commit = [&sealed](AppRuntime& rt) { return rt.commit_prepared_share(std::move(*sealed)); };
  co_return co_await with_lock(std::move(commit));
}

// Runs wholly on the pool without the lock; share_pool is captured by reference, so it must
// outlive the call.
asio::awaitable<Result<FinalizedShare>> SharedRuntime::finalize_share(PreparedShare prepared, SharePool& share_pool) {
  auto finalize = [p = std::move(prepared), &share_pool, stop = stop_]() mutable {
    return finalize_share_blocking(std::move(p), share_pool, stop);
  };
  auto finalized = co_await run_blocking(pool_, std::move(finalize));
  co_return finalized;
}

asio::awaitable<Result<CreatedShare>> SharedRuntime::activate_share(FinalizedShare finalized) {
  std::vector<FileRemoval> orphaned;
  auto activate = [&](AppRuntime& rt) { return rt.activate_share(std::move(finalized), orphaned); };
  // Whatever the activation put into orphaned is removed next, even if the activation itself
  // failed; a removal error is returned in place of created.
  auto created = co_await with_lock(std::move(activate));
  // The removals of a deleted share's files ignore failures.
  auto removed = co_await remove_orphaned(std::move(orphaned));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return created;
}

// Needs only the fixed layout, so it takes no lock and runs wholly on the pool.
asio::awaitable<Result<void>> SharedRuntime::remove_partial_share(std::string share_id) {
  auto remove = [&layout = layout_, id = std::move(share_id)] { return remove_partial_share_files(layout, id); };
  co_return co_await run_blocking(pool_, std::move(remove));
}

asio::awaitable<Result<ShareDeletion>> SharedRuntime::delete_share(std::string share_id) {
  std::vector<FileRemoval> orphaned;
  // The rows go under the lock; a deletion that orphaned nothing returns with an empty not_removed
  // list.
  auto rows = [&](AppRuntime& rt) { return rt.delete_share(share_id, orphaned); };
  auto cid = co_await with_lock(std::move(rows));
  if (!cid) co_return std::unexpected(std::move(cid.error()));
  ShareDeletion out{std::move(*cid), {}};
  if (orphaned.empty()) co_return out;
  // The rows are gone whatever happens to the files; a file that stays is reported, not hidden.
  auto remove = [&orphaned, stop = stop_] { return remove_files_listing_failures(orphaned, stop); };
  out.not_removed = co_await run_blocking(pool_, std::move(remove));
  co_return out;
}

asio::awaitable<Result<PreparedDownload>> SharedRuntime::prepare_download_from_manifest(
    std::string cid, ShareManifest manifest, std::optional<std::filesystem::path> target_directory) {
  // The cid and manifest are checked here, before any work, so a bad request writes no cached
  // manifest file.
  if (auto ok = check_download_cid(cid); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_download_manifest(manifest); !ok) co_return std::unexpected(std::move(ok.error()));
  // The lambda refers to this coroutine's own parameters, which stay alive until the pool's job
  // has ended.
  auto write = [&layout = layout_, &cid, &manifest] { return write_cached_manifest(layout, cid, manifest); };
  auto cached = co_await run_blocking(pool_, std::move(write));
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  // The commit is a files step because it is given the cached file's path and an optional target
  // directory to work with.
  auto commit = [&](AppRuntime& rt) {
    return rt.commit_download_from_manifest(cid, manifest, *cached, target_directory);
  };
  co_return co_await with_files(std::move(commit));
}

asio::awaitable<Result<std::vector<ShareSummary>>> SharedRuntime::list_shares() {
  auto from_memory = [](AppRuntime& rt) { return rt.list_shares(FileAccess::None); };
  auto shares = co_await with_lock(std::move(from_memory));
  // Only an error that needs_files accepts is retried with file access; a success or any other
  // error is returned as it is.
  if (shares || !needs_files(shares.error())) co_return shares;
  // A share being prepared by nobody here: its chunk files are counted.
  auto count = [](AppRuntime& rt) { return rt.list_shares(FileAccess::Allowed); };
  co_return co_await with_files(std::move(count));
}

asio::awaitable<Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>>> SharedRuntime::download_task_list() {
  auto from_memory = [](AppRuntime& rt) { return rt.shared_download_task_list(FileAccess::None); };
  auto list = co_await with_lock(std::move(from_memory));
  // A successful but null list means a file must be read; an error or a non-null list is returned
  // at once.
  if (!list || *list) co_return list;
  // A manifest file must be read first (the first listing, or one changed).
  auto read = [](AppRuntime& rt) { return rt.shared_download_task_list(FileAccess::Allowed); };
  co_return co_await with_files(std::move(read));
}

asio::awaitable<Result<DownloadDeletion>> SharedRuntime::delete_download_task(std::int64_t task_id) {
  std::vector<FileRemoval> orphaned;
  auto rows = [task_id, &orphaned](AppRuntime& rt) { return rt.delete_download_task(task_id, orphaned); };
  // The rows step runs as a files step, on the file-step executor with the lock held.
  auto deleted = co_await with_files(std::move(rows));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  DownloadDeletion out{*deleted, {}};
  if (orphaned.empty()) co_return out;
  // The rows are gone whatever happens to the files; a file that stays is reported, not hidden.
  auto remove = [&orphaned] { return remove_files_listing_failures(orphaned); };
  out.not_removed = co_await run_blocking(pool_, std::move(remove));
  co_return out;
}

asio::awaitable<Result<PasswordSubmissionResult>> SharedRuntime::submit_download_password(std::int64_t task_id,
                                                                                          std::string password) {
  auto begin = [task_id](AppRuntime& rt) { return rt.begin_password_submission(task_id); };
  auto check = co_await with_files(std::move(begin));
  if (!check) co_return std::unexpected(std::move(check.error()));
  // The key derivation runs on the pool without the lock, between two locked steps that check and
  // commit.
  auto unwrap = [c = std::move(*check), pw = std::move(password)]() mutable {
    PasswordUnwrap u = unwrap_download_password(std::move(c), pw);
    // The password's own buffer is overwritten in place once unwrapping is done, before the lambda
    // returns.
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(pw.data()), pw.size()));
    return u;
  };
  // PasswordUnwrap is not a Result, so a pool that refuses this job makes the co_await throw
  // rather than return an error.
  PasswordUnwrap unwrapped = co_await run_blocking(pool_, std::move(unwrap));
  auto finish = [&unwrapped](AppRuntime& rt) { return rt.finish_password_submission(unwrapped); };
  co_return co_await with_files(std::move(finish));
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_to_task(std::int64_t task_id,
                                                                             std::uint64_t chunk_index, Bytes data) {
  // The owning parameter keeps the bytes alive in the coroutine frame while write_chunk_bytes
  // works on a view of them.
  co_return co_await write_chunk_bytes(task_id, chunk_index, ByteView(data));
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_to_task(std::int64_t task_id,
                                                                             std::uint64_t chunk_index,
                                                                             p2p::BlockBytes data) {
  co_return co_await write_chunk_bytes(task_id, chunk_index, data.span());
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_bytes(std::int64_t task_id,
                                                                           std::uint64_t chunk_index, ByteView data) {
  // At most two attempts: if attempt 0 finds its temporary file replaced, the context is dropped
  // and attempt 1 builds a new one; the same failure on attempt 1 is returned as the error.
  for (int attempt = 0;; ++attempt) {
    // The first try touches no files; only a ticket that still needs_context is fetched again with
    // file access.
    auto begin_in_memory = [task_id, chunk_index, len = data.size()](AppRuntime& rt) {
      return rt.begin_chunk_write(task_id, chunk_index, len, FileAccess::None);
    };
    auto ticket = co_await with_lock(std::move(begin_in_memory));
    if (ticket && ticket->needs_context) {
      // The task's first chunk here: its manifest, key and temporary file.
      auto begin = [task_id, chunk_index, len = data.size()](AppRuntime& rt) {
        return rt.begin_chunk_write(task_id, chunk_index, len, FileAccess::Allowed);
      };
      ticket = co_await with_files(std::move(begin));
    }
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
    // The write runs on the pool without the lock; the ticket and the data are referenced in
    // place.
    auto write = [&t = *ticket, &data] { return write_chunk_data(t, data); };
    auto written = co_await run_blocking(pool_, std::move(write));
    if (!written && is_replaced_temp_file(written.error()) && attempt == 0) {
      // Removed under us: once more with the file a new context makes.
      auto drop = [&t = *ticket](AppRuntime& rt) -> Result<void> {
        rt.drop_chunk_context(t);
        return {};
      };
      if (auto dropped = co_await with_lock(std::move(drop)); !dropped)
        co_return std::unexpected(std::move(dropped.error()));
      continue;
    }
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Starts as an error so that it can be assigned inside the block below, where every path
    // either returns or sets it.
    Result<DownloadMoveTicket> move = fail("");
    {
      // The move begins in the same hold as the last chunk's record, so that
      // a chunk arriving in between finds the task "verifying" and writes nothing.
      auto rt = co_await lock();
      if (!rt) co_return std::unexpected(std::move(rt.error()));
      auto recorded = (*rt)->record_chunk_write(*ticket, *written);
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      if (!recorded->move_due) co_return recorded->result;
      // Its directory is made and its file looked at off the loop, the lock still held.
      AppRuntime* runtime = &**rt;
      auto begin = [runtime, task_id] { return runtime->begin_download_move(task_id); };
      move = co_await run_blocking(file_steps_, std::move(begin));
    }
    // The lock is released on leaving the block, so staging the move runs without it.
    if (!move) co_return std::unexpected(std::move(move.error()));
    auto moved = co_await finish_move(std::move(*move));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    // The move's result is relabelled with this chunk's index and the bytes this call wrote.
    moved->chunk_index = chunk_index;
    moved->bytes_written = *written;
    co_return moved;
  }
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::finish_move(DownloadMoveTicket move) {
  // Staging copies or checks the file on the pool without the lock, honouring the stop token.
  auto stage = [&m = move, stop = stop_] { return stage_download_move(m, stop); };
  auto staged = co_await run_blocking(pool_, std::move(stage));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  std::vector<FileRemoval> orphaned;
  auto name = [&](AppRuntime& rt) { return rt.finish_download_move(move, std::move(*staged), orphaned); };
  auto done = co_await with_files(std::move(name));
  // A failed commit returns before any removal, leaving its orphans on disk.
  if (!done) co_return done;
  // The source of a copy: the task is complete without it.
  auto removed = co_await remove_orphaned(std::move(orphaned));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return done;
}

asio::awaitable<Result<DownloadVerificationResult>> SharedRuntime::verify_download_task(std::int64_t task_id) {
  auto begin = [task_id](AppRuntime& rt) { return rt.begin_verify_download(task_id); };
  // Passed as a copy, not moved, because the same lambda fetches the ticket again after a move.
  auto ticket = co_await with_files(begin);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  // A task still due for its move has it done in full first; the ticket is then fetched anew,
  // since the move changes the task.
  if (ticket->move_due) {
    auto start_move = [task_id](AppRuntime& rt) { return rt.begin_download_move(task_id); };
    auto move = co_await with_files(std::move(start_move));
    if (!move) co_return std::unexpected(std::move(move.error()));
    auto moved = co_await finish_move(std::move(*move));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    ticket = co_await with_files(begin);
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  }
  auto examine = [&t = *ticket, stop = stop_] { return examine_download_file(t, stop); };
  auto facts = co_await run_blocking(pool_, std::move(examine));
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  std::vector<FileRemoval> orphaned;
  auto finish = [&](AppRuntime& rt) { return rt.finish_verify_download(*ticket, *facts, orphaned); };
  auto result = co_await with_files(std::move(finish));
  if (!result) co_return result;
  auto removed = co_await remove_orphaned(std::move(orphaned));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return result;
}

asio::awaitable<Result<void>> SharedRuntime::update_config(std::function<void(AppConfig&)> change) {
  // The turn is held to the end, so the read, change, save and store below never interleave with
  // another update.
  auto turn = co_await config_writes_.lock();
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  auto read = [](AppRuntime& rt) -> Result<AppConfig> { return rt.config; };
  auto next = co_await with_lock(std::move(read));
  if (!next) co_return std::unexpected(std::move(next.error()));
  // The change runs on the loop without the runtime lock, on a copy; the runtime's config is
  // untouched until the save succeeds.
  change(*next);
  auto save = [&next] { return next->save(); };
  auto saved = co_await run_blocking(pool_, std::move(save));
  // A failed save returns here, so the runtime keeps the configuration it had.
  if (!saved) co_return saved;
  // Every change of the configuration holds config_writes_: nothing else
  // changed the runtime's copy meanwhile.
  auto take = [&next](AppRuntime& rt) -> Result<void> {
    rt.config = std::move(*next);
    return {};
  };
  co_return co_await with_lock(std::move(take));
}

}  // namespace velquin
