// Moving a file to a name that must not already exist, across file systems
// when it has to.
#pragma once

#include <filesystem>

#include "base/error.hpp"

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

}  // namespace velquin
