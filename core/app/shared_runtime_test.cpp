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
#include <cstdio>
#include <exception>
#include <vector>

#include "core/crypto/blake3.hpp"
#include "core/download/download.hpp"
#include "core/share/share.hpp"
#include "core/crypto/crypto.hpp"
#include "tests/support/coro_test.hpp"
#include "tests/support/loop_fs_probe.hpp"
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
    spawn(
        io,
        [&m, &order, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          EXPECT_TRUE(g);
          order.push_back(i);
          // Hold across a suspension, so that the next waiter really waits.
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
        },
        running);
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
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
        gave_up = r.index() == 1;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        holder->release();
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        later_got_it = g.has_value();
      },
      running);
  io.run();
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(gave_up) << "the timer wins while the lock is held";
  EXPECT_TRUE(later_got_it) << "the cancelled wait must not keep the lock from the next waiter";
  EXPECT_TRUE(m.try_lock()) << "nothing is left holding the lock";
}

// Work handed to a pool that has been joined (the service stopping) never
// runs, and its caller resumes at once with the refusal: as the error of a
// Result, thrown otherwise. Nothing is left holding the loop.
TEST(RunBlockingTest, AJoinedPoolAnswersTheCallerAtOnce) {
  asio::io_context io;
  p2p::WorkPool pool(1);  // after `io`: gone before it
  pool.join();
  bool ran = false;
  std::optional<Result<int>> result;
  std::optional<std::string> thrown;
  int running = 0;
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto work = [&ran]() -> Result<int> {
          ran = true;
          return 1;
        };
        result = co_await run_blocking(pool.get_executor(), std::move(work));
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto work = [&ran] { return ran = true; };
        try {
          co_await run_blocking(pool.get_executor(), std::move(work));
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      },
      running);
  io.run_for(10s);  // returns as soon as no work is left
  EXPECT_EQ(running, 0) << "a caller never resumed";
  EXPECT_TRUE(io.stopped()) << "something still holds the loop";
  EXPECT_FALSE(ran);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::Cancelled) << result->error().full();
  EXPECT_EQ(result->error().what(), p2p::work_refused().what());
  EXPECT_EQ(thrown, p2p::work_refused().what());
}

// A share made on another node, downloaded by ours: its manifest, password
// and chunk files.
struct RemoteShare {
  CreatedShare created;
  fs::path chunks_dir;
};

RemoteShare make_remote_share(TempHome& sharer, const fs::path& source) {
  auto prepared = prepare_share(sharer.rt(), source.string());
  EXPECT_TRUE(prepared) << prepared.error().full();
  SharePool share_pool({.workers = 2});
  auto finalized = finalize_share_blocking(std::move(*prepared), share_pool);
  EXPECT_TRUE(finalized) << finalized.error().full();
  auto created = activate_share(sharer.rt(), std::move(*finalized));
  EXPECT_TRUE(created) << created.error().full();
  auto dir = sharer.rt().get_share_chunks_dir(created->share_id);
  EXPECT_TRUE(dir);
  return RemoteShare{std::move(*created), *dir};
}

// On one event-loop thread, a blocking pool of two threads and the thread of
// the locked file steps, the node's heavy operations run at once: a 256 MiB
// share is prepared, finalized and activated; a download's password is
// submitted (wrong, then right); a 64 MiB download is verified; a share of
// 64 MiB and a finished download of 64 MiB are deleted; a peer's manifest is
// cached for a new task; the configuration is changed twice. A probe on the
// loop ticks every millisecond and takes the runtime lock every few ticks.
//
// The loop thread is watched for file-system calls (LoopFsProbe): it must
// make none at all, which no load on the machine can change. The lock is
// measured against a key derivation timed in the same run: were any heavy
// step (a derivation, a whole file's hashing, a sync, a directory's removal)
// made under the lock, the probe would wait about that long.
TEST(SharedRuntimeTest, HeavyOperationsLeaveTheLoopAndTheLockFree) {
  constexpr std::uint64_t kShareSize = 256ull << 20;
  constexpr std::uint64_t kVerifySize = 64ull << 20;
  constexpr std::uint64_t kDeletedSize = 64ull << 20;

  TempDir files;
  TempHome sharer, node;
  ASSERT_TRUE(testing::write_pattern_file(files / "verified.bin", kVerifySize, 1));
  ASSERT_TRUE(testing::write_pattern_file(files / "small.txt", 1000, 2));
  ASSERT_TRUE(testing::write_pattern_file(files / "big share.bin", kShareSize, 3));
  ASSERT_TRUE(testing::write_pattern_file(files / "deleted.bin", kDeletedSize, 4));
  ASSERT_TRUE(testing::write_pattern_file(files / "cached.txt", 2000, 5));
  const RemoteShare verified = make_remote_share(sharer, files / "verified.bin");
  const RemoteShare locked = make_remote_share(sharer, files / "small.txt");
  const RemoteShare cached = make_remote_share(sharer, files / "cached.txt");

  // A completed download to verify, another to delete, one waiting for its
  // password, and a share of the node's own to delete.
  std::int64_t verify_task = 0, password_task = 0, deleted_task = 0;
  std::string deleted_share;
  fs::path deleted_share_dir, deleted_download;
  {
    AppRuntime& rt = node.rt();
    const ShareManifest& m = verified.created.manifest;
    for (std::int64_t* id : {&verify_task, &deleted_task}) {
      auto task = prepare_download_from_manifest(rt, verified.created.cid, m, files / "out");
      ASSERT_TRUE(task) << task.error().full();
      *id = task->task_id;
      auto pw = submit_download_password(rt, *id, verified.created.access_password);
      ASSERT_TRUE(pw && pw->accepted);
      for (std::uint64_t i = 0; i < m.chunk_count; ++i) {
        const std::string chunk = testing::slurp(verified.chunks_dir / (std::to_string(i) + ".bin"));
        auto w = write_chunk_to_task(rt, *id, i, as_bytes(chunk));
        ASSERT_TRUE(w) << w.error().full();
      }
    }
    auto gone = rt.get_download_task_details(deleted_task);
    ASSERT_TRUE(gone && gone->status == DownloadState::Completed);
    deleted_download = gone->final_file_path;
    auto waiting = prepare_download_from_manifest(rt, locked.created.cid, locked.created.manifest, files / "out");
    ASSERT_TRUE(waiting) << waiting.error().full();
    password_task = waiting->task_id;
    SharePool one({.workers = 1});
    auto own = prepare_share(rt, (files / "deleted.bin").string());
    ASSERT_TRUE(own);
    auto own_done = finalize_share_blocking(std::move(*own), one);
    ASSERT_TRUE(own_done);
    auto own_active = activate_share(rt, std::move(*own_done));
    ASSERT_TRUE(own_active);
    deleted_share = own_active->share_id;
    deleted_share_dir = *rt.get_share_chunks_dir(deleted_share);
  }

  // One key derivation as this machine runs it now: the measure of a heavy step.
  const auto derive_started = Clock::now();
  const FileKey sample_key = generate_file_key();
  ASSERT_TRUE(wrap_file_key("a password", sample_key.view()));
  const auto derivation = Clock::now() - derive_started;

  asio::io_context io;
  asio::thread_pool pool(2);
  asio::thread_pool file_steps(1);
  SharePool share_pool({.workers = 2});
  auto runtime = std::move(*node.app);
  node.app.reset();
  ASSERT_TRUE(runtime.watch_manifest_files()) << "no inotify instance for the test";
  SharedRuntime shared(std::move(runtime), io.get_executor(), pool.get_executor(), file_steps.get_executor());

  int running = 0;
  int heavy_left = 7;
  Result<CreatedShare> created = fail("not run");
  std::string created_status;
  Result<PasswordSubmissionResult> wrong = fail("not run"), right = fail("not run");
  Result<DownloadVerificationResult> verification = fail("not run");
  Result<ShareDeletion> share_deleted = fail("not run");
  Result<DownloadDeletion> download_deleted = fail("not run");
  Result<PreparedDownload> new_task = fail("not run");
  Result<void> configured = fail("not run");
  std::string theme_after;

  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto prepared = co_await shared.prepare_share((files / "big share.bin").string());
        if (prepared) {
          // Two encrypting threads: the test's threads stay near the cores a
          // small machine has, so that the loop is not preempted for long.
          auto finalized = co_await shared.finalize_share(std::move(*prepared), share_pool);
          if (finalized) {
            created = co_await shared.activate_share(std::move(*finalized));
            if (created) {
              auto status = co_await shared.with_lock(
                  [&](AppRuntime& rt) -> Result<std::string> { return testing::status_of(rt, created->share_id); });
              if (status) created_status = *status;
            }
          } else {
            created = std::unexpected(finalized.error());
          }
        } else {
          created = std::unexpected(prepared.error());
        }
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wrong = co_await shared.submit_download_password(password_task, "not the password");
        right = co_await shared.submit_download_password(password_task, locked.created.access_password);
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        verification = co_await shared.verify_download_task(verify_task);
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        share_deleted = co_await shared.delete_share(deleted_share);
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        download_deleted = co_await shared.delete_download_task(deleted_task);
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        new_task = co_await shared.prepare_download_from_manifest(cached.created.cid, cached.created.manifest,
                                                                  files / "later");
        --heavy_left;
      },
      running);
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        configured = co_await shared.update_config([](AppConfig& c) { c.user.theme = "light"; });
        if (configured) configured = co_await shared.update_config([](AppConfig& c) { c.user.language = "fr"; });
        auto theme =
            co_await shared.with_lock([](AppRuntime& rt) -> Result<std::string> { return rt.config.user.theme; });
        if (theme) theme_after = *theme;
        --heavy_left;
      },
      running);

  Clock::duration longest_stall{}, longest_wait{};
  int ticks = 0, locks = 0, listings = 0;
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (heavy_left > 0) {
          const auto due = Clock::now() + 1ms;
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          longest_stall = std::max(longest_stall, Clock::now() - due);
          if (++ticks % 4 != 0) continue;
          const auto asked = Clock::now();
          auto held = co_await shared.with_lock([](AppRuntime&) -> Result<void> { return {}; });
          EXPECT_TRUE(held);
          longest_wait = std::max(longest_wait, Clock::now() - asked);
          ++locks;
          // The poller's list, as GET /v1/downloads asks it.
          auto list = co_await shared.download_task_list();
          EXPECT_TRUE(list) << list.error().full();
          listings += list.has_value();
        }
      },
      running);

  const auto started = Clock::now();
  testing::LoopFsProbe::clear();
  testing::LoopFsProbe::watch_this_thread();
  io.run();
  testing::LoopFsProbe::unwatch_this_thread();
  pool.join();
  file_steps.join();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "heavy operations took %.0f ms; probe: %d ticks, %d locks, %d listings; one key derivation %.0f ms; "
      "longest lock wait %.2f ms, longest lock hold %.2f ms, longest loop stall %.2f ms\n",
      ms(Clock::now() - started), ticks, locks, listings, ms(derivation), ms(longest_wait),
      ms(shared.mutex().longest_hold()), ms(longest_stall));
  EXPECT_EQ(running, 0);

  EXPECT_EQ(testing::LoopFsProbe::calls(), std::vector<std::string>{}) << "the event loop made these file-system calls";
  // Heavy work under the lock shows in its longest hold, held to half a key
  // derivation. A wait also holds the queue behind several short holds and
  // the loop thread's own time off the core on a loaded machine (measured:
  // 57-84 ms against holds of 46-64 ms with every core busy), so it is held
  // to a whole derivation; a derivation run under the lock fails the hold.
  EXPECT_LT(longest_wait, derivation) << "the loop waited this long for the runtime lock";
  EXPECT_LT(shared.mutex().longest_hold(), derivation / 2) << "the runtime lock was held this long";
  EXPECT_GE(locks, 10) << "the probe must have taken the lock throughout the heavy work";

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

  ASSERT_TRUE(share_deleted) << share_deleted.error().full();
  EXPECT_TRUE(share_deleted->cid.has_value());
  EXPECT_EQ(share_deleted->not_removed, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(deleted_share_dir)) << "the chunk directory goes with the share";
  ASSERT_TRUE(download_deleted) << download_deleted.error().full();
  EXPECT_TRUE(download_deleted->deleted);
  EXPECT_EQ(download_deleted->not_removed, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(deleted_download)) << "a finished download's own file goes with its task";

  ASSERT_TRUE(new_task) << new_task.error().full();
  EXPECT_EQ(new_task->status, DownloadState::WaitingPassword);
  EXPECT_TRUE(fs::is_directory(files / "later"));
  ASSERT_TRUE(configured) << configured.error().full();
  EXPECT_EQ(theme_after, "light");
  auto reread = AppConfig::load_or_create(node.root / "home");
  ASSERT_TRUE(reread) << reread.error().full();
  EXPECT_EQ(reread->user.theme, "light");
  EXPECT_EQ(reread->user.language, "fr") << "both changes reached the file, in order";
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
  struct stat a {
  }, b{};
  const bool other_fs = ::stat("/dev/shm", &b) == 0 && ::stat(files.path().c_str(), &a) == 0 && a.st_dev != b.st_dev;
  const fs::path target = other_fs ? fs::path("/dev/shm/velquin-shared-write-test-" + uuid_v4()) : files / "out";
  std::int64_t task_id = 0;
  {
    auto task = prepare_download_from_manifest(node.rt(), share.created.cid, m, target);
    ASSERT_TRUE(task) << task.error().full();
    task_id = task->task_id;
    auto pw = submit_download_password(node.rt(), task_id, share.created.access_password);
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
    spawn(
        io,
        [&shared, &results, task_id, i, data = Bytes(chunk.begin(), chunk.end())]() -> asio::awaitable<void> {
          results[i] = co_await shared.write_chunk_to_task(task_id, i, data);
        },
        running);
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
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto d = co_await shared.with_files([&](AppRuntime& rt) { return rt.get_download_task_details(task_id); });
        CO_ASSERT(d);
        EXPECT_EQ(d->status, DownloadState::Completed);
        EXPECT_EQ(d->final_file_path.parent_path(), target);
        EXPECT_EQ(blake3_hex(as_bytes(testing::slurp(d->final_file_path))), m.file_hash);
        auto deleted = co_await shared.delete_download_task(task_id);
        CO_ASSERT(deleted);
        EXPECT_TRUE(deleted->deleted);
        const std::string text = testing::slurp(share.chunks_dir / "0.bin");
        Bytes chunk(text.begin(), text.end());
        auto late = co_await shared.write_chunk_to_task(task_id, 0, std::move(chunk));
        refused = !late.has_value();
      },
      running);
  io.run();
  pool.join();
  EXPECT_TRUE(refused) << "a chunk for a deleted task is refused";
  std::error_code ec;
  if (other_fs) fs::remove_all(target, ec);
}

}  // namespace
}  // namespace velquin
