/*
 * Moves and stages file copies without replacing an existing destination. move_file_no_replace
 * tries renameat2 with RENAME_NOREPLACE, falls back to link-then-unlink where the flag is
 * unsupported, and copies across file systems with copy_file_then_remove. stage_copy copies into
 * an O_TMPFILE, or else into an exclusively created hidden file, and returns a StagedCopy owning
 * the descriptor and hidden name; publish names it later, and the destructor unlinks a hidden file
 * that was never published.
 */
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

// Compares the code that every added context keeps, so the texts around it do not matter.
bool is_already_exists(const ContextError& e) { return e.code() == std::errc::file_exists; }

Result<void> copy_file_then_remove(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  // O_EXCL carries the no-replace rule: an existing `to` fails with EEXIST before anything is
  // written.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  // abandon runs only after this call created `to`, so it never unlinks a file that was already
  // there.
  const auto abandon = [&](int err) {
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  };
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = read_full(in.get(), buf);
    if (!n) return abandon(n.error());
    // read_full returns 0 only at the end; a short nonzero count is written, and the next read
    // returns 0.
    if (*n == 0) break;
    if (auto w = write_all(out.get(), ByteView(buf.data(), *n)); !w) return abandon(w.error());
  }
  if (::fsync(out.get()) != 0) return abandon(errno);
  // A failing close counts as a failed copy, and the copy is removed.
  if (out.close() != 0) return abandon(errno);
  // The copy is complete and on disk; only now may the source go.
  if (::unlink(from.c_str()) != 0) {
    // When the source cannot be removed, the copy goes too, so the file never stays under both
    // names.
    const int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

Result<void> move_file_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EXDEV: the two paths are on different file systems, so no rename or link can work and the data
  // is copied.
  if (err == EXDEV) return copy_file_then_remove(from, to);
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    const int lerr = errno;
    // link fails with EEXIST on an existing name, which is returned as is; EXDEV falls back to
    // copying.
    if (lerr == EXDEV) return copy_file_then_remove(from, to);
    return std::unexpected(os_error(lerr));
  }
  return std::unexpected(os_error(err));
}

namespace {

// Copies the whole of `in` into `out` and flushes `out`; errno on failure
// (ECANCELED when a stop was requested through `stop`).
std::expected<void, int> copy_contents(int in, int out, const std::stop_token& stop) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    // The stop is checked once for each 1 MiB buffer, so a cancel takes effect after at most one
    // read and write.
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    auto n = read_full(in, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = write_all(out, ByteView(buf.data(), *n)); !w) return std::unexpected(w.error());
  }
  if (::fsync(out) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

StagedCopy::StagedCopy(StagedCopy&& o) noexcept
    : fd_(std::move(o.fd_)), hidden_(std::move(o.hidden_)), published_(o.published_) {
  // The moved-from object is marked published with no hidden name, so its destructor unlinks
  // nothing.
  o.hidden_.clear();
  o.published_ = true;
}

StagedCopy::~StagedCopy() {
  if (!published_ && !hidden_.empty()) ::unlink(hidden_.c_str());
}

Result<void> StagedCopy::publish(const fs::path& to) {
  // A second publish fails with EINVAL; the first one already reset fd_.
  if (published_) return std::unexpected(os_error(EINVAL));
  if (hidden_.empty()) {
    // An unnamed file gets its first name through its /proc link; linkat
    // never replaces an existing name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself, not the link.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(os_error(errno));
    }
  } else {
    if (::renameat2(AT_FDCWD, hidden_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      // Only an unsupported RENAME_NOREPLACE falls back to link then unlink, which still fails
      // with EEXIST on an existing name.
      if (err != EINVAL && err != ENOSYS) return std::unexpected(os_error(err));
      if (::link(hidden_.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
      ::unlink(hidden_.c_str());
    }
  }
  // published_ is set only after naming succeeds, so after a failed publish the destructor still
  // removes a hidden copy.
  published_ = true;
  fd_.reset();
  return {};
}

Result<StagedCopy> stage_copy(const fs::path& from, const fs::path& dir, std::stop_token stop) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  UniqueFd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  fs::path hidden;
  if (out.get() < 0) {
    const int err = errno;
    // Only these errnos are taken as "no O_TMPFILE here"; any other open error is returned.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::unexpected(os_error(err));
    // No unnamed files here: a hidden name that no other file has.
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
      // Example: "a.bin" in process 42 tries ".a.bin.42-0.staged", then "-1", up to attempt 99.
      hidden = dir / ("." + from.filename().string() + "." + std::to_string(::getpid()) + "-" +
                      std::to_string(attempt) + ".staged");
      out = UniqueFd(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (out.get() < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    // Every one of the 100 names was taken; this is reported as EEXIST.
    if (out.get() < 0) return std::unexpected(os_error(EEXIST));
  }
  StagedCopy staged(std::move(out), std::move(hidden));
  // On failure `staged` is destroyed on return: a hidden file is unlinked, and an unnamed one goes
  // when its descriptor closes.
  if (auto copied = copy_contents(in.get(), staged.fd_.get(), stop); !copied) {
    return std::unexpected(os_error(copied.error()));
  }
  return staged;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  // Equal st_dev means both paths live on one device, so a rename between them needs no copy.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace velquin
