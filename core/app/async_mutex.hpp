// An asynchronous mutex for C++20 coroutines on one executor, and the helper
// that runs blocking work on a pool and resumes the caller on its own executor.
//
// The mutex is a channel of capacity 1 holding one token: lock() sends the
// token (suspending while the channel is full), unlock takes it out again,
// which moves the first suspended sender's token in and resumes it.
//
//   AsyncMutex m(loop_executor);
//   auto guard = co_await m.lock();       // Result<AsyncMutex::Guard>
//   if (!guard) co_return ...;            // cancelled while waiting
//   ...                                    // short work only
//   // unlocked when `guard` goes
//
// Fairness: lockers are served in the order they began to wait; try_lock
// never overtakes a waiting locker.
// Thread: every call on the mutex's executor (one event-loop thread); the
// mutex itself is not safe to touch from two threads.
// Cancel: a lock() whose wait is cancelled (its cancellation slot emitted,
// e.g. by an awaitable operator) ends with an error and holds nothing; the
// lock passes on to the next waiter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "p2p/transport/work_pool.hpp"

namespace velquin {

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

class AsyncMutex {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds the lock from a successful lock()/try_lock() until destroyed or moved from.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Unlocks now; nothing when already released.
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : token_(std::move(executor), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Errors: "runtime lock wait cancelled" (nothing held).
  boost::asio::awaitable<Result<Guard>> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto [ec] =
        co_await token_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Cancelled, "runtime lock wait cancelled");
    acquired_ = Clock::now();
    co_return Guard(this);
  }

  // The lock when it is free and nobody waits for it; never suspends.
  std::optional<Guard> try_lock() {
    if (!token_.try_send(boost::system::error_code{})) return std::nullopt;
    acquired_ = Clock::now();
    return Guard(this);
  }

  // The longest time the lock has been held so far: the figure the event
  // loop's latency hangs on, for the node's diagnostics.
  Clock::duration longest_hold() const { return longest_hold_; }

 private:
  void unlock() {
    const auto held = Clock::now() - acquired_;
    if (held > longest_hold_) longest_hold_ = held;
    token_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<void(boost::system::error_code)> token_;
  Clock::time_point acquired_{};
  Clock::duration longest_hold_{};
};

// Runs `work()` on `pool` and resumes the awaiting coroutine on its own
// executor with the result (an exception thrown by `work` is rethrown there).
// The caller's executor is kept busy meanwhile, so its io_context does not
// run out of work. A pool that refuses the job (a joined p2p::WorkPool)
// resumes the caller at once with p2p::work_refused(): as the result's error
// when the result is a Result, else thrown; `work` never runs.
//
//   auto step = [ticket] { return heavy(ticket); };   // a named callable:
//   auto r = co_await run_blocking(pool, std::move(step));
//
// (GCC 12 destroys a temporary with captures in a co_await expression twice;
// pass the callable as a named object moved in.)
// Thread: `work` runs on a pool thread and must touch nothing the caller's
// executor owns. Cancel: not cancellable; the caller resumes when `work` has
// ended. Requires: the result type is default-constructible (it stands in for
// the result when `work` throws); the pool outlives the call (the program
// joins it after the event loop has stopped).
template <class F>
auto run_blocking(boost::asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>);
  auto initiate = [pool](auto h, F work) mutable {
    auto home = boost::asio::get_associated_executor(h);
    // Destroyed with a job the pool refused, `handler` answers the refusal.
    auto handler = [&] {
      if constexpr (detail::IsResult<R>::value) {
        return p2p::answer_if_dropped(std::move(h), std::exception_ptr(), R(std::unexpected(p2p::work_refused())));
      } else {
        return p2p::answer_if_dropped(std::move(h),
                                      std::make_exception_ptr(std::runtime_error(p2p::work_refused().what())), R());
      }
    }();
    boost::asio::post(pool, [handler = std::move(handler), work = std::move(work),
                             busy = boost::asio::make_work_guard(home)]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = busy.get_executor();
      boost::asio::post(
          ex, [handler = std::move(handler), error, result = std::move(result), busy = std::move(busy)]() mutable {
            std::move(handler)(error, result ? R(std::move(*result)) : R());
          });
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(work));
}

}  // namespace velquin
