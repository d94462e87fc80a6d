// WorkPool: every job runs, in order, also those posted while the pool
// joins; it serves as an Executor for posts and coroutines; a post never
// waits for the pool's threads, even when they cannot run; once joined it
// refuses jobs at once, and a coroutine awaiting one hears of it; a job that
// throws is logged before the process ends.
#include "p2p/transport/work_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "p2p/transport/spawn.hpp"

namespace p2p {
namespace {

TEST(WorkPool, RunsEveryJobInOrderAlsoThosePostedWhileItJoins) {
  std::vector<int> order;
  std::atomic<int> count{0};
  {
    WorkPool one(1);
    for (int i = 0; i < 1000; ++i) asio::post(one.get_executor(), [&order, i] { order.push_back(i); });
    one.join();
  }
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i) << "jobs start in the order posted";

  WorkPool four(4);
  const Executor ex = four.get_executor();  // as the service hands it on
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Every tenth job posts one more: the join runs those too.
        asio::post(ex, [&, i] {
          ++count;
          if (i % 10 == 0) asio::post(ex, [&] { ++count; });
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  four.join();
  EXPECT_EQ(count.load(), 4 * 5000 + 4 * 500);
}

TEST(WorkPool, RunsACoroutineSpawnedOnIt) {
  WorkPool pool(2);
  asio::io_context io;
  std::optional<std::thread::id> ran_on;
  auto main = [&]() -> awaitable<void> {
    co_await asio::co_spawn(
        pool.get_executor(),
        [&]() -> awaitable<void> {
          ran_on = std::this_thread::get_id();
          co_return;
        },
        asio::use_awaitable);
  };
  auto done = asio::co_spawn(io, main(), asio::use_future);
  io.run();
  done.get();
  ASSERT_TRUE(ran_on);
  EXPECT_NE(*ran_on, std::this_thread::get_id()) << "the coroutine ran on the pool";
}

// The pool's threads run at idle priority on a processor that a busy thread
// keeps, and the poster on another: a thread the poster wakes runs only
// now and then. A post that waited for such a thread (a condition
// variable's signal waiting for the threads woken before to be scheduled, a
// lock a worker holds) would show as the poster giving up its processor.
TEST(WorkPool, APostNeverWaitsForThePoolsThreads) {
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus < 2) GTEST_SKIP() << "needs two processors";
  const unsigned mine = static_cast<unsigned>(sched_getcpu());
  const unsigned theirs = (mine + 1) % cpus;
  auto only = [](unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
  };
  const cpu_set_t my_cpu = only(mine), their_cpu = only(theirs);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof my_cpu, &my_cpu), 0);
  std::atomic<bool> posting{true};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof their_cpu, &their_cpu);
    while (posting.load(std::memory_order_relaxed)) {
    }
  });
  constexpr int kThreads = 4;
  // Each thread takes one of these jobs, moves and drops to idle priority.
  std::latch moved(kThreads);  // before the pool: its threads read it until they end
  WorkPool pool(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    asio::post(pool.get_executor(), [&] {
      pthread_setaffinity_np(pthread_self(), sizeof their_cpu, &their_cpu);
      const sched_param idle{};
      sched_setscheduler(0, SCHED_IDLE, &idle);
      moved.arrive_and_wait();
    });
  }
  moved.wait();
  std::atomic<int> ran{0};
  rusage r0{}, r1{};
  getrusage(RUSAGE_THREAD, &r0);
  constexpr int kJobs = 20000;
  for (int i = 0; i < kJobs; ++i) asio::post(pool.get_executor(), [&ran] { ++ran; });
  getrusage(RUSAGE_THREAD, &r1);
  posting = false;
  busy.join();
  const long waits = r1.ru_nvcsw - r0.ru_nvcsw;
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  pool.join();
  EXPECT_EQ(waits, 0) << "the poster waited " << waits << " times for the pool's threads";
  EXPECT_EQ(ran.load(), kJobs);
}

// A job that counts whether it ran or was destroyed unrun, and on which thread.
struct Counted {
  std::atomic<int>* ran;
  std::atomic<int>* dropped;
  std::thread::id* dropped_on = nullptr;
  bool armed = true;

  Counted(std::atomic<int>* r, std::atomic<int>* d, std::thread::id* on = nullptr)
      : ran(r), dropped(d), dropped_on(on) {}
  Counted(Counted&& o) noexcept
      : ran(o.ran), dropped(o.dropped), dropped_on(o.dropped_on), armed(std::exchange(o.armed, false)) {}
  ~Counted() {
    if (!armed) return;
    ++*dropped;
    if (dropped_on) *dropped_on = std::this_thread::get_id();
  }
  void operator()() {
    armed = false;
    ++*ran;
  }
};

TEST(WorkPool, AJoinedPoolRefusesAJobAtOnceOnThePostersThread) {
  WorkPool pool(2);
  pool.join();
  std::atomic<int> ran{0}, dropped{0};
  std::thread::id on;
  asio::post(pool.get_executor(), Counted(&ran, &dropped, &on));
  EXPECT_EQ(dropped.load(), 1) << "the job is destroyed before the post returns, not kept";
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_EQ(ran.load(), 0);
}

// A poster keeps posting while the pool joins: when join() has returned,
// every job posted so far has run or been refused; none waits in the pool
// (to be destroyed with it, long after its poster's loop may have gone).
TEST(WorkPool, AJobPostedWhileThePoolJoinsRunsOrIsRefusedNeverKept) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ran{0}, dropped{0};
    std::atomic<int> posted{0};
    std::atomic<bool> joined{false};
    WorkPool pool(2);
    std::thread poster([&] {
      const auto ex = pool.get_executor();
      while (!joined.load()) {
        asio::post(ex, Counted(&ran, &dropped));
        ++posted;
      }
    });
    while (ran.load() < 100) std::this_thread::yield();
    pool.join();
    joined = true;
    poster.join();
    EXPECT_EQ(ran.load() + dropped.load(), posted.load()) << ran.load() << " ran, " << dropped.load() << " refused";
  }
}

awaitable<void> set_flag(bool* ran) {
  *ran = true;
  co_return;
}

// The coroutine that awaits work on a joined pool resumes at once with the
// refusal (the work never runs), and nothing keeps its loop busy after.
TEST(WorkPool, ACoroutineAwaitingWorkOnAJoinedPoolResumesWithTheRefusal) {
  asio::io_context io;
  WorkPool pool(1);  // after `io`: gone before it
  pool.join();
  bool task_ran = false;
  std::optional<Result<void>> out;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { out = co_await run_on(pool.get_executor(), set_flag(&task_ran)); },
      asio::detached);
  io.run_for(std::chrono::seconds(10));  // returns as soon as no work is left
  ASSERT_TRUE(out) << "the caller never resumed";
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), velquin::ErrorKind::Cancelled) << out->error().full();
  EXPECT_EQ(out->error().what(), work_refused().what());
  EXPECT_FALSE(task_ran);
  EXPECT_TRUE(io.stopped()) << "something still holds the loop";
}

TEST(WorkPoolDeathTest, AJobThatThrowsIsLoggedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        velquin::log_set_sink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        WorkPool pool(1);
        asio::post(pool.get_executor(), [] { throw std::runtime_error("disk on fire"); });
        pool.join();
      },
      "work_job_threw.*disk on fire");
}

}  // namespace
}  // namespace p2p
