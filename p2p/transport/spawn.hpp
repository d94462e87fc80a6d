// TaskGroup: the one way the p2p layer starts a coroutine. Every task belongs
// to the owner that holds its group:
//   * it is spawned with bind_cancellation_slot on a cancellation signal of
//     the group, and the owner's stop() emits terminal cancellation to every
//     task still running (the awaited operation ends with operation_aborted,
//     and any later co_await in the task throws it); a task spawned and not
//     yet begun when the group stops never begins;
//   * an exception that ends it goes to the owner: to the failure function
//     given to spawn(), else to the group's. An operation_aborted exception
//     after stop() is the expected end of a cancelled task, not a failure.
//
//   TaskGroup tasks(ex, [](const std::string& what) { VQ_LOG(Warn, "p2p::swarm", "task_failed", ...); });
//   tasks.spawn(accept_loop(id));
//   tasks.spawn(dial(id), [id](const std::string& what) { dial_failed(id, what); });
//   tasks.stop();                                // the owner's stop()
//
// A task may outlive the TaskGroup object that started it (the signals stay
// alive with the last task), so a task holds what it uses, as ever.
//
// Thread: the group's executor, a single-threaded io_context; spawn() and
// stop() run there, and so do the failure functions.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "p2p/transport/asio.hpp"

namespace p2p {

class TaskGroup {
 public:
  // Called with the exception's text when a task ends by an exception.
  using OnFailure = std::function<void(const std::string& what)>;

  // Requires: `on_failure` is not empty.
  TaskGroup(Executor ex, OnFailure on_failure);
  // Stops the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor (it begins running after the
  // caller returns to the executor). After stop() the task is not started.
  void spawn(awaitable<void> task) { spawn(std::move(task), nullptr); }
  // As above; an exception goes to `on_failure` instead of the group's function.
  void spawn(awaitable<void> task, OnFailure on_failure);

  // Emits terminal cancellation to every running task. Idempotent.
  void stop();
  bool stopped() const;
  // Tasks started and not yet finished.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Runs `task` on `ex` (another pool's executor, for blocking work) and
// resumes on the caller's executor; an empty `ex` runs it inline. An
// exception that ends the task becomes an error with its text; a pool that
// refuses the task (a joined WorkPool) makes it work_refused(), and the task
// never runs.
// Cancel: not cancellable once begun; the caller resumes when the task has
// ended (a task on another executor ends early by its own means, a stop
// token for one). A caller already cancelled throws operation_aborted, as
// at any await, and the task is not started.
[[nodiscard]] awaitable<Result<void>> run_on(Executor ex, awaitable<void> task);

// The text of an exception, for reports ("unknown exception" when it is not a std::exception).
std::string exception_text(const std::exception_ptr& e);

}  // namespace p2p
