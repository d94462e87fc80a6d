// The block store behind the node's Bitswap component.
//
// Two halves:
//   * registered chunks: for every chunk of an active share, the chunk CID text
//     (CIDv1, raw, SHA2-256, base32 lower case with the "b" prefix) maps to the
//     chunk file that holds it; the file is read whenever the block is asked for.
//   * received blocks: blocks that peers sent during downloads, held in memory
//     in a sharded map. A block is stored only when its bytes hash to its CID's
//     multihash. The download drops a block with `remove` once it is written to
//     its file, and the store never holds more than its capacity: when a shard is
//     full its oldest blocks are evicted first.
//
// Lookups answer from a registered chunk file first, then from memory.
//
//   auto store = std::make_shared<VelquinBlockstore>();
//   VQ_TRY(store->register_share(cid, manifest.chunk_cids, chunks_dir));
//   auto block = store->get_block(p2p::Cid::parse(text).value());
//
// Thread: every operation is safe from any thread. The registered-chunk map is
// behind a reader-writer lock that no file operation ever holds; each received-
// block shard has its own mutex. The two halves are never locked together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/utils.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/bitswap/block_store.hpp"

namespace velquin {

// The block-store interface's one error kind: an unrecoverable storage
// failure, with its whole chain of causes (and the root cause's code).
struct BlockstoreError {
  ContextError error;
  // The outermost text.
  [[nodiscard]] const std::string& message() const { return error.what(); }
  friend bool operator==(const BlockstoreError&, const BlockstoreError&) = default;
};
template <class T>
using BlockstoreResult = std::expected<T, BlockstoreError>;

// The error, its whole chain kept, as a storage failure.
BlockstoreError to_blockstore_error(ContextError error);

// A registered chunk's file that a lookup could not read.
struct ChunkReadFailure {
  ContextError error;
  // The file is gone or damaged: missing, a directory in its place, or
  // shorter than the size it had when it was opened. That lasts: its share
  // cannot be served as it stands. False: the read failed just now
  // (descriptors exhausted, an I/O error, access refused), which says nothing
  // about the file; only that lookup is answered "not held".
  bool lasting = false;
};

struct RegisteredChunk {
  std::string share_cid;             // the share identifier it was registered under
  std::filesystem::path chunk_path;  // chunks_dir / "{index}.bin"
};

class VelquinBlockstore {
 public:
  // Received blocks are held up to this many bytes in all.
  static constexpr std::size_t kDefaultReceivedCapacity = 256u << 20;
  static constexpr std::size_t kShardCount = 8;
  // CIDs whose multihash digest is longer are neither stored nor found.
  static constexpr std::size_t kMaxDigestSize = 64;

  explicit VelquinBlockstore(std::size_t received_capacity_bytes = kDefaultReceivedCapacity);

  VelquinBlockstore(const VelquinBlockstore&) = delete;
  VelquinBlockstore& operator=(const VelquinBlockstore&) = delete;

  // Registers chunk i of `chunk_cids` as chunks_dir / "{i}.bin" under `share_cid`,
  // all under one hold of the write lock; the latest registration of a CID wins.
  // An empty list succeeds without touching the map. Files are not looked at.
  // Errors: "bitswap registered chunk map lock poisoned".
  [[nodiscard]] Result<void> register_share(const std::string& share_cid, std::span<const std::string> chunk_cids,
                                            const std::filesystem::path& chunks_dir);
  // Removes every registered chunk whose share_cid equals `share_cid`; returns how many.
  // Errors: "bitswap registered chunk map lock poisoned".
  [[nodiscard]] Result<std::uint64_t> unregister_share(const std::string& share_cid);
  // Bitswap interface: a registered chunk (by the CID's canonical text form),
  // else a received block, else nullopt. A registered chunk whose file is
  // missing is looked up in memory; one whose file is there but cannot be
  // read whole is an error and memory is not consulted. No copies: a chunk
  // file is read straight into a block buffer and a received block is shared.
  [[nodiscard]] BlockstoreResult<std::optional<p2p::BlockBytes>> get_block(const p2p::Cid& cid) const;
  // Stores every received block whose CID is not held yet (a held block keeps
  // its first bytes), sharing its bytes; a block whose digest is over
  // kMaxDigestSize is dropped. Requires: each block's bytes were checked
  // against its CID (the Bitswap client rebuilds every received block's CID
  // from its bytes); the store does not hash them again.
  void put_many_verified(std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> blocks);

  // Drops a received block (a download calls it once the chunk is in its file).
  // Returns whether a block was held.
  bool remove(const p2p::Cid& cid);

  // Told of every lookup that could not read a registered chunk's file: the
  // share it was registered under, and why. Called on the thread of the
  // lookup; must not block.
  using UnreadableChunkHook = std::function<void(const std::string& share_cid, const ChunkReadFailure& failure)>;
  // Requires: set before the store serves its first lookup, and not again.
  void on_unreadable_chunk(UnreadableChunkHook hook) { unreadable_hook_ = std::move(hook); }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, p2p::BlockBytes> blocks;  // binary CID -> block
    std::deque<std::string> order;                            // insertion order, for eviction
    std::size_t bytes = 0;
  };
  Shard& shard_for(const std::string& key) const;
  Result<std::optional<RegisteredChunk>> registered_chunk(const std::string& key) const;
  void insert(const p2p::Cid& cid, p2p::BlockBytes data);

  std::size_t shard_capacity_;
  mutable Shard shards_[kShardCount];

  mutable std::shared_mutex registered_mutex_;
  bool poisoned_ = false;  // set when a writer failed part-way; never cleared
  std::unordered_map<std::string, RegisteredChunk> registered_;
  UnreadableChunkHook unreadable_hook_;
};

// The node's store as the Bitswap component's block store: lookups go to
// VelquinBlockstore::get_block (a storage failure becomes an error carrying its
// whole chain), received blocks to put_many_verified. Holds the store's second owner.
class VelquinBitswapStore final : public p2p::BlockStore {
 public:
  // Requires: `store` is not null.
  explicit VelquinBitswapStore(std::shared_ptr<VelquinBlockstore> store) : store_(std::move(store)) {}

  [[nodiscard]] Result<std::optional<p2p::BlockBytes>> get(const p2p::Cid& cid) override;
  [[nodiscard]] Result<void> put_many(std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> blocks) override;
  bool concurrent_get() const override { return true; }

  const std::shared_ptr<VelquinBlockstore>& blockstore() const { return store_; }

 private:
  std::shared_ptr<VelquinBlockstore> store_;
};

}  // namespace velquin
