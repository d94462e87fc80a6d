// The one pass over a file being shared: the file is read once, in order; a
// hasher thread feeds every byte to BLAKE3 (the manifest's file hash) and a
// bounded pool of workers encrypts each 4 MiB chunk in place (AES-256-GCM),
// names it by the SHA2-256 CID of the encrypted bytes and writes it as
// "{index}.bin" in the share's chunk directory.
//
//   reader ──► hasher (in order) ──► workers (any order) ──► free buffers ──► reader
//
// Memory: at most workers + 3 chunk buffers (chunk_size + 16 bytes each),
// whatever the file size; nothing else grows with the file but the list of
// chunk identifiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/utils.hpp"

namespace velquin {

struct ChunkedFile {
  std::vector<std::string> chunk_cids;  // chunk order; CIDv1 raw sha2-256, base32 "b..." text
  std::string file_hash;                // lower-case hex BLAKE3 of the plain bytes read
  std::uint64_t file_size = 0;          // bytes actually read
};

struct ChunkingOptions {
  // Encrypting threads; 0 picks from the machine (hardware threads - 2, 1..6).
  unsigned workers = 0;
};

// Reads `source_path` once and writes its encrypted chunks into `chunks_dir`
// (created with missing parents). The file must still hold exactly
// `expected_size` bytes: a file that grew or shrank since it was measured fails
// rather than yield a manifest that disagrees with its chunks. Reads fill each
// chunk fully except at the end of the file.
//
// Errors: "failed to create chunks dir {}", "failed to open source file {}",
// a read error (the operating system's, no context), an encryption error,
// "failed to write chunk {}", "source file {} changed size while being shared:
// expected {} bytes, read {}" ("read more" when it grew). Chunk files already
// written stay on disk.
// Thread: blocks the caller for the whole pass; touches nothing but its inputs.
[[nodiscard]] Result<ChunkedFile> compute_and_persist_chunks(const std::filesystem::path& source_path,
                                                             std::uint64_t chunk_size, ByteView file_key,
                                                             std::string_view content_nonce_seed,
                                                             const std::filesystem::path& chunks_dir,
                                                             std::uint64_t expected_size,
                                                             ChunkingOptions options = {});

}  // namespace velquin
