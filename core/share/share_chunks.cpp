#include "core/share/share_chunks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/crypto/blake3.hpp"
#include "core/crypto/crypto.hpp"
#include "p2p/multiformats/cid.hpp"
#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// A chunk buffer, with room for the tag after the plain bytes so that
// encryption runs in place; never zero-filled.
struct FreeBuffer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
struct Buffer {
  std::unique_ptr<std::uint8_t, FreeBuffer> data;
  std::size_t cap = 0;
};

// A chunk buffer backed by transparent huge pages where the system offers
// them: a 4 MiB chunk then costs two page faults instead of a thousand.
std::uint8_t* allocate_chunk_buffer(std::size_t size) {
  constexpr std::size_t kHuge = 2u << 20;
  if (size < kHuge) return static_cast<std::uint8_t*>(std::malloc(size));
  void* p = nullptr;
  if (::posix_memalign(&p, kHuge, size) != 0) return nullptr;
  ::madvise(p, size / kHuge * kHuge, MADV_HUGEPAGE);  // advice only; failure is harmless
  return static_cast<std::uint8_t*>(p);
}

// The first error of any thread; later ones are dropped.
class FirstError {
 public:
  void set(ContextError e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  ContextError take() {
    std::lock_guard lock(mu_);
    return std::move(*error_);
  }

 private:
  std::mutex mu_;
  std::optional<ContextError> error_;
  std::atomic<bool> failed_{false};
};

Result<void> write_chunk_file(const fs::path& path, const std::uint8_t* data, std::size_t len) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.get() < 0) return std::unexpected(os_error(errno));
  if (auto w = write_all(f.get(), ByteView(data, len)); !w) return std::unexpected(os_error(w.error()));
  if (f.close() != 0) return std::unexpected(os_error(errno));
  return {};
}

unsigned pick_workers(unsigned requested) {
  if (requested > 0) return requested;
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw > 2 ? hw - 2 : 1u, 1u, 6u);
}

}  // namespace

// ---- the pool

struct SharePool::Impl {
  std::mutex mu;
  std::condition_variable jobs_cv;        // a job was queued, or the pool stops
  std::condition_variable_any buffer_cv;  // a buffer came free
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::size_t max_buffers = 0;
  std::size_t live_buffers = 0;  // allocated, free or in use
  std::vector<Buffer> free_buffers;

  void worker() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        jobs_cv.wait(lock, [&] { return !jobs.empty() || stopping; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Jobs never block, so every queued job runs while a worker lives. An
  // urgent job goes first: hashing is each pass's one sequential step, and
  // the encryption jobs queued behind it would otherwise starve it.
  void post(std::function<void()> job, bool urgent = false) {
    {
      std::lock_guard lock(mu);
      if (urgent) jobs.push_front(std::move(job));
      else jobs.push_back(std::move(job));
    }
    jobs_cv.notify_one();
  }

  // A buffer of at least `size` bytes, waiting while max_buffers are in use.
  // Errors: "share cancelled" (stop requested while waiting), ENOMEM.
  Result<Buffer> acquire(std::size_t size, std::stop_token stop) {
    {
      std::unique_lock lock(mu);
      if (!buffer_cv.wait(lock, stop, [&] { return !free_buffers.empty() || live_buffers < max_buffers; })) {
        return fail("share cancelled");
      }
      for (auto it = free_buffers.begin(); it != free_buffers.end(); ++it) {
        if (it->cap >= size) {
          Buffer b = std::move(*it);
          free_buffers.erase(it);
          return b;
        }
      }
      // Only smaller ones are free (another share's chunk size): make room for one of this size.
      if (live_buffers == max_buffers) {
        free_buffers.pop_back();
        --live_buffers;
      }
      ++live_buffers;
    }
    Buffer b{std::unique_ptr<std::uint8_t, FreeBuffer>(allocate_chunk_buffer(size)), size};
    if (!b.data) {
      give_back_slot();
      return std::unexpected(os_error(ENOMEM));
    }
    return b;
  }

  void release(Buffer b) {
    {
      std::lock_guard lock(mu);
      free_buffers.push_back(std::move(b));
    }
    buffer_cv.notify_one();
  }

  void give_back_slot() {
    {
      std::lock_guard lock(mu);
      --live_buffers;
    }
    buffer_cv.notify_one();
  }
};

SharePool::SharePool(SharePoolOptions options) : impl_(std::make_unique<Impl>()) {
  const unsigned workers = pick_workers(options.workers);
  impl_->max_buffers = std::max<std::size_t>(options.buffers > 0 ? options.buffers : workers + 3, 1);
  for (unsigned w = 0; w < workers; ++w) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->worker(); });
    } catch (const std::system_error&) {
      break;  // fewer workers still make progress; none at all fails each pass
    }
  }
}

SharePool::~SharePool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->jobs_cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

unsigned SharePool::workers() const { return static_cast<unsigned>(impl_->threads.size()); }
std::size_t SharePool::buffers() const { return impl_->max_buffers; }

// ---- one pass

namespace {

// One chunk in the pool's hands.
struct Slot {
  Buffer buf;
  std::size_t len = 0;
  std::uint64_t index = 0;
};

// The state of one pass, shared by its reader and its jobs. The reader owns
// it and returns only once no job refers to it (in_flight == 0, !hashing).
struct Pass {
  Pass(SharePool::Impl& p, ByteView key, std::string_view nonce_seed, const fs::path& dir,
       std::atomic<std::uint64_t>* written_count)
      : pool(p), file_key(key), seed(nonce_seed), chunks_dir(dir), written(written_count) {}

  SharePool::Impl& pool;
  ByteView file_key;
  std::string_view seed;
  const fs::path& chunks_dir;
  std::atomic<std::uint64_t>* written;  // may be null
  FirstError error;
  Blake3Hasher hasher;  // only the running hash job touches it
  std::mutex mu;
  std::condition_variable done_cv;
  std::deque<std::unique_ptr<Slot>> to_hash;  // read, in order
  bool hashing = false;                       // a hash job is queued or running
  std::size_t in_flight = 0;                  // slots read and not yet released
  std::vector<std::string> cids;

  // The reader hands a chunk over; the pass's one hash job takes chunks in order.
  void submit(std::unique_ptr<Slot> s) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      ++in_flight;
      to_hash.push_back(std::move(s));
      start = !std::exchange(hashing, true);
    }
    if (start) pool.post([this] { hash_job(); }, true);
  }

  void hash_job() {
    for (;;) {
      std::unique_ptr<Slot> s;
      {
        std::lock_guard lock(mu);
        if (to_hash.empty()) {
          hashing = false;
          done_cv.notify_all();
          return;
        }
        s = std::move(to_hash.front());
        to_hash.pop_front();
      }
      if (!error.failed()) hasher.update(ByteView(s->buf.data.get(), s->len));
      pool.post([this, slot = s.release()] { encrypt_job(std::unique_ptr<Slot>(slot)); });
    }
  }

  void encrypt_job(std::unique_ptr<Slot> s) {
    if (!error.failed()) {
      const std::span<std::uint8_t> out(s->buf.data.get(), s->len + kGcmTagLen);
      auto enc = encrypt_chunk_into(file_key, seed, s->index, ByteView(s->buf.data.get(), s->len), out);
      if (!enc) {
        error.set(std::move(enc.error()));
      } else {
        std::string cid = p2p::Cid::raw_sha256(out).to_string();
        const fs::path path = chunks_dir / (std::to_string(s->index) + ".bin");
        if (auto wr = write_chunk_file(path, out.data(), out.size()); !wr) {
          error.set(std::move(wr.error()).context("failed to write chunk " + path.string()));
        } else {
          if (written) written->fetch_add(1, std::memory_order_relaxed);
          std::lock_guard lock(mu);
          if (cids.size() <= s->index) cids.resize(s->index + 1);
          cids[s->index] = std::move(cid);
        }
      }
    }
    pool.release(std::move(s->buf));
    std::lock_guard lock(mu);
    --in_flight;
    done_cv.notify_all();  // under the lock: the reader may destroy the pass once it sees zero
  }

  void wait_idle() {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return in_flight == 0 && !hashing; });
  }
};

}  // namespace

Result<ChunkedFile> compute_and_persist_chunks(const fs::path& source_path, std::uint64_t chunk_size, ByteView file_key,
                                               std::string_view content_nonce_seed, const fs::path& chunks_dir,
                                               std::uint64_t expected_size, SharePool& pool, std::stop_token stop,
                                               std::atomic<std::uint64_t>* written) {
  if (chunk_size == 0) return fail("chunk size must not be 0");
  if (pool.workers() == 0) return fail("failed to start share workers");
  std::error_code ec;
  fs::create_directories(chunks_dir, ec);
  if (ec) return std::unexpected(os_error(ec).context("failed to create chunks dir " + chunks_dir.string()));

  UniqueFd src(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0)
    return std::unexpected(os_error(errno).context("failed to open source file " + source_path.string()));
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::size_t csize = static_cast<std::size_t>(chunk_size);
  Pass pass(pool.impl(), file_key, content_nonce_seed, chunks_dir, written);

  // The reader: this thread.
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  bool grew = false;
  while (!pass.error.failed()) {
    if (stop.stop_requested()) {
      pass.error.set(ContextError("share cancelled"));
      break;
    }
    auto buf = pass.pool.acquire(csize + kGcmTagLen, stop);
    if (!buf) {
      pass.error.set(std::move(buf.error()));
      break;
    }
    auto s = std::make_unique<Slot>();
    s->buf = std::move(*buf);
    auto n = read_full(src.get(), std::span(s->buf.data.get(), csize));
    if (!n || *n == 0 || total + *n > expected_size) {
      if (!n) pass.error.set(os_error(n.error()));
      if (n && *n > 0) grew = true;
      pass.pool.release(std::move(s->buf));
      break;
    }
    total += *n;
    s->len = *n;
    s->index = index++;
    pass.submit(std::move(s));
    if (*n < csize) {
      // End of file, unless it is still growing: one more read tells.
      std::uint8_t probe;
      auto more = read_full(src.get(), std::span(&probe, 1));
      if (more && *more > 0) grew = true;
      break;
    }
  }
  pass.wait_idle();

  if (pass.error.failed()) return std::unexpected(pass.error.take());
  if (grew || total != expected_size) {
    return fail("source file " + source_path.string() + " changed size while being shared: expected " +
                std::to_string(expected_size) + " bytes, read " + (grew ? std::string("more") : std::to_string(total)));
  }
  return ChunkedFile{std::move(pass.cids), pass.hasher.finalize_hex(), total};
}

}  // namespace velquin
