#include "base/file_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

bool is_already_exists(const ContextError& e) { return e.code() == std::errc::file_exists; }

Result<void> copy_file_then_remove(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  const auto abandon = [&](int err) {
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  };
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = read_full(in.get(), buf);
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    if (auto w = write_all(out.get(), ByteView(buf.data(), *n)); !w) return abandon(w.error());
  }
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (out.close() != 0) return abandon(errno);
  // The copy is complete and on disk; only now may the source go.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

Result<void> move_file_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EXDEV) return copy_file_then_remove(from, to);
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    const int lerr = errno;
    if (lerr == EXDEV) return copy_file_then_remove(from, to);
    return std::unexpected(os_error(lerr));
  }
  return std::unexpected(os_error(err));
}

}  // namespace velquin
