// K-buckets keyed by XOR distance to the local PeerId.
//
// A peer's position is the SHA-256 of its binary peer id; bucket i holds the
// peers whose position shares exactly i leading bits with the local one
// (i = 0..255). The local peer shares all 256 bits and is never stored.
//
// Invariant: a bucket holds at most k entries, least recently seen first.
// A full bucket takes a new peer only by evicting its least recently seen
// disconnected entry; while every entry is connected the newcomer is refused
// (long-lived peers are kept, as Kademlia prefers).
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

// A point of the 256-bit key space: SHA-256 of a key's bytes.
using KadKey = std::array<std::uint8_t, 32>;

KadKey kad_key_of(std::span<const std::uint8_t> bytes);
inline KadKey kad_key_of(const PeerId& peer) { return kad_key_of(peer.bytes()); }
// XOR of two positions; compared lexicographically it orders peers by distance.
KadKey kad_distance(const KadKey& a, const KadKey& b);
// Number of leading bits `a` and `b` share (256 when equal).
unsigned common_prefix_length(const KadKey& a, const KadKey& b);

struct RoutingEntry {
  PeerId peer;
  KadKey key;
  std::vector<MultiaddrBytes> addrs;
  bool connected = false;
};

enum class RoutingUpdateKind : std::uint8_t {
  Inserted,    // new entry (possibly after evicting `evicted`)
  Updated,     // known peer: addresses merged, moved to most recently seen
  BucketFull,  // refused: every entry of its bucket is connected
  LocalPeer,   // refused: the local peer is never stored
};

struct RoutingUpdate {
  RoutingUpdateKind kind;
  std::optional<PeerId> evicted;
  bool addresses_changed = false;
};

class RoutingTable {
 public:
  // Requires: k > 0.
  RoutingTable(PeerId local, std::size_t k);

  const PeerId& local_peer() const { return local_; }
  const KadKey& local_key() const { return local_key_; }

  // Adds or refreshes `peer` with `addrs` (merged, duplicates dropped) and marks it
  // connected or not as given.
  RoutingUpdate update(const PeerId& peer, std::span<const MultiaddrBytes> addrs, bool connected);
  // Marks a known peer connected or disconnected; a disconnected entry may be evicted.
  void set_connected(const PeerId& peer, bool connected);
  bool remove(const PeerId& peer);

  const RoutingEntry* find(const PeerId& peer) const;
  // Up to `count` entries ordered by increasing XOR distance to `target`.
  std::vector<RoutingEntry> closest(const KadKey& target, std::size_t count) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  RoutingEntry* find_mut(const PeerId& peer, std::size_t* bucket);

  PeerId local_;
  KadKey local_key_;
  std::size_t k_;
  std::size_t size_ = 0;
  std::array<std::vector<RoutingEntry>, 256> buckets_;
};

}  // namespace p2p
