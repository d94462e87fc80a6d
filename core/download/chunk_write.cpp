#include "core/download/chunk_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "core/download/disk_space.hpp"

namespace velquin {

DownloadTaskContext::~DownloadTaskContext() {
  if (fd >= 0) ::close(fd);
}

bool is_replaced_temp_file(const ContextError& error) {
  return error.code() == std::error_code(ESTALE, std::generic_category());
}

Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data) {
  const DownloadTaskContext* ctx = ticket.context.get();
  if (!ctx) return 0;
  // Still the same temporary file? Another file in its place (or none) means
  // it was removed under us: a write through the old descriptor would go nowhere.
  struct stat st {};
  if (::stat(ctx->temp_file_path.c_str(), &st) != 0 || st.st_dev != ctx->dev || st.st_ino != ctx->ino) {
    return std::unexpected(ContextError("temporary file " + ctx->temp_file_path.string() + " of download task " +
                                            std::to_string(ctx->task_id) + " was replaced",
                                        std::error_code(ESTALE, std::generic_category())));
  }
  if (data.size() < kGcmTagLen) return fail("failed to decrypt chunk " + std::to_string(ticket.chunk_index));
  // One buffer per thread, reused: a chunk costs no allocation and no fresh pages.
  thread_local Bytes plain;
  plain.resize(data.size() - kGcmTagLen);
  VQ_TRY(decrypt_chunk_into(ctx->file_key.view(), ctx->content_nonce_seed, ticket.chunk_index, data, plain));
  const std::uint64_t offset = ticket.chunk_index * ctx->chunk_size;  // index < chunk_count: no overflow
  // The file system writes to one file one writer at a time (ext4 holds the
  // inode's lock across a write), and threads that wait for it in the kernel
  // spin there: four chunk writers to one file on ext4 burnt three cores
  // waiting for each other. They take turns here instead, asleep.
  std::lock_guard turn(ctx->write_turn);
  // The room is measured in the turn, right before the write. Measured
  // before the decryption, the chunks of a window decrypted side by side all
  // saw the room of none of them written, and together took the margin that
  // keeps the database writable (eight 1 MiB chunks on 12 MiB free left 4).
  if (ctx->temp_file_path.has_parent_path()) VQ_TRY(check_chunk_space(ctx->temp_file_path, ctx->chunk_size));
  std::size_t done = 0;
  while (done < plain.size()) {
    const ssize_t n = ::pwrite(ctx->fd, plain.data() + done, plain.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint64_t>(plain.size());
}

}  // namespace velquin
