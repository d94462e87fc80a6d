// The node service's exclusive claim on its home directory.
//
// Start-up validation rewrites what it finds in the home ("preparing" shares
// become "error" and lose their files), which is only sound when no other node
// service works on the same home. The service takes this lock before start-up
// validation and holds it for its whole life; a second service on the same
// home is refused at once. Client actions (status queries, the desktop's
// configuration reads) never take it.
//
//   auto lock = HomeLock::acquire(layout);
//   if (!lock) return std::unexpected(std::move(lock.error()));   // another service runs here
//   VQ_TRY(runtime.validate_files_on_startup());
//
// The lock is flock(LOCK_EX | LOCK_NB) on root / kHomeLockFileName, held by an
// open descriptor: it ends when the HomeLock is destroyed or the process
// exits, however it exits, so a crash leaves no stale lock behind. The file
// itself stays; its presence means nothing.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/store/storage.hpp"

namespace velquin {

inline constexpr const char* kHomeLockFileName = "node.lock";

class HomeLock {
 public:
  // Creates the lock file when missing (mode 0600) and takes the lock without waiting.
  // Requires: layout.root exists.
  // Errors: "another velquin node service is already running on home {root}" when
  // the lock is held elsewhere (another process, or another HomeLock of this
  // one); "failed to lock home {root}" over the system error otherwise.
  [[nodiscard]] static Result<HomeLock> acquire(const HomeLayout& layout);

  HomeLock(HomeLock&&) noexcept = default;
  HomeLock& operator=(HomeLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

 private:
  HomeLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;  // closing it releases the lock
  std::filesystem::path path_;
};

}  // namespace velquin
