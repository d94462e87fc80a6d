#include "p2p/transport/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "p2p/transport/work_pool.hpp"

namespace p2p {

namespace {

// A task's signal, and whether the task has begun (stop() reaches only begun tasks).
struct Slot {
  asio::cancellation_signal signal;
  bool begun = false;
};

}  // namespace

struct TaskGroup::State {
  Executor ex;
  OnFailure on_failure;
  // One signal per running task. A list: a signal must keep its address
  // while its task runs, since the task's cancellation state lives in it.
  std::list<Slot> signals;
  bool stopped = false;

  State(Executor e, OnFailure f) : ex(std::move(e)), on_failure(std::move(f)) {}

  void finished(std::exception_ptr e, const OnFailure& own) {
    if (!e) return;
    bool aborted = false;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      aborted = se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    if (aborted && stopped) return;
    const auto& report = own ? own : on_failure;
    report(exception_text(e));
  }
};

TaskGroup::TaskGroup(Executor ex, OnFailure on_failure)
    : st_(std::make_shared<State>(std::move(ex), std::move(on_failure))) {}

TaskGroup::~TaskGroup() { stop(); }

namespace {

// The task as the group runs it. Asio's co_spawn (as of Boost 1.81) awaits
// once more outside its own try block when a task ends without ever having
// suspended, and that await throws operation_aborted out of the executor's
// run() (ending the program) when the task's cancellation was emitted by
// then: before the task began, or by the task's own first step. So a task
// begins only while its group runs and is cancelled only once begun, and the
// check of cancellation at each await is off again once the task has ended.
awaitable<void> begun_task(std::shared_ptr<const bool> stopped, Slot* slot, awaitable<void> task) {
  if (*stopped) co_return;
  slot->begun = true;
  std::exception_ptr e;
  try {
    co_await std::move(task);
  } catch (...) {
    e = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (e) std::rethrow_exception(e);
}

}  // namespace

void TaskGroup::spawn(awaitable<void> task, OnFailure on_failure) {
  if (st_->stopped) return;
  auto it = st_->signals.emplace(st_->signals.end());
  asio::co_spawn(st_->ex, begun_task(std::shared_ptr<const bool>(st_, &st_->stopped), &*it, std::move(task)),
                 asio::bind_cancellation_slot(it->signal.slot(),
                                              [st = st_, it, own = std::move(on_failure)](std::exception_ptr e) {
                                                // The signal goes once the task's frame is gone: the frame's
                                                // cancellation state refers to it until the end of this call.
                                                asio::post(st->ex, [st, it] { st->signals.erase(it); });
                                                st->finished(std::move(e), own);
                                              }));
}

void TaskGroup::stop() {
  if (st_->stopped) return;
  st_->stopped = true;
  // Emitting may finish a task inline; its signal is erased later (posted).
  for (auto& s : st_->signals) {
    if (s.begun) s.signal.emit(asio::cancellation_type::terminal);
  }
}

bool TaskGroup::stopped() const { return st_->stopped; }

std::size_t TaskGroup::running() const { return st_->signals.size(); }

awaitable<Result<void>> run_on(Executor ex, awaitable<void> task) {
  std::exception_ptr e;
  if (ex) {
    // Not bound to the caller's cancellation: asio would emit it on the other
    // executor, concurrently with the task on a pool of several threads, and
    // a task that ends without suspending while cancelled throws out of the
    // pool's thread (see begun_task). The caller waits for the task's end,
    // or hears that the pool refused the task (it has been joined).
    bool refused = false;
    std::tie(e, refused) = co_await asio::async_initiate<decltype(use_nothrow), void(std::exception_ptr, bool)>(
        [](auto handler, Executor pool, awaitable<void> t) {
          auto answer = answer_if_dropped(std::move(handler), std::exception_ptr(), true);
          auto home = answer.get_executor();
          asio::co_spawn(pool, std::move(t),
                         asio::bind_executor(home, [answer = std::move(answer)](std::exception_ptr ended) mutable {
                           answer(ended, false);
                         }));
        },
        use_nothrow, std::move(ex), std::move(task));
    if (refused) co_return std::unexpected(work_refused());
  } else {
    try {
      co_await std::move(task);
    } catch (...) {
      e = std::current_exception();
    }
  }
  if (e) co_return velquin::fail(exception_text(e));
  co_return Result<void>{};
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace p2p
