// The window program's shared parts: the one Shell (the application's state
// on the main thread), the callback edge, and the pieces that the window's
// files give each other:
//   scheme.cpp         the app's own scheme, serving the embedded interface
//   page_bridge.cpp    messages from the page (commands) and events to it
//   host_commands.cpp  the allowed host commands, one table
//   dialogs.cpp        native file and message dialogs
//   shell_main.cpp     start-up, the web view, navigation, drag and drop,
//                      the node child's watch and the exit path
// Thread: everything here runs on the main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/bridge.hpp"
#include "apps/desktop/supervisor.hpp"
#include "apps/desktop/window/app_context.hpp"
#include "base/utf8.hpp"

namespace velquin::desktop {

using Json = nlohmann::ordered_json;

inline constexpr const char* kScheme = "velquin";
inline constexpr std::string_view kOrigin = "velquin://app";
inline constexpr std::string_view kAppPrefix = "velquin://app/";

// The toolkit's clipboard; read on the main thread, where the bridge
// answers read_clipboard.
class GtkClipboardReader : public ClipboardReader {
 public:
  std::expected<std::string, Failure> read_text() override;
};

struct Shell {
  AppContext ctx;
  ManagedDaemonState daemon;
  GtkClipboardReader clipboard;
  std::unique_ptr<DesktopRuntime> runtime;
  std::unique_ptr<CommandBridge> bridge;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::int64_t, std::string> listeners;  // host listener id -> event name
  std::int64_t next_listener = 1;
  bool drag_inside = false;
  bool drop_pending = false;
  bool quitting = false;
  bool gtk_ready = false;
};

// The program's one Shell, set by main before anything else runs.
extern Shell* g_shell;

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every GTK and WebKit callback runs its body through this: nothing may
// unwind into the toolkit's C frames. A failure is reported on standard
// error, and through `report` where the callback can still answer someone.
template <class Body>
void at_callback_edge(const char* where, Body&& body, const std::function<void(const std::string&)>& report = {}) {
  std::string text;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    text = std::string(where) + " failed: " + e.what();
  } catch (...) {
    text = std::string(where) + " failed";
  }
  std::fprintf(stderr, "velquin-desktop: %s\n", utf8_lossy(text).c_str());
  if (report) {
    try {
      report(utf8_lossy(text));
    } catch (...) {
    }
  }
}

// A file name as the interface may use it: UTF-8 text, or an error saying why not.
CommandResult path_for_page(const char* name);

// A member of a host command's arguments; null when absent or null.
const Json* member(const Json& args, const char* key);
// A text argument, or the rejection naming the key and the command.
CommandResult text_arg(const Json& args, const char* key, const char* cmd);

// ---- scheme.cpp ----
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

// ---- page_bridge.cpp ----
// Sends `event` to the page when it listens to it; texts that are not UTF-8
// are replaced, never thrown over.
void emit_to_page(const std::string& event, const Json& payload);
// The script message handler "velquin": every message is answered once.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer);

// ---- host_commands.cpp ----
// An allowed host command; dialogs answer later, when the user has chosen.
void run_host_command(const std::string& cmd, const Json& args, Answer answer);

// ---- dialogs.cpp ----
void open_file_dialog(const Json& args, Answer answer);
void save_file_dialog(const Json& args, Answer answer);
void message_dialog(GtkMessageType type, GtkButtonsType buttons, const Json& args, const char* cmd, Answer answer);
// A modal error dialog over (or without) the window; returns once it is closed.
void show_fatal_dialog(const char* title, const std::string& text);

}  // namespace velquin::desktop
