// What a block store holds, seen through its public lookup: for tests of
// received blocks (nothing registered under the CIDs they ask about).
#pragma once

#include <cstddef>
#include <span>

#include "core/blockstore/blockstore.hpp"

namespace velquin::testing {

// Whether a lookup of `cid` finds a block.
inline bool holds_block(const VelquinBlockstore& store, const p2p::Cid& cid) {
  auto b = store.get_block(cid);
  return b && *b;
}

// The bytes of the blocks of `cids` that a lookup finds, in all.
inline std::size_t held_bytes(const VelquinBlockstore& store, std::span<const p2p::Cid> cids) {
  std::size_t total = 0;
  for (const auto& cid : cids) {
    if (auto b = store.get_block(cid); b && *b) total += (*b)->size();
  }
  return total;
}

}  // namespace velquin::testing
