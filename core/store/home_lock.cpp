/*
 * Takes the home's exclusive flock through a descriptor that the returned HomeLock keeps open.
 */
#include "core/store/home_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace velquin {

Result<HomeLock> HomeLock::acquire(const HomeLayout& layout) {
  const std::string home = layout.root.string();
  std::filesystem::path path = layout.root / kHomeLockFileName;
  // O_CREAT makes the file on first use. O_CLOEXEC keeps the descriptor, and with it the lock, out
  // of any program the process execs.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(os_error(errno).context("failed to lock home " + home));
  int rc;
  do {
    // The call is retried whenever a signal interrupts it.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // EWOULDBLOCK means the lock is held elsewhere, and it is reported with a try-again code.
    if (err == EWOULDBLOCK) {
      return std::unexpected(ContextError("another velquin node service is already running on home " + home,
                                          std::make_error_code(std::errc::resource_unavailable_try_again)));
    }
    return std::unexpected(os_error(err).context("failed to lock home " + home));
  }
  return HomeLock(std::move(fd), std::move(path));
}

}  // namespace velquin
