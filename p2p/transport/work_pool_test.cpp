// WorkPool: every job runs, in order, also those posted while the pool
// joins; it serves as an Executor for posts and coroutines; and a post never
// waits for the pool's threads, even when they cannot run.
#include "p2p/transport/work_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <future>
#include <latch>
#include <vector>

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

}  // namespace
}  // namespace p2p
