/*
 * Reads the free space of the file system under a path and turns a shortfall against a needed size
 * into an error, with sizes written by format_bytes. Both checks add the fixed margin to the size
 * asked for, saturating instead of wrapping. Both pass when statvfs cannot answer, so an unknown
 * free space never stops a write.
 */
#include "core/download/disk_space.hpp"

#include <sys/statvfs.h>

#include <charconv>
#include <limits>

namespace velquin {

namespace fs = std::filesystem;

namespace {

// Clamps at the largest value instead of wrapping: with a = max − 5 and b = 10, a exceeds max −
// 10, so max is returned and a huge size still fails the check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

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
  // Each branch divides by the unit below the next bound: 1536 gives "1.5 KB", while 1048575 gives
  // "1024.0 KB" because 1023.999… rounds up to a tenth.
  if (n < kMb) return one_decimal(static_cast<double>(n) / static_cast<double>(kKb), "KB");
  if (n < kGb) return one_decimal(static_cast<double>(n) / static_cast<double>(kMb), "MB");
  return one_decimal(static_cast<double>(n) / static_cast<double>(kGb), "GB");
}

std::optional<std::uint64_t> available_disk_space(const fs::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // The block count times the fragment size can pass 64 bits, so it is multiplied in 128 and a
  // larger result is reported as the largest value.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

Result<void> check_chunk_space(const fs::path& temp_file_path, std::uint64_t chunk_size) {
  const std::uint64_t needed = saturating_add(chunk_size, kDownloadSpaceMargin);
  // Measured on the directory that holds the temporary file, which is where the chunk lands.
  const auto available = available_disk_space(temp_file_path.parent_path());
  if (available && *available < needed) {
    return fail("insufficient disk space: " + format_bytes(*available) + " available, need at least " +
                format_bytes(needed));
  }
  return {};
}

Result<void> check_download_disk_space(const fs::path& directory, std::uint64_t file_size) {
  const auto available = available_disk_space(directory);
  const std::uint64_t needed = saturating_add(file_size, kDownloadSpaceMargin);
  if (available && *available < needed) {
    return fail("insufficient disk space: " + format_bytes(*available) + " available but " + format_bytes(needed) +
                " needed (file size " + format_bytes(file_size) + " + " + format_bytes(kDownloadSpaceMargin) +
                " buffer)");
  }
  return {};
}

}  // namespace velquin
