// Removing files that a committed change left without an owner. The change
// commits its rows under the runtime lock and lists what it orphaned; the
// removal runs afterwards on the blocking pool, since unlinking a large file
// or a directory of chunks takes from milliseconds to seconds.
//
//   std::vector<FileRemoval> orphaned;
//   auto cid = rt.delete_share(id, orphaned);          // lock held: rows gone
//   auto removed = remove_files(orphaned, stop);       // blocking pool, no lock
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velquin {

struct FileRemoval {
  std::filesystem::path path;
  bool tree = false;    // a directory, removed with everything in it
  std::string failure;  // the context of the error when it cannot be removed; empty: failures are ignored
};

// Removes each path in order; one that is already gone is no failure. The
// first failure whose `failure` text is set ends it, as that text over the
// system error, of kind Internal (the paths are the node's own files). A stop
// requested through `stop` ends a tree's removal between two entries with
// "removal cancelled" (Cancelled; what is left stays).
// Thread: any; never on the event loop.
[[nodiscard]] Result<void> remove_files(std::span<const FileRemoval> removals, std::stop_token stop = {});

// Removes each path in order (a link in a tree's place as remove_files
// does), going on past failures; one already gone is no failure. Returns
// "{path}: {system error}" for each path that stayed, and "{path}: removal
// cancelled" for a tree whose removal a stop requested through `stop` ended.
// Thread: any; never on the event loop.
std::vector<std::string> remove_files_listing_failures(std::span<const FileRemoval> removals,
                                                       std::stop_token stop = {});

}  // namespace velquin
