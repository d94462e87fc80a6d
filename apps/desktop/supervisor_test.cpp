// The node service supervisor with a scripted node program (copied as
// `velquin` beside a stand-in executable directory): a free port, a node that
// stops on request, one that ignores the request, one that ignores SIGTERM as
// well, a foreign listener, a child that never binds or ends at once, and the
// exit hook.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <future>
#include <thread>

#include "apps/control/api_records.hpp"
#include "apps/desktop/bridge.hpp"
#include "apps/desktop/supervisor.hpp"
#include "apps/desktop/test_support/scripted_http_server.hpp"
#include "core/store/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velquin::testing::slurp;
using velquin::testing::TempDir;

// kill with signal 0 only tests existence, and ESRCH comes only once the pid is fully gone, so an
// unreaped zombie is not yet gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets a fresh directory holding bin/velquin (the scripted node, which is
// locate_node_program's first candidate), a home, the record file and one sink shared by every
// spawned node.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::copy_file(VELQUIN_FAKE_NODE, node_program());
    ::setenv("FAKE_NODE_RECORD", record().c_str(), 1);
    ::setenv("FAKE_NODE_MODE", "normal", 1);
    ::unsetenv("FAKE_NODE_NOISE");
    // The home's configuration supplies the API address that both answers() and the supervisor
    // use.
    settings.home = dir / "home";
    settings.executable_dir = dir / "bin";
    sink_ = ::open((dir / "child-output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(sink_, 0);
    settings.child_stdout = sink_;
    settings.child_stderr = sink_;
  }
  void TearDown() override {
    // This runs even after a failed assertion, so no started child outlives its test; on an empty
    // state it does nothing.
    stop_managed_daemon(state);
    ::close(sink_);
  }

  fs::path node_program() const { return dir / "bin" / "velquin"; }
  fs::path record() const { return dir / "record"; }
  // pid → the arguments it was started with, or "exit".
  std::vector<std::pair<pid_t, std::string>> records() const {
    // Each record line is a pid and one word without spaces: the '|'-joined arguments (e.g. "812
    // --home|/tmp/x/home|--daemon"), or "exit" when that pid ended.
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream in(slurp(record()));
    pid_t pid;
    std::string rest;
    while (in >> pid >> rest) out.emplace_back(pid, rest);
    return out;
  }
  bool answers() {
    // A new client is built on each call, so changes to the home's configuration are picked up.
    auto client = desktop_api_client(settings.home);
    return client && client->get<StatusResponse>("/v1/status").has_value();
  }
  // An earlier node, started apart from the supervisor, answering on the port.
  ChildProcess start_old_node(const char* mode) {
    ::setenv("FAKE_NODE_MODE", mode, 1);
    // The same arguments the supervisor uses, so the old node serves the same home and API port.
    std::vector<std::string> args{"--home", settings.home.string(), "--daemon"};
    auto child = ChildProcess::spawn(node_program(), args, sink_, sink_);
    EXPECT_TRUE(child.has_value());
    // Waits up to 200 × 25 ms, about 5 s, for the old node to answer.
    for (int i = 0; i < 200 && !answers(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(answers());
    ::setenv("FAKE_NODE_MODE", "normal", 1);
    // FAKE_NODE_MODE is already back to normal, so any node the supervisor starts next behaves
    // normally.
    return std::move(*child);
  }
  pid_t child_pid() {
    std::lock_guard lock(state.mutex);
    // -1 when no child was handed over, or when it has been taken out again.
    return state.child ? state.child->pid() : -1;
  }
  // Ends the old node's handle and gives how it ended.
  static std::string ended(ChildProcess& old) {
    // Polls for about 5 s. try_wait reaps the process, so the texts compared are "exit status N"
    // or "signal N".
    for (int i = 0; i < 200; ++i) {
      if (auto e = old.try_wait()) return *e;
      std::this_thread::sleep_for(25ms);
    }
    return "still running";
  }

  TempDir dir;
  SupervisorSettings settings;
  ManagedDaemonState state;
  int sink_ = -1;
};

TEST_F(Supervisor, NothingListeningStartsTheChildWithExactlyHomeAndDaemon) {
  // The child writes more than a pipe holds before it binds: it is only ready
  // when its output is read all the time.
  ::setenv("FAKE_NODE_NOISE", "262144", 1);
  // 262144 bytes is far more than a default 64 KiB pipe holds, so a child whose output were not
  // drained would block before binding and never answer.
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(answers());
  const auto rec = records();
  // Exactly one record: the child started once and has not ended.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].first, pid);
  EXPECT_EQ(rec[0].second, "--home|" + settings.home.string() + "|--daemon");
  // The noise was copied into the caller's sink, not only read from the pipes.
  EXPECT_GE(fs::file_size(dir / "child-output"), 2u * 262144u);

  // The exit hook kills and reaps it; a second call finds nothing.
  stop_managed_daemon(state);
  // gone() holds only if the exit hook also reaped the child.
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(answers());
  stop_managed_daemon(state);
}

TEST_F(Supervisor, NodeThatStopsOnRequestIsWaitedForNotSignalled) {
  ChildProcess old = start_old_node("normal");
  const pid_t old_pid = old.pid();
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  // "exit status 0" shows the old node ended on the shutdown request and not by a signal.
  EXPECT_EQ(ended(old), "exit status 0");
  const auto rec = records();
  // The old node's end comes before the new node's start.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].first, old_pid);
  EXPECT_EQ(rec[1], std::make_pair(old_pid, std::string("exit")));
  EXPECT_EQ(rec[2].first, child_pid());
}

TEST_F(Supervisor, NodeThatIgnoresTheRequestIsTerminatedAfterTwentyProbes) {
  ChildProcess old = start_old_node("ignore-shutdown");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  // All 20 default probes, 250 ms apart, run before the takeover, so at least 5 s pass.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20 * 250ms);
  // SIGTERM (15) ended it, so the SIGKILL step was never reached.
  EXPECT_EQ(ended(old), "signal 15");
  EXPECT_NE(child_pid(), old.pid());
  EXPECT_TRUE(answers());
}

TEST_F(Supervisor, NodeThatIgnoresTerminationIsKilled) {
  ChildProcess old = start_old_node("stubborn");
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The stubborn node outlasts the 5 s after SIGTERM, so SIGKILL (9) ends it.
  EXPECT_EQ(ended(old), "signal 9");
  EXPECT_TRUE(answers());
}

TEST_F(Supervisor, ForeignListenerIsReportedAndLeftAlone) {
  // The foreign server runs inside this test process, so its listener's pid is getpid() and its
  // executable is the test binary, which matches no node name.
  testing::ScriptedHttpServer foreign;
  foreign.reply({404, "not here", "text/plain"});
  auto config = AppConfig::load_or_create(settings.home);
  ASSERT_TRUE(config);
  // Pointing the home's API address at the foreign port makes that the port the supervisor must
  // take over.
  config->network.api_listen_addr = "127.0.0.1:" + std::to_string(foreign.port());
  ASSERT_TRUE(config->save());

  // The 404 reply makes the status probe fail, so the supervisor goes straight to the takeover,
  // which meets the foreign listener.
  auto r = supervise_node_service(state, settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("API port " + std::to_string(foreign.port()) + " is held by process " +
                                         std::to_string(::getpid()) + " ("))
      << r.error();
  EXPECT_NE(r.error().text.find("which is not a Velquin daemon of this user; it was left running."), std::string::npos);
  // No node program was started and no child was stored.
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(child_pid(), -1);
  // Still alive and serving.
  const auto before = foreign.requests().size();
  auto client = desktop_api_client(settings.home);
  ASSERT_TRUE(client);
  // The error carries the server's reply body, which shows the same server still answers.
  EXPECT_EQ(client->get<StatusResponse>("/v1/status").error().text, "Request failed: not here");
  EXPECT_EQ(foreign.requests().size(), before + 1);
}

TEST_F(Supervisor, ChildThatNeverBindsIsKilledAndReaped) {
  ::setenv("FAKE_NODE_MODE", "never-bind", 1);
  // The child never answers, so after the default 20 probes it is killed and reaped.
  auto r = supervise_node_service(state, settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Velquin daemon was launched but did not become ready in time. It has been stopped.");
  const auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  // gone() holds only if the supervisor reaped it as well.
  EXPECT_TRUE(gone(rec[0].first));
  EXPECT_EQ(child_pid(), -1);
}

TEST_F(Supervisor, ChildThatEndsAtOnceIsReportedWithoutWaitingOut) {
  ::setenv("FAKE_NODE_MODE", "exit-at-once", 1);
  // Waiting out the probes would take 400 x 250 ms = 100 s; the end is seen
  // long before (the bound is far from both, so a loaded machine passes).
  settings.probes = 400;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = supervise_node_service(state, settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Velquin daemon exited before it became ready (exit status 3).");
  // Ending well under 100 s shows that try_wait ended the probe loop early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST_F(Supervisor, ProgramThatCannotBeStartedIsReported) {
  // A directory that does not exist and no resource directory leave only the bare name, which a
  // PATH naming an empty directory cannot resolve.
  settings.executable_dir = dir / "empty";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  auto r = supervise_node_service(state, settings);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before any assertion, so a failure cannot leak the changed value into later
  // tests.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "failed to launch Velquin daemon: No such file or directory (os error 2)");
}

class NoClipboard : public ClipboardReader {
 public:
  // Every clipboard read fails.
  std::expected<std::string, Failure> read_text() override { return std::unexpected(Failure{}); }
};

// One command through a bridge whose node-stopped hook asks `state`.
CommandResult command_via_bridge(ManagedDaemonState& state, const fs::path& home, const std::string& name) {
  // A fresh runtime and bridge per command. The hook turns a reaped end into the stopped text and
  // otherwise returns nullopt.
  DesktopRuntime runtime;
  NoClipboard clipboard;
  CommandBridge bridge(runtime.loop(), runtime.blocking(), clipboard, home, [&state]() -> std::optional<std::string> {
    auto how = reap_ended_daemon(state);
    if (!how) return std::nullopt;
    return daemon_stopped_text(*how);
  });
  std::promise<CommandResult> answered;
  auto result = answered.get_future();
  // invoke must accept the command, and its callback must fire within 60 s; otherwise get() would
  // block.
  EXPECT_TRUE(bridge.invoke(name, JsonValue{}, [&answered](CommandResult r) { answered.set_value(std::move(r)); }));
  EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
  return result.get();
}

// A node child that dies is reaped (no zombie stays), and from then on the
// commands say that it stopped and how, not that it is not ready yet.
TEST_F(Supervisor, ChildThatDiesIsReapedAndCommandsSaySo) {
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // A running child gives nullopt and stays in the state.
  EXPECT_EQ(reap_ended_daemon(state), std::nullopt);
  auto running = command_via_bridge(state, settings.home, "daemon_status");
  EXPECT_TRUE(running.has_value()) << running.error();

  // SIGKILL from outside, as if the node had crashed.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::optional<std::string> how;
  // reap_ended_daemon is polled for up to 2400 × 25 ms, that is 60 s, until it reports the end.
  for (int i = 0; i < 2400 && !how; ++i) {
    how = reap_ended_daemon(state);
    if (!how) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(how, std::optional<std::string>("signal 9"));
  // No /proc entry is left, so the zombie was reaped and not only noticed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the dead child was not reaped";
  EXPECT_EQ(child_pid(), -1);

  for (const char* cmd : {"daemon_status", "list_shares", "get_settings"}) {
    auto after = command_via_bridge(state, settings.home, cmd);
    ASSERT_FALSE(after.has_value()) << cmd;
    // The text is the same for every node-bound command and names the signal.
    EXPECT_EQ(after.error().text, "The Velquin daemon has stopped (signal 9). Restart Velquin to start it again.")
        << cmd;
  }
}

// A second desktop on the same home does not take over the first one's node.
TEST_F(Supervisor, SecondSupervisorOnTheSameHomeLeavesTheFirstNodeAlone) {
  auto r = supervise_node_service(state, settings);
  ASSERT_TRUE(r.has_value()) << r.error();
  const pid_t first = child_pid();

  ManagedDaemonState second;
  // A fresh state has no lock, so it tries <home>/desktop.lock, which the first state's descriptor
  // holds; flock locks on separate opens conflict even within one process.
  auto again = supervise_node_service(second, settings);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().text.starts_with("Velquin is already open: ")) << again.error();
  EXPECT_TRUE(process_running(first));
  EXPECT_TRUE(answers());
  // Only the first start is recorded, so the second attempt ended before any takeover or spawn.
  EXPECT_EQ(records().size(), 1u) << "a second node was started";
  EXPECT_FALSE(second.child.has_value());

  // Once the first one has ended, the home is free again.
  stop_managed_daemon(state);
  // Closing the first lock descriptor frees the lock for the second state.
  state.instance_lock.reset();
  auto later = supervise_node_service(second, settings);
  ASSERT_TRUE(later.has_value()) << later.error();
  stop_managed_daemon(second);
}

// The harness end to end: it supervises its node (the scripted one beside
// it), answers commands as JSON lines, and leaves no node behind at the end
// of its input.
TEST_F(Supervisor, HarnessAnswersLinesAndLeavesNoChildBehind) {
  const fs::path input = dir / "input";
  // read_clipboard must return this content exactly, leading space and newline included.
  velquin::testing::spit(dir / "clipboard", " text\n");
  // Five lines: two valid commands, a command whose name differs only in case, a line that is not
  // JSON, and delete_download with taskId given as 7.0.
  velquin::testing::spit(input, R"({"id":1,"cmd":"daemon_status"}
{"id":"two","cmd":"read_clipboard"}
{"id":3,"cmd":"Daemon_status"}
not json
{"id":4,"cmd":"delete_download","args":{"taskId":7.0}}
)");
  fs::create_directories(dir / "user");
  const fs::path output = dir / "output";
  // A minimal environment: HOME points at dir/user, which the test expects to give
  // dir/user/.velquin as the home, and the record path reaches the scripted node.
  const std::string home_env = "HOME=" + (dir / "user").string();
  const std::string record_env = "FAKE_NODE_RECORD=" + record().string();
  const std::string path_env = "PATH=/usr/bin:/bin";
  std::vector<char*> envp{const_cast<char*>(home_env.c_str()), const_cast<char*>(record_env.c_str()),
                          const_cast<char*>(path_env.c_str()), nullptr};
  std::string prog = VELQUIN_DESKTOP_HARNESS, a1 = "--supervise", a2 = "--node-dir", a3 = (dir / "bin").string(),
              a4 = "--clipboard-file", a5 = (dir / "clipboard").string();
  std::vector<char*> argv{prog.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin is the input file, so the harness reaches end of input after the last line.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The harness must end by itself, with status 0, once its input runs out.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  const pid_t node = rec[0].first;
  EXPECT_EQ(rec[0].second, "--home|" + (dir / "user" / ".velquin").string() + "|--daemon");
  // The node the harness started is no longer running after the harness exited.
  EXPECT_FALSE(process_running(node));

  std::map<std::string, std::string> by_id;
  std::istringstream lines(slurp(output));
  std::string line, first;
  while (std::getline(lines, line)) {
    if (first.empty()) first = line;
    auto j = nlohmann::json::parse(line);
    // Answers are keyed by the JSON text of their id, so 1 and "two" stay distinct and an id of
    // null gives the key "null".
    if (j.contains("id")) by_id[j["id"].dump()] = line;
  }
  // The ready event comes before any answer.
  EXPECT_EQ(first, R"({"event":"ready"})");
  // The scripted node's status: the peer id is built from its pid, and the addresses come from the
  // home's fresh configuration.
  EXPECT_EQ(by_id["1"], R"({"id":1,"ok":true,"value":{"peer_id":"fake-)" + std::to_string(node) +
                            R"(","role":"relay","listen_addr":"/ip4/0.0.0.0/tcp/4311","api_addr":"127.0.0.1:4370",)"
                            R"("bootstrap_retry_secs":120,"version":"1.1.0"}})");
  EXPECT_EQ(by_id["\"two\""], R"({"id":"two","ok":true,"value":" text\n"})");
  // Command names are matched case-sensitively.
  EXPECT_EQ(by_id["3"], R"({"id":3,"ok":false,"error":"unknown command `Daemon_status`"})");
  // A line that is not JSON is answered with a null id.
  EXPECT_EQ(by_id["null"], R"({"id":null,"ok":false,"error":"bad request line: expected {\"cmd\":…,\"args\":…}"})");
  EXPECT_TRUE(
      by_id["4"].starts_with(R"({"id":4,"ok":false,"error":"invalid args `taskId` for command `delete_download`: )"))
      << by_id["4"];
}

// However its parent ends (here SIGKILL, which runs no exit path of its
// own), the node child does not outlive it.
TEST_F(Supervisor, NodeChildEndsWithAKilledParent) {
  fs::create_directories(dir / "user");
  const fs::path output = dir / "output";
  int input[2];
  // The write end stays open here, so the harness never sees end of input and keeps running until
  // it is killed.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string home_env = "HOME=" + (dir / "user").string();
  const std::string record_env = "FAKE_NODE_RECORD=" + record().string();
  const std::string path_env = "PATH=/usr/bin:/bin";
  std::vector<char*> envp{const_cast<char*>(home_env.c_str()), const_cast<char*>(record_env.c_str()),
                          const_cast<char*>(path_env.c_str()), nullptr};
  std::string prog = VELQUIN_DESKTOP_HARNESS, a1 = "--supervise", a2 = "--node-dir", a3 = (dir / "bin").string();
  std::vector<char*> argv{prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a stdin without the close-on-exec flag, while both original pipe
  // descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  // Waits up to 60 s for the ready event, which the harness prints once its node is up.
  for (int i = 0; i < 2400 && slurp(output).find("\"ready\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(slurp(output).find(R"({"event":"ready"})"), std::string::npos) << slurp(output);
  const auto rec = records();
  ASSERT_EQ(rec.size(), 1u);
  const pid_t node = rec[0].first;
  EXPECT_TRUE(process_running(node));

  // SIGKILL runs no handler or exit hook in the harness, so nothing in the harness itself can stop
  // the node.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(input[1]);
  // The node must end within 60 s of its parent's death.
  for (int i = 0; i < 2400 && process_running(node); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(process_running(node)) << "the node child outlived its killed parent";
}

TEST(NodeProgramLookup, FirstExistingCandidateWins) {
  TempDir dir;
  SupervisorSettings s;
  s.executable_dir = dir / "exe";
  s.resource_dir = dir / "res";
  const fs::path beside = dir / "exe" / "velquin";
  const fs::path beside_daemon = dir / "exe" / "velquin-daemon";
  const fs::path resource = dir / "res" / "velquin-x86_64-unknown-linux-gnu";
  const fs::path nested = dir / "res" / "binaries" / "velquin-x86_64-unknown-linux-gnu";
  // Created from the last candidate to the first; each new one must win.
  EXPECT_EQ(locate_node_program(s), fs::path("velquin"));
  // Candidates are created from last to first, so each new file is the earliest one that exists
  // and must win at once.
  for (const auto& p : {nested, resource, beside_daemon, beside}) {
    velquin::testing::spit(p, "");
    EXPECT_EQ(locate_node_program(s), p);
  }
  // Without either directory only the bare name is left.
  s.executable_dir.reset();
  s.resource_dir.reset();
  EXPECT_EQ(locate_node_program(s), fs::path("velquin"));
}

TEST(NodeProgramLookup, OnlyOwnNodeProgramsMayBeStopped) {
  const uid_t me = ::getuid();
  // Each PortListener is filled in member order: socket_inode, socket_uid, pid, executable,
  // process_uid.
  const struct {
    const char* why;
    PortListener l;
    bool own;
  } kCases[] = {
      {"velquin of this user", {1, me, 42, "/opt/v/velquin", me}, true},
      {"velquin-daemon of this user", {1, me, 42, "/opt/v/velquin-daemon", me}, true},
      {"replaced executable", {1, me, 42, "/opt/v/velquin (deleted)", me}, true},
      {"another program", {1, me, 42, "/usr/bin/python3", me}, false},
      {"a name that only begins like ours", {1, me, 42, "/opt/v/velquin-desktop", me}, false},
      {"socket of another user", {1, me + 1, 42, "/opt/v/velquin", me}, false},
      {"process of another user", {1, me, 42, "/opt/v/velquin", me + 1}, false},
      {"process not visible", {1, me, std::nullopt, "", std::nullopt}, false},
      {"executable unreadable", {1, me, 42, "", me}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_own_node_process(c.l), c.own) << c.why;
}

}  // namespace
}  // namespace velquin::desktop
