// Which file-system calls a test's event-loop thread makes. Linked into a
// test program (velquin_loop_fs_probe), it stands in for the C library's
// file-system functions (stat, open, fopen, mkdir, rename, unlink, fsync,
// statvfs, opendir, ...): a call made on a watched thread is recorded with its path,
// then every call goes on to the C library as before. Calls from the
// program's own code, from libstdc++'s std::filesystem and from SQLite all
// pass through it. fstat, read, write and the like on descriptors already
// open are not file-system calls in this sense and are not recorded.
//
//   LoopFsProbe::watch_this_thread();     // on the loop thread, before it runs
//   io.run();
//   LoopFsProbe::unwatch_this_thread();
//   EXPECT_EQ(LoopFsProbe::calls(), std::vector<std::string>{});
//
// Thread: any; the record is guarded by a mutex.
#pragma once

#include <string>
#include <vector>

namespace velquin::testing {

class LoopFsProbe {
 public:
  static void watch_this_thread();
  static void unwatch_this_thread();
  // Every recorded call, oldest first: "stat /path", "fsync fd 7"...
  static std::vector<std::string> calls();
  static void clear();
};

}  // namespace velquin::testing
