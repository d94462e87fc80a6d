// Processes the desktop deals with: the node service child it starts (with
// its output drained all the time), and the processes listening on a TCP
// port, found through /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velquin::desktop {

// A started child process. Its standard output and error are pipes that a
// thread of its own copies to two descriptors of the caller (a child whose
// pipe filled would block in its log writes); standard input is inherited.
// Destroying a handle whose process was not reaped kills (SIGKILL) and reaps it.
class ChildProcess {
 public:
  // `program` with a '/' is started by path, a bare name through PATH.
  // `out_sink` / `err_sink` stay owned by the caller and must outlive the handle.
  // Errors: the system error of the start ("No such file or directory (os error 2)").
  [[nodiscard]] static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, int out_sink, int err_sink);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;
  // The wait status text once the process has ended ("exit status 3",
  // "signal 9"), reaping it; nullopt while it runs.
  std::optional<std::string> try_wait();
  // SIGKILL (a failure ignored), reap, and let the output thread finish.
  void kill_and_reap();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

struct PortListener {
  std::uint64_t socket_inode = 0;
  uid_t socket_uid = 0;  // the owner of the listening socket
  // The process holding the socket, when /proc shows it (another user's
  // processes are hidden); its executable, empty when unreadable.
  std::optional<pid_t> pid;
  std::filesystem::path executable;
  std::optional<uid_t> process_uid;  // real and effective uid, when equal
};

// Every TCP socket (IPv4 and IPv6) listening on `port`, with the processes
// that hold it (a socket shared by several processes is listed once per process).
std::vector<PortListener> find_port_listeners(std::uint16_t port);

// What /proc shows of process `pid`: its executable and uid (socket fields empty).
PortListener describe_process(pid_t pid);

// Whether process `pid` exists and has not ended (a zombie counts as ended).
bool process_running(pid_t pid);

}  // namespace velquin::desktop
