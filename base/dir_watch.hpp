// What changed among the entries of one directory, as the kernel reports it
// (inotify). Taking the changes reads a queue the kernel fills as the changes
// happen: it never touches the file system and never blocks, so the event
// loop may ask. A change made before take() is called is in what it returns.
//
//   auto watch = DirectoryWatch::open(dir);          // one inotify instance
//   auto changed = watch.take();                     // names since the last take
//   if (changed.everything) forget_all(); else for (auto& n : changed.names) forget(dir / n);
//
// A watch that could not be set up (no inotify instance left for the user,
// the directory missing) is inactive: it reports nothing, and whoever relies
// on it must look at the files instead.
// Thread: one thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace velquin {

class DirectoryWatch {
 public:
  struct Changes {
    std::vector<std::string> names;  // entries created, written, renamed, removed or given new attributes
    // Events were lost (the kernel's queue overflowed) or the watch ended
    // (the directory went): any entry may have changed.
    bool everything = false;
  };

  DirectoryWatch() = default;
  // Watches the entries of `dir` (not its subdirectories' contents).
  static DirectoryWatch open(const std::filesystem::path& dir);

  // Whether changes are being reported. Becomes false for good when the
  // watch ends (take() then reports `everything` once).
  bool active() const { return fd_.valid() && !ended_; }

  // The changes since the last call (or since open), each name once.
  Changes take();

 private:
  UniqueFd fd_;
  bool ended_ = false;
};

}  // namespace velquin
