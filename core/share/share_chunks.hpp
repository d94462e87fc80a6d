// The one pass over a file being shared: the file is read once, in order; its
// bytes go to BLAKE3 in order (the manifest's file hash) and each 4 MiB chunk
// is encrypted in place (AES-256-GCM), named by the SHA2-256 CID of the
// encrypted bytes and written as "{index}.bin" in the share's chunk directory.
//
//   reader (the caller) ──► hash (in order) ──► encrypt + write (any order) ──► free buffers ──► readers
//
// The hashing and the encryption run on a SharePool that the program owns:
// a bounded set of workers and chunk buffers shared by every share in
// progress, so that several shares at once cost no more threads and memory
// than one.
//
//   SharePool pool({.workers = 4});                      // joined when it goes
//   std::stop_source stop;                                // stop.request_stop() cancels the share
//   auto chunks = compute_and_persist_chunks(src, chunk_size, key, seed, dir, size, pool, stop.get_token());
//
// Memory: at most SharePoolOptions::buffers chunk buffers (chunk_size + 16
// bytes each) across all shares, whatever the file sizes; nothing else grows
// with a file but its list of chunk identifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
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

struct SharePoolOptions {
  // Threads that hash and encrypt the chunks of every share in progress;
  // 0 picks from the machine (hardware threads - 2, from 1 to 6).
  unsigned workers = 0;
  // Chunk buffers that may exist at once across every share in progress; a
  // share's reader waits for one to come free. 0: workers + 3, enough to keep
  // every worker busy while the readers refill.
  std::size_t buffers = 0;
};

// The workers and chunk buffers of the share passes. Created by the program
// (or service) that runs shares, shared by all of them, joined when destroyed.
// Thread: compute_and_persist_chunks may use it from any number of threads at once.
class SharePool {
 public:
  explicit SharePool(SharePoolOptions options = {});
  // Joins the workers. Requires: no share pass is running on the pool.
  ~SharePool();
  SharePool(const SharePool&) = delete;
  SharePool& operator=(const SharePool&) = delete;

  // Workers actually started (fewer than asked when the system refused threads).
  unsigned workers() const;
  std::size_t buffers() const;

  // ---- implementation details below; do not rely on them
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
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
// expected {} bytes, read {}" ("read more" when it grew), "share cancelled"
// (a stop was requested through `stop`), "failed to start share workers" (the
// pool has none). Chunk files already written stay on disk; a chunk file is
// written whole or not at all before the pass returns.
// `written`, when given, counts the chunk files as they are written.
// Thread: blocks the caller (the reader) for the whole pass; the pool does
// the rest. Cancel: `stop` ends the pass after the read under way and the
// chunks already in the pool's hands.
[[nodiscard]] Result<ChunkedFile> compute_and_persist_chunks(
    const std::filesystem::path& source_path, std::uint64_t chunk_size, ByteView file_key,
    std::string_view content_nonce_seed, const std::filesystem::path& chunks_dir, std::uint64_t expected_size,
    SharePool& pool, std::stop_token stop = {}, std::atomic<std::uint64_t>* written = nullptr);

}  // namespace velquin
