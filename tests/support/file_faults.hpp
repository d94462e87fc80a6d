// Failures of one file, made on demand in a test program. Linked into it
// (file_faults.cpp among its sources), it stands in for the C library's open, open64, read
// and close, as LoopFsProbe does for its calls: the dynamic linker binds every
// caller (our code, libstdc++) to these, and each passes on to the C
// library's own, unchanged unless the call is about the file named here.
// It can show what no file on a test machine does at will: a read that fails
// with EIO, an open refused with EMFILE or EACCES (which root never gets).
//
//   FileFaults::fail_open(path, EMFILE);    // opening `path` fails with EMFILE
//   FileFaults::fail_read(path, EIO);       // it opens; reading it fails with EIO
//   FileFaults::end_read_early(path);       // it opens; reading it finds its end at once
//   FileFaults::clear();                    // every call as before
//
// Only one file at a time; a descriptor of it that was open before is not
// affected. Not to be linked together with LoopFsProbe (both define open).
// Thread: any; calls on other threads see the change at their next open.
#pragma once

#include <filesystem>

namespace velquin::testing {

class FileFaults {
 public:
  static void fail_open(const std::filesystem::path& path, int err);
  static void fail_read(const std::filesystem::path& path, int err);
  static void end_read_early(const std::filesystem::path& path);
  static void clear();
};

}  // namespace velquin::testing
