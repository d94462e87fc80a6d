#include "core/download/chunk_write.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"

namespace velquin {

DownloadTaskContext::~DownloadTaskContext() {
  if (fd >= 0) ::close(fd);
}

Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data) {
  const DownloadTaskContext* ctx = ticket.context.get();
  if (!ctx) return 0;
  if (data.size() < kGcmTagLen) return fail("failed to decrypt chunk " + std::to_string(ticket.chunk_index));
  // One buffer per thread, reused: a chunk costs no allocation and no fresh pages.
  thread_local Bytes plain;
  plain.resize(data.size() - kGcmTagLen);
  VQ_TRY(decrypt_chunk_into(ctx->file_key.view(), ctx->content_nonce_seed, ticket.chunk_index, data, plain));
  const std::uint64_t offset = ticket.chunk_index * ctx->chunk_size;  // index < chunk_count: no overflow
  std::size_t done = 0;
  while (done < plain.size()) {
    const ssize_t n = ::pwrite(ctx->fd, plain.data() + done, plain.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint64_t>(plain.size());
}

}  // namespace velquin
