// TaskGroup: what its owner hears when a task fails, what stop() does to
// running tasks, and run_on's exception-to-error edge. No sockets: timers only.
#include "p2p/transport/spawn.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace p2p
