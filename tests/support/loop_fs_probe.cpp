// The C library's file-system functions, defined again in the test program:
// the dynamic linker binds every caller (our code, libstdc++, SQLite) to
// these, and each hands over to the C library's own (dlsym RTLD_NEXT).
#include "tests/support/loop_fs_probe.hpp"
#include "tests/support/libc_stand_in.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>

namespace velquin::testing {
namespace {

// Each thread has its own flag. A thread that never called watch_this_thread() records nothing,
// which is how the test keeps other threads' calls out of the record.
thread_local bool watched = false;
// Guards the shared record, because several watched threads may append at once while a reader
// copies or clears it.
std::mutex record_mutex;
// A function-local static is built on first use, so its construction does not depend on the order
// of global constructors across files.
std::vector<std::string>& record() {
  static std::vector<std::string> r;
  return r;
}

// Appends "<what> <path>", or "<what> ?" when the path is null. It does this only on a watched
// thread, and the append runs under the mutex.
void note(const char* what, const char* path) {
  if (!watched) return;
  watched = false;  // the record's own allocations make no file-system calls, but stay clear of recursion
  {
    std::lock_guard lock(record_mutex);
    record().push_back(std::string(what) + " " + (path ? path : "?"));
  }
  // Safe to set back to true unconditionally: the early return above means the flag was true on
  // entry.
  watched = true;
}

// Checks the flag before building the string, so unwatched threads pay nothing for it. A call on
// descriptor 7 is recorded as "fsync fd 7".
void note_fd(const char* what, int fd) {
  if (!watched) return;
  const std::string text = "fd " + std::to_string(fd);
  note(what, text.c_str());
}

}  // namespace

void LoopFsProbe::watch_this_thread() { watched = true; }
void LoopFsProbe::unwatch_this_thread() { watched = false; }
// Returns a copy taken under the lock, so the caller can read it while watched threads keep
// appending.
std::vector<std::string> LoopFsProbe::calls() {
  std::lock_guard lock(record_mutex);
  return record();
}
// Tests clear the record before watching, so calls left over from earlier work do not count.
void LoopFsProbe::clear() {
  std::lock_guard lock(record_mutex);
  record().clear();
}

}  // namespace velquin::testing

using velquin::testing::note;
using velquin::testing::note_fd;
using velquin::testing::real;

// Each stand-in: record, then the C library's function. Names with and
// without the "64" suffix are both defined: which one a caller binds to
// depends on how it was compiled.
#define VQ_PATH_CALL(ret, name, params, args, path) \
  extern "C" ret name params noexcept {             \
    note(#name, path);                              \
    static auto next = real<ret(*) params>(#name);  \
    return next args;                               \
  }

VQ_PATH_CALL(int, stat, (const char* p, struct stat* b), (p, b), p)
VQ_PATH_CALL(int, stat64, (const char* p, struct stat64* b), (p, b), p)
VQ_PATH_CALL(int, lstat, (const char* p, struct stat* b), (p, b), p)
VQ_PATH_CALL(int, lstat64, (const char* p, struct stat64* b), (p, b), p)
VQ_PATH_CALL(int, fstatat, (int d, const char* p, struct stat* b, int f), (d, p, b, f), p)
VQ_PATH_CALL(int, fstatat64, (int d, const char* p, struct stat64* b, int f), (d, p, b, f), p)
VQ_PATH_CALL(int, statx, (int d, const char* p, int f, unsigned m, struct statx* b), (d, p, f, m, b), p)
VQ_PATH_CALL(int, statvfs, (const char* p, struct statvfs* b), (p, b), p)
VQ_PATH_CALL(int, statvfs64, (const char* p, struct statvfs64* b), (p, b), p)
VQ_PATH_CALL(int, access, (const char* p, int m), (p, m), p)
VQ_PATH_CALL(int, mkdir, (const char* p, mode_t m), (p, m), p)
VQ_PATH_CALL(int, mkdirat, (int d, const char* p, mode_t m), (d, p, m), p)
VQ_PATH_CALL(int, rmdir, (const char* p), (p), p)
VQ_PATH_CALL(int, unlink, (const char* p), (p), p)
VQ_PATH_CALL(int, unlinkat, (int d, const char* p, int f), (d, p, f), p)
VQ_PATH_CALL(int, remove, (const char* p), (p), p)
VQ_PATH_CALL(int, rename, (const char* a, const char* b), (a, b), a)
VQ_PATH_CALL(int, renameat, (int d, const char* a, int e, const char* b), (d, a, e, b), a)
VQ_PATH_CALL(int, renameat2, (int d, const char* a, int e, const char* b, unsigned f), (d, a, e, b, f), a)
VQ_PATH_CALL(int, link, (const char* a, const char* b), (a, b), a)
VQ_PATH_CALL(int, linkat, (int d, const char* a, int e, const char* b, int f), (d, a, e, b, f), a)
VQ_PATH_CALL(int, truncate, (const char* p, off_t l), (p, l), p)
VQ_PATH_CALL(char*, realpath, (const char* p, char* r), (p, r), p)

#undef VQ_PATH_CALL

extern "C" FILE* fopen(const char* p, const char* mode) {
  // fopen is written out by hand rather than through the macro, so it carries no noexcept.
  note("fopen", p);
  static auto next = real<FILE* (*)(const char*, const char*)>("fopen");
  return next(p, mode);
}

extern "C" FILE* fopen64(const char* p, const char* mode) {
  note("fopen64", p);
  static auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
  return next(p, mode);
}

// Only the opening of a directory is recorded. Reading its entries goes through other functions
// that are not defined here.
extern "C" DIR* opendir(const char* p) {
  note("opendir", p);
  static auto next = real<DIR* (*)(const char*)>("opendir");
  return next(p);
}

// A sync is recorded by descriptor number, because no path is passed.
extern "C" int fsync(int fd) {
  note_fd("fsync", fd);
  static auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  note_fd("fdatasync", fd);
  static auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}

// The mode is read only when the flags say a variadic mode follows (O_CREAT or O_TMPFILE).
// Otherwise mode stays 0 and is passed along anyway, so the C library receives the same three
// arguments whatever the flags.
#define VQ_OPEN_CALL(name)                                          \
  extern "C" int name(const char* p, int flags, ...) {              \
    note(#name, p);                                                 \
    mode_t mode = 0;                                                \
    VQ_TAKE_OPEN_MODE(flags, mode);                                 \
    static auto next = real<int (*)(const char*, int, ...)>(#name); \
    return next(p, flags, mode);                                    \
  }
// Same as VQ_OPEN_CALL but with the directory descriptor in front. Only the relative or absolute
// path is recorded, not the descriptor.
#define VQ_OPENAT_CALL(name)                                             \
  extern "C" int name(int d, const char* p, int flags, ...) {            \
    note(#name, p);                                                      \
    mode_t mode = 0;                                                     \
    VQ_TAKE_OPEN_MODE(flags, mode);                                      \
    static auto next = real<int (*)(int, const char*, int, ...)>(#name); \
    return next(d, p, flags, mode);                                      \
  }

// Both open and open64 are defined, because which one a caller binds to depends on how that caller
// was compiled; the test expects SQLite on open64 and a direct ::open on open.
VQ_OPEN_CALL(open)
VQ_OPEN_CALL(open64)
VQ_OPENAT_CALL(openat)
VQ_OPENAT_CALL(openat64)

#undef VQ_OPEN_CALL
#undef VQ_OPENAT_CALL
