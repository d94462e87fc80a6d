#include "base/file_remove.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {

// Removes `dir` and everything in it, entry by entry; the error of the first
// entry that cannot be removed. A directory already gone is no error.
std::error_code remove_tree(const fs::path& dir, const std::stop_token& stop, bool& cancelled) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    if (stop.stop_requested()) {
      cancelled = true;
      return {};
    }
    const bool sub = it->is_directory(ec) && !it->is_symlink(ec);
    if (sub) {
      if (auto e = remove_tree(it->path(), stop, cancelled); e || cancelled) return e;
    } else if (!fs::remove(it->path(), ec) && ec) {
      return ec;
    }
  }
  if (ec) return ec;
  fs::remove(dir, ec);
  return ec;
}

// Removes one orphaned path; one already gone is no failure. A tree whose
// removal a stop ended sets `cancelled` (what is left stays).
std::error_code remove_one(const FileRemoval& r, const std::stop_token& stop, bool& cancelled) {
  std::error_code ec;
  if (r.tree) {
    struct stat st {};
    // A symbolic link in the directory's place is removed, never followed.
    if (::lstat(r.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fs::remove(r.path, ec);
    else ec = remove_tree(r.path, stop, cancelled);
  } else {
    fs::remove(r.path, ec);
  }
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec;
}

}  // namespace

Result<void> remove_files(std::span<const FileRemoval> removals, std::stop_token stop) {
  for (const FileRemoval& r : removals) {
    bool cancelled = false;
    const std::error_code ec = remove_one(r, stop, cancelled);
    if (cancelled) return fail(ErrorKind::Cancelled, "removal cancelled");
    if (ec && !r.failure.empty())
      return std::unexpected(os_error(ec).with_kind(ErrorKind::Internal).context(r.failure));
  }
  return {};
}

std::vector<std::string> remove_files_listing_failures(std::span<const FileRemoval> removals, std::stop_token stop) {
  std::vector<std::string> stayed;
  for (const FileRemoval& r : removals) {
    bool cancelled = false;
    const std::error_code ec = remove_one(r, stop, cancelled);
    if (cancelled) stayed.push_back(r.path.string() + ": removal cancelled");
    else if (ec) stayed.push_back(r.path.string() + ": " + os_error(ec).what());
  }
  return stayed;
}

}  // namespace velquin
