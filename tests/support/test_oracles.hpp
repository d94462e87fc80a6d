// Test helpers that ask outside tools for known answers: `b3sum` and `argon2`
// (both installed by scripts/setup). Header-only; for tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "base/utils.hpp"

namespace velquin::testing {

// Runs `command` through the shell, feeding `input` on standard input.
// Returns standard output without the trailing newline, or nullopt when the
// command does not run or exits with a non-zero status.
inline std::optional<std::string> run_tool(const std::string& command, ByteView input) {
  char path[] = "/tmp/velquin-oracle-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::optional<std::string> out;
  if (done == input.size()) {
    const std::string full = command + " < " + path + " 2>/dev/null";
    if (FILE* p = ::popen(full.c_str(), "r")) {
      std::string text;
      std::array<char, 4096> buf;
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
      if (::pclose(p) == 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out = std::move(text);
      }
    }
  }
  ::unlink(path);
  return out;
}

// The BLAKE3 digest of `input` as `b3sum` prints it (64 lower-case hex digits).
inline std::string b3sum(ByteView input) {
  auto out = run_tool("b3sum --no-names", input);
  if (!out) ADD_FAILURE() << "b3sum did not run; scripts/setup installs it";
  return out.value_or("");
}

}  // namespace velquin::testing
