// The block store Bitswap serves from and keeps received blocks in.
// The node's store (chunk files of its shares plus blocks received) implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"

namespace p2p {

// Thread: called from the Bitswap cores' owner; an implementation shared with
// other threads does its own locking.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // The block's bytes (shared, not copied), or nothing when it is not held.
  // Errors: a storage failure (Bitswap then treats the block as not held).
  [[nodiscard]] virtual velquin::Result<std::optional<BlockBytes>> get(const Cid& cid) = 0;
  // Keeps received blocks, each already checked against its CID. A block already
  // held keeps its first bytes.
  [[nodiscard]] virtual velquin::Result<void> put_many(std::vector<std::pair<Cid, BlockBytes>> blocks) = 0;
  // Whether get() may be called from other threads at the same time as any
  // call from the owner's; Bitswap then reads blocks that peers want ahead,
  // off its owner's thread. Default: no.
  virtual bool concurrent_get() const { return false; }
};

}  // namespace p2p
