// What a test program's stand-ins for C library functions share
// (loop_fs_probe.cpp, file_faults.cpp): the C library's own function to hand
// over to, and the mode argument of an open.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

namespace velquin::testing {

// The C library's own `name`: the next definition after the program's (dlsym RTLD_NEXT).
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether an open with `flags` carries a mode argument.
inline bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace velquin::testing

// Sets `mode` (a mode_t) to the mode argument that follows `flags` in the
// open-like variadic function this is used in, when `flags` says there is one.
#define VQ_TAKE_OPEN_MODE(flags, mode)                      \
  do {                                                      \
    if (velquin::testing::takes_mode(flags)) {              \
      va_list vq_ap_;                                       \
      va_start(vq_ap_, flags);                              \
      mode = static_cast<mode_t>(va_arg(vq_ap_, unsigned)); \
      va_end(vq_ap_);                                       \
    }                                                       \
  } while (0)
