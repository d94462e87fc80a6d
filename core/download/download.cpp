/*
 * Pure helpers and file operations for downloads: state names, progress and JSON numbers, sizes
 * and free space, names for the final file, chunk lengths, manifest checks, no-replace moves and
 * the decrypt-and-write of one chunk. Name helpers keep every result within kMaxFileNameBytes and
 * on a UTF-8 boundary, and fall back to "download" when a name cannot be used. A move tries an
 * atomic no-replace rename, then a hard link, and copies only across file systems. The copy
 * removes its source only after the copy is synced and closed.
 */
#include "core/download/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/fd.hpp"
#include "base/utils.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// to_string and parse_download_state map a state to and from its position here, so this order is
// the order the enum's values must follow.
constexpr std::array<std::string_view, 7> kStateNames = {
    "waiting_manifest", "waiting_password", "downloading", "paused", "verifying", "completed", "failed"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// ASCII controls and DEL; bytes from 0x80 up pass here, since they belong to UTF-8 characters and
// are checked separately.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of the longest prefix of `s` of at most `max` bytes that ends on a
// UTF-8 character boundary.
std::size_t utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // Steps back over continuation bytes (10xxxxxx) from the first byte past the cut: for "é" (C3
  // A9) with max 1, s[1] is A9, so n drops to 0 and the whole character is left out.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// The state's value is used as the index, so it must be one of the seven listed.
std::string_view to_string(DownloadState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Only an exact, case-sensitive match is accepted; any other text is an error that names it.
Result<DownloadState> parse_download_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<DownloadState>(i);
  }
  return fail("unknown download state " + std::string(text));
}

float download_progress_percent(std::uint64_t completed_chunks, std::uint64_t chunk_count) {
  // A task with no chunks counts as fully done instead of dividing by zero.
  if (chunk_count == 0) return 100.0f;
  return static_cast<float>(completed_chunks) / static_cast<float>(chunk_count) * 100.0f;
}

nlohmann::ordered_json float32_to_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest decimal text that reads back as this float, read as a
  // double: the JSON writer's shortest form of that double is the same text.
  // Both conversions are locale-free (strtod would read "33.3" as 33 under a
  // locale whose decimal point is a comma).
  char buf[64];
  // For example, 0.1f gives "0.1", which is read back as the double 0.1 and written as 0.1,
  // whereas widening the float directly would print 0.10000000149011612.
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  if (std::from_chars(buf, written.ptr, d).ec != std::errc()) return nullptr;  // a finite float's own text reads back
  return d;
}

nlohmann::ordered_json to_json(DownloadState state) { return std::string(to_string(state)); }

std::string format_bytes(std::uint64_t n) {
  constexpr std::uint64_t kKb = 1024, kMb = 1048576, kGb = 1073741824;
  if (n < kKb) return std::to_string(n) + " B";
  const auto one_decimal = [](double v, const char* unit) {
    char buf[64];
    // Rounds the binary value to the nearest tenth, a tie to even, and always
    // writes a point, whatever the process locale says.
    const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, written.ptr) + " " + unit;
  };
  // 1536 bytes gives "1.5 KB"; a value just under a bound can round up to the bound, as in "1024.0
  // KB".
  if (n < kMb) return one_decimal(static_cast<double>(n) / static_cast<double>(kKb), "KB");
  if (n < kGb) return one_decimal(static_cast<double>(n) / static_cast<double>(kMb), "MB");
  return one_decimal(static_cast<double>(n) / static_cast<double>(kGb), "GB");
}

std::optional<std::uint64_t> available_disk_space(const fs::path& path) {
  const std::string& p = path.native();
  // c_str would cut a path at an embedded NUL, so statvfs would see a different path; such a path
  // is reported as unknown instead.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // The product is formed in 128 bits and clamped to the 64-bit maximum.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

Result<void> check_download_disk_space(const fs::path& directory, std::uint64_t file_size) {
  const auto available = available_disk_space(directory);
  // Saturates, so a file size near the maximum still needs more than any free space and fails.
  const std::uint64_t needed = saturating_add(file_size, kDownloadSpaceMargin);
  if (available && *available < needed) {
    return fail("insufficient disk space: " + format_bytes(*available) + " available but " + format_bytes(needed) +
                " needed (file size " + format_bytes(file_size) + " + " + format_bytes(kDownloadSpaceMargin) +
                " buffer)");
  }
  return {};
}

std::string safe_download_file_name(std::string_view name) {
  std::string_view last;
  std::size_t pos = 0;
  // Keeps the last segment that is neither empty nor ".": "a/b/./" yields "b", and "/" yields
  // nothing and so "download".
  while (pos <= name.size()) {
    const std::size_t slash = name.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view seg = name.substr(pos, end - pos);
    if (!seg.empty() && seg != ".") last = seg;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // A final ".." is refused like an empty name, so "a/.." gives "download".
  if (last.empty() || last == "..") return "download";
  // A control byte anywhere, such as a newline, rejects the whole name instead of being stripped.
  for (unsigned char c : last) {
    if (is_control(c)) return "download";
  }
  // Names arrive as valid UTF-8, but the cut must not split a character
  // either way, so a broken tail is dropped with it.
  std::string out(last.substr(0, utf8_prefix(last, kMaxFileNameBytes)));
  // A broken sequence before the cut still fails here, and the whole name then falls back.
  if (!is_valid_utf8(out)) return "download";
  return out;
}

std::string numbered_file_component(std::string_view component, unsigned n) {
  std::string_view stem = component;
  std::string_view ext;
  std::string suffix;
  // With n = 0 the name is only cut to length and gets no number.
  if (n > 0) {
    suffix = " (" + std::to_string(n) + ")";
    const std::size_t dot = component.rfind('.');
    // "archive.tar.gz" → "archive.tar (1).gz"; ".profile" has no extension.
    if (dot != std::string_view::npos && dot > 0 && component.size() - dot <= 16) {
      stem = component.substr(0, dot);
      ext = component.substr(dot);
    }
  }
  const std::size_t fixed = suffix.size() + ext.size();
  // The suffix and extension are kept whole and the stem gets what is left; if those two already
  // reach the limit, room is 0 and the stem is dropped.
  const std::size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  stem = stem.substr(0, utf8_prefix(stem, room));
  return std::string(stem) + suffix + std::string(ext);
}

// Reverses numbered_file_component: "report (3).pdf" gives {"report.pdf", 3}, while "a (0).txt",
// "a (03).txt" and "a ().txt" come back whole with 0, because numbering never writes those forms.
std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component) {
  std::string_view stem = component;
  std::string_view ext;
  const std::size_t dot = component.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && component.size() - dot <= 16) {
    stem = component.substr(0, dot);
    ext = component.substr(dot);
  }
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos || !stem.ends_with(')')) return {std::string(component), 0};
  const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  unsigned n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n == 0 || digits[0] == '0') {
    return {std::string(component), 0};
  }
  return {std::string(stem.substr(0, open)) + std::string(ext), n};
}

std::string download_file_component(std::string_view cid, std::string_view name, unsigned n) {
  // The cid is cut to 8 bytes on a character boundary before the name: cid "bafy1234xyz", name
  // "a.txt" and n 2 give "bafy1234-a (2).txt".
  return numbered_file_component(std::string(cid.substr(0, utf8_prefix(cid, 8))) + "-" + std::string(name), n);
}

std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t index) {
  if (chunk_size == 0) return 0;
  // The start is computed in 128 bits so a huge index cannot wrap back into the file: file_size 10
  // with chunk_size 4 gives lengths 4, 4, 2, then 0 from index 3 on.
  const unsigned __int128 start = static_cast<unsigned __int128>(index) * chunk_size;
  if (start >= file_size) return 0;
  const std::uint64_t rest = file_size - static_cast<std::uint64_t>(start);
  return rest < chunk_size ? rest : chunk_size;
}

Result<void> validate_download_manifest(const ShareManifest& m) {
  const auto bad = [](std::string what) { return fail("invalid manifest: " + what); };
  if (m.version != 1) return bad("unsupported version " + std::to_string(m.version));
  if (m.chunk_size < kMinManifestChunkSize || m.chunk_size > kMaxManifestChunkSize) {
    return bad("chunk_size " + std::to_string(m.chunk_size) + " is outside " + std::to_string(kMinManifestChunkSize) +
               " to " + std::to_string(kMaxManifestChunkSize));
  }
  // Ceiling division: file_size 10 with chunk_size 4 wants 3 chunks, and an empty file wants 0.
  const std::uint64_t want_chunks = m.file_size / m.chunk_size + (m.file_size % m.chunk_size != 0 ? 1 : 0);
  if (m.chunk_count != want_chunks) {
    return bad("chunk_count " + std::to_string(m.chunk_count) + " does not match file_size " +
               std::to_string(m.file_size) + " and chunk_size " + std::to_string(m.chunk_size));
  }
  if (m.chunk_cids.size() != m.chunk_count) {
    return bad(std::to_string(m.chunk_cids.size()) + " chunk_cids for chunk_count " + std::to_string(m.chunk_count));
  }
  // Only lower-case digits are accepted; an upper-case digest is refused, not folded.
  bool hex_ok = m.file_hash.size() == 64;
  for (char c : m.file_hash) hex_ok = hex_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex_ok) return bad("file_hash is not 64 lower-case hexadecimal digits");
  const std::pair<const char*, const std::string*> b64[] = {{"kdf_salt", &m.kdf_salt},
                                                           {"wrapped_file_key", &m.wrapped_file_key},
                                                           {"content_nonce_seed", &m.content_nonce_seed},
                                                           {"encrypted_file_name", &m.encrypted_file_name}};
  // Each field only has to decode as base64, and the first failure carries the field's name as
  // context.
  for (const auto& [field, value] : b64) {
    auto decoded = decode_bytes(*value);
    if (!decoded) return std::unexpected(std::move(decoded.error()).context("invalid manifest: " + std::string(field)));
  }
  return {};
}

// Matches EEXIST, which the rename, the link and the exclusive open of the copy all give when the
// target name is taken.
bool is_already_exists(const ContextError& e) { return e.code() == std::errc::file_exists; }

Result<void> copy_file_then_remove(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  // O_EXCL fails on a taken name just as the no-replace rename does, and mode 0600 gives access to
  // the owner alone.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  // Once the target exists, every failure removes the partial copy and leaves the source
  // untouched.
  const auto abandon = [&](int err) {
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  };
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = read_full(in.get(), buf);
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    if (auto w = write_all(out.get(), ByteView(buf.data(), *n)); !w) return abandon(w.error());
  }
  // A failed sync or close can mean lost data, so it abandons the copy as well.
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (out.close() != 0) return abandon(errno);
  // The copy is complete and on disk; only now may the source go.
  if (::unlink(from.c_str()) != 0) {
    // If the source cannot be removed, the copy is taken back, so the file never stays under both
    // names.
    const int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

Result<void> move_file_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting, in one atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EXDEV means the target is on another file system, which no rename or link can cross.
  if (err == EXDEV) return copy_file_then_remove(from, to);
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    const int lerr = errno;
    if (lerr == EXDEV) return copy_file_then_remove(from, to);
    return std::unexpected(os_error(lerr));
  }
  return std::unexpected(os_error(err));
}

// Closes the temporary file's descriptor if one was opened; -1 means none.
DownloadTaskContext::~DownloadTaskContext() {
  if (fd >= 0) ::close(fd);
}

Result<std::uint64_t> write_chunk_data(const ChunkWriteTicket& ticket, ByteView data) {
  const DownloadTaskContext* ctx = ticket.context.get();
  // A ticket without a context is a no-op that reports zero bytes written.
  if (!ctx) return 0;
  // Data shorter than the tag cannot be a chunk, and the subtraction below would wrap.
  if (data.size() < kGcmTagLen) return fail("failed to decrypt chunk " + std::to_string(ticket.chunk_index));
  // One buffer per thread, reused: a chunk costs no allocation and no fresh pages.
  thread_local Bytes plain;
  // The plaintext is the ciphertext less its tag, so chunk_size + kGcmTagLen bytes decrypt into
  // chunk_size bytes.
  plain.resize(data.size() - kGcmTagLen);
  VQ_TRY(decrypt_chunk_into(ctx->file_key.view(), ctx->content_nonce_seed, ticket.chunk_index, data, plain));
  const std::uint64_t offset = ticket.chunk_index * ctx->chunk_size;  // index < chunk_count: no overflow
  std::size_t done = 0;
  // pwrite may write less than asked or be interrupted, so the loop resumes at offset + done until
  // every byte is written; index 2 with chunk_size 4 fills bytes 8 to 11.
  while (done < plain.size()) {
    const ssize_t n = ::pwrite(ctx->fd, plain.data() + done, plain.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint64_t>(plain.size());
}

}  // namespace velquin
