/*
 * Starts a child program with pipes on its output, and reads /proc to find processes and listening
 * TCP sockets. ChildProcess::spawn forks and execs the program, then hands the read ends of the
 * child's stdout and stderr pipes to a drain thread that copies them to sinks chosen by the
 * caller. The shared State owns the pid, the reaped flag, the eventfd that stops that thread, and
 * the thread itself. try_wait checks for an exit without blocking, while kill_and_reap and the
 * State destructor send SIGKILL and wait; each stops the drain thread once the child is reaped.
 * find_port_listeners matches the LISTEN entries of /proc/net/tcp and tcp6 to processes through
 * the socket inodes behind their fd links.
 */
#include "apps/desktop/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fd.hpp"

namespace velquin::desktop {

namespace fs = std::filesystem;

// ---- child process -----------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  // Set once the child has been collected, so finish never signals a pid that may have been
  // reused.
  bool reaped = false;
  UniqueFd stop_event;  // an eventfd; a count here tells the output thread to finish
  std::thread drain;

  // Destroying the state kills and reaps a child that is still running.
  ~State() { finish(); }

  void stop_drain() {
    if (drain.joinable()) {
      const std::uint64_t one = 1;
      // Writing 1 to the eventfd makes it readable, which wakes the thread's poll. join returns
      // only after the thread has copied what was already in the pipes.
      [[maybe_unused]] auto w = ::write(stop_event.get(), &one, sizeof one);
      drain.join();
    }
  }
  void finish() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    stop_drain();
  }
};

namespace {

// Copies both pipes to their sinks until both end, or until told to stop
// (then whatever is already in them is copied first). A sink that fails is
// given up; its pipe is still read.
void drain_output(UniqueFd out, UniqueFd err, int stop, int out_sink, int err_sink) {
  struct Stream {
    UniqueFd fd;
    int sink;
  };
  // Slot 0 is stdout and slot 1 is stderr. map turns a poll index back into a slot, with -1
  // standing for the stop eventfd.
  Stream streams[2] = {{std::move(out), out_sink}, {std::move(err), err_sink}};
  std::vector<std::uint8_t> buf(64 * 1024);
  bool stopping = false;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    int map[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd.valid()) {
        fds[n] = {streams[i].fd.get(), POLLIN, 0};
        map[n++] = i;
      }
    }
    // Once both pipes have ended, the thread returns even if no stop was asked for.
    if (n == 0) return;
    // Once stopping, the eventfd (never read, so always readable) is left out, and a timeout of 0
    // turns poll into a check for data still waiting.
    if (!stopping) fds[n++] = {stop, POLLIN, 0};
    const int ready = ::poll(fds, n, stopping ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) return;  // stopping and nothing left to read
    for (nfds_t k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (map[k] < 0) {
        stopping = true;
        continue;
      }
      Stream& s = streams[map[k]];
      const ssize_t got = ::read(s.fd.get(), buf.data(), buf.size());
      // 0 is end of file, meaning every write end has closed. Any other error also drops the pipe,
      // and a dropped pipe leaves later polls.
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        s.fd.reset();
        continue;
      }
      // A sink of -1 discards the data, but the pipe is still read so the child never blocks on a
      // full pipe.
      if (s.sink >= 0) {
        if (!write_all(s.sink, ByteView(buf.data(), static_cast<std::size_t>(got)))) s.sink = -1;
      }
    }
  }
}

bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r = UniqueFd(fds[0]);
  w = UniqueFd(fds[1]);
  return true;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> st) : st_(std::move(st)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::spawn(const fs::path& program, const std::vector<std::string>& args, int out_sink,
                                         int err_sink) {
  UniqueFd out_r, out_w, err_r, err_w;
  // Descriptors already opened are closed by their UniqueFd on this return.
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(os_error(errno));
  UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC));
  if (!stop_event.valid()) return std::unexpected(os_error(errno));
  std::string arg0 = program.string();
  std::vector<char*> argv{arg0.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child is started with fork and exec rather than posix_spawn so that
  // it can ask the kernel for SIGKILL when its parent ends (PR_SET_PDEATHSIG):
  // a desktop that crashes or is killed never leaves its node behind. The
  // signal follows the thread that forked, so children are started from a
  // thread that lives as long as the program (the desktop's main thread).
  // Between fork and exec the child only makes system calls; a failed exec
  // reports its errno through a close-on-exec pipe.
  UniqueFd exec_r, exec_w;
  if (!make_pipe(exec_r, exec_w)) return std::unexpected(os_error(errno));
  // A bare name is searched on PATH with execvp; a name holding a slash is executed as given.
  const bool bare = program.native().find('/') == std::string::npos;
  const pid_t parent = ::getpid();
  // The raw descriptors are copied before the fork, so the child uses plain ints only.
  const int out_fd = out_w.get(), err_fd = err_w.get(), report_fd = exec_w.get();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) {
    int failure = 0;
    // If the parent died before prctl took effect, the child has already been re-parented and the
    // death signal would never come, so it exits at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // The desktop's own signal handling is not the node's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
      failure = errno;
    } else if (bare) {
      ::execvp(arg0.c_str(), argv.data());
      failure = errno;
    } else {
      ::execv(arg0.c_str(), argv.data());
      failure = errno;
    }
    // Reached only when dup2 or exec failed, since a successful exec closes the report pipe.
    [[maybe_unused]] auto w = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  }
  // Closing the parent's copy of the write end lets the read below see end of file once a
  // successful exec has closed the child's copy.
  exec_w.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // A whole int means the exec failed, so the child is reaped and its errno returned; for example,
  // a file that cannot be executed gives EACCES, "os error 13". Zero bytes means the exec
  // succeeded.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(exec_errno));
  }

  auto st = std::make_unique<State>();
  st->pid = pid;
  st->stop_event = std::move(stop_event);
  out_w.reset();
  err_w.reset();
  // The thread gets the raw eventfd, which stays open because ~State joins the thread in finish
  // before stop_event is destroyed.
  st->drain = std::thread(drain_output, std::move(out_r), std::move(err_r), st->stop_event.get(), out_sink, err_sink);
  return ChildProcess(std::move(st));
}

pid_t ChildProcess::pid() const { return st_ ? st_->pid : -1; }

std::optional<std::string> ChildProcess::try_wait() {
  // "no process" means this object holds no state; "ended" means the child was reaped earlier. The
  // result is nullopt while WNOHANG finds the child still running.
  if (!st_) return "no process";
  if (st_->reaped) return "ended";
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(st_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  st_->reaped = true;
  st_->stop_drain();
  if (r < 0) return "ended";
  // For example, exit(3) gives "exit status 3" and SIGKILL gives "signal 9".
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

void ChildProcess::kill_and_reap() {
  if (st_) st_->finish();
}

// ---- listeners on a port -------------------------------------------------------

bool process_running(pid_t pid) {
  // A missing stat file means there is no such process.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  // Zombies (Z) and dead entries (X, x), such as a child not yet reaped, count as not running.
  return state != 'Z' && state != 'X' && state != 'x';
}

namespace {

struct ListeningSocket {
  uid_t uid = 0;
};

// inode → socket, for the LISTEN sockets (state 0A) on `port` in one table.
void read_listen_table(const char* table, std::uint16_t port, std::map<std::uint64_t, ListeningSocket>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0;
    std::uint64_t inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal after the last colon, so "0100007F:1F90" is port 8080.
    const unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    // Inode 0 cannot be matched to any descriptor.
    if (p != port || inode == 0) continue;
    out[inode] = ListeningSocket{static_cast<uid_t>(uid)};
  }
}

std::optional<uid_t> process_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The Uid line lists the real, effective, saved and file-system ids. A missing line or a real
    // id that differs from the effective id gives nullopt.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(f >> real >> effective) || real != effective) return std::nullopt;
    return static_cast<uid_t>(real);
  }
  return std::nullopt;
}

}  // namespace

PortListener describe_process(pid_t pid) {
  PortListener l;
  l.pid = pid;
  std::error_code ec;
  l.executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // The exe link cannot be read for kernel threads or without permission on another user's
  // process; the path is then left empty.
  if (ec) l.executable.clear();
  l.process_uid = process_uid(pid);
  return l;
}

std::vector<PortListener> find_port_listeners(std::uint16_t port) {
  std::map<std::uint64_t, ListeningSocket> sockets;
  read_listen_table("/proc/net/tcp", port, sockets);
  read_listen_table("/proc/net/tcp6", port, sockets);
  std::vector<PortListener> out;
  // Without a matching socket, /proc is not scanned at all.
  if (sockets.empty()) return out;
  std::map<std::uint64_t, bool> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::error_code fd_ec;
    // A process whose fd directory cannot be read yields no entry, and its sockets fall through to
    // the list of sockets without an owner.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      // 8 is the length of "socket:[", so "socket:[4711]" gives 4711.
      const std::uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
      auto it = sockets.find(inode);
      if (it == sockets.end()) continue;
      PortListener l;
      l.socket_inode = inode;
      l.socket_uid = it->second.uid;
      l.pid = pid;
      std::error_code exe_ec;
      l.executable = fs::read_symlink(entry.path() / "exe", exe_ec);
      if (exe_ec) l.executable.clear();
      l.process_uid = process_uid(pid);
      out.push_back(std::move(l));
      seen[inode] = true;
      // Only the first matching descriptor of each process is recorded, so a process listening
      // through both tcp and tcp6 appears once. A socket shared by several processes gives one
      // entry for each of them.
      break;  // one entry per process and socket
    }
  }
  // A socket that no readable process holds is still reported, with only its inode and socket uid
  // filled.
  for (const auto& [inode, s] : sockets) {
    if (seen.count(inode)) continue;
    PortListener l;
    l.socket_inode = inode;
    l.socket_uid = s.uid;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace velquin::desktop
