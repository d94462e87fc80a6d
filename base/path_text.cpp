/*
 * Validates path text before use. It refuses any NUL byte and writes NULs visibly in messages. It
 * probes whether a directory takes new files by creating and deleting a randomly named file, and
 * it picks the last meaningful segment of a slash-separated path.
 */
#include "base/path_text.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/utils.hpp"

namespace velquin {

std::string path_text_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

Result<void> check_path_text(std::string_view field, std::string_view text) {
  // Only NUL is refused; an empty text passes.
  if (text.find('\0') == std::string_view::npos) return {};
  return fail(ErrorKind::InvalidArgument,
              std::string(field) + " must not contain a NUL byte: " + path_text_for_message(text));
}

Result<void> check_directory_accepts_files(const std::filesystem::path& dir) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return fail("failed to draw a random file name");
  const std::filesystem::path probe = dir / (".velquin-probe-" + hex_encode(random));
  // O_EXCL makes the open fail rather than reuse an existing file; O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string_view last_path_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // The `<=` lets an empty text or a trailing slash yield one last empty segment, which is
  // skipped, so "a//b//" ends with b.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(pos, end - pos);
    if (!segment.empty() && segment != ".") last = segment;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return last;
}

}  // namespace velquin
