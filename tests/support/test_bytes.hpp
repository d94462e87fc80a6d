// Test data for the p2p tests: reproducible byte patterns and Noise ciphers
// with fixed keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/security/noise.hpp"

namespace p2p::testing {

// `n` pseudo-random bytes (xorshift), the same for the same seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// A transport cipher keyed with 32 bytes of `fill`.
inline NoiseCipher fixed_key_cipher(std::uint8_t fill) {
  NoiseCipher c;
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  c.set_key(k);
  return c;
}

}  // namespace p2p::testing
