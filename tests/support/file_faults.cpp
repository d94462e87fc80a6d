// The C library's open, open64, read and close, defined again in the test
// program (see file_faults.hpp); each hands over to the C library's own
// (dlsym RTLD_NEXT).
#include "tests/support/file_faults.hpp"
#include "tests/support/libc_stand_in.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace velquin::testing {
namespace {

enum class Fault { None, Open, Read, EarlyEnd };

// What is to fail. `armed` lets every other call pass without the mutex.
std::atomic<bool> armed{false};
std::mutex fault_mutex;
struct {
  std::string path;
  Fault fault = Fault::None;
  int err = 0;
} wanted;
// The descriptor of the file opened since the fault was set, whose reads fail.
std::atomic<int> faulty_fd{-1};

void set(const std::filesystem::path& path, Fault fault, int err) {
  std::lock_guard lock(fault_mutex);
  wanted.path = path.string();
  wanted.fault = fault;
  wanted.err = err;
  faulty_fd = -1;
  armed = fault != Fault::None;
}

// The fault for an open of `p`: 0 to open it, else the errno to fail with.
// `watch` is set when the descriptor it gets is to be watched.
int open_fault(const char* p, bool& watch) {
  watch = false;
  if (!armed.load(std::memory_order_relaxed) || p == nullptr) return 0;
  std::lock_guard lock(fault_mutex);
  if (wanted.path != p) return 0;
  if (wanted.fault == Fault::Open) return wanted.err;
  watch = true;
  return 0;
}

}  // namespace

void FileFaults::fail_open(const std::filesystem::path& path, int err) { set(path, Fault::Open, err); }
void FileFaults::fail_read(const std::filesystem::path& path, int err) { set(path, Fault::Read, err); }
void FileFaults::end_read_early(const std::filesystem::path& path) { set(path, Fault::EarlyEnd, 0); }
void FileFaults::clear() { set({}, Fault::None, 0); }

}  // namespace velquin::testing

using velquin::testing::real;

#define VQ_OPEN_CALL(name)                                          \
  extern "C" int name(const char* p, int flags, ...) {              \
    mode_t mode = 0;                                                \
    VQ_TAKE_OPEN_MODE(flags, mode);                                 \
    bool watch = false;                                             \
    if (const int err = velquin::testing::open_fault(p, watch)) {   \
      errno = err;                                                  \
      return -1;                                                    \
    }                                                               \
    static auto next = real<int (*)(const char*, int, ...)>(#name); \
    const int fd = next(p, flags, mode);                            \
    if (watch && fd >= 0) velquin::testing::faulty_fd = fd;         \
    return fd;                                                      \
  }

VQ_OPEN_CALL(open)
VQ_OPEN_CALL(open64)

#undef VQ_OPEN_CALL

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (fd >= 0 && fd == velquin::testing::faulty_fd.load(std::memory_order_relaxed)) {
    std::unique_lock lock(velquin::testing::fault_mutex);
    if (velquin::testing::wanted.fault == velquin::testing::Fault::Read) {
      errno = velquin::testing::wanted.err;
      return -1;
    }
    if (velquin::testing::wanted.fault == velquin::testing::Fault::EarlyEnd) return 0;
  }
  return next(fd, buf, n);
}

extern "C" int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  int open_one = fd;
  // A descriptor number closed can be given to another file next.
  velquin::testing::faulty_fd.compare_exchange_strong(open_one, -1);
  return next(fd);
}
