// Path text that arrives from outside (a JSON request, a command line) and
// the checks that keep it meaning one path.
//
// The file system takes a path as a NUL-terminated byte string: text holding
// a NUL would be cut at it and name another path (`/x/one.bin\0/x` reads as
// `/x/one.bin`). Such text is refused before anything is done with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin {

// `text` for an error message: a NUL written as \0, other bytes as they are.
std::string path_text_for_message(std::string_view text);

// The last "/"-separated segment of `path` that is neither empty nor ".";
// empty when there is none. "a/b.txt" → "b.txt", "a/b/" → "b", "a/." → "a",
// "/" → "". ".." is a segment like any other: a caller that gives it no
// meaning checks for it.
std::string_view last_path_component(std::string_view path);

// Errors: "{field} must not contain a NUL byte: {text}" (the text as
// path_text_for_message writes it).
[[nodiscard]] Result<void> check_path_text(std::string_view field, std::string_view text);

// Whether a new file can be made in `dir`: a file of a fresh random name is
// created there (exclusive, mode 0600) and removed again.
// Errors: the system error of the creation ("Operation not permitted (os
// error 1)" for an immutable directory, "Read-only file system (os error 30)").
// Thread: any; it touches the file system.
[[nodiscard]] Result<void> check_directory_accepts_files(const std::filesystem::path& dir);

}  // namespace velquin
