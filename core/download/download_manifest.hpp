// What a download takes from a peer's manifest: the checks a manifest passes
// before a task is built on it, and the length of each chunk.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "core/records/manifest.hpp"

namespace velquin {

// Largest chunk size accepted in a manifest from a peer (16 MiB).
inline constexpr std::uint64_t kMaxManifestChunkSize = 16777216;
// Smallest chunk size accepted in a manifest from a peer (64 KiB; our own
// shares use 4 MiB, so any sender of ours passes with room to spare). A
// download pays a fixed cost per chunk whatever its size: a CID in the
// manifest, a block request, a database row, a 16-byte tag, an entry in the
// missing list, a few hundred bytes in all. At 64 KiB that stays under half a
// percent of the data moved; chunks of a few bytes would cost far more than
// the data itself.
inline constexpr std::uint64_t kMinManifestChunkSize = 65536;

// Refuses a manifest from a peer that would make a task unworkable or unsafe:
// version 1; chunk_size 64 KiB … 16 MiB; chunk_count = ceil(file_size / chunk_size)
// and equal to the number of chunk_cids (a chunk is fetched by its CID, so
// every chunk needs one; this also bounds chunk_count by the bytes the peer
// actually sent); file_hash of 64
// lower-case hexadecimal digits; kdf_salt, wrapped_file_key,
// content_nonce_seed and encrypted_file_name valid base64.
// Errors: "invalid manifest: {what}".
[[nodiscard]] Result<void> validate_download_manifest(const ShareManifest& m);

// Refuses a download identifier that could not name files: it names the
// cached manifest and the task's files, so it must be one plain path
// component of at most 128 bytes without control characters.
// Errors: "invalid CID {}".
[[nodiscard]] Result<void> check_download_cid(const std::string& cid);

// Plain length of chunk `index` of a file cut into `chunk_size` pieces.
std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index);

}  // namespace velquin
