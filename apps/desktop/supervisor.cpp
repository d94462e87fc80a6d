/*
 * Brings up the desktop's own node service child on a home, after stopping any node of this user
 * that already serves the home's API address. supervise_node_service takes the home's file lock,
 * probes the API with a client built from the home's configuration, and asks an answering node to
 * shut down. If that node does not stop, or nothing answered, take_over_port finds the listeners
 * on the configured port through /proc, refuses foreign ones, and sends SIGTERM then SIGKILL to
 * this user's nodes. The node program chosen by locate_node_program is then spawned and polled
 * until it answers, and is stored in ManagedDaemonState under its mutex, where reap_ended_daemon
 * and stop_managed_daemon later take it out.
 */
#include "apps/desktop/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "apps/control/api_records.hpp"
#include "core/store/config.hpp"

namespace velquin::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// stat follows symlinks, so a dangling link is skipped, while any existing file counts whether or
// not it is executable.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Any failure of the status request counts as no answer, including an error reply from a server
// that is not a node.
bool probe(DaemonApiClient& client) { return client.get<DaemonStatusResponse>("/v1/status").has_value(); }

// The port of the configured API address: the text after its last ':';
// nullopt when there is no ':' or the text is not a port number (nothing can
// listen on such a "port").
TextResult<std::optional<std::uint16_t>> api_port(const fs::path& home) {
  auto config = AppConfig::load_or_create(home);
  if (!config) return std::unexpected("failed to load Velquin configuration: " + config.error().full());
  const std::string& addr = config->network.api_listen_addr;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::optional<std::uint16_t>{};
  const std::string_view text = std::string_view(addr).substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "host:" (empty), "host:70000" (out of range for uint16_t) and "host:43x" (trailing text) all
  // give nullopt rather than an error, so there is then no port to check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(port);
}

std::string describe(const PortListener& l) {
  // A missing pid means /proc hides the process, so only the socket's owner can be named;
  // otherwise the result looks like "process 812 (/usr/bin/python3)".
  if (!l.pid) return "a process of user " + std::to_string(l.socket_uid);
  std::string out = "process " + std::to_string(*l.pid);
  if (!l.executable.empty()) out += " (" + l.executable.string() + ")";
  return out;
}

// Waits until none of `pids` runs any more, at most `limit`.
bool wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polls every 25 ms, so a 5000 ms limit is about 200 checks; a zombie already counts as gone.
    if (std::none_of(pids.begin(), pids.end(), process_running)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

// Signals each pid still running and still a node program of this user.
void signal_own(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) {
    if (!process_running(pid)) continue;
    // Checked again right before the signal, so that a pid reused meanwhile is spared.
    PortListener again = describe_process(pid);
    // describe_process leaves the socket fields empty, and is_own_node_process rejects any other
    // socket_uid, so this value lets only the process checks decide.
    again.socket_uid = ::getuid();  // the socket was checked when it was found
    if (!is_own_node_process(again)) continue;
    ::kill(pid, sig);
  }
}

// Stops the node programs of this user that listen on the API port (and the
// old node in `old`), leaving everything else alone.
TextResult<void> take_over_port(const fs::path& home, const std::vector<pid_t>& old) {
  auto port = api_port(home);
  if (!port) return std::unexpected(port.error());
  std::vector<pid_t> targets;
  for (pid_t pid : old) {
    if (process_running(pid)) targets.push_back(pid);
  }
  if (*port) {
    for (const auto& l : find_port_listeners(**port)) {
      // One foreign listener aborts the whole takeover before any signal is sent, so neither it
      // nor the old node is touched.
      if (!is_own_node_process(l)) {
        return std::unexpected("API port " + std::to_string(**port) + " is held by " + describe(l) +
                               ", which is not a Velquin daemon of this user; it was left running. Stop it or "
                               "change api_listen_addr in " +
                               config_file_path(home).string() + ".");
      }
      // is_own_node_process has already proved that pid is present. A pid that listens on both
      // IPv4 and IPv6, or is already in `old`, is added only once.
      if (std::find(targets.begin(), targets.end(), *l.pid) == targets.end()) targets.push_back(*l.pid);
    }
  }
  if (!targets.empty()) {
    // Each target gets SIGTERM and up to 5 s to end. Only if some are still running do they get
    // SIGKILL and 2 s more, and the port check below judges the result.
    signal_own(targets, SIGTERM);
    if (!wait_gone(targets, 5000ms)) {
      signal_own(targets, SIGKILL);
      wait_gone(targets, 2000ms);
    }
  }
  if (*port) {
    const auto deadline = std::chrono::steady_clock::now() + 2000ms;
    // Waits until there is no listener at all, hidden processes of other users included, because
    // the new child must bind this port.
    while (!find_port_listeners(**port).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected("API port " + std::to_string(**port) +
                               " is still in use after the old Velquin daemon was stopped.");
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  return {};
}

// The node programs of this user listening on the API port now.
std::vector<pid_t> own_listeners(const fs::path& home) {
  std::vector<pid_t> out;
  auto port = api_port(home);
  // A load failure or an address without a port gives an empty list here; take_over_port reads the
  // port again and reports the load failure itself.
  if (!port || !*port) return out;
  for (const auto& l : find_port_listeners(**port)) {
    if (is_own_node_process(l)) out.push_back(*l.pid);
  }
  return out;
}

// Takes <home>/desktop.lock for the life of the program.
TextResult<UniqueFd> lock_home(const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home, ec);
  const fs::path file = home / "desktop.lock";
  // O_CLOEXEC keeps this descriptor, and with it the lock, out of the spawned node, so the lock
  // ends with this program and not with its child.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected("failed to open " + file.string() + ": " + os_error(errno).what());
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking; only EINTR is
    // retried.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    return std::unexpected(std::string(kAlreadyOpen) + ": another Velquin window is running with " + home.string() +
                           " and its node service. Use that window, or close it before starting Velquin again.");
  }
  if (rc != 0) return std::unexpected("failed to lock " + file.string() + ": " + os_error(errno).what());
  return fd;
}

}  // namespace

SupervisorSettings SupervisorSettings::defaults() {
  SupervisorSettings s;
  s.home = default_home_dir();
  std::error_code ec;
  // On failure executable_dir stays empty, and locate_node_program falls back to the resource
  // directory or the bare name.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.executable_dir = exe.parent_path();
  return s;
}

fs::path locate_node_program(const SupervisorSettings& s) {
  if (s.executable_dir) {
    for (auto name : kNodeNamesBesideExecutable) {
      const fs::path p = *s.executable_dir / name;
      if (entry_exists(p)) return p;
    }
  }
  if (s.resource_dir) {
    const fs::path direct = *s.resource_dir / kNodeResourceName;
    if (entry_exists(direct)) return direct;
    const fs::path nested = *s.resource_dir / kNodeResourceSubdir / kNodeResourceName;
    if (entry_exists(nested)) return nested;
  }
  // The bare name is resolved through PATH only at spawn time, and a failure there becomes the
  // launch error.
  return fs::path(kNodeBareName);
}

bool is_own_node_process(const PortListener& l) {
  const uid_t me = ::getuid();
  // The socket and the process must both belong to this user. A hidden process or an unreadable
  // executable is never treated as own, while a missing process_uid does not reject by itself.
  if (!l.pid || l.socket_uid != me || l.executable.empty()) return false;
  if (l.process_uid && *l.process_uid != me) return false;
  std::string name = l.executable.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux shows a replaced or removed executable as "<path> (deleted)", so "velquin (deleted)"
  // still matches once the suffix is cut.
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  // Only exact matches count, so "velquin-desktop" is rejected.
  return name == kNodeNamesBesideExecutable[0] || name == kNodeNamesBesideExecutable[1] || name == kNodeResourceName;
}

TextResult<void> supervise_node_service(ManagedDaemonState& state, const SupervisorSettings& s) {
  // A state that already holds the lock from an earlier call is not locked again: a second flock
  // through a new open of the same file would conflict, even within this process.
  if (!state.instance_lock.valid()) {
    auto lock = lock_home(s.home);
    if (!lock) return std::unexpected(lock.error());
    state.instance_lock = std::move(*lock);
  }
  auto client = desktop_api_client(s.home);
  if (!client) return std::unexpected(client.error());

  bool stopped = false;
  if (probe(*client)) {
    // Listeners are recorded before the shutdown request, while the old node still holds the port.
    const std::vector<pid_t> old = own_listeners(s.home);
    // The reply is ignored; only the probes below decide whether the node stopped.
    [[maybe_unused]] auto ignored = client->post_empty("/v1/shutdown");
    for (int i = 0; i < s.probes; ++i) {
      // Stopped means: no answer any more and the old process has ended, so
      // that the new node finds the port, the database and the home free.
      if (!probe(*client) && std::none_of(old.begin(), old.end(), process_running)) {
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(s.pause);
    }
    // After s.probes failed checks (20 × 250 ms by default), the old pids and the current
    // listeners are signalled.
    if (!stopped) {
      if (auto t = take_over_port(s.home, old); !t) return t;
    }
  } else {
    // Nothing answers, but the port may still be held, for example by a hung node or by a server
    // whose error replies fail the probe.
    if (auto t = take_over_port(s.home, {}); !t) return t;
  }
  // A node that was seen to stop needs no extra pause; after a takeover, one pause passes before
  // the spawn.
  if (!stopped) std::this_thread::sleep_for(s.pause);

  const fs::path program = locate_node_program(s);
  const std::vector<std::string> args{"--home", s.home.string(), "--daemon"};
  auto child = ChildProcess::spawn(program, args, s.child_stdout, s.child_stderr);
  if (!child) return std::unexpected("failed to launch Velquin daemon: " + child.error().what());

  for (int i = 0; i < s.probes; ++i) {
    // Checked before each probe, so a child that exits at once is reported with its status (e.g.
    // "exit status 3") without waiting out the probes.
    if (auto ended = child->try_wait())
      return std::unexpected("Velquin daemon exited before it became ready (" + *ended + ").");
    if (probe(*client)) {
      // The child is handed over only once it answers. On the not-ready path below it is killed
      // and reaped explicitly.
      std::lock_guard lock(state.mutex);
      state.child = std::move(*child);
      return {};
    }
    std::this_thread::sleep_for(s.pause);
  }
  child->kill_and_reap();
  return std::unexpected("Velquin daemon was launched but did not become ready in time. It has been stopped.");
}

std::optional<std::string> reap_ended_daemon(ManagedDaemonState& state) {
  std::lock_guard lock(state.mutex);
  if (state.child) {
    // try_wait reaps an ended child, so no zombie remains, and the stored text outlives the reset
    // of the slot.
    if (auto how = state.child->try_wait()) {
      state.ended = std::move(*how);
      state.child.reset();
    }
  }
  // Every later call returns the same stored text, because the slot stays empty from then on.
  return state.ended;
}

std::string daemon_stopped_text(const std::string& how) {
  return "The Velquin daemon has stopped (" + how + "). Restart Velquin to start it again.";
}

void stop_managed_daemon(ManagedDaemonState& state) {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(state.mutex);
    // The child is swapped out under the lock but killed and reaped outside it, so the mutex is
    // not held while the process and its output thread end. An empty slot makes the call do
    // nothing, so a second call is harmless.
    child.swap(state.child);
  }
  if (child) child->kill_and_reap();
}

}  // namespace velquin::desktop
