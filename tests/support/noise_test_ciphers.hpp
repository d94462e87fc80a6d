// Noise transport ciphers with fixed keys, for p2p tests that need both ends
// of an encrypted transport without a handshake.
#pragma once

#include <array>
#include <cstdint>

#include "p2p/security/noise.hpp"
#include "tests/support/test_bytes.hpp"

namespace p2p::testing {

// A transport cipher keyed with 32 bytes of `fill`.
inline NoiseCipher fixed_key_cipher(std::uint8_t fill) {
  NoiseCipher c;
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  c.set_key(k);
  return c;
}

}  // namespace p2p::testing
