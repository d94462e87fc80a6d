// WorkPool: threads for the blocking and CPU work an event loop hands off
// (file writes, key derivation, hashing, encryption), with a post that never
// waits. asio::thread_pool wakes an idle thread through a condition variable,
// and the C library's signal can wait there until the threads woken before
// have been scheduled: on a loaded machine the loop that posts stops for
// milliseconds. Here a post links the job into a lock-free list and releases
// a semaphore; neither waits for any other thread.
//
//   p2p::WorkPool pool(4);
//   asio::post(pool.get_executor(), [] { heavy(); });   // or co_spawn, run_blocking
//   pool.join();                                        // before the loop it posts back to goes
//
// Jobs start in the order they were posted. The executor converts to
// Executor (any_io_executor) and is never blocking: post, defer and
// dispatch all queue the job.
// Thread: get_executor() and posts from any thread; join() and the
// destructor from a thread outside the pool.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/transport/asio.hpp"

namespace p2p {

class WorkPool : public asio::execution_context {
 public:
  class executor_type;

  // Requires: threads >= 1.
  explicit WorkPool(std::size_t threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Joins, then destroys the jobs never run.
  ~WorkPool();

  executor_type get_executor() noexcept;
  // Runs every job posted so far (and those they post), then ends the
  // threads. A job posted once the threads have ended is destroyed unrun.
  // Idempotent.
  void join();

 private:
  struct Node {
    std::move_only_function<void()> job;
    Node* next = nullptr;
  };
  void push(std::move_only_function<void()> job);
  void run();
  // The oldest job not yet taken, or null.
  Node* take();

  std::atomic<Node*> posted_{nullptr};  // newest first; taken whole by take()
  std::mutex taking_;                   // between the threads only, never by a post
  Node* ready_ = nullptr;               // oldest first, under taking_
  sem_t wake_;                          // one count per job, and one per thread at join
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

class WorkPool::executor_type {
 public:
  template <class F>
  void execute(F&& f) const {
    pool_->push(std::move_only_function<void()>(std::forward<F>(f)));
  }
  WorkPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  friend class WorkPool;
  explicit executor_type(WorkPool& pool) : pool_(&pool) {}
  WorkPool* pool_;
};

inline WorkPool::executor_type WorkPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace p2p
