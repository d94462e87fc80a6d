/*
 * Watches one directory through a nonblocking inotify descriptor and drains its queue on demand.
 * take() reads until the queue is empty, collecting entry names; an overflow, the directory's
 * removal or move, or a read error other than EAGAIN sets `everything`, and all but the overflow
 * also end the watch for good. Names are sorted and deduplicated before returning.
 */
#include "base/dir_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velquin {

DirectoryWatch DirectoryWatch::open(const std::filesystem::path& dir) {
  DirectoryWatch w;
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // On any setup failure fd_ stays invalid, so the watch is inactive and take() returns nothing.
  if (!fd.valid()) return w;
  constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), dir.c_str(), kMask) < 0) return w;
  w.fd_ = std::move(fd);
  return w;
}

DirectoryWatch::Changes DirectoryWatch::take() {
  Changes out;
  if (!fd_.valid() || ended_) return out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // A queue that cannot be read any more tells nothing: treat it as ended.
        ended_ = true;
        out.everything = true;
      }
      break;
    }
    if (n == 0) break;
    // Parsing stops once fewer bytes remain than one event header.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      if (ev.mask & IN_Q_OVERFLOW) out.everything = true;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        ended_ = true;
        out.everything = true;
      }
      if (ev.len > 0) {
        const char* name = buf + at + sizeof(inotify_event);
        // The name is NUL-padded up to len, hence strnlen rather than the full length.
        out.names.emplace_back(name, ::strnlen(name, ev.len));
      }
      // Each record is the fixed header followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
    if (ended_) break;
  }
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

}  // namespace velquin
