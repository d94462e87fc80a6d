// The command bridge: the one way the web interface reaches the desktop's
// own code. The page invokes one of sixteen commands by name with a JSON
// object of arguments and gets back, exactly once, a JSON value or a text.
//
//   DesktopRuntime rt;                              // the program's loop and blocking pool
//   CommandBridge bridge(rt.loop(), rt.blocking(), clipboard, default_home_dir());
//   bool handled = bridge.invoke("list_shares", args, [](CommandResult r) { ... });
//
// `read_clipboard` is answered inline, on the calling thread. Every other
// command runs as its own task: its arguments are read (strictly: text must
// be a JSON string, integers JSON integers in the signed 64-bit range,
// optional members absent, null or of their type; unknown members ignored),
// then its body runs on the blocking pool, and the answer is called from the
// loop thread. A rejected argument answers "invalid args `key` for command
// `name`: reason" and runs nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/commands.hpp"
#include "core/records/json_reader.hpp"

namespace velquin::desktop {

// Reads the system clipboard's plain text.
class ClipboardReader {
 public:
  struct Failure {
    enum class Stage { Open, Read };
    Stage stage = Stage::Read;  // Open: "clipboard error: {}", Read: "clipboard read error: {}"
    std::string description;
  };
  virtual ~ClipboardReader() = default;
  // The text of the first item that has a plain-text form, unchanged.
  virtual std::expected<std::string, Failure> read_text() = 0;
};

// The program's asynchronous runtime: one loop thread (io_context) on which
// command tasks wait, and a pool for their blocking bodies. Created by the
// program, joined when destroyed (after the bridge that uses it has stopped).
class DesktopRuntime {
 public:
  explicit DesktopRuntime(std::size_t blocking_threads = 8);
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  boost::asio::any_io_executor loop() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  std::thread loop_thread_;
};

// Called exactly once per handled invocation.
using Answer = std::function<void(CommandResult)>;

// Asked when a command could not reach the node service (its failure of
// kind Unavailable): the text to answer instead of "not running or not ready
// yet" when the node is known to have stopped for good (the desktop's child
// ended), else nullopt. Thread: any.
using NodeStoppedText = std::function<std::optional<std::string>()>;

class CommandBridge {
 public:
  CommandBridge(boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking, ClipboardReader& clipboard,
                std::filesystem::path home, NodeStoppedText node_stopped = {});
  // Stops (see stop()).
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Whether `name` is one of the sixteen commands, byte for byte.
  static bool is_command(std::string_view name);

  // False (and `answer` is dropped uncalled) for any other name; true
  // otherwise, before the command has done anything (read_clipboard: after
  // it was answered). `args` must be an object; null counts as {}.
  // Thread: any.
  bool invoke(std::string name, JsonValue args, Answer answer);

  // Ends requests in flight early and answers every task that has not
  // answered yet with "the application is closing"; later invocations are
  // answered the same. Waits until the loop has taken the stop. Idempotent.
  // Thread: any but the loop thread.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Runs one command's body on the calling thread: argument reading and body,
// as a task of the bridge does. For the bridge and its tests.
CommandResult run_command(std::string_view name, const JsonValue& args, const CommandContext& ctx);

}  // namespace velquin::desktop
