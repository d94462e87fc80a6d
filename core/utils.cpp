/*
 * Shared helpers: the wall clock, hex encoding and decoding, random bytes and UUIDs from OpenSSL's
 * generator, error text for OS errors, a file descriptor owner, and loops around read and write.
 * read_file and read_file_bytes share one template that reads into either container.
 * write_file_atomic builds on write_all, fsync and rename. A clock before the epoch or a failing
 * random source aborts the process instead of returning.
 */
#include "core/utils.hpp"

#include "p2p/detail/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velquin {

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Negative only when the clock reads before 1970. Aborting keeps the cast to unsigned from
  // turning it into a huge value.
  if (secs < 0) {
    std::fputs("system time should be after unix epoch\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(secs);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: 0x3a gives "3a".
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> hex_decode(std::string_view text) {
  // An odd length cannot pair its digits. Empty text decodes to empty bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "Af" gives hi 10 and lo 15, which combine to 0xaf.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  // An empty span needs no bytes and returns without calling OpenSSL.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  fill_random(b);
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, as RFC
  // 4122 lays out for version 4. The remaining bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  // The 16 bytes give 32 hex digits, split 8-4-4-4-12 with four hyphens for 36 characters in all.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens must sit at indexes 8, 13, 18 and 23, and every other character must be a lower-case
    // hex digit. Upper case is refused, and the version and variant are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

void wipe(std::span<std::uint8_t> buf) {
  // OPENSSL_cleanse is used so the overwrite is not dropped as a dead store the way a plain memset
  // can be.
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

}  // namespace velquin

namespace velquin {

bool is_valid_utf8(std::string_view text) { return p2p::detail::is_valid_utf8(text); }

}  // namespace velquin

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquin {

ContextError os_error(int err) {
  // For example, err 2 gives strerror's text followed by " (os error 2)".
  return ContextError(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

ContextError os_error(const std::error_code& ec) {
  // Only the generic and system categories carry errno values. Any other category falls back to
  // its own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return ContextError(ec.message());
}

int UniqueFd::close() {
  // The descriptor is marked -1 even when close fails, so the destructor never closes the same
  // number a second time.
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // EINTR is retried. A read of 0 means end of file, and the short count read so far is
      // returned.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, int> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A short write advances past the bytes written and writes the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Reads a whole file straight into `out` (sized from fstat, grown if the file
// grows meanwhile).
template <class Buffer>
Result<Buffer> read_whole_file(const std::filesystem::path& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  Buffer out;
  // Only regular files report a usable size. Pipes and devices start at 0 and grow as they are
  // read.
  out.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t size = 0;
  for (;;) {
    // The buffer grows whenever it is full, doubling with a floor of 65536. For a 10-byte file: 10
    // bytes are read, the buffer grows to 65536, the next read returns 0, and the result is cut
    // back to 10.
    if (size == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    auto n = read_full(f.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()) + size, out.size() - size));
    if (!n) return std::unexpected(os_error(n.error()));
    size += *n;
    // read_full comes back short only at the end of the file.
    if (size < out.size()) break;  // the end of the file
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_whole_file<std::string>(path); }

Result<Bytes> read_file_bytes(const std::filesystem::path& path) { return read_whole_file<Bytes>(path); }

Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::uint8_t tag[6];
  fill_random(tag);
  // Six random bytes give a 12-digit tag on a hidden name in the same directory, so the rename
  // stays within one filesystem.
  const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(tag));
  {
    // O_EXCL makes creation fail rather than reuse a file already at that name.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.get() < 0) return std::unexpected(os_error(errno));
    if (auto w = write_all(f.get(), data); !w) {
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(w.error()));
    }
    // The data is synced before the rename, so the final name never refers to contents that are
    // not yet on disk.
    if (::fsync(f.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  // Syncing the directory persists the rename's new entry.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());  // best effort: the rename itself has succeeded
  return {};
}

}  // namespace velquin
