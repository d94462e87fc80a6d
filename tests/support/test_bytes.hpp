// Test data for every layer's tests: reproducible pseudo-random bytes
// (xorshift32), the same for the same seed, as a whole buffer, as text, or
// streamed into a file of any size without holding it in memory. Includes
// nothing of ours, so that base, p2p and core tests can all use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace velquin::testing {

// The byte sequence of `pattern`, produced piece by piece: fill() continues
// where the previous call stopped.
class PatternGenerator {
 public:
  explicit PatternGenerator(std::uint32_t seed) : x_(seed * 2654435761u + 1) {}
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      b = static_cast<std::uint8_t>(x_);
    }
  }

 private:
  std::uint32_t x_;
};

// `n` pseudo-random bytes, the same for the same seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  PatternGenerator(seed).fill(v);
  return v;
}

// The same bytes as a string.
inline std::string pattern_text(std::size_t n, std::uint32_t seed) {
  const auto v = pattern(n, seed);
  return std::string(v.begin(), v.end());
}

// Writes `size` pseudo-random bytes, the same for the same seed, to `path`
// (replacing it) in 1 MiB pieces; false when the file cannot be written.
// Incompressible and without repeats, as the benchmarks' data must be. The
// bytes are xorshift64 words, eight bytes a step (not pattern()'s bytes):
// files of gigabytes are written this way, by sanitized builds too, where a
// step per byte costs seconds per hundred megabytes.
inline bool write_pattern_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::uint64_t x = seed | 1;
  for (std::uint64_t done = 0; done < size && out;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  out.close();
  return static_cast<bool>(out);
}

}  // namespace velquin::testing

namespace p2p::testing {
using velquin::testing::pattern;
}  // namespace p2p::testing
