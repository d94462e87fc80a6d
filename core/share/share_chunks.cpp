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

// One chunk buffer travelling through the pipeline; room for the tag after
// the plain bytes, so that encryption runs in place.
struct FreeBuffer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

struct Slot {
  std::unique_ptr<std::uint8_t, FreeBuffer> buf;  // chunk_size + 16, never zero-filled
  std::size_t len = 0;
  std::uint64_t index = 0;
};

// A chunk buffer backed by transparent huge pages where the system offers
// them: a 4 MiB chunk then costs two page faults instead of a thousand.
std::uint8_t* allocate_chunk_buffer(std::size_t chunk_size) {
  constexpr std::size_t kHuge = 2u << 20;
  const std::size_t total = chunk_size + kGcmTagLen;
  if (chunk_size < kHuge) return static_cast<std::uint8_t*>(std::malloc(total));
  void* p = nullptr;
  if (::posix_memalign(&p, kHuge, total) != 0) return nullptr;
  ::madvise(p, chunk_size / kHuge * kHuge, MADV_HUGEPAGE);  // advice only; failure is harmless
  return static_cast<std::uint8_t*>(p);
}

// A closable FIFO for the pipeline's hand-offs.
class SlotQueue {
 public:
  void push(Slot* s) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(s);
    }
    cv_.notify_one();
  }
  // nullptr once closed and drained.
  Slot* pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    Slot* s = items_.front();
    items_.pop_front();
    return s;
  }
  std::optional<Slot*> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    Slot* s = items_.front();
    items_.pop_front();
    return s;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot*> items_;
  bool closed_ = false;
};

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

Result<ChunkedFile> compute_and_persist_chunks(const fs::path& source_path, std::uint64_t chunk_size,
                                               ByteView file_key, std::string_view content_nonce_seed,
                                               const fs::path& chunks_dir, std::uint64_t expected_size,
                                               ChunkingOptions options) {
  if (chunk_size == 0) return fail("chunk size must not be 0");
  std::error_code ec;
  fs::create_directories(chunks_dir, ec);
  if (ec) return std::unexpected(os_error(ec).context("failed to create chunks dir " + chunks_dir.string()));

  UniqueFd src(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return std::unexpected(os_error(errno).context("failed to open source file " + source_path.string()));
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::uint64_t expected_chunks = expected_size / chunk_size + (expected_size % chunk_size != 0);
  const unsigned workers = static_cast<unsigned>(
      std::min<std::uint64_t>(pick_workers(options.workers), std::max<std::uint64_t>(expected_chunks, 1)));
  const std::size_t max_slots = workers + 3;
  const std::size_t csize = static_cast<std::size_t>(chunk_size);

  std::vector<std::unique_ptr<Slot>> slots;  // owned here; the queues pass raw pointers
  slots.reserve(max_slots);
  SlotQueue free_q, hash_q, work_q;
  FirstError error;
  std::mutex results_mu;
  std::vector<std::string> cids;

  Blake3Hasher hasher;
  auto hash_loop = [&] {
    while (Slot* s = hash_q.pop()) {
      if (!error.failed()) hasher.update(ByteView(s->buf.get(), s->len));
      work_q.push(s);
    }
    work_q.close();
  };
  auto work_loop = [&] {
    while (Slot* s = work_q.pop()) {
      if (!error.failed()) {
        const std::span<std::uint8_t> out(s->buf.get(), s->len + kGcmTagLen);
        auto enc = encrypt_chunk_into(file_key, content_nonce_seed, s->index, ByteView(s->buf.get(), s->len), out);
        if (!enc) {
          error.set(std::move(enc.error()));
        } else {
          std::string cid = p2p::Cid::raw_sha256(out).to_string();
          const fs::path path = chunks_dir / (std::to_string(s->index) + ".bin");
          auto wr = write_chunk_file(path, out.data(), out.size());
          if (!wr) {
            error.set(std::move(wr.error()).context("failed to write chunk " + path.string()));
          } else {
            std::lock_guard lock(results_mu);
            if (cids.size() <= s->index) cids.resize(s->index + 1);
            cids[s->index] = std::move(cid);
          }
        }
      }
      free_q.push(s);
    }
  };

  std::thread hash_thread;
  std::vector<std::thread> pool;
  auto stop_threads = [&] {
    hash_q.close();
    if (hash_thread.joinable()) hash_thread.join();
    work_q.close();  // already closed by the hasher, unless it never started
    for (auto& t : pool) t.join();
  };
  try {
    hash_thread = std::thread(hash_loop);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work_loop);
  } catch (const std::system_error& e) {
    // Fewer workers than asked for still make progress; none at all cannot.
    if (!hash_thread.joinable() || pool.empty()) {
      stop_threads();
      return fail(std::string("failed to start share workers: ") + e.what());
    }
  }

  // The reader: this thread.
  std::uint64_t total = 0;
  std::uint64_t index = 0;
  bool grew = false;
  while (!error.failed()) {
    Slot* s = nullptr;
    if (auto ready = free_q.try_pop()) {
      s = *ready;
    } else if (slots.size() < max_slots) {
      slots.push_back(std::make_unique<Slot>());
      slots.back()->buf.reset(allocate_chunk_buffer(csize));
      if (!slots.back()->buf) {
        slots.pop_back();
        if (slots.empty()) {
          error.set(os_error(ENOMEM));
          break;
        }
        s = free_q.pop();
      } else {
        s = slots.back().get();
      }
    } else {
      s = free_q.pop();
    }
    auto n = read_full(src.get(), std::span(s->buf.get(), csize));
    if (!n) {
      error.set(os_error(n.error()));
      free_q.push(s);
      break;
    }
    if (*n == 0) {
      free_q.push(s);
      break;
    }
    total += *n;
    if (total > expected_size) {
      grew = true;
      free_q.push(s);
      break;
    }
    s->len = *n;
    s->index = index++;
    hash_q.push(s);
    if (*n < csize) {
      // End of file, unless it is still growing: one more read tells.
      std::uint8_t probe;
      auto more = read_full(src.get(), std::span(&probe, 1));
      if (more && *more > 0) grew = true;
      break;
    }
  }
  stop_threads();

  if (error.failed()) return std::unexpected(error.take());
  if (grew || total != expected_size) {
    return fail("source file " + source_path.string() + " changed size while being shared: expected " +
                std::to_string(expected_size) + " bytes, read " + (grew ? std::string("more") : std::to_string(total)));
  }
  return ChunkedFile{std::move(cids), hasher.finalize_hex(), total};
}

}  // namespace velquin
