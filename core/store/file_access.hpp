// Whether an operation that can answer from memory may read files for the
// rest; shared by the stores over the node's database.
#pragma once

#include <system_error>

#include "base/error.hpp"

namespace velquin {

// With None an operation makes no file-system call: what memory cannot answer
// fails with the code std::errc::operation_would_block ("needs files"), and
// nothing has been changed.
enum class FileAccess { Allowed, None };

// The error of an operation that needed a file read where FileAccess::None forbade it.
[[nodiscard]] inline bool needs_files(const ContextError& error) {
  return error.code() == std::errc::operation_would_block;
}

}  // namespace velquin
