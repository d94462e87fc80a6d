// WorkPool: threads for the blocking and CPU work an event loop hands off
// (file writes, key derivation, hashing, encryption), with a post that never
// waits. asio::thread_pool wakes an idle thread through a condition variable,
// and the C library's signal can wait there until the threads woken before
// have been scheduled: on a loaded machine the loop that posts stops for
// milliseconds. Here a post links the job into a lock-free list and releases
// a semaphore; neither waits for any other thread.
//
//   p2p::WorkPool pool(4);
//   asio::post(pool.get_executor(), [] { heavy(); });   // or co_spawn, run_on, run_blocking
//   pool.join();                                        // before the loop it posts back to goes
//
// Jobs start in the order they were posted. The executor converts to
// Executor (any_io_executor) and is never blocking: post, defer and
// dispatch all queue the job.
// Invariant: every job the pool accepts runs; once joined it accepts none.
// A job posted then is refused: destroyed at once, unrun, on the poster's
// thread (while the loop it would answer still exists). A destroyed handler
// is asio's sign of an operation that never completes; an awaiting coroutine
// hears of it through answer_if_dropped below (run_on and the core's
// run_blocking use it) and resumes with work_refused().
// Requires: a job does not throw (asio's handlers do not; run_on and
// run_blocking catch the work's exceptions and hand them to the awaiting
// side). A job that throws all the same is logged ("work_job_threw", target
// "p2p::transport") and ends the process.
// Thread: get_executor() and posts from any thread; join() and the
// destructor from a thread outside the pool.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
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
  // Joins.
  ~WorkPool();

  executor_type get_executor() noexcept;
  // Runs every job posted so far (and those they post), then ends the
  // threads and refuses every later job. Idempotent.
  void join();

 private:
  struct Node {
    std::move_only_function<void()> job;
    Node* next = nullptr;
  };
  // Links `job` in, or destroys it here when the pool is closed.
  void push(std::move_only_function<void()> job);
  void run();
  static void run_job(Node* n);
  // The oldest job not yet taken, or null. Requires: the pool is not closed.
  Node* take();

  // Newest first; taken whole by take(). Holds &closed_ once the last
  // thread has ended: a post that finds it there is refused.
  std::atomic<Node*> posted_{nullptr};
  Node closed_;                         // never linked: its address marks the close
  std::mutex taking_;                   // between the threads only, never by a post
  Node* ready_ = nullptr;               // oldest first, under taking_
  sem_t wake_;                          // one count per job, and one per thread at join
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> running_{0};  // threads not yet ended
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

// The error a coroutine resumes with when the pool its work was posted to
// refused it: kind Cancelled (the program is ending).
ContextError work_refused();

// The completion handler of work handed to a pool. Called, it calls
// `handler`. Destroyed uncalled, because a pool refused the job that held it
// (or an executor was torn down with it), it posts `handler` called with
// `dropped...` to the handler's own executor, so that whoever awaits the work
// resumes with that answer instead of never. Its associated executor is the
// handler's; it carries no cancellation slot.
//   asio::co_spawn(pool, task(), answer_if_dropped(std::move(handler), refused_args...));
template <class Handler, class... Args>
class AnswerIfDropped {
 public:
  using executor_type = asio::associated_executor_t<Handler>;

  AnswerIfDropped(Handler handler, Args... dropped) : handler_(std::move(handler)), dropped_(std::move(dropped)...) {}
  AnswerIfDropped(AnswerIfDropped&& o) noexcept
      : handler_(std::exchange(o.handler_, std::nullopt)), dropped_(std::move(o.dropped_)) {}
  AnswerIfDropped& operator=(AnswerIfDropped&&) = delete;
  ~AnswerIfDropped() {
    if (!handler_) return;
    auto ex = asio::get_associated_executor(*handler_);
    asio::post(ex, [handler = std::move(*handler_), dropped = std::move(dropped_)]() mutable {
      std::apply(std::move(handler), std::move(dropped));
    });
  }

  executor_type get_executor() const noexcept { return asio::get_associated_executor(*handler_); }

  // The job ran after all and answers by other means: nothing to answer.
  void dismiss() { handler_.reset(); }

  template <class... A>
  void operator()(A&&... args) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)(std::forward<A>(args)...);
  }

 private:
  std::optional<Handler> handler_;
  std::tuple<Args...> dropped_;
};

template <class Handler, class... Args>
AnswerIfDropped<Handler, Args...> answer_if_dropped(Handler handler, Args... dropped) {
  return AnswerIfDropped<Handler, Args...>(std::move(handler), std::move(dropped)...);
}

}  // namespace p2p
