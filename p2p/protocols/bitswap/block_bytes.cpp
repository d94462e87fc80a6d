#include "p2p/protocols/bitswap/block_bytes.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <mutex>

namespace p2p {

namespace {

// Buffers below this size come from the allocator as usual.
constexpr std::size_t kPooledMin = 256u << 10;
// Bytes of pooled buffers, in use and idle together, up to which the pool
// keeps the idle ones; past it buffers given back are freed. While peers hold
// many buffers (a crowd of them wanting blocks), none are kept idle on top.
constexpr std::size_t kPoolBytes = 64u << 20;

class BufferPool {
 public:
  std::uint8_t* take(std::size_t size, std::size_t& capacity) {
    {
      std::lock_guard lock(mutex_);
      // The smallest idle buffer that fits without wasting more than half of it.
      auto best = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->first >= size && it->first / 2 <= size && (best == idle_.end() || it->first < best->first)) best = it;
      }
      if (best != idle_.end()) {
        capacity = best->first;
        auto* p = best->second;
        idle_bytes_ -= capacity;
        in_use_bytes_ += capacity;
        *best = idle_.back();
        idle_.pop_back();
        return p;
      }
      in_use_bytes_ += size;
    }
    capacity = size;
    return new std::uint8_t[size];
  }

  void release_idle() {
    std::vector<std::pair<std::size_t, std::uint8_t*>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
      idle_bytes_ = 0;
    }
    for (auto& [_, p] : idle) delete[] p;
  }

  void give_back(std::uint8_t* p, std::size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      const bool keep = in_use_bytes_ + idle_bytes_ <= kPoolBytes;
      in_use_bytes_ -= capacity;
      if (keep) {
        idle_.emplace_back(capacity, p);
        idle_bytes_ += capacity;
        return;
      }
    }
    delete[] p;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::uint8_t*>> idle_;
  std::size_t idle_bytes_ = 0;
  std::size_t in_use_bytes_ = 0;
};

BufferPool& pool() {
  static auto* p = new BufferPool;  // never destroyed: buffers may be released during exit
  return *p;
}

}  // namespace

std::shared_ptr<std::uint8_t[]> make_block_buffer(std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  if (size < kPooledMin) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::size_t capacity = 0;
  auto* p = pool().take(size, capacity);
  return std::shared_ptr<std::uint8_t[]>(p, [capacity](std::uint8_t* q) { pool().give_back(q, capacity); });
}

void warm_block_buffers(std::size_t count, std::size_t size) {
  if (size < kPooledMin) return;
  count = std::min(count, kPoolBytes / size);
  // Taken all at once (an idle buffer given back would be taken again), each
  // page written once, then all given back to stay idle in the pool.
  std::vector<std::shared_ptr<std::uint8_t[]>> held;
  held.reserve(count);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t i = 0; i < count; ++i) {
    auto buf = make_block_buffer(size);
    volatile std::uint8_t* bytes = buf.get();
    for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
    held.push_back(std::move(buf));
  }
}

void release_idle_block_buffers() { pool().release_idle(); }

void release_freed_memory() {
  release_idle_block_buffers();
  malloc_trim(0);
}

}  // namespace p2p
