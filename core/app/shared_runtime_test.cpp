// The runtime as the node service shares it: the asynchronous mutex (order,
// cancellation) and the heavy operations run beside an event loop that must
// stay responsive.
#include "core/app/shared_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/crypto/blake3.hpp"
#include "core/download/download.hpp"
#include "core/share/share.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/test_home.hpp"
#include "tests/support/test_oracles.hpp"

namespace velquin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::TempHome;

// Spawns `body` on `io`, failing the test with any exception it ends with.
template <class F>
void spawn(asio::io_context& io, F body, int& running) {
  ++running;
  asio::co_spawn(io, std::move(body), [&running](std::exception_ptr e) {
    --running;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "coroutine ended with " << x.what();
      }
    }
  });
}

TEST(AsyncMutexTest, WaitersAreServedInOrderAndTryLockNeverOvertakes) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  std::vector<int> order;
  int running = 0;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 4; ++i) {
    spawn(io, [&m, &order, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      EXPECT_TRUE(g);
      order.push_back(i);
      // Hold across a suspension, so that the next waiter really waits.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }, running);
  }
  io.poll();  // every waiter is queued now
  first->release();
  EXPECT_FALSE(m.try_lock()) << "the first waiter holds the lock once it is released";
  io.run();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(m.try_lock()) << "free again after the last waiter";
}

TEST(AsyncMutexTest, CancelledWaitHoldsNothingAndTheLockPassesOn) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  int running = 0;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  bool gave_up = false, later_got_it = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
    gave_up = r.index() == 1;
  }, running);
  spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    holder->release();
  }, running);
  spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    later_got_it = g.has_value();
  }, running);
  io.run();
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(gave_up) << "the timer wins while the lock is held";
  EXPECT_TRUE(later_got_it) << "the cancelled wait must not keep the lock from the next waiter";
  EXPECT_TRUE(m.try_lock()) << "nothing is left holding the lock";
}

// A share made on another node, downloaded by ours: its manifest, password
// and chunk files.
struct RemoteShare {
  CreatedShare created;
  fs::path chunks_dir;
};

RemoteShare make_remote_share(TempHome& sharer, const fs::path& source) {
  auto prepared = sharer.rt().prepare_share(source.string());
  EXPECT_TRUE(prepared) << prepared.error().full();
  SharePool share_pool({.workers = 2});
  auto finalized = finalize_share_blocking(std::move(*prepared), share_pool);
  EXPECT_TRUE(finalized) << finalized.error().full();
  auto created = sharer.rt().activate_share(std::move(*finalized));
  EXPECT_TRUE(created) << created.error().full();
  auto dir = sharer.rt().get_share_chunks_dir(created->share_id);
  EXPECT_TRUE(dir);
  return RemoteShare{std::move(*created), *dir};
}

// On one event-loop thread and a blocking pool of two threads, three heavy
// operations run at once: a 256 MiB share is prepared, finalized and
// activated; a download's password is submitted (wrong, then right); a 64 MiB
// download is verified. A probe on the loop ticks every millisecond and takes
// the runtime lock at every tick. Each heavy step (a whole file's hashing or
// encryption, an Argon2id derivation) lasts hundreds of milliseconds, more on
// a busy machine; the probe must get the lock many times while each one runs.
// Were a step run under the lock, the probe would get it not once meanwhile;
// were it run on the loop, the probe would not even tick. Counting the
// probe's turns instead of timing them keeps the test true on a loaded
// machine (the times are printed).
TEST(SharedRuntimeTest, HeavyOperationsLeaveTheLoopAndTheLockFree) {
  constexpr std::uint64_t kShareSize = 256ull << 20;
  constexpr std::uint64_t kVerifySize = 64ull << 20;
  // Turns of the probe while one heavy step runs: a free loop and lock give
  // hundreds; a step under the lock or on the loop, none or one at its edges.
  constexpr int kMinTurns = 5;

  TempDir files;
  TempHome sharer, node;
  ASSERT_TRUE(testing::write_pattern_file(files / "verified.bin", kVerifySize, 1));
  ASSERT_TRUE(testing::write_pattern_file(files / "small.txt", 1000, 2));
  ASSERT_TRUE(testing::write_pattern_file(files / "big share.bin", kShareSize, 3));
  const RemoteShare verified = make_remote_share(sharer, files / "verified.bin");
  const RemoteShare locked = make_remote_share(sharer, files / "small.txt");

  // A completed download to verify, and one waiting for its password.
  std::int64_t verify_task = 0, password_task = 0;
  {
    AppRuntime& rt = node.rt();
    const ShareManifest& m = verified.created.manifest;
    auto task = rt.prepare_download_from_manifest(verified.created.cid, m, files / "out");
    ASSERT_TRUE(task) << task.error().full();
    verify_task = task->task_id;
    auto pw = rt.submit_download_password(verify_task, verified.created.access_password);
    ASSERT_TRUE(pw && pw->accepted);
    for (std::uint64_t i = 0; i < m.chunk_count; ++i) {
      const std::string chunk = testing::slurp(verified.chunks_dir / (std::to_string(i) + ".bin"));
      auto w = rt.write_chunk_to_task(verify_task, i, as_bytes(chunk));
      ASSERT_TRUE(w) << w.error().full();
    }
    auto waiting = rt.prepare_download_from_manifest(locked.created.cid, locked.created.manifest, files / "out");
    ASSERT_TRUE(waiting) << waiting.error().full();
    password_task = waiting->task_id;
  }

  asio::io_context io;
  asio::thread_pool pool(2);
  SharePool share_pool({.workers = 2});
  auto runtime = std::move(*node.app);
  node.app.reset();
  SharedRuntime shared(std::move(runtime), io.get_executor(), pool.get_executor());

  int running = 0;
  int heavy_left = 3;
  Result<CreatedShare> created = fail("not run");
  std::string created_status;
  Result<PasswordSubmissionResult> wrong = fail("not run"), right = fail("not run");
  Result<DownloadVerificationResult> verification = fail("not run");

  int ticks = 0, locks = 0;
  // The probe's lock count when each heavy step began and ended.
  std::map<std::string, std::pair<int, int>> steps;
  auto begin_step = [&](const std::string& name) { steps[name].first = locks; };
  auto end_step = [&](const std::string& name) { steps[name].second = locks; };

  spawn(io, [&]() -> asio::awaitable<void> {
    begin_step("prepare the share (hashing)");
    auto prepared = co_await shared.prepare_share((files / "big share.bin").string());
    end_step("prepare the share (hashing)");
    if (prepared) {
      // Two encrypting threads: the test's threads stay near the cores a
      // small machine has, so that the loop is not preempted for long.
      begin_step("finalize the share (encryption)");
      auto finalized = co_await shared.finalize_share(std::move(*prepared), share_pool);
      end_step("finalize the share (encryption)");
      if (finalized) {
        auto rt = co_await shared.lock();
        if (rt) {
          created = (*rt)->activate_share(std::move(*finalized));
          if (created) created_status = testing::status_of(**rt, created->share_id);
        }
      } else {
        created = std::unexpected(finalized.error());
      }
    } else {
      created = std::unexpected(prepared.error());
    }
    --heavy_left;
  }, running);
  spawn(io, [&]() -> asio::awaitable<void> {
    begin_step("a wrong password (key derivation)");
    wrong = co_await shared.submit_download_password(password_task, "not the password");
    end_step("a wrong password (key derivation)");
    begin_step("the right password (key derivation)");
    right = co_await shared.submit_download_password(password_task, locked.created.access_password);
    end_step("the right password (key derivation)");
    --heavy_left;
  }, running);
  spawn(io, [&]() -> asio::awaitable<void> {
    begin_step("verify a download (hashing)");
    verification = co_await shared.verify_download_task(verify_task);
    end_step("verify a download (hashing)");
    --heavy_left;
  }, running);

  Clock::duration longest_stall{}, longest_wait{};
  spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (heavy_left > 0) {
      const auto due = Clock::now() + 1ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      longest_stall = std::max(longest_stall, Clock::now() - due);
      ++ticks;
      const auto asked = Clock::now();
      auto rt = co_await shared.lock();
      EXPECT_TRUE(rt);
      longest_wait = std::max(longest_wait, Clock::now() - asked);
      ++locks;
    }
  }, running);

  const auto started = Clock::now();
  io.run();
  pool.join();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("heavy operations took %.0f ms; probe: %d ticks, %d locks; longest lock wait %.2f ms, "
              "longest lock hold %.2f ms, longest loop stall %.2f ms\n",
              ms(Clock::now() - started), ticks, locks, ms(longest_wait), ms(shared.mutex().longest_hold()),
              ms(longest_stall));
  EXPECT_EQ(running, 0);

  ASSERT_EQ(steps.size(), 5u);
  for (const auto& [step, counts] : steps) {
    EXPECT_GE(counts.second - counts.first, kMinTurns)
        << step << ": the probe took the runtime lock " << counts.second - counts.first
        << " times while it ran: it ran under the lock or on the loop";
  }

  ASSERT_TRUE(created) << created.error().full();
  EXPECT_EQ(created_status, "active");
  EXPECT_EQ(created->manifest.file_size, kShareSize);
  EXPECT_EQ(created->manifest.chunk_count, kShareSize / kShareChunkSize);
  EXPECT_EQ(created->cid, blake3_hex(as_bytes(testing::slurp(created->manifest_path))));
  EXPECT_EQ(created->manifest.file_hash,
            testing::run_tool("b3sum --no-names '" + (files / "big share.bin").string() + "'", {}).value_or(""))
      << "the file hash, by the b3sum tool";

  ASSERT_TRUE(wrong) << wrong.error().full();
  EXPECT_FALSE(wrong->accepted);
  EXPECT_EQ(wrong->message, "password rejected");
  ASSERT_TRUE(right) << right.error().full();
  EXPECT_TRUE(right->accepted);
  EXPECT_EQ(right->status, DownloadState::Paused);
  EXPECT_EQ(right->message, "password accepted; download is ready for chunk transfer");

  ASSERT_TRUE(verification) << verification.error().full();
  EXPECT_EQ(verification->status, DownloadState::Completed);
  EXPECT_TRUE(verification->file_size_matches);
  EXPECT_EQ(verification->file_hash_matches, std::optional<bool>(true));
  EXPECT_EQ(verification->expected_chunks, kVerifySize / kShareChunkSize);
}

// Chunks written through the shared runtime, all at once and out of order:
// each decrypts and writes on the pool, the last one moves the file into
// place (staged across file systems when the final directory is on another),
// and a chunk of a task deleted meanwhile is refused without a row.
TEST(SharedRuntimeTest, ChunksWrittenConcurrentlyCompleteTheDownload) {
  TempDir files;
  TempHome sharer, node;
  const std::uint64_t size = 5 * kShareChunkSize + 12345;
  ASSERT_TRUE(testing::write_pattern_file(files / "five.bin", size, 9));
  const RemoteShare share = make_remote_share(sharer, files / "five.bin");
  const ShareManifest& m = share.created.manifest;
  struct stat a {}, b {};
  const bool other_fs = ::stat("/dev/shm", &b) == 0 && ::stat(files.path().c_str(), &a) == 0 && a.st_dev != b.st_dev;
  const fs::path target = other_fs ? fs::path("/dev/shm/velquin-shared-write-test-" + uuid_v4()) : files / "out";
  std::int64_t task_id = 0;
  {
    auto task = node.rt().prepare_download_from_manifest(share.created.cid, m, target);
    ASSERT_TRUE(task) << task.error().full();
    task_id = task->task_id;
    auto pw = node.rt().submit_download_password(task_id, share.created.access_password);
    ASSERT_TRUE(pw && pw->accepted);
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  auto runtime = std::move(*node.app);
  node.app.reset();
  SharedRuntime shared(std::move(runtime), io.get_executor(), pool.get_executor());
  std::vector<Result<ChunkWriteResult>> results(m.chunk_count, fail("not run"));
  int running = 0;
  for (std::uint64_t i = m.chunk_count; i-- > 0;) {
    const std::string chunk = testing::slurp(share.chunks_dir / (std::to_string(i) + ".bin"));
    spawn(io, [&shared, &results, task_id, i, data = Bytes(chunk.begin(), chunk.end())]() -> asio::awaitable<void> {
      results[i] = co_await shared.write_chunk_to_task(task_id, i, data);
    }, running);
  }
  io.run();
  EXPECT_EQ(running, 0);
  int completed = 0;
  for (std::uint64_t i = 0; i < m.chunk_count; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().full();
    EXPECT_EQ(results[i]->chunk_index, i);
    EXPECT_EQ(results[i]->bytes_written, std::min<std::uint64_t>(kShareChunkSize, size - i * kShareChunkSize));
    completed += results[i]->status == DownloadState::Completed;
  }
  EXPECT_EQ(completed, 1) << "exactly one chunk, the last recorded, completes the task";

  bool refused = false;
  io.restart();
  spawn(io, [&]() -> asio::awaitable<void> {
    {
      auto rt = co_await shared.lock();
      EXPECT_TRUE(rt);
      auto d = (*rt)->get_download_task_details(task_id);
      EXPECT_TRUE(d);
      EXPECT_EQ(d->status, DownloadState::Completed);
      EXPECT_EQ(d->final_file_path.parent_path(), target);
      EXPECT_EQ(blake3_hex(as_bytes(testing::slurp(d->final_file_path))), m.file_hash);
      EXPECT_TRUE(*(*rt)->delete_download_task(task_id));
    }
    const std::string text = testing::slurp(share.chunks_dir / "0.bin");
    Bytes chunk(text.begin(), text.end());
    auto late = co_await shared.write_chunk_to_task(task_id, 0, std::move(chunk));
    refused = !late.has_value();
  }, running);
  io.run();
  pool.join();
  EXPECT_TRUE(refused) << "a chunk for a deleted task is refused";
  std::error_code ec;
  if (other_fs) fs::remove_all(target, ec);
}

}  // namespace
}  // namespace velquin
