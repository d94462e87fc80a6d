// Peer ids and addresses for the Kademlia tests.
#pragma once

#include <openssl/rand.h>

#include <array>
#include <random>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/kad/kad_message.hpp"
#include "p2p/protocols/kad/routing_table.hpp"

namespace p2p::test {

// A random peer id (sha2-256 multihash of random bytes): its position in the key space is random.
inline PeerId random_peer() {
  std::array<std::uint8_t, 32> seed;
  RAND_bytes(seed.data(), seed.size());
  return PeerId::from_bytes(Multihash::sha2_256(seed).to_bytes()).value();
}

// The same drawn from `gen`: a generator seeded alike yields the same peers, so
// that a run whose outcome depends on the peers' positions can be replayed.
inline PeerId random_peer(std::mt19937_64& gen) {
  std::array<std::uint8_t, 32> seed;
  for (auto& b : seed) b = static_cast<std::uint8_t>(gen());
  return PeerId::from_bytes(Multihash::sha2_256(seed).to_bytes()).value();
}

// A random peer whose position lies in bucket `bucket` of the table around
// `local` (one try in 2^(bucket+1) lands there).
inline PeerId peer_in_bucket(const PeerId& local, unsigned bucket) {
  const KadKey local_key = kad_key_of(local);
  for (;;) {
    PeerId p = random_peer();
    if (common_prefix_length(local_key, kad_key_of(p)) == bucket) return p;
  }
}

// /ip4/10.0.{n/256}.{n%256}/tcp/4311 in binary form.
inline MultiaddrBytes test_addr(unsigned n) {
  return {0x04, 10, 0, static_cast<std::uint8_t>(n / 256), static_cast<std::uint8_t>(n % 256), 0x06, 0x10, 0xd7};
}

inline KadBytes bytes_of(std::string_view s) { return KadBytes(s.begin(), s.end()); }

}  // namespace p2p::test
