/*
 * Builds, serializes and checks multihashes in the <varint code><varint length><digest> form.
 * sha2_256 and identity construct values, and to_bytes frames them with varint_append. read parses
 * one multihash from the front of a buffer with varint_decode, and from_bytes is read plus a check
 * that nothing trails it. matches recomputes or compares the digest, but only for the two codes
 * built here.
 */
#include "p2p/multiformats/multihash.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "p2p/multiformats/varint.hpp"

namespace p2p {

Multihash Multihash::sha2_256(std::span<const std::uint8_t> data) {
  Multihash m;
  m.code = static_cast<std::uint64_t>(MultihashCode::Sha2_256);
  m.digest.resize(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), m.digest.data());
  return m;
}

Multihash Multihash::identity(std::span<const std::uint8_t> data) {
  Multihash m;
  m.code = static_cast<std::uint64_t>(MultihashCode::Identity);
  m.digest.assign(data.begin(), data.end());
  return m;
}

std::vector<std::uint8_t> Multihash::to_bytes() const {
  std::vector<std::uint8_t> out;
  // The reservation covers the digest plus a few header bytes; a sha2-256 multihash is exactly 34
  // bytes: 0x12, 0x20 (32), then the digest.
  out.reserve(digest.size() + 4);
  varint_append(out, code);
  varint_append(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<Multihash> Multihash::read(std::span<const std::uint8_t> in, std::size_t& consumed) {
  auto code = varint_decode(in);
  if (!code) return std::nullopt;
  auto len = varint_decode(in.subspan(code->length));
  if (!len) return std::nullopt;
  const std::size_t header = code->length + len->length;
  // Both varints were decoded from `in`, so header never exceeds in.size() and the subtraction
  // cannot wrap; the digest must fit in what remains.
  if (len->value > in.size() - header) return std::nullopt;
  // Other codes accept any length; only sha2-256 is held to its 32-byte digest.
  if (code->value == static_cast<std::uint64_t>(MultihashCode::Sha2_256) && len->value != 32) return std::nullopt;
  Multihash m;
  m.code = code->value;
  m.digest.assign(in.begin() + static_cast<std::ptrdiff_t>(header),
                  in.begin() + static_cast<std::ptrdiff_t>(header + len->value));
  consumed = header + static_cast<std::size_t>(len->value);
  return m;
}

std::optional<Multihash> Multihash::from_bytes(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  auto m = read(in, used);
  // read alone tolerates trailing bytes; here a truncated multihash, or any byte after it, fails.
  if (!m || used != in.size()) return std::nullopt;
  return m;
}

bool Multihash::matches(std::span<const std::uint8_t> data) const {
  switch (static_cast<MultihashCode>(code)) {
    case MultihashCode::Sha2_256: {
      if (digest.size() != SHA256_DIGEST_LENGTH) return false;
      std::uint8_t d[SHA256_DIGEST_LENGTH];
      SHA256(data.data(), data.size(), d);
      return std::equal(digest.begin(), digest.end(), d);
    }
    case MultihashCode::Identity: return std::ranges::equal(digest, data);
  }
  // A code other than the two cases above never matches.
  return false;
}

}  // namespace p2p
