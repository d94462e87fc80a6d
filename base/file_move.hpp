// Moving a file to a name that must not already exist, across file systems
// when it has to.
#pragma once

#include <filesystem>
#include <stop_token>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velquin {

// Moves `from` to `to` without ever replacing an existing file: a rename, or
// when the two are on different file systems a copy to `to` (created
// exclusively, 0600), flushed to disk, after which `from` is removed. On a
// failure `from` is left as it was and nothing half-copied stays at `to`.
// Errors: the system error; EEXIST (use `is_already_exists`) when `to` exists.
// Thread: any. A copy reads and writes the whole file and waits for the disk:
// never on an event loop.
[[nodiscard]] Result<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The copy half of the above, for the EXDEV case.
[[nodiscard]] Result<void> copy_file_then_remove(const std::filesystem::path& from, const std::filesystem::path& to);
bool is_already_exists(const ContextError& e);

// A copy of a file, complete and flushed to disk, made in a directory of
// another file system and not yet given its name, so that naming it later is
// as quick as a rename. The copy is an unnamed file (O_TMPFILE) where the file
// system has them, else a hidden file beside its destination. One that is
// never published is removed when the object goes.
class StagedCopy {
 public:
  StagedCopy(StagedCopy&& o) noexcept;
  StagedCopy& operator=(StagedCopy&&) = delete;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();

  // Gives the copy the name `to` (in the directory it was staged in) without
  // replacing an existing file. Errors: EEXIST (`is_already_exists`) when
  // `to` exists, the system error otherwise; the copy stays staged either way.
  [[nodiscard]] Result<void> publish(const std::filesystem::path& to);

 private:
  friend Result<StagedCopy> stage_copy(const std::filesystem::path& from, const std::filesystem::path& dir,
                                       std::stop_token stop);
  StagedCopy(UniqueFd fd, std::filesystem::path hidden_name) : fd_(std::move(fd)), hidden_(std::move(hidden_name)) {}
  UniqueFd fd_;
  std::filesystem::path hidden_;  // empty for an unnamed file
  bool published_ = false;
};

// Copies `from` into a staged file in the directory `dir` and flushes it.
// `from` is not changed. Errors: the system error (ECANCELED once a stop is
// requested through `stop`); nothing is left in `dir`.
// Thread: any. Reads and writes the whole file: never on an event loop.
[[nodiscard]] Result<StagedCopy> stage_copy(const std::filesystem::path& from, const std::filesystem::path& dir,
                                            std::stop_token stop = {});

// Whether `a` and `b` (both existing) are on the same file system, so that a
// rename between them needs no copy; false when either cannot be read.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velquin
