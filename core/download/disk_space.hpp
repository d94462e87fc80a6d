// Free space on the file system a download writes to, and the human-readable
// sizes its errors are written in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velquin {

// Free space kept in reserve beside a download, in bytes (10 MiB).
inline constexpr std::uint64_t kDownloadSpaceMargin = 10485760;

// 1024-based, one decimal: "1023 B", "1.2 KB", "10.0 MB", "1.0 GB".
std::string format_bytes(std::uint64_t n);

// statvfs: blocks available to unprivileged users × fragment size; nullopt
// when the path holds a NUL byte or the call fails.
std::optional<std::uint64_t> available_disk_space(const std::filesystem::path& path);

// Room for one more chunk of `chunk_size` bytes beside the margin on the file
// system of the temporary file. Errors: "insufficient disk space: {} available,
// need at least {}". Succeeds when the free space cannot be determined.
// Thread: any; needs no runtime lock. A file-system call: never on the event loop.
[[nodiscard]] Result<void> check_chunk_space(const std::filesystem::path& temp_file_path, std::uint64_t chunk_size);

// Errors: "insufficient disk space: {} available but {} needed (file size {} + {} buffer)".
// Succeeds when the free space cannot be determined.
// Thread: any; needs no runtime lock. A file-system call: never on the event loop.
[[nodiscard]] Result<void> check_download_disk_space(const std::filesystem::path& directory, std::uint64_t file_size);

}  // namespace velquin
