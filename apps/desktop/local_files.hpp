// The operating-system steps of the local file commands: starting a program
// without a shell, and copying a file over another without ever truncating it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velquin::desktop {

// `name` found on PATH (or taken as is when it holds a '/'), as an executable
// file. Errors: "No such file or directory (os error 2)" when none is found.
[[nodiscard]] Result<std::filesystem::path> find_program(const std::string& name);

// Starts `program` (looked up on PATH) with `args`, standard streams,
// environment and working directory inherited, and does not wait for it: it
// runs as a grandchild that is never this process's to reap. The arguments go
// to the program as they are, never through a shell.
// Errors: the system error of the look-up or of the start (the program cannot
// be executed).
[[nodiscard]] Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (looked up on PATH) with `args` and waits for it; its exit
// status (128 + signal when killed). Errors: the system error of the start.
[[nodiscard]] Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

struct CapturedRun {
  int status = 0;      // exit status (128 + signal when killed)
  std::string output;  // everything it wrote to standard output
};
// Runs `program` (looked up on PATH) with `args`, standard error discarded,
// and collects its standard output. Errors: the system error of the start.
[[nodiscard]] Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& args);

// "file://" and the absolute path with every byte outside letters, digits,
// "-._~/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// Copies the contents and permission bits of the regular file `from` to `to`
// through a hidden temporary file in the directory of `to` and a rename over
// `to`: a copy that fails leaves `to` as it was. The directory of `to` is not
// created. Refuses to copy a file onto itself.
// Errors: the system error ("No such file or directory (os error 2)", ...),
// "source and destination are the same file".
// Thread: any; reads and writes the whole file.
[[nodiscard]] Result<void> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velquin::desktop
