// TaskGroup: what its owner hears when a task fails, what stop() does to
// running tasks, and run_on's exception-to-error edge. No sockets: timers only.
#include "p2p/transport/spawn.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace p2p {
namespace {

using namespace std::chrono_literals;

awaitable<void> throw_after(Duration delay, std::string what) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(use_nothrow);
  throw std::runtime_error(what);
}

// Waits on a long timer; records how the wait ended, then awaits once more
// (which throws operation_aborted once the task is cancelled).
awaitable<void> wait_long(boost::system::error_code* ended, bool* after) {
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  auto [ec] = co_await t.async_wait(use_nothrow);
  *ended = ec;
  asio::steady_timer again(co_await asio::this_coro::executor, 1ms);
  co_await again.async_wait(use_nothrow);
  *after = true;
}

awaitable<void> set_flag(bool* ran) {
  *ran = true;
  co_return;
}

TEST(TaskGroup, FailuresGoToTheOwnerAndStopCancelsRunningTasks) {
  asio::io_context io;
  std::vector<std::string> group_heard, own_heard;
  TaskGroup tasks(io.get_executor(), [&](const std::string& what) { group_heard.push_back(what); });

  tasks.spawn(throw_after(1ms, "to the group"));
  tasks.spawn(throw_after(2ms, "to its own function"), [&](const std::string& what) { own_heard.push_back(what); });
  boost::system::error_code ended;
  bool after = false;
  tasks.spawn(wait_long(&ended, &after));
  EXPECT_EQ(tasks.running(), 3u);

  // Runs until both failures are in (a loaded machine can delay the timers
  // well past their few milliseconds).
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (group_heard.empty() || own_heard.empty()) && std::chrono::steady_clock::now() < until;)
    io.run_one_for(100ms);
  io.poll();
  EXPECT_EQ(group_heard, std::vector<std::string>{"to the group"});
  EXPECT_EQ(own_heard, std::vector<std::string>{"to its own function"});
  EXPECT_EQ(tasks.running(), 1u) << "finished tasks leave the group";

  // stop() ends the waiting task: its wait is aborted and its next co_await
  // throws, which is the expected end of a cancelled task, not a failure.
  tasks.stop();
  io.restart();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       tasks.running() != 0 && std::chrono::steady_clock::now() < until;)
    io.run_one_for(100ms);
  io.poll();
  EXPECT_EQ(ended, asio::error::operation_aborted);
  EXPECT_FALSE(after);
  EXPECT_EQ(group_heard.size(), 1u) << "a cancelled task reported a failure";
  EXPECT_EQ(tasks.running(), 0u);

  // A task spawned after stop() never starts.
  bool ran = false;
  tasks.spawn(set_flag(&ran));
  io.restart();
  io.run_for(10ms);
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ATaskMayOutliveItsGroupObject) {
  asio::io_context io;
  boost::system::error_code ended;
  bool after = false;
  {
    TaskGroup tasks(io.get_executor(), [](const std::string&) { ADD_FAILURE() << "no failure expected"; });
    tasks.spawn(wait_long(&ended, &after));
    io.run_for(5ms);
  }  // the destructor stops the group; the task ends later on the io_context
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(ended, asio::error::operation_aborted);
  EXPECT_FALSE(after);
  EXPECT_TRUE(io.stopped()) << "a task or its signal is still pending";
}

awaitable<void> run_on_case(Executor pool, bool fail, Result<void>* out) {
  *out = co_await run_on(pool, [](bool f) -> awaitable<void> {
    if (f) throw std::runtime_error("work failed");
    co_return;
  }(fail));
}

TEST(TaskGroup, RunOnTurnsAnExceptionIntoAnError) {
  asio::io_context io;
  asio::thread_pool pool(1);  // after `io`: joined before it is destroyed
  const struct {
    std::string_view why;
    bool on_pool;
    bool fail;
  } kCases[] = {
      {"on the pool, success", true, false},
      {"on the pool, an exception", true, true},
      {"inline (no pool), an exception", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.why));
    Result<void> out = velquin::fail("not run");
    TaskGroup tasks(io.get_executor(), [](const std::string& what) { ADD_FAILURE() << what; });
    tasks.spawn(run_on_case(c.on_pool ? Executor(pool.get_executor()) : Executor(), c.fail, &out));
    io.restart();
    io.run_for(1s);
    if (c.fail) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().what(), "work failed");
    } else {
      EXPECT_TRUE(out) << out.error().what();
    }
  }
}

// Work on the pool that holds until the test lets it end.
struct Gate {
  std::latch started{1};
  std::latch release{1};
};

awaitable<void> held_work(Gate* gate, bool* finished) {
  gate->started.count_down();
  gate->release.wait();
  *finished = true;
  co_return;
}

awaitable<void> run_held(Executor pool, Gate* gate, bool* finished, std::optional<Result<void>>* out) {
  out->emplace(co_await run_on(pool, held_work(gate, finished)));
}

// The caller of run_on is cancelled (its group stopped) while its work runs
// on the pool, and the cancellation has reached the pool before the work
// ends: the work ends normally on its thread, the caller hears the outcome,
// and nothing is thrown on the pool's thread (which would end the process).
TEST(TaskGroup, RunOnWorkOutlivesItsCallersCancellation) {
  asio::io_context io;
  asio::thread_pool pool(2);  // after `io`: joined before it is destroyed
  Gate gate;
  bool finished = false;
  std::optional<Result<void>> out;
  TaskGroup tasks(io.get_executor(), [](const std::string& what) { ADD_FAILURE() << what; });
  tasks.spawn(run_held(pool.get_executor(), &gate, &finished, &out));
  while (!io.stopped() && !gate.started.try_wait()) io.run_one_for(10ms);
  ASSERT_TRUE(gate.started.try_wait());

  tasks.stop();
  // Whatever the stop sent to the pool has run on its free thread before this marker.
  std::promise<void> marker;
  asio::post(pool, [&] { marker.set_value(); });
  marker.get_future().wait();
  gate.release.count_down();
  io.restart();
  for (auto until = std::chrono::steady_clock::now() + 10s; !out && std::chrono::steady_clock::now() < until;)
    io.run_one_for(10ms);
  pool.join();
  io.restart();
  io.poll();  // the finished task leaves the group
  EXPECT_TRUE(finished);
  ASSERT_TRUE(out) << "the caller never resumed";
  EXPECT_TRUE(*out) << (*out).error().what();
  EXPECT_EQ(tasks.running(), 0u);
}

awaitable<void> never_suspends(bool* ran) {
  *ran = true;
  co_return;
}

awaitable<void> throws_at_once() {
  throw std::runtime_error("failed before suspending");
  co_return;
}

// Tasks spawned before the executor runs them and stopped before they
// begin, or ending without ever suspending once stopped, end on the
// executor without an exception escaping its run(): a task not begun when
// its group stops never runs.
TEST(TaskGroup, TasksStoppedBeforeTheyRunOrBeforeTheySuspendEndQuietly) {
  asio::io_context io;
  std::vector<std::string> heard;
  TaskGroup tasks(io.get_executor(), [&](const std::string& what) { heard.push_back(what); });
  bool ran = false;
  tasks.spawn(never_suspends(&ran));
  tasks.spawn(throws_at_once());
  tasks.stop();
  EXPECT_NO_THROW(io.run_for(100ms));
  EXPECT_FALSE(ran) << "a task not begun when its group stopped was started";
  EXPECT_TRUE(heard.empty()) << heard.front();
  EXPECT_EQ(tasks.running(), 0u);

  // A task that stops its own group and ends in the same step.
  asio::io_context io2;
  auto group = std::make_shared<TaskGroup>(io2.get_executor(), [&](const std::string& what) { heard.push_back(what); });
  asio::co_spawn(
      io2,
      [&]() -> awaitable<void> {
        group->spawn([](std::shared_ptr<TaskGroup> g) -> awaitable<void> {
          g->stop();
          co_return;
        }(group));
        co_return;
      },
      asio::detached);
  EXPECT_NO_THROW(io2.run_for(100ms));
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(group->running(), 0u);
}

}  // namespace
}  // namespace p2p
