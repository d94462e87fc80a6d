/*
 * Serves blocks from two sources. The first is a registry that maps chunk CIDs to a share's chunk
 * file on disk, guarded by a shared mutex. The second is an in-memory cache split into kShardCount
 * shards, each with its own mutex, byte total and insertion order, evicting its oldest blocks past
 * a per-shard capacity. get_block reads a registered chunk's file first and falls back to the
 * cache only when that file is missing. An allocation failure while registering poisons the
 * registry, after which nonempty registrations, unregistrations and lookups all fail.
 * VelquinBitswapStore passes Bitswap's get and put_many through to the store.
 */
#include "core/blockstore/blockstore.hpp"
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace velquin {

namespace {
constexpr const char* kPoisoned = "bitswap registered chunk map lock poisoned";
}

BlockstoreError to_blockstore_error(ContextError error) { return BlockstoreError{std::move(error)}; }

// The total capacity is split evenly across the shards; a total smaller than kShardCount still
// gives each shard 1 byte.
VelquinBlockstore::VelquinBlockstore(std::size_t received_capacity_bytes)
    : shard_capacity_(std::max<std::size_t>(received_capacity_bytes / kShardCount, 1)) {}

Result<void> VelquinBlockstore::register_share(const std::string& share_cid, std::span<const std::string> chunk_cids,
                                               const std::filesystem::path& chunks_dir) {
  // Returns before the lock and the poison check, so an empty list succeeds even when the registry
  // is poisoned.
  if (chunk_cids.empty()) return {};
  std::unique_lock lock(registered_mutex_);
  if (poisoned_) return fail(kPoisoned);
  try {
    // Chunk i's file is chunks_dir/<i>.bin, for example index 3 gives 3.bin. insert_or_assign
    // hands a CID already registered by another share over to this one, and unregistering the
    // earlier share then leaves it in place.
    for (std::size_t i = 0; i < chunk_cids.size(); ++i) {
      registered_.insert_or_assign(chunk_cids[i],
                                   RegisteredChunk{share_cid, chunks_dir / (std::to_string(i) + ".bin")});
    }
  } catch (...) {
    // An allocation failed with part of the share inserted: readers could see half a share.
    poisoned_ = true;
    return fail(kPoisoned);
  }
  return {};
}

Result<std::uint64_t> VelquinBlockstore::unregister_share(const std::string& share_cid) {
  std::unique_lock lock(registered_mutex_);
  if (poisoned_) return fail(kPoisoned);
  // Scans the whole map. The result is the number of chunks dropped, and 0 for an unknown share.
  const auto removed = std::erase_if(registered_, [&](const auto& kv) { return kv.second.share_cid == share_cid; });
  return static_cast<std::uint64_t>(removed);
}

VelquinBlockstore::Shard& VelquinBlockstore::shard_for(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShardCount];
}

namespace {

// What reading a registered chunk's file gave: its whole content, or why not.
struct ChunkFile {
  // Set only on success, in which case missing is false and failure is empty.
  std::optional<p2p::BlockBytes> bytes;
  bool missing = false;  // no file at its path: the lookup goes on in memory
  ChunkReadFailure failure;
};

// The whole of a chunk file in a block buffer.
ChunkFile read_chunk_file(const std::filesystem::path& path) {
  const std::string context = "failed to read chunk file " + path.string();
  const auto failed = [&](ContextError cause, bool lasting) {
    return ChunkFile{std::nullopt, false, ChunkReadFailure{std::move(cause).context(context), lasting}};
  };
  // A failure is lasting when the error code says the file is gone.
  const auto failed_errno = [&](int err) {
    ContextError cause = os_error(err);
    const bool lasting = file_is_gone(cause.code());
    return failed(std::move(cause), lasting);
  };
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    const int err = errno;
    // Only these two errors count as missing, which lets get_block go on to the cache; the failure
    // is still reported to the hook.
    if (err == ENOENT || err == ENOTDIR) {
      return ChunkFile{std::nullopt, true,
                       ChunkReadFailure{ContextError("chunk file " + path.string() + " is missing"), true}};
    }
    return failed_errno(err);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return failed_errno(errno);
  // Opening a directory read-only succeeds, so it is caught here and reported as a failure rather
  // than as missing.
  if (S_ISDIR(st.st_mode)) return failed_errno(EISDIR);
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file of 10 bytes gets an 11-byte buffer. Reading 11 bytes means it grew, reading fewer than
  // 10 means it shrank.
  auto buf = p2p::make_block_buffer(size + 1);  // one byte more shows a file that grew
  auto n = read_full(f.get(), std::span(buf.get(), size + 1));
  if (!n) return failed_errno(n.error());
  const std::size_t got = *n;
  if (got < size) {
    // Cut short since it was opened: what is left is not the block.
    return failed(ContextError("chunk file " + path.string() + " ended after " + std::to_string(got) + " of its " +
                               std::to_string(size) + " bytes"),
                  true);
  }
  if (got > size) {
    // Changed under us: fall back to reading it whole.
    auto data = read_file_bytes(path);
    if (!data) {
      const bool lasting = file_is_gone(data.error().code());
      return failed(std::move(data.error()), lasting);
    }
    return ChunkFile{p2p::BlockBytes(std::move(*data)), false, {}};
  }
  // The buffer may be one byte longer than the data; the span limits the block to the got bytes.
  const std::span<const std::uint8_t> bytes(buf.get(), got);
  return ChunkFile{p2p::BlockBytes(std::move(buf), bytes), false, {}};
}

}  // namespace

Result<std::optional<RegisteredChunk>> VelquinBlockstore::registered_chunk(const std::string& key) const {
  std::shared_lock lock(registered_mutex_);
  if (poisoned_) return fail(kPoisoned);
  const auto it = registered_.find(key);
  // An unregistered key is an empty optional, not an error.
  if (it == registered_.end()) return std::optional<RegisteredChunk>{};
  return std::optional<RegisteredChunk>(it->second);
}

BlockstoreResult<std::optional<p2p::BlockBytes>> VelquinBlockstore::get_block(const p2p::Cid& cid) const {
  // Oversized digests are reported as absent without any lookup; put_many_verified drops them the
  // same way.
  if (cid.hash.digest.size() > kMaxDigestSize) return std::optional<p2p::BlockBytes>{};
  // The registry is keyed by the CID's text form, while the cache is keyed by its bytes.
  auto chunk = registered_chunk(cid.to_string());
  if (!chunk) return std::unexpected(to_blockstore_error(std::move(chunk.error())));
  if (*chunk) {
    ChunkFile file = read_chunk_file((*chunk)->chunk_path);
    if (file.bytes) return std::move(file.bytes);
    // Called for every failed read, missing files included, with the owning share's CID.
    if (unreadable_hook_) unreadable_hook_((*chunk)->share_cid, file.failure);
    if (!file.missing) return std::unexpected(to_blockstore_error(std::move(file.failure.error)));
  }

  const auto bytes = cid.to_bytes();
  const std::string key(bytes.begin(), bytes.end());
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.blocks.find(key);
  if (it == shard.blocks.end()) return std::optional<p2p::BlockBytes>{};
  return std::optional<p2p::BlockBytes>(it->second);
}

void VelquinBlockstore::put_many_verified(std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> blocks) {
  for (auto& [cid, data] : blocks) {
    if (cid.hash.digest.size() > kMaxDigestSize) continue;
    insert(cid, std::move(data));
  }
}

void VelquinBlockstore::insert(const p2p::Cid& cid, p2p::BlockBytes data) {
  const auto bytes = cid.to_bytes();
  std::string key(bytes.begin(), bytes.end());
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  // A block already held is left as it is, and its place in the eviction order is not refreshed.
  if (shard.blocks.contains(key)) return;
  // With a capacity of 100 and blocks A (60) then B (30), inserting 50 evicts A and stops at 80. A
  // block larger than the capacity still goes into an emptied shard, because the loop ends once
  // order is empty.
  while (!shard.order.empty() && shard.bytes + data.size() > shard_capacity_) {
    const auto old = shard.blocks.find(shard.order.front());
    if (old != shard.blocks.end()) {
      shard.bytes -= old->second.size();
      shard.blocks.erase(old);
    }
    shard.order.pop_front();
  }
  shard.bytes += data.size();
  shard.order.push_back(key);
  shard.blocks.emplace(std::move(key), std::move(data));
}

bool VelquinBlockstore::remove(const p2p::Cid& cid) {
  const auto bytes = cid.to_bytes();
  const std::string key(bytes.begin(), bytes.end());
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.blocks.find(key);
  if (it == shard.blocks.end()) return false;
  shard.bytes -= it->second.size();
  shard.blocks.erase(it);
  // Linear in the shard's order; the key is removed there too, so it is not evicted a second time
  // later.
  std::erase(shard.order, key);
  return true;
}

Result<std::optional<p2p::BlockBytes>> VelquinBitswapStore::get(const p2p::Cid& cid) {
  auto r = store_->get_block(cid);
  // Only the inner error is passed on to Bitswap.
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

Result<void> VelquinBitswapStore::put_many(std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> blocks) {
  // The Bitswap client hands over only blocks it rebuilt from their bytes.
  store_->put_many_verified(std::move(blocks));
  return {};
}

}  // namespace velquin
