/*
 * Checks a peer's manifest and computes the plain length of each chunk. Validation stops at the
 * first failed check, in this order: version, chunk-size range, chunk count, number of CIDs, file
 * hash, then the four base64 fields. Every failure is prefixed "invalid manifest:".
 */
#include "core/download/download_manifest.hpp"

#include <string>
#include <utility>

#include "base/utils.hpp"
#include "core/crypto/crypto.hpp"

namespace velquin {

// Example with file_size 10 and chunk_size 4: index 0 gives 4, index 1 gives 4, index 2 gives 2,
// and index 3 or above gives 0. A zero chunk_size yields 0 for every index.
std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index) {
  if (chunk_size == 0) return 0;
  // The product is taken in 128 bits so a huge index cannot wrap around to a start inside the
  // file.
  const unsigned __int128 start = static_cast<unsigned __int128>(index) * chunk_size;
  if (start >= file_size) return 0;
  // Here start < file_size, so narrowing back to 64 bits is exact.
  const std::uint64_t rest = file_size - static_cast<std::uint64_t>(start);
  return rest < chunk_size ? rest : chunk_size;
}

Result<void> validate_download_manifest(const ShareManifest& m) {
  const auto bad = [](std::string what) { return fail("invalid manifest: " + what); };
  if (m.version != 1) return bad("unsupported version " + std::to_string(m.version));
  if (m.chunk_size < kMinManifestChunkSize || m.chunk_size > kMaxManifestChunkSize) {
    return bad("chunk_size " + std::to_string(m.chunk_size) + " is outside " + std::to_string(kMinManifestChunkSize) +
               " to " + std::to_string(kMaxManifestChunkSize));
  }
  // The range check above guarantees chunk_size is nonzero. This ceiling never overflows, unlike
  // adding chunk_size - 1 first. Examples: file_size 65537 with chunk_size 65536 gives 2, and
  // file_size 0 gives 0 chunks.
  const std::uint64_t want_chunks = m.file_size / m.chunk_size + (m.file_size % m.chunk_size != 0 ? 1 : 0);
  if (m.chunk_count != want_chunks) {
    return bad("chunk_count " + std::to_string(m.chunk_count) + " does not match file_size " +
               std::to_string(m.file_size) + " and chunk_size " + std::to_string(m.chunk_size));
  }
  if (m.chunk_cids.size() != m.chunk_count) {
    return bad(std::to_string(m.chunk_cids.size()) + " chunk_cids for chunk_count " + std::to_string(m.chunk_count));
  }
  if (!is_lower_hex(m.file_hash, 64)) return bad("file_hash is not 64 lower-case hexadecimal digits");
  const std::pair<const char*, const std::string*> b64[] = {{"kdf_salt", &m.kdf_salt},
                                                            {"wrapped_file_key", &m.wrapped_file_key},
                                                            {"content_nonce_seed", &m.content_nonce_seed},
                                                            {"encrypted_file_name", &m.encrypted_file_name}};
  // The decoded bytes are discarded; only decodability is checked, and the failing field's name is
  // added as context.
  for (const auto& [field, value] : b64) {
    auto decoded = decode_bytes(*value);
    if (!decoded) return std::unexpected(std::move(decoded.error()).context("invalid manifest: " + std::string(field)));
  }
  return {};
}

}  // namespace velquin
