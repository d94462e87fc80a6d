// The node service supervisor: the desktop's set-up step. It makes sure that
// the node service answering on the API address afterwards is the desktop's
// own child:
//   1. probe GET /v1/status; a node that answers is asked to stop
//      (POST /v1/shutdown) and probed up to 20 times 250 ms apart until it no
//      longer answers and its process has ended;
//   2. otherwise, or when it did not stop, take the port over: every process
//      listening on the API port that is a Velquin node program of this user
//      gets SIGTERM, then SIGKILL, and the port must become free; a listener
//      that is anything else is left alone and reported;
//   3. pause 250 ms, find the node program, start it with
//      "--home" <home> "--daemon", and probe up to 20 times 250 ms apart
//      while checking that the child is still alive; a child that never
//      answers is killed and reaped;
//   4. hand the child to ManagedDaemonState, whose exit hook kills and reaps it.
//
// Thread: blocks its caller (the desktop's main thread at start) throughout.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "apps/desktop/api_client.hpp"
#include "apps/desktop/process.hpp"
#include "base/fd.hpp"

namespace velquin::desktop {

// The node service child, held from its readiness until the exit hook.
struct ManagedDaemonState {
  std::mutex mutex;  // held only to put the child in or take it out
  std::optional<ChildProcess> child;
  // The home's instance lock, held from the start of the set-up step until
  // the program ends: one desktop per home.
  UniqueFd instance_lock;
  // How the child ended when it ended by itself ("signal 9", "exit status 1"):
  // set once it is reaped, and kept for the rest of the program.
  std::optional<std::string> ended;
};

// Names of the node program: beside the desktop's executable, and in the
// application's resource directory (directly, then under "binaries").
inline constexpr std::array<std::string_view, 2> kNodeNamesBesideExecutable = {"velquin", "velquin-daemon"};
inline constexpr std::string_view kNodeResourceName = "velquin-x86_64-unknown-linux-gnu";
inline constexpr std::string_view kNodeResourceSubdir = "binaries";
inline constexpr std::string_view kNodeBareName = "velquin";

struct SupervisorSettings {
  std::filesystem::path home;                           // passed as --home; its config names the API address
  std::optional<std::filesystem::path> executable_dir;  // the directory of the running program
  std::optional<std::filesystem::path> resource_dir;    // the application's resources, when it has any
  int child_stdout = STDOUT_FILENO;                     // where the child's output is copied
  int child_stderr = STDERR_FILENO;
  std::chrono::milliseconds pause{250};
  int probes = 20;

  // home = default_home_dir(), executable_dir = the directory of /proc/self/exe.
  static SupervisorSettings defaults();
};

// The first candidate that exists, in this order: executable_dir/velquin,
// executable_dir/velquin-daemon, resource_dir/velquin-x86_64-unknown-linux-gnu,
// resource_dir/binaries/velquin-x86_64-unknown-linux-gnu; else the bare name
// "velquin", found through PATH when started.
std::filesystem::path locate_node_program(const SupervisorSettings& s);

// Whether a listener is a node program of this user that the takeover may stop.
bool is_own_node_process(const PortListener& l);

// The first words of the set-up step's error when another desktop (or
// harness) already runs on the same home; its node is left alone.
inline constexpr std::string_view kAlreadyOpen = "Velquin is already open";

// The set-up step. First it takes the home's instance lock (a file lock on
// <home>/desktop.lock, released when the program ends however it ends): a
// node started by a running desktop is never taken over. Errors (texts shown
// as the start-up failure):
//   "Velquin is already open: ...",
//   the client's ("failed to load Velquin configuration: {}", ...),
//   "failed to find existing Velquin daemon process: {}",
//   "API port {} is held by {}, which is not a Velquin daemon of this user; it was left running. ...",
//   "API port {} is still in use after the old Velquin daemon was stopped.",
//   "failed to launch Velquin daemon: {}",
//   "Velquin daemon exited before it became ready ({})."
//   "Velquin daemon was launched but did not become ready in time. It has been stopped."
[[nodiscard]] TextResult<void> supervise_node_service(ManagedDaemonState& state, const SupervisorSettings& s);

// Reaps the child when it has ended by itself, keeping how it ended; the
// text of `ended` afterwards, nullopt while the child runs or before it was
// stored. Thread: any.
std::optional<std::string> reap_ended_daemon(ManagedDaemonState& state);

// The text every node-bound command answers once the node child has ended.
std::string daemon_stopped_text(const std::string& how);

// The exit hook: takes the child out and kills and reaps it; nothing when empty.
void stop_managed_daemon(ManagedDaemonState& state);

}  // namespace velquin::desktop
