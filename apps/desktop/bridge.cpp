/*
 * Turns a command name and JSON arguments into exactly one answer. run_command finds the name in
 * kCommands, whose entries read arguments through ArgReader and then call the body.
 * CommandBridge::invoke posts each call to the loop, where the task group spawns command_task;
 * that task runs the body on the blocking pool and passes the result to an AnswerOnce. The shared
 * State holds the executors, the stop source whose token every body receives, and the task group.
 * stop() first requests the stop and then stops the group on the loop, so bodies end early and
 * dropped tasks answer kClosing.
 */
#include "apps/desktop/bridge.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <future>
#include <mutex>

#include "p2p/transport/spawn.hpp"

namespace velquin::desktop {

namespace asio = boost::asio;

// ---- runtime -----------------------------------------------------------------

DesktopRuntime::DesktopRuntime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads), loop_thread_([this] { io_.run(); }) {}

// Members are declared in the order io_, work_, pool_, loop_thread_, so the loop thread starts
// only after the context and its work guard exist.
DesktopRuntime::~DesktopRuntime() {
  // Blocking bodies finish first; then the loop runs out of work once the
  // tasks waiting on them have answered.
  work_.reset();
  // The guard keeps io_.run() from returning while no handler is queued; without it the loop
  // thread could end before the first invoke posts anything.
  pool_.join();
  loop_thread_.join();
}

// ---- arguments -----------------------------------------------------------------

namespace {

// Shared by three paths: an AnswerOnce dropped unanswered, the initial value of a task's result,
// and stop() for tasks the group never started.
constexpr std::string_view kClosing = "the application is closing";

// Holds a view of the command name and a reference to the arguments, so a reader must not outlive
// either; run_command builds it as a temporary that lasts only for the body call.
class ArgReader {
 public:
  ArgReader(std::string_view command, const JsonValue& args) : command_(command), args_(args) {}

  TextResult<std::string> text(std::string_view key) const { return required<std::string>(key); }
  TextResult<std::int64_t> integer(std::string_view key) const { return required<std::int64_t>(key); }
  TextResult<std::optional<std::string>> optional_text(std::string_view key) const {
    return optional<std::string>(key);
  }
  TextResult<std::optional<bool>> optional_flag(std::string_view key) const { return optional<bool>(key); }

 private:
  // For example, key "taskId" of command "delete_download" gives "invalid args `taskId` for
  // command `delete_download`: " followed by the reason.
  std::string rejected(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(reason);
  }
  // The member `key`, nullptr when absent; a failure when the arguments are
  // not an object or hold a key twice.
  TextResult<const JsonValue*> find(std::string_view key) const {
    // A null argument value reads as an empty object, so optional keys come back empty and
    // required keys report themselves missing.
    if (args_.kind == JsonValue::Kind::Null) return nullptr;
    auto obj = JsonObjectReader::open(args_, "an object of arguments");
    if (!obj) return std::unexpected(rejected(key, obj.error().what()));
    return obj->find(key);
  }
  template <class T>
  TextResult<T> required(std::string_view key) const {
    // Fails in one of three ways: the arguments are not an object, the key is absent, or the value
    // has the wrong type. For example, a missing "path" gives reason "missing required key path".
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(rejected(key, "missing required key " + std::string(key)));
    auto r = json_get<T>(**v);
    if (!r) return std::unexpected(rejected(key, r.error().what()));
    return std::move(*r);
  }
  template <class T>
  TextResult<std::optional<T>> optional(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    // An absent key is an empty optional; a present null is left to json_get<std::optional<T>>.
    if (!*v) return std::optional<T>{};
    auto r = json_get<std::optional<T>>(**v);
    if (!r) return std::unexpected(rejected(key, r.error().what()));
    return std::move(*r);
  }

  std::string_view command_;
  const JsonValue& args_;
};

// Evaluates expr once and, on failure, returns its error text from the enclosing lambda. Keys are
// read in the lambda's order, so only the first rejected key is reported: start_download with
// neither cid nor password names only cid.
#define VQ_ARG(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

using Body = CommandResult (*)(const ArgReader&, const CommandContext&);

struct CommandEntry {
  std::string_view name;
  Body body;
};

// The table holds fifteen entries; together with read_clipboard, which invoke handles itself, they
// make the bridge's command set. Each lambda reads its keys before the body runs, so a rejected
// argument means the body never runs.
const std::array<CommandEntry, 15> kCommands{{
    {"get_settings", [](const ArgReader&, const CommandContext& c) { return get_settings(c); }},
    {"update_settings",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(language, a.optional_text("language"));
       VQ_ARG(theme, a.optional_text("theme"));
       VQ_ARG(relay, a.optional_flag("enableRelay"));
       return update_settings(c, std::move(*language), std::move(*theme), *relay);
     }},
    {"list_shares", [](const ArgReader&, const CommandContext& c) { return list_shares(c); }},
    {"create_share",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(path, a.text("path"));
       return create_share(c, *path);
     }},
    {"revoke_share",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.text("shareId"));
       return revoke_share(c, *id);
     }},
    {"reactivate_share",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.text("shareId"));
       return reactivate_share(c, *id);
     }},
    {"delete_share",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.text("shareId"));
       return delete_share(c, *id);
     }},
    {"list_share_downloaders",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.text("shareId"));
       return list_share_downloaders(c, *id);
     }},
    {"list_downloads", [](const ArgReader&, const CommandContext& c) { return list_downloads(c); }},
    {"start_download",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(cid, a.text("cid"));
       VQ_ARG(password, a.text("password"));
       return start_download(c, *cid, *password);
     }},
    {"delete_download",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.integer("taskId"));
       return delete_download(c, *id);
     }},
    {"save_download_as",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(id, a.integer("taskId"));
       VQ_ARG(destination, a.text("destination"));
       return save_download_as(c, *id, *destination);
     }},
    {"daemon_status", [](const ArgReader&, const CommandContext& c) { return daemon_status(c); }},
    {"open_file",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(path, a.text("path"));
       return open_file(c, *path);
     }},
    {"show_in_folder",
     [](const ArgReader& a, const CommandContext& c) -> CommandResult {
       VQ_ARG(path, a.text("path"));
       return show_in_folder(c, *path);
     }},
}};

#undef VQ_ARG

// A linear scan comparing names byte for byte. The returned pointer points into the static table
// and stays valid for the whole program.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Calls its answer once: with the command's result, or, when it is dropped
// unanswered (a task cancelled at exit, or never started), with kClosing.
class AnswerOnce {
 public:
  explicit AnswerOnce(Answer a) : answer_(std::move(a)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  // Answers kClosing only if operator() never ran, which happens when a task is cancelled at exit
  // or never started.
  ~AnswerOnce() {
    if (answer_) answer_(std::unexpected(std::string(kClosing)));
  }
  void operator()(CommandResult r) {
    if (!answer_) return;
    Answer a = std::move(answer_);
    // A moved-from std::function is not guaranteed to be empty, so it is cleared here. This keeps
    // a second call, and the destructor, from answering again.
    answer_ = nullptr;
    a(std::move(r));
  }

 private:
  Answer answer_;
};

// Wraps the synchronous run_command so it can run as a coroutine on the blocking executor. The
// result goes through the shared out, which command_task reads after run_on returns.
p2p::awaitable<void> execute(std::string name, JsonValue args, CommandContext ctx, std::shared_ptr<CommandResult> out) {
  *out = run_command(name, args, ctx);
  co_return;
}

p2p::awaitable<void> command_task(p2p::Executor blocking, std::string name, JsonValue args, CommandContext ctx,
                                  NodeStoppedText node_stopped, std::shared_ptr<AnswerOnce> answer) {
  // A command is not cut off at its waiting point: its body ends early on the
  // stop token instead, and the task answers with what the body returned.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // Holds kClosing until the body writes its result, so a body that never completes still leaves a
  // closing text rather than an empty value.
  auto out = std::make_shared<CommandResult>(std::unexpected(std::string(kClosing)));
  auto body = execute(std::move(name), std::move(args), std::move(ctx), out);
  auto ran = co_await p2p::run_on(blocking, std::move(body));
  // A failure of run_on itself, rather than of the command, replaces the result with that
  // failure's text.
  if (!ran) *out = std::unexpected(ran.error().what());
  // Only an Unavailable failure consults node_stopped. When it gives a text, the generic "not
  // running" failure is replaced, telling the user the node has stopped for good.
  if (!*out && out->error().kind == ErrorKind::Unavailable && node_stopped) {
    if (auto text = node_stopped()) *out = std::unexpected(std::move(*text));
  }
  (*answer)(std::move(*out));
}

}  // namespace

// This path does not treat read_clipboard as a command; it gets "unknown command read_clipboard".
CommandResult run_command(std::string_view name, const JsonValue& args, const CommandContext& ctx) {
  const CommandEntry* e = find_command(name);
  if (!e) return std::unexpected("unknown command " + std::string(name));
  return e->body(ArgReader(name, args), ctx);
}

// ---- bridge --------------------------------------------------------------------

struct CommandBridge::State {
  asio::any_io_executor loop;
  asio::any_io_executor blocking;
  ClipboardReader& clipboard;
  std::filesystem::path home;
  NodeStoppedText node_stopped;
  std::stop_source stop_source;
  std::mutex clipboard_mutex;
  std::unique_ptr<p2p::TaskGroup> tasks;  // created, used and stopped on the loop thread

  State(asio::any_io_executor l, asio::any_io_executor b, ClipboardReader& c, std::filesystem::path h,
        NodeStoppedText n)
      : loop(std::move(l)), blocking(std::move(b)), clipboard(c), home(std::move(h)), node_stopped(std::move(n)) {}
};

CommandBridge::CommandBridge(asio::any_io_executor loop, asio::any_io_executor blocking, ClipboardReader& clipboard,
                             std::filesystem::path home, NodeStoppedText node_stopped)
    : st_(std::make_shared<State>(std::move(loop), std::move(blocking), clipboard, std::move(home),
                                  std::move(node_stopped))) {
  st_->tasks = std::make_unique<p2p::TaskGroup>(st_->loop, [](const std::string&) {
    // A command task ends by an exception only when its answer is already
    // given (AnswerOnce answers on destruction): nothing to report.
  });
}

CommandBridge::~CommandBridge() { stop(); }

// Static, because the command set is fixed: the sixteen names are the table's entries plus
// read_clipboard.
bool CommandBridge::is_command(std::string_view name) {
  return name == "read_clipboard" || find_command(name) != nullptr;
}

bool CommandBridge::invoke(std::string name, JsonValue args, Answer answer) {
  if (name == "read_clipboard") {
    std::expected<std::string, ClipboardReader::Failure> text;
    {
      // invoke may be called from any thread and every caller shares the one clipboard reader, so
      // reads are serialised while the answer is given outside the lock.
      std::lock_guard lock(st_->clipboard_mutex);
      text = st_->clipboard.read_text();
    }
    if (text) {
      answer(nlohmann::ordered_json(std::move(*text)));
    } else if (text.error().stage == ClipboardReader::Failure::Stage::Open) {
      answer(std::unexpected("clipboard error: " + text.error().description));
    } else {
      answer(std::unexpected("clipboard read error: " + text.error().description));
    }
    return true;
  }
  // The check comes before the AnswerOnce is made, so an unknown name drops its answer uncalled
  // instead of answering kClosing.
  if (!find_command(name)) return false;
  auto once = std::make_shared<AnswerOnce>(std::move(answer));
  // The token is taken now, so a command invoked after stop() carries an already stopped token.
  CommandContext ctx{st_->home, st_->stop_source.get_token()};
  // tasks is touched only on the loop thread, so the spawn is posted there. State is captured by
  // shared pointer and stays alive while the handler is queued, even if the bridge is gone.
  asio::post(st_->loop, [st = st_, name = std::move(name), args = std::move(args), ctx = std::move(ctx),
                         once = std::move(once)]() mutable {
    // After stop() the group starts nothing: the dropped task answers kClosing.
    st->tasks->spawn(command_task(st->blocking, std::move(name), std::move(args), std::move(ctx), st->node_stopped,
                                  std::move(once)));
  });
  return true;
}

void CommandBridge::stop() {
  // A second call returns at once, which lets the destructor call stop() again after an explicit
  // stop.
  if (st_->stop_source.stop_requested()) return;
  // Requested before the group stops, so bodies already running on the pool see the token and
  // return early with their own result.
  st_->stop_source.request_stop();
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // stopped is captured by reference; done.wait() keeps it alive until set_value has run. Called
  // on the loop thread, the wait would never end, because the posted handler could not run.
  asio::post(st_->loop, [st = st_, &stopped] {
    st->tasks->stop();
    stopped.set_value();
  });
  done.wait();
}

}  // namespace velquin::desktop
