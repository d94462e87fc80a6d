/*
 * Wraps POSIX file calls as Result-returning helpers; each failing errno becomes a ContextError
 * through os_error, which keeps the errno as a generic_category code. In this file only read_full
 * and write_all call read and write; they loop past short transfers and EINTR, and the whole-file
 * reader and write_file_atomic build on them. A UniqueFd closes each descriptor on every return
 * path. create_directories_with_mode recurses up the path only when mkdir reports a missing
 * ancestor.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquin {

ContextError os_error(int err) {
  return ContextError(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
                      std::error_code(err, std::generic_category()));
}

ContextError os_error(const std::error_code& ec) {
  // Codes in the generic or system category carry an errno value and are rebuilt through the errno
  // form; any other category keeps its own message and code.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return ContextError(ec.message(), ec);
}

bool file_is_gone(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
         code == std::errc::is_a_directory;
}

int UniqueFd::close() {
  // fd_ is cleared even when close fails, so reset and the destructor never close the same number
  // a second time.
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // An interrupted read is retried at the same offset; errno is read before any other call can
      // change it.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // End of file returns a short count, e.g. 3 for a 10-byte buffer; callers read a short count
    // as the end.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, int> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A short write moves the view on by n bytes, so the next write starts at the first unwritten
    // byte.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Reads a whole file straight into `out` (sized from fstat, grown if the file
// grows meanwhile).
template <class Buffer>
Result<Buffer> read_whole_file(const std::filesystem::path& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  Buffer out;
  // Pipes and other non-regular files report no usable size, so they start empty and grow below.
  out.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t size = 0;
  for (;;) {
    // Example: a 100-byte file fills the first 100 bytes, then grows to 65536 for one more read
    // that returns 0; 100 < 65536 ends the loop and resize trims to 100. An empty file also grows
    // once and reads 0.
    if (size == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    auto n = read_full(f.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()) + size, out.size() - size));
    if (!n) return std::unexpected(os_error(n.error()));
    size += *n;
    if (size < out.size()) break;  // the end of the file
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_whole_file<std::string>(path); }

Result<Bytes> read_file_bytes(const std::filesystem::path& path) { return read_whole_file<Bytes>(path); }

Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data, mode_t mode) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::uint8_t tag[6];
  fill_random(tag);
  // Six random bytes in the name keep concurrent writers from sharing a temporary; O_EXCL below
  // turns a clash into an error, not a shared file.
  const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(tag));
  {
    // The descriptor is closed when this block ends, before the rename.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.get() < 0) return std::unexpected(os_error(errno));
    if (auto w = write_all(f.get(), data); !w) {
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(w.error()));
    }
    // The data is flushed before the rename, so the new name never points at contents not yet on
    // disk.
    if (::fsync(f.get()) != 0) {
      // errno is saved first because the cleanup unlink can overwrite it.
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(err));
    }
  }
  // The temporary sits in the target's own directory because rename replaces a name in one step
  // only within one file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());  // best effort: the rename itself has succeeded
  return {};
}

namespace {

bool is_directory_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> create_directories_with_mode(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // A missing ancestor: made first, then this one again.
    const std::filesystem::path parent = dir.parent_path();
    // An empty parent or one equal to dir (a bare relative name, or "/") leaves nothing to create,
    // so the ENOENT is returned instead of recursing forever.
    if (parent.empty() || parent == dir) return std::unexpected(os_error(err));
    VQ_TRY(create_directories_with_mode(parent, mode));
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  // EEXIST counts as success only when a directory stands there, which also covers another process
  // making it between the two mkdir calls.
  if (err == EEXIST && is_directory_at(dir)) return {};
  return std::unexpected(os_error(err));
}

}  // namespace velquin
