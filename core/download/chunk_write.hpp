// Chunk writing without the runtime lock: the ticket that the first locked
// step hands out and the decrypt-and-write step that needs no lock.
//
//   auto ticket = downloads.begin_chunk_write(id, index, data.size());  // lock held
//   auto n = write_chunk_data(*ticket, data);                           // no lock
//   auto recorded = downloads.record_chunk_write(*ticket, *n);          // lock held
//
// On the event loop the first step is asked with FileAccess::None: it then
// makes no file-system call, and a task whose context (its open temporary
// file) is not built yet gets a ticket with `needs_context`, to be begun
// again with FileAccess::Allowed off the loop. Every check that looks at the
// disk (the free space, the temporary file still in place) is the write's.
//
// After the last chunk the record says the move into place is due: the three
// steps of download_move.hpp, of which the middle one (a copy when the final
// directory is on another file system) runs without the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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
  // Held across each write to `fd`: the chunks of a task are decrypted side by
  // side but written one at a time (see write_chunk_data).
  mutable std::mutex write_turn;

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
  // Asked with FileAccess::None, the task had no context yet: nothing was
  // checked; begin again with file access.
  bool needs_context = false;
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
// First checks that the file at the temporary path is still the one the
// context holds open; then, in the task's write turn (so that chunks written
// side by side each see the others' room taken), that the file system has
// room for one more chunk beside the margin.
// Thread: any; needs no runtime lock. Errors (nothing written but by the
// last): "temporary file {} of download task {} was replaced" (code
// ESTALE: drop the context and write again), "failed to decrypt chunk {}",
// "insufficient disk space: {} available, need at least {}", the system
// error of the write.
[[nodiscard]] Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data);

// The error of write_chunk_data for a temporary file removed or replaced
// under the task's context.
[[nodiscard]] bool is_replaced_temp_file(const ContextError& error);

}  // namespace velquin
