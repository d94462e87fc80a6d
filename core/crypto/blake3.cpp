/*
 * Wraps the BLAKE3 C hasher in a heap-held State so the header needs no blake3.h. The one-shot
 * blake3 and both hex forms all run through one Blake3Hasher's update and finalize.
 */
#include "core/crypto/blake3.hpp"

#include <blake3.h>

namespace velquin {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(ByteView data) { blake3_hasher_update(&state_->h, data.data(), data.size()); }

// The C library's finalize leaves the hasher state unchanged, so this can be const and further
// update calls may follow.
Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return hex_encode(finalize()); }

Blake3Digest blake3(ByteView data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

std::string blake3_hex(ByteView data) { return hex_encode(blake3(data)); }

}  // namespace velquin
