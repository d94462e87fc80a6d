// Small shared helpers: the clock, hex, secure random bytes, UUID v4, byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whole seconds since the Unix epoch. Aborts with "system time should be after
// unix epoch" when the clock reads earlier than the epoch.
std::uint64_t now_unix();

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Accepts upper and lower case; nullopt on an odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// Fills `out` from the operating system's secure random source. A failure of
// the source aborts the process: no caller ever sees an unfilled buffer.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A random UUID version 4 in lower-case hyphenated text.
std::string uuid_v4();
// True for the canonical lower-case hyphenated form of any UUID
// (8-4-4-4-12 hex digits); the only form a share id may take on disk.
bool is_canonical_uuid(std::string_view text);

// Overwrites a buffer that held secret material.
void wipe(std::span<std::uint8_t> buf);

}  // namespace velquin

namespace velquin {
// True when `text` is well-formed UTF-8 (no over-long forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);
}  // namespace velquin

#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace velquin {

// Owns a file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close()'s own result (0, or -1 with errno set).
  int close();
  void reset();

 private:
  int fd_;
};

// An operating-system error as text: "No such file or directory (os error 2)".
ContextError os_error(int err);
ContextError os_error(const std::error_code& ec);

// Reads from `fd` until `buf` is full or the file ends, going on after
// short reads and EINTR; the count read, or errno.
[[nodiscard]] std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf);
// Writes all of `data` to `fd`, going on after short writes and EINTR; errno on failure.
[[nodiscard]] std::expected<void, int> write_all(int fd, ByteView data);

// Reads a whole file.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// As read_file, into bytes.
[[nodiscard]] Result<Bytes> read_file_bytes(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that readers and crashes see either the old
// contents or the new ones, never a torn file. The directory must exist.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data);

}  // namespace velquin
