// Test support: another program filling a disk to its last byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velquin::testing {

// Fills the file system of `dir` with the file `dir/name` until not one byte
// more can be written, and returns its path (removing it gives the room
// back). Errors: the text of the system call that failed, as an empty path
// and `*error` set.
inline std::filesystem::path fill_disk(const std::filesystem::path& dir, std::string* error,
                                       const std::string& name = "filler") {
  const std::filesystem::path file = dir / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "open " + file.string() + ": " + std::strerror(errno);
    return {};
  }
  // Large pieces, then smaller ones down to single bytes, until the disk takes none.
  std::vector<char> zeros(1 << 20, 0);
  off_t at = 0;
  for (std::size_t piece = zeros.size(); piece > 0; piece /= 2) {
    for (;;) {
      const ssize_t n = ::pwrite(fd, zeros.data(), piece, at);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) {
        *error = std::string("write: ") + std::strerror(errno);
        ::close(fd);
        return {};
      }
      break;
    }
  }
  ::close(fd);
  return file;
}

}  // namespace velquin::testing
