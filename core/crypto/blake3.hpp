// BLAKE3 hashing (32-byte digests), incremental or in one call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/utils.hpp"

namespace velquin {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(ByteView data);
  [[nodiscard]] Blake3Digest finalize() const;
  [[nodiscard]] std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Blake3Digest blake3(ByteView data);
// Lower-case hex of the BLAKE3 digest (64 characters).
[[nodiscard]] std::string blake3_hex(ByteView data);

}  // namespace velquin
