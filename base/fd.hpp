// File descriptors and the read/write loops every file operation goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>
#include <filesystem>
#include <utility>

#include "base/error.hpp"
#include "base/utils.hpp"

namespace velquin {

// Owns a file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close()'s own result (0, or -1 with errno set).
  int close();
  void reset();

 private:
  int fd_;
};

// An operating-system error as text: "No such file or directory (os error 2)",
// with code() the errno in std::generic_category().
ContextError os_error(int err);
ContextError os_error(const std::error_code& ec);

// Whether a failure to open or read a file with `code` says that the file is
// not there: no such entry, a path through something that is not a
// directory, a directory in its place. That stays so until the file is put
// back. Any other failure (descriptors exhausted, an I/O error, access
// refused) may pass, and says nothing about the file.
[[nodiscard]] bool file_is_gone(const std::error_code& code);

// Reads from `fd` until `buf` is full or the file ends, going on after
// short reads and EINTR; the count read, or errno.
[[nodiscard]] std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf);
// Writes all of `data` to `fd`, going on after short writes and EINTR; errno on failure.
[[nodiscard]] std::expected<void, int> write_all(int fd, ByteView data);

// Reads a whole file.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// As read_file, into bytes.
[[nodiscard]] Result<Bytes> read_file_bytes(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that readers and crashes see either the old
// contents or the new ones, never a torn file. The directory must exist.
// The file is created with `mode` (before the umask) and never exists with
// wider permissions, even for a moment.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data, mode_t mode = 0644);

// Modes of what only the node's own user may open: its home and the
// directories in it, its configuration, key, database and token.
inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` and every missing ancestor, each new directory with `mode`
// (before the umask, which can only narrow it: 0700 stays the owner's alone
// under umask 000); directories that exist are left as they are.
// Errors: the system error of the mkdir that failed; EEXIST when something
// that is not a directory stands at `dir` itself.
[[nodiscard]] Result<void> create_directories_with_mode(const std::filesystem::path& dir, mode_t mode);

}  // namespace velquin
