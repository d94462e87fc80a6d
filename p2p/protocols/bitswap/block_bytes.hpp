// The bytes of one block, shared and immutable.
//
// A block travels from the stream it arrived on to the block store and to
// every query that wanted it; copies of a BlockBytes share one buffer, so a
// 4 MiB block is never duplicated on the way. A BlockBytes may be a slice of
// a larger buffer (a received message), which it keeps alive.
//
//   BlockBytes b(std::move(vec));          // takes the vector, no copy
//   auto c = b;                            // shares the buffer
//   hash(b.span());
//
// Thread: a BlockBytes may be copied and read from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p {

class BlockBytes {
 public:
  BlockBytes() = default;
  explicit BlockBytes(std::vector<std::uint8_t> bytes) {
    auto v = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = v->data();
    size_ = v->size();
    owner_ = std::move(v);
  }
  // Bytes inside a buffer that `owner` keeps alive.
  BlockBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  // What keeps the bytes alive (null for an empty block).
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const BlockBytes& a, const BlockBytes& b) { return std::ranges::equal(a.span(), b.span()); }
  friend bool operator==(const BlockBytes& a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a.span(), b);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An uninitialised buffer of at least `size` bytes for a block (a received
// message, a block read from a file). Large buffers come from a small
// process-wide pool and go back to it when the last owner lets go: fresh
// memory costs a page fault per page on first touch, which at gigabytes per
// second is more than the copy itself. Thread: any.
std::shared_ptr<std::uint8_t[]> make_block_buffer(std::size_t size);

// Makes the pool hold `count` idle buffers of at least `size` bytes whose
// pages have been touched, for a transfer about to begin: its first blocks
// then land in memory that is already mapped instead of faulting a page at a
// time. Bounded by what the pool keeps idle (64 MiB together). It touches
// every page: call it on a pool, not on the event loop. Thread: any.
void warm_block_buffers(std::size_t count, std::size_t size);

// Frees the idle buffers the pool keeps (for a program whose peers have left,
// so that their memory goes back to the system). Thread: any.
void release_idle_block_buffers();

// Hands freed memory back to the system: the pool's idle buffers, then the
// free pages of the C library's heap (malloc_trim(0), for a program on that
// allocator with a high trim threshold; a no-op under another allocator,
// which returns pages by its own rules). It may take milliseconds on a large
// heap: call it on a pool, not on the event loop (SwarmConfig::release_memory).
// Thread: any.
void release_freed_memory();

}  // namespace p2p
