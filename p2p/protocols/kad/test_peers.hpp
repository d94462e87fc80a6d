// Peer ids and addresses for the Kademlia tests.
#pragma once

#include <openssl/rand.h>

#include <array>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/protocols/kad/kad_message.hpp"

namespace p2p::test {

// A random peer id (sha2-256 multihash of random bytes): its position in the key space is random.
inline PeerId random_peer() {
  std::array<std::uint8_t, 32> seed;
  RAND_bytes(seed.data(), seed.size());
  return PeerId::from_bytes(Multihash::sha2_256(seed).to_bytes()).value();
}

// /ip4/10.0.{n/256}.{n%256}/tcp/4311 in binary form.
inline MultiaddrBytes test_addr(unsigned n) {
  return {0x04, 10, 0, static_cast<std::uint8_t>(n / 256), static_cast<std::uint8_t>(n % 256), 0x06, 0x10, 0xd7};
}

inline KadBytes bytes_of(std::string_view s) { return KadBytes(s.begin(), s.end()); }

}  // namespace p2p::test
