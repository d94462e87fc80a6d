// The application runtime as the node service shares it: one AppRuntime, the
// one asynchronous mutex every task takes to use it, and the executor of the
// pool for blocking work that the program creates and passes in.
//
// Short operations (AppRuntime methods marked Loop) are called under lock():
//
//   auto rt = co_await shared.lock();
//   if (!rt) co_return ...;
//   auto tasks = (*rt)->list_download_tasks();
//
// Heavy operations have awaitable forms here that hold the lock only for
// their short steps: lock → read → unlock → work on the pool → lock → commit.
// Between the steps other tasks use the runtime; each commit step checks that
// what it read is still so.
//
// Thread: every coroutine runs on the loop executor given at construction (the
// one io_context thread of the node); the heavy steps run on the pool.
// Cancel: a wait for the lock can be cancelled (the operation then ends with
// "runtime lock wait cancelled" and has changed nothing, or only what its
// earlier steps committed); a step on the pool is not interrupted.
// Requires: the SharedRuntime outlives every operation started on it, and the
// pool outlives the event loop's last operation.
#pragma once

#include <cstdint>
#include <string>

#include "base/utils.hpp"
#include "core/app/app.hpp"
#include "core/app/async_mutex.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_records.hpp"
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

  SharedRuntime(AppRuntime runtime, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking_pool)
      : runtime_(std::move(runtime)), mutex_(std::move(loop)), pool_(std::move(blocking_pool)) {}
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Errors: "runtime lock wait cancelled".
  boost::asio::awaitable<Result<Lock>> lock();
  const AsyncMutex& mutex() const { return mutex_; }

  // AppRuntime::prepare_share with its key derivation on the pool.
  boost::asio::awaitable<Result<PreparedShare>> prepare_share(std::string path);
  // finalize_share_blocking on the pool; takes no lock. The chunks are hashed
  // and encrypted on `share_pool` (the program's, shared by every share in
  // progress); a stop requested through `stop` ends it with "share cancelled".
  boost::asio::awaitable<Result<FinalizedShare>> finalize_share(PreparedShare prepared, SharePool& share_pool,
                                                                std::stop_token stop = {});
  // AppRuntime::submit_download_password with its key derivation on the pool.
  boost::asio::awaitable<Result<PasswordSubmissionResult>> submit_download_password(std::int64_t task_id,
                                                                                     std::string password);
  // AppRuntime::write_chunk_to_task with the decryption and write on the
  // pool, and after the last chunk the file's move (a copy across file
  // systems) on the pool too.
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_to_task(std::int64_t task_id,
                                                                       std::uint64_t chunk_index, Bytes data);
  // The same for a block as Bitswap received it (its bytes shared, not copied).
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_to_task(std::int64_t task_id,
                                                                       std::uint64_t chunk_index,
                                                                       p2p::BlockBytes data);
  // AppRuntime::verify_download_task with the hashing (and a due move) on the pool.
  boost::asio::awaitable<Result<DownloadVerificationResult>> verify_download_task(std::int64_t task_id);

 private:
  // The rest of a finished download's move begun under the lock: the copy,
  // if any, on the pool, then the naming under the lock ("completed").
  boost::asio::awaitable<Result<ChunkWriteResult>> finish_move(DownloadMoveTicket move);
  // Requires: `data` stays valid until the returned awaitable completes.
  boost::asio::awaitable<Result<ChunkWriteResult>> write_chunk_bytes(std::int64_t task_id, std::uint64_t chunk_index,
                                                                     ByteView data);

  AppRuntime runtime_;
  AsyncMutex mutex_;
  boost::asio::any_io_executor pool_;
};

}  // namespace velquin
