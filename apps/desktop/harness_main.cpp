// velquin-desktop-harness: the desktop application without its window, for
// tests and for the web interface's browser tests.
//
//   velquin-desktop-harness [--supervise] [--node-dir DIR] [--resource-dir DIR] [--clipboard-file FILE]
//
// Reads one request per line on standard input, {"id":…,"cmd":"list_shares","args":{…}}
// ("id" optional, echoed back), hands it to the command bridge, and prints
// every answer as one JSON line on standard output, in the order the
// commands finish:
//   {"id":…,"ok":true,"value":…}    or    {"id":…,"ok":false,"error":"text"}
// An unknown command is answered {"id":…,"ok":false,"error":"unknown command `x`"}.
//
// With --supervise it first runs the node service supervisor on the default
// home ($HOME/.velquin), printing {"event":"ready"} or
// {"event":"setup_failed","error":"text"} (then it ends with status 1); the
// node's output goes to standard error. At the end of input it waits for
// every answer, then kills and reaps its node child, as it does on SIGINT,
// SIGTERM and SIGHUP. --node-dir names the directory searched first for the
// node program (the harness's own by default); --clipboard-file makes the
// file's contents the clipboard (an empty file is an empty clipboard).
#include <signal.h>

#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "apps/desktop/bridge.hpp"
#include "apps/desktop/clipboard.hpp"
#include "apps/desktop/supervisor.hpp"
#include "base/fd.hpp"
#include "core/store/config.hpp"

namespace {

using namespace velquin;
using namespace velquin::desktop;
using Json = nlohmann::ordered_json;

class FileClipboardReader : public ClipboardReader {
 public:
  explicit FileClipboardReader(std::filesystem::path p) : path_(std::move(p)) {}
  std::expected<std::string, Failure> read_text() override {
    auto text = read_file(path_);
    if (!text) return std::unexpected(Failure{Failure::Stage::Open, text.error().full()});
    if (text->empty()) return std::unexpected(Failure{Failure::Stage::Read, "the clipboard holds no text"});
    return std::move(*text);
  }

 private:
  std::filesystem::path path_;
};

class Output {
 public:
  void line(const Json& j) {
    std::lock_guard lock(mutex_);
    std::cout << j.dump() << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

// The id as given: texts, integers and null pass through; anything else is
// echoed as its JSON description.
Json id_of(const JsonValue* id) {
  if (!id || id->kind == JsonValue::Kind::Null) return nullptr;
  if (id->kind == JsonValue::Kind::String) return id->text;
  if (id->kind == JsonValue::Kind::Integer) return Json::parse(id->text, nullptr, false);
  return id->describe();
}

Json answer_line(const Json& id, const CommandResult& r) {
  Json j = Json::object();
  j["id"] = id;
  j["ok"] = r.has_value();
  if (r) {
    j["value"] = *r;
  } else {
    j["error"] = r.error().text;
  }
  return j;
}

ManagedDaemonState g_state;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velquin desktop without its window: commands as JSON lines"};
  bool supervise = false;
  std::string node_dir, resource_dir, clipboard_file;
  app.add_flag("--supervise", supervise, "start the node service first, as the desktop does");
  app.add_option("--node-dir", node_dir, "directory searched first for the node program");
  app.add_option("--resource-dir", resource_dir, "the application's resource directory");
  app.add_option("--clipboard-file", clipboard_file, "a file standing in for the clipboard");
  CLI11_PARSE(app, argc, argv);

  // A closed standard stream ends writes to it with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Signals are taken by one thread, which stops the node child and ends.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return;
    stop_managed_daemon(g_state);
    std::_Exit(128 + sig);
  }).detach();

  Output out;
  SupervisorSettings settings = SupervisorSettings::defaults();
  if (!node_dir.empty()) settings.executable_dir = node_dir;
  if (!resource_dir.empty()) settings.resource_dir = resource_dir;
  // Standard output carries the answers; the node's log lines go to standard error.
  settings.child_stdout = STDERR_FILENO;
  settings.child_stderr = STDERR_FILENO;
  if (supervise) {
    auto ready = supervise_node_service(g_state, settings);
    Json event = Json::object();
    if (!ready) {
      event["event"] = "setup_failed";
      event["error"] = ready.error().text;
      out.line(event);
      return 1;
    }
    event["event"] = "ready";
    out.line(event);
  }

  CommandClipboardReader system_clipboard;
  FileClipboardReader file_clipboard(clipboard_file);
  ClipboardReader& clipboard =
      clipboard_file.empty() ? static_cast<ClipboardReader&>(system_clipboard) : file_clipboard;

  std::mutex pending_mutex;
  std::condition_variable pending_done;
  std::size_t pending = 0;
  {
    DesktopRuntime runtime;
    CommandBridge bridge(runtime.loop(), runtime.blocking(), clipboard, settings.home,
                         []() -> std::optional<std::string> {
                           auto how = reap_ended_daemon(g_state);
                           if (!how) return std::nullopt;
                           return daemon_stopped_text(*how);
                         });
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto doc = json_parse(line);
      const JsonValue* cmd = nullptr;
      const JsonValue* args = nullptr;
      const JsonValue* id = nullptr;
      if (doc && doc->kind == JsonValue::Kind::Object) {
        for (const auto& [k, v] : doc->members) {
          if (k == "cmd") cmd = &v;
          if (k == "args") args = &v;
          if (k == "id") id = &v;
        }
      }
      const Json id_json = id_of(id);
      if (!cmd || cmd->kind != JsonValue::Kind::String) {
        out.line(
            answer_line(id_json, std::unexpected(std::string("bad request line: expected {\"cmd\":…,\"args\":…}"))));
        continue;
      }
      {
        std::lock_guard lock(pending_mutex);
        ++pending;
      }
      JsonValue arg_value = args ? *args : JsonValue{};
      const bool handled = bridge.invoke(cmd->text, std::move(arg_value), [&, id_json](CommandResult r) {
        out.line(answer_line(id_json, r));
        std::lock_guard lock(pending_mutex);
        if (--pending == 0) pending_done.notify_all();
      });
      if (!handled) {
        out.line(answer_line(id_json, std::unexpected("unknown command `" + cmd->text + "`")));
        std::lock_guard lock(pending_mutex);
        if (--pending == 0) pending_done.notify_all();
      }
    }
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
  }
  stop_managed_daemon(g_state);
  return 0;
}
