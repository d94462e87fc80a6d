// Chunk writing without the runtime lock: the ticket that the first locked
// step hands out and the decrypt-and-write step that needs no lock.
//
//   auto ticket = rt.begin_chunk_write(id, index, data.size());   // lock held
//   auto n = write_chunk_data(*ticket, data);                      // no lock
//   auto done = rt.finish_chunk_write(*ticket, n);                 // lock held
//
// finish_chunk_write moves the file into place after the last chunk, which
// is a copy when the final directory is on another file system. A caller that
// must not copy under the lock records the chunk with record_chunk_write and,
// when the move is due, runs the three steps of download_move.hpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/error.hpp"
#include "core/crypto/crypto.hpp"
#include "core/download/download_records.hpp"

namespace velquin {

// What a task needs to take chunks, kept by the runtime between chunks so that
// a chunk costs no manifest read, key read or row count. Everything but
// `completed` is fixed once built; `completed` is changed only under the
// runtime lock.
struct DownloadTaskContext {
  std::int64_t task_id = 0;
  std::filesystem::path temp_file_path;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t file_size = 0;
  std::string content_nonce_seed;
  FileKey file_key;
  int fd = -1;  // the temporary file, open read-write
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_set<std::uint64_t> completed;  // indexes recorded with completed = 1

  DownloadTaskContext() = default;
  DownloadTaskContext(const DownloadTaskContext&) = delete;
  DownloadTaskContext& operator=(const DownloadTaskContext&) = delete;
  ~DownloadTaskContext();
};

// The outcome of the first locked step of a chunk write. With `context` null
// the task no longer takes chunks ("verifying" or "completed") and the write
// is a no-op reported with `status`.
struct ChunkWriteTicket {
  std::int64_t task_id = 0;
  std::uint64_t chunk_index = 0;
  std::shared_ptr<DownloadTaskContext> context;
  std::filesystem::path temp_file_path;
  DownloadState status = DownloadState::Downloading;
};

// The outcome of recording a written chunk (AppRuntime::record_chunk_write).
// `move_due`: this was the task's last chunk; its file is to be moved into
// place next (see download_move.hpp).
struct RecordedChunk {
  ChunkWriteResult result;
  bool move_due = false;
};

// Decrypts one received chunk and writes it at index × chunk_size of the
// task's temporary file (one positioned write). Returns the plain length.
// Thread: any; needs no runtime lock. Errors: "failed to decrypt chunk {}"
// (nothing written), the system error of the write.
[[nodiscard]] Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data);

}  // namespace velquin
