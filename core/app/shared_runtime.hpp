// The application runtime as the node service shares it: one AppRuntime, the
// one asynchronous mutex every task takes to use it, and the executor of the
// pool for blocking work that the program creates and passes in.
//
// The event loop makes no file-system call: it is the thread every socket,
// timer and request of the node waits on, and a disk busy with a download
// stretches a stat or a rename to tens of milliseconds and a sync or the
// removal of a large file to seconds. So:
//
// Loop operations (AppRuntime methods marked Loop: statements and memory) are
// called under the lock, on the loop:
//
//   auto revoked = co_await shared.with_lock([&](AppRuntime& rt) { return rt.revoke_share(id); });
//
// (lock() hands out the runtime itself while the lock is held, for the steps
// that must keep it across a wait.)
//
// Files operations (short file-system calls) run on the pool while the lock
// is held, the loop free meanwhile:
//
//   auto details = co_await shared.with_files([id](AppRuntime& rt) { return rt.get_download_task_details(id); });
//
// Heavy operations have awaitable forms here that hold the lock only for
// their short steps: lock → read → unlock → work on the pool → lock → commit.
// Between the steps other tasks use the runtime; each commit step checks that
// what it read is still so. A deletion commits its rows, then removes the
// files it orphaned on the pool without the lock.
//
// Thread: every coroutine runs on the loop executor given at construction (the
// one io_context thread of the node); the Files and heavy steps run on the pool.
// Cancel: a wait for the lock can be cancelled (the operation then ends with
// "runtime lock wait cancelled" and has changed nothing, or only what its
// earlier steps committed); a step on the pool is not interrupted, but the
// long ones (a share's pass, a verification's read, a copy, a removal) end
// early once a stop is requested through the token given at construction.
// Requires: the SharedRuntime outlives every operation started on it, and the
// pool outlives the event loop's last operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "base/utils.hpp"
#include "core/app/app.hpp"
#include "core/app/async_mutex.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_records.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"

namespace velquin {

class SharedRuntime {
 public:
  // The runtime while the lock is held; unlocks when destroyed.
  class Lock {
   public:
    AppRuntime* operator->() const { return runtime_; }
    AppRuntime& operator*() const { return *runtime_; }

   private:
    friend class SharedRuntime;
    Lock(AsyncMutex::Guard g, AppRuntime* rt) : guard_(std::move(g)), runtime_(rt) {}
    AsyncMutex::Guard guard_;
    AppRuntime* runtime_;
  };

  // `file_steps` runs the Files steps while the lock is held: one thread
  // serves, since the lock lets only one run at a time, and it must be a
  // thread the heavy work does not use, or a step (and the lock with it)
  // would wait behind a key derivation or a whole file's hashing. Empty: the
  // blocking pool (for tests that measure nothing). `stop` ends the long
  // steps on the pool early (the service's stop).
  SharedRuntime(AppRuntime runtime, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking_pool,
                boost::asio::any_io_executor file_steps = {}, std::stop_token stop = {});
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Errors: "runtime lock wait cancelled".
  boost::asio::awaitable<Result<Lock>> lock();
  // Database::start_log off the loop: the service's start-up creates the
  // database's log before it serves, so that no request's commit does.
  boost::asio::awaitable<Result<void>> start_log();
  const AsyncMutex& mutex() const { return mutex_; }
  std::stop_token stop_token() const { return stop_; }

  // `fn(runtime)` on the loop while this coroutine holds the lock: for the
  // AppRuntime methods marked Loop. `fn` returns a Result.
  // Errors: "runtime lock wait cancelled", then `fn`'s.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, AppRuntime&>> with_lock(F fn);
  // `fn(runtime)` on the pool while this coroutine holds the lock: for the
  // AppRuntime methods marked Files. `fn` returns a Result.
  // Errors: "runtime lock wait cancelled", then `fn`'s.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, AppRuntime&>> with_files(F fn);
  // `fn()` on the pool, without the lock (a file-system call that needs no runtime).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> off_loop(F fn);

  // A share prepared: draft_share and seal_share_draft (file checks, key
  // derivation) on the pool, then ShareStore::commit_prepared_share under the lock.
  boost::asio::awaitable<Result<PreparedShare>> prepare_share(std::string path);
  // finalize_share_blocking on the pool; takes no lock. The chunks are hashed
  // and encrypted on `share_pool` (the program's, shared by every share in
  // progress); a stop requested through the runtime's token ends it with
  // "share cancelled".
  boost::asio::awaitable<Result<FinalizedShare>> finalize_share(PreparedShare prepared, SharePool& share_pool);
  // ShareStore::activate_share, the files of a share deleted meanwhile removed off the lock.
  boost::asio::awaitable<Result<CreatedShare>> activate_share(FinalizedShare finalized);
  // remove_partial_share_files on the pool, without the lock: what a failed
  // pass of `share_id` left.
  boost::asio::awaitable<Result<void>> remove_partial_share(std::string share_id);
  // ShareStore::delete_share: the rows under the lock, then the manifest and
  // the chunk directory removed on the pool without it. The files that could
  // not be removed are listed, not ignored: the share is gone either way.
  // Errors: the rows' only.
  boost::asio::awaitable<Result<ShareDeletion>> delete_share(std::string share_id);
  // A download prepared from a peer's manifest: the manifest checked and its
  // cache file written (and synced) on the pool without the lock, then
  // DownloadStore::commit_download_from_manifest under it.
  boost::asio::awaitable<Result<PreparedDownload>> prepare_download_from_manifest(
      std::string cid, ShareManifest manifest, std::optional<std::filesystem::path> target_directory);
  // ShareStore::list_shares: answered on the loop, unless a share is
  // "preparing" without a pass here (its chunk files are counted on the pool).
  boost::asio::awaitable<Result<std::vector<ShareSummary>>> list_shares();
  // DownloadStore::shared_download_task_list: answered on the loop from memory
  // while no manifest file needs reading, else on the pool.
  boost::asio::awaitable<Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>>> download_task_list();
  // DownloadStore::delete_download_task: the rows (and what the task was) under
  // the lock, then its files removed on the pool without it.
  // The files that could not be removed are listed, not ignored.
  boost::asio::awaitable<Result<DownloadDeletion>> delete_download_task(std::int64_t task_id);
  // A password submitted: begin_password_submission under the lock,
  // unwrap_download_password (the key derivation) on the pool,
  // finish_password_submission under the lock.
  boost::asio::awaitable<Result<PasswordSubmissionResult>> submit_download_password(std::int64_t task_id,
                                                                                    std::string password);
  // A chunk stored: begin_chunk_write and record_chunk_write under the
  // lock, the decryption and write (write_chunk_data) on the pool, and after
  // the last chunk the file's move (a copy across file systems) on the pool
  // too. The task's context is built on the pool when it has none; the
  // chunk's own steps under the lock run on the loop.
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_to_task(std::int64_t task_id, std::uint64_t chunk_index,
                                                                       Bytes data);
  // The same for a block as Bitswap received it (its bytes shared, not copied).
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_to_task(std::int64_t task_id, std::uint64_t chunk_index,
                                                                       p2p::BlockBytes data);
  // A task verified: begin_verify_download and finish_verify_download under
  // the lock, the hashing (examine_download_file, and a due move) on the
  // pool, a reset's wrong file removed without the lock.
  boost::asio::awaitable<Result<DownloadVerificationResult>> verify_download_task(std::int64_t task_id);
  // Changes the configuration and rewrites its file (synced) on the pool
  // without the runtime lock; the runtime's copy takes the change only once
  // the file holds it. One change at a time, in the order they were asked.
  // Errors: "failed to write config file {}" (nothing changed).
  boost::asio::awaitable<Result<void>> update_config(std::function<void(AppConfig&)> change);

 private:
  // The rest of a finished download's move begun under the lock: the copy,
  // if any, on the pool, then the naming under the lock ("completed"), then
  // the removal of a copied file's source without the lock.
  boost::asio::awaitable<Result<ChunkWriteResult>> finish_move(DownloadMoveTicket move);
  // Requires: `data` stays valid until the returned awaitable completes.
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_bytes(std::int64_t task_id, std::uint64_t chunk_index,
                                                                     ByteView data);
  // Removes what a committed change orphaned, on the pool; failures are the removals' own.
  boost::asio::awaitable<Result<void>> remove_orphaned(std::vector<FileRemoval> orphaned);

  AppRuntime runtime_;
  AsyncMutex mutex_;
  AsyncMutex config_writes_;  // held across a whole configuration change
  boost::asio::any_io_executor pool_;
  boost::asio::any_io_executor file_steps_;
  std::stop_token stop_;
  HomeLayout layout_;  // the runtime's, fixed at start: read without the lock
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, AppRuntime&>> SharedRuntime::with_lock(F fn) {
  using R = std::invoke_result_t<F&, AppRuntime&>;
  auto rt = co_await lock();
  if (!rt) co_return R(std::unexpected(std::move(rt.error())));
  co_return fn(**rt);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, AppRuntime&>> SharedRuntime::with_files(F fn) {
  using R = std::invoke_result_t<F&, AppRuntime&>;
  auto rt = co_await lock();
  if (!rt) co_return R(std::unexpected(std::move(rt.error())));
  AppRuntime* runtime = &**rt;
  // The lock is held until this coroutine resumes: the pool thread has the runtime to itself.
  auto step = [runtime, fn = std::move(fn)]() mutable { return fn(*runtime); };
  co_return co_await run_blocking(file_steps_, std::move(step));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> SharedRuntime::off_loop(F fn) {
  co_return co_await run_blocking(pool_, std::move(fn));
}

}  // namespace velquin
