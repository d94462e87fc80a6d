// velquin-desktop: the desktop application. One GTK window "Velquin" whose
// web view shows the embedded web interface from the app's own secure
// scheme (velquin://app/), a bridge through which the page invokes the
// desktop's commands and the allowed host commands, and the node service
// child that the set-up step starts and the exit path kills and reaps.
//
// Start-up: dialog and shell services, the empty child slot, the set-up step
// and the command handler are put in place; the application context is
// built on a thread of its own (8 MiB stack); GTK and the web context are
// set up; the window is created and starts loading; the set-up step
// (the node service supervisor) runs on the main thread before the window
// handles any event; then the event loop runs. Closing the window, SIGTERM
// and SIGINT all end the loop, after which the exit hook stops and reaps
// the child.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "apps/desktop/bridge.hpp"
#include "apps/desktop/supervisor.hpp"
#include "apps/desktop/window/app_context.hpp"
#include "apps/desktop/window/capability.hpp"
#include "apps/desktop/window/host_paths.hpp"
#include "base/utf8.hpp"
#include "core/records/json_reader.hpp"

namespace {

using namespace velquin;
using namespace velquin::desktop;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kScheme = "velquin";
constexpr std::string_view kOrigin = "velquin://app";
constexpr std::string_view kAppPrefix = "velquin://app/";

// Only the app's own scripts, styles and images; nothing from the network,
// no inline script, no frames, no plugins.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const char kBridgeScript[] =
#include "apps/desktop/window/bridge_script.inc"
    ;

// ---- clipboard ------------------------------------------------------------------

// The toolkit's clipboard; read on the main thread, where the bridge
// answers read_clipboard.
class GtkClipboardReader : public ClipboardReader {
 public:
  std::expected<std::string, Failure> read_text() override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return std::unexpected(Failure{Failure::Stage::Open, "no clipboard on this display"});
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::unexpected(Failure{Failure::Stage::Read, "the clipboard holds no text"});
    std::string out(text);
    g_free(text);
    return out;
  }
};

// ---- the application --------------------------------------------------------------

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

Shell* g_shell = nullptr;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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
CommandResult path_for_page(const char* name) {
  if (is_valid_utf8(name)) return Json(name);
  return std::unexpected("The file name \"" + utf8_lossy(name) +
                         "\" is not valid UTF-8 text, and Velquin can only share files whose names are. "
                         "Rename the file and try again.");
}

// ---- asset scheme --------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve_scheme_request(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // velquin://app/<path>[?query][#fragment]; any other host is not ours.
  if (!starts_with(uri, kOrigin) || (uri.size() > kOrigin.size() && uri[kOrigin.size()] != '/' &&
                                     uri[kOrigin.size()] != '?' && uri[kOrigin.size()] != '#')) {
    finish_with_error(request, "unknown app address");
    return;
  }
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto asset = serve_asset(g_shell->ctx.assets, path);
  if (!asset) {
    finish_with_error(request, "the embedded web interface has no start page");
    return;
  }
  const std::string content_type(asset->content_type);
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(asset->bytes.size()).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  bool finished = false;
  at_callback_edge("serving the interface", [&] {
    serve_scheme_request(request);
    finished = true;
  });
  if (!finished) finish_with_error(request, "the interface file could not be served");
}

// ---- replies to the page --------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

void send_reply(PendingReply p, const CommandResult& r) {
  Json answer = Json::object();
  answer["ok"] = r.has_value();
  if (r) {
    answer["value"] = *r;
  } else {
    answer["error"] = r.error();
  }
  const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(p.js, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.js);
}

// An answer from any thread, delivered on the main thread; only the first
// call answers (a failure caught after the answer was given adds nothing).
Answer main_thread_answer(PendingReply p) {
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [p, given](CommandResult r) {
    if (given->exchange(true)) return;
    struct Delivery {
      PendingReply p;
      CommandResult r;
    };
    auto* d = new Delivery{p, std::move(r)};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
          send_reply(d->p, d->r);
          return G_SOURCE_REMOVE;
        },
        d);
  };
}

// ---- host events ------------------------------------------------------------------------

void emit_to_page(const std::string& event, const Json& payload) {
  bool listened = false;
  for (const auto& [id, name] : g_shell->listeners) listened = listened || name == event;
  if (!listened || !g_shell->view) return;
  const std::string script =
      "window.__velquinHostEvent && window.__velquinHostEvent(" +
      Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
      payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- host commands -----------------------------------------------------------------------

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

CommandResult text_arg(const Json& args, const char* key, const char* cmd) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + cmd + "`: expected a string");
  }
  return *v;
}

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const char* model = gdk_monitor_get_model(m);
  Json j = Json::object();
  j["name"] = model ? Json(model) : Json(nullptr);
  j["position"] = {{"x", r.x}, {"y", r.y}};
  j["size"] = {{"width", r.width}, {"height", r.height}};
  j["scaleFactor"] = gdk_monitor_get_scale_factor(m);
  return j;
}

GtkFileChooserNative* file_dialog(GtkFileChooserAction action, const char* title, const char* accept) {
  return gtk_file_chooser_native_new(title, GTK_WINDOW(g_shell->window), action, accept, "_Cancel");
}

void run_file_dialog(GtkFileChooserNative* dialog, bool multiple, Answer answer) {
  auto* held = new Answer(std::move(answer));
  g_object_set_data(G_OBJECT(dialog), "velquin-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     const bool many = g_object_get_data(G_OBJECT(d), "velquin-multiple") != nullptr;
                     CommandResult result = Json(nullptr);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         if (result) {
                           auto path = path_for_page(static_cast<char*>(f->data));
                           if (path) {
                             list.push_back(std::move(*path));
                           } else {
                             result = std::move(path);
                           }
                         }
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (result && many) {
                         result = list;
                       } else if (result && !list.empty()) {
                         result = list.front();
                       }
                     }
                     g_object_unref(d);
                     at_callback_edge("the file dialog's answer", [&] { (*a)(std::move(result)); });
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_dialog(GtkMessageType type, GtkButtonsType buttons, const Json& args, const char* cmd,
                        Answer answer) {
  auto text = text_arg(args, "message", cmd);
  if (!text) return answer(std::move(text));
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL, type, buttons, "%s",
                                             text->get<std::string>().c_str());
  if (const Json* title = member(args, "title"); title && title->is_string()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->get<std::string>().c_str());
  }
  auto* held = new Answer(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                     const bool plain = g_object_get_data(G_OBJECT(d), "velquin-plain") != nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*a)(plain ? Json(nullptr) : Json(yes));
                   }),
                   held);
  if (buttons == GTK_BUTTONS_OK) g_object_set_data(G_OBJECT(dialog), "velquin-plain", GINT_TO_POINTER(1));
  gtk_widget_show(dialog);
}

// Opens http, https and mailto links and existing absolute local paths with
// the desktop's default handler; nothing else.
CommandResult shell_open(const Json& args) {
  auto target = text_arg(args, "path", "shell_open");
  if (!target) return target;
  const std::string t = target->get<std::string>();
  std::string uri;
  if (starts_with(t, "https://") || starts_with(t, "http://") || starts_with(t, "mailto:")) {
    uri = t;
  } else if (std::error_code ec; !t.empty() && t.front() == '/' && std::filesystem::exists(t, ec)) {
    gchar* u = g_filename_to_uri(t.c_str(), nullptr, nullptr);
    if (!u) return std::unexpected(std::string("cannot open ") + t);
    uri = u;
    g_free(u);
  } else {
    return std::unexpected("shell_open opens only http, https and mailto links and existing absolute paths");
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = "failed to open " + t + ": " + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return std::unexpected(text);
  }
  return Json(nullptr);
}

std::string host_version() {
  return "GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
         std::to_string(gtk_get_micro_version()) + ", WebKitGTK " + std::to_string(webkit_get_major_version()) +
         "." + std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

// The allowed host commands that this window host carries out. Runs on the
// main thread; dialogs answer later, when the user has chosen.
void run_host_command(const std::string& cmd, const Json& args, Answer answer) {
  Shell& s = *g_shell;
  GtkWindow* win = GTK_WINDOW(s.window);
  GdkWindow* gdkwin = gtk_widget_get_window(s.window);
  GdkDisplay* display = gtk_widget_get_display(s.window);
  auto point = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
  auto size = [](int w, int h) { return Json{{"width", w}, {"height", h}}; };

  if (cmd == "app_name") return answer(Json(s.ctx.product_name));
  if (cmd == "app_version") return answer(Json(s.ctx.version_text));
  if (cmd == "app_identifier") return answer(Json(s.ctx.identifier));
  if (cmd == "app_bundle_type") return answer(Json("binary"));
  if (cmd == "app_host_version") return answer(Json(host_version()));
  if (cmd == "event_listen" || cmd == "app_listen") {
    auto event = text_arg(args, "event", cmd.c_str());
    if (!event) return answer(std::move(event));
    const std::int64_t id = s.next_listener++;
    s.listeners[id] = event->get<std::string>();
    return answer(Json(id));
  }
  if (cmd == "event_unlisten" || cmd == "app_unlisten") {
    const Json* id = member(args, "id");
    if (!id || !id->is_number_integer()) {
      return answer(std::unexpected("invalid args `id` for command `" + cmd + "`: expected an integer"));
    }
    s.listeners.erase(id->get<std::int64_t>());
    return answer(Json(nullptr));
  }
  if (cmd == "event_emit" || cmd == "event_emit_to") {
    if (cmd == "event_emit_to") {
      auto target = text_arg(args, "target", cmd.c_str());
      if (!target) return answer(std::move(target));
      if (target->get<std::string>() != kMainWindowLabel) return answer(Json(nullptr));
    }
    auto event = text_arg(args, "event", cmd.c_str());
    if (!event) return answer(std::move(event));
    const Json* payload = member(args, "payload");
    emit_to_page(event->get<std::string>(), payload ? *payload : Json(nullptr));
    return answer(Json(nullptr));
  }
  if (cmd == "dialog_message") return run_message_dialog(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, args, "dialog_message", std::move(answer));
  if (cmd == "dialog_ask") return run_message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, args, "dialog_ask", std::move(answer));
  if (cmd == "dialog_confirm") return run_message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, args, "dialog_confirm", std::move(answer));
  if (cmd == "dialog_open") {
    const Json* multiple = member(args, "multiple");
    const Json* directory = member(args, "directory");
    const bool many = multiple && multiple->is_boolean() && multiple->get<bool>();
    const bool dirs = directory && directory->is_boolean() && directory->get<bool>();
    auto* d = file_dialog(dirs ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                          dirs ? "Choose a folder" : "Choose a file", "_Open");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), many);
    if (const Json* p = member(args, "defaultPath"); p && p->is_string()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p->get<std::string>().c_str());
    }
    return run_file_dialog(d, many, std::move(answer));
  }
  if (cmd == "dialog_save") {
    auto* d = file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, "Save as", "_Save");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    // A bare file name starts in the user's Downloads folder (their home
    // when there is none), never in the program's working directory.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
    if (const Json* p = member(args, "defaultPath"); p && p->is_string()) {
      const fs::path def = p->get<std::string>();
      if (def.has_parent_path() && def.is_absolute()) folder = def.parent_path().string();
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), def.filename().c_str());
    }
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
    return run_file_dialog(d, false, std::move(answer));
  }
  if (cmd == "shell_open") return answer(shell_open(args));
  if (starts_with(cmd, "path_")) return answer(run_path_command(cmd, args));
  if (cmd == "webview_list") return answer(Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}));
  if (cmd == "webview_position" || cmd == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(s.view), &a);
    return answer(cmd == "webview_size" ? size(a.width, a.height) : point(a.x, a.y));
  }
  if (cmd == "window_list") return answer(Json::array({"main"}));
  if (cmd == "monitor_available") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return answer(list);
  }
  if (cmd == "monitor_current") {
    return answer(monitor_json(gdkwin ? gdk_display_get_monitor_at_window(display, gdkwin) : nullptr));
  }
  if (cmd == "monitor_primary") return answer(monitor_json(gdk_display_get_primary_monitor(display)));
  if (cmd == "monitor_from_point") {
    const Json* x = member(args, "x");
    const Json* y = member(args, "y");
    if (!x || !y || !x->is_number() || !y->is_number()) {
      return answer(std::unexpected(std::string("invalid args `x` for command `monitor_from_point`: expected numbers x and y")));
    }
    return answer(monitor_json(gdk_display_get_monitor_at_point(display, x->get<int>(), y->get<int>())));
  }
  if (cmd == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return answer(point(x, y));
  }
  if (cmd == "window_inner_position") {
    int x = 0, y = 0;
    if (gdkwin) gdk_window_get_origin(gdkwin, &x, &y);
    return answer(point(x, y));
  }
  if (cmd == "window_outer_position" || cmd == "window_outer_size") {
    GdkRectangle r{0, 0, 0, 0};
    if (gdkwin) gdk_window_get_frame_extents(gdkwin, &r);
    return answer(cmd == "window_outer_size" ? size(r.width, r.height) : point(r.x, r.y));
  }
  if (cmd == "window_inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return answer(size(w, h));
  }
  if (cmd == "window_scale_factor") return answer(Json(gtk_widget_get_scale_factor(s.window)));
  if (cmd == "window_theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return answer(Json(dark ? "dark" : "light"));
  }
  if (cmd == "window_title") {
    const char* t = gtk_window_get_title(win);
    return answer(Json(t ? t : ""));
  }
  const GdkWindowState state = gdkwin ? gdk_window_get_state(gdkwin) : GdkWindowState{};
  if (cmd == "window_is_always_on_top") return answer(Json((state & GDK_WINDOW_STATE_ABOVE) != 0));
  if (cmd == "window_is_closable") return answer(Json(static_cast<bool>(gtk_window_get_deletable(win))));
  if (cmd == "window_is_decorated") return answer(Json(static_cast<bool>(gtk_window_get_decorated(win))));
  if (cmd == "window_is_enabled") return answer(Json(static_cast<bool>(gtk_widget_get_sensitive(s.window))));
  if (cmd == "window_is_focused") return answer(Json(static_cast<bool>(gtk_window_is_active(win))));
  if (cmd == "window_is_fullscreen") return answer(Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  if (cmd == "window_is_maximizable" || cmd == "window_is_resizable") {
    return answer(Json(static_cast<bool>(gtk_window_get_resizable(win))));
  }
  if (cmd == "window_is_maximized") return answer(Json(static_cast<bool>(gtk_window_is_maximized(win))));
  if (cmd == "window_is_minimizable") return answer(Json(true));
  if (cmd == "window_is_minimized") return answer(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (cmd == "window_is_visible") return answer(Json(static_cast<bool>(gtk_widget_is_visible(s.window))));
  if (cmd == "window_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    return answer(Json(nullptr));
  }
  answer(std::unexpected("`" + cmd + "` is " + std::string(kNotSupported)));
}

// ---- the bridge's message handler -------------------------------------------------------------

void handle_script_message(JSCValue* value, const Answer& answer);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Answer answer = main_thread_answer(pending);
  at_callback_edge(
      "a host command", [&] { handle_script_message(value, answer); },
      [&](const std::string& text) { answer(std::unexpected(text)); });
  return TRUE;
}

void handle_script_message(JSCValue* value, const Answer& answer) {
  // Only the app's own page in the main frame reaches the host: every other
  // navigation is refused and the bridge script is injected nowhere else.
  const char* page = g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  if (!page || !starts_with(page, kAppPrefix) || g_shell->quitting) {
    answer(std::unexpected(std::string("the host answers only the application's own page")));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("a host message must be a JSON text")));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  auto doc = json_parse(text);
  const JsonValue* cmd = nullptr;
  const JsonValue* args = nullptr;
  if (doc && doc->kind == JsonValue::Kind::Object) {
    for (const auto& [k, v] : doc->members) {
      if (k == "cmd") cmd = &v;
      if (k == "args") args = &v;
    }
  }
  if (!cmd || cmd->kind != JsonValue::Kind::String) {
    answer(std::unexpected(std::string("a host message names a command in `cmd`")));
    return;
  }
  const std::string name = cmd->text;
  if (CommandBridge::is_command(name)) {
    JsonValue arg_value = args ? *args : JsonValue{};
    if (!g_shell->bridge->invoke(name, std::move(arg_value), answer)) {
      answer(std::unexpected("unknown command `" + name + "`"));
    }
    return;
  }
  const auto allowed = allowed_host_command(kMainWindowLabel, name);
  if (!allowed) {
    answer(std::unexpected(refusal_text(kMainWindowLabel, name)));
    return;
  }
  if (!allowed->supported) {
    answer(std::unexpected("`" + name + "` is " + std::string(kNotSupported)));
    return;
  }
  Json host_args = Json::parse(text, nullptr, false).value("args", Json::object());
  run_host_command(name, host_args, answer);
}

// ---- navigation ------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, kAppPrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else stays out of the window; a link the user followed opens in
  // the system's browser.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) &&
      (starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:"))) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  }
  return TRUE;
}

// ---- file drag and drop ------------------------------------------------------------------------

GtkTargetEntry kUriTarget{const_cast<gchar*>("text/uri-list"), 0, 0};

// The dragged files: names that are UTF-8 go to the page as they are; any
// other name cannot travel as text without changing, so it is left out of
// `paths` and the page is told why in `refused` (one message per file).
struct DraggedFiles {
  Json paths = Json::array();
  Json refused = Json::array();
};

DraggedFiles paths_of(GtkSelectionData* data) {
  DraggedFiles out;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) {
      auto path = path_for_page(file);
      if (path) {
        out.paths.push_back(std::move(*path));
      } else {
        out.refused.push_back(path.error());
      }
      g_free(file);
    }
  }
  g_strfreev(uris);
  return out;
}

void emit_drag(const char* type, DraggedFiles files = {}) {
  Json payload = Json::object();
  payload["type"] = type;
  payload["paths"] = std::move(files.paths);
  if (!files.refused.empty()) payload["refused"] = std::move(files.refused);
  emit_to_page("drag-drop", payload);
}

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  at_callback_edge("a drag over the window", [&] {
    if (!g_shell->drag_inside) {
      g_shell->drag_inside = true;
      GtkTargetList* targets = gtk_target_list_new(&kUriTarget, 1);
      GdkAtom target = gtk_drag_dest_find_target(w, ctx, targets);
      gtk_target_list_unref(targets);
      if (target != GDK_NONE) gtk_drag_get_data(w, ctx, target, time);  // enter follows with the paths
    } else {
      emit_drag("over");
    }
  });
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer) {
  at_callback_edge("a drag leaving the window", [&] {
    if (g_shell->drag_inside && !g_shell->drop_pending) emit_drag("leave");
  });
  g_shell->drag_inside = false;
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  g_shell->drop_pending = true;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
  g_signal_stop_emission_by_name(w, "drag-data-received");
  const bool drop = g_shell->drop_pending;
  if (drop) {
    g_shell->drop_pending = false;
    g_shell->drag_inside = false;
  }
  at_callback_edge("the dragged files", [&] { emit_drag(drop ? "drop" : "enter", paths_of(data)); });
  if (drop) gtk_drag_finish(ctx, TRUE, FALSE, time);
}

// ---- test seam: a script run in the page once it has loaded ---------------------------------------
// Only in the test build of the window (velquin-desktop-test); the program
// users get runs no script but the page's own.
#ifdef VELQUIN_DESKTOP_TEST_SEAM

void run_test_script(WebKitWebView* view, const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          std::printf("velquin-desktop test-script error: %s\n", err ? err->message : "unknown");
          if (err) g_error_free(err);
        } else {
          gchar* json = jsc_value_to_json(v, 0);
          std::printf("velquin-desktop test-script: %s\n", json ? json : "undefined");
          g_free(json);
          g_object_unref(v);
        }
        std::fflush(stdout);
      },
      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static bool ran = false;
  const char* path = std::getenv("VELQUIN_DESKTOP_TEST_SCRIPT");
  if (ran || !path || !*path) return;
  ran = true;
  gchar* body = nullptr;
  if (!g_file_get_contents(path, &body, nullptr, nullptr)) {
    std::printf("velquin-desktop test-script error: cannot read %s\n", path);
    std::fflush(stdout);
    return;
  }
  run_test_script(view, body);
  g_free(body);
}
#endif

// A web process that crashed leaves a blank, frozen view: load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (g_shell->quitting) return;
  std::fprintf(stderr, "velquin-desktop: the web view's process ended (%s); reloading the interface\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  const std::string start = std::string(kAppPrefix) + std::string(g_shell->ctx.windows[0].start_page);
  webkit_web_view_load_uri(view, start.c_str());
}

// ---- exit path -----------------------------------------------------------------------------------

void request_quit() {
  if (g_shell->quitting) return;
  g_shell->quitting = true;
  gtk_main_quit();
}

gboolean on_unix_signal(gpointer) {
  request_quit();
  return G_SOURCE_CONTINUE;
}

// ---- start-up --------------------------------------------------------------------------------------

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
  struct Job {
    AppContext ctx;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ctx = generate_context();
        j->ok = serve_asset(j->ctx.assets, "/index.html").has_value();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "velquin-desktop: failed to start the context thread: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "velquin-desktop: the embedded web interface has no readable /index.html\n");
    std::exit(101);
  }
  return job.ctx;
}

// A start-up failure: on standard error, and, once the toolkit is up, in a
// native message dialog, so that a user who started the program from a menu
// sees it too.
[[noreturn]] void fatal(const std::string& text, const char* title = "Velquin could not start") {
  std::fprintf(stderr, "velquin-desktop: %s\n", text.c_str());
  if (g_shell && g_shell->gtk_ready) {
    GtkWidget* dialog =
        gtk_message_dialog_new(g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", utf8_lossy(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    if (g_shell->window) gtk_widget_hide(g_shell->window);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::exit(1);
}

// The node child, watched through a process descriptor: once it ends it is
// reaped at once, and the page hears that the node service has stopped.
void watch_node_child() {
  pid_t pid = -1;
  {
    std::lock_guard lock(g_shell->daemon.mutex);
    if (g_shell->daemon.child) pid = g_shell->daemon.child->pid();
  }
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto on_end = +[](gint, GIOCondition, gpointer) -> gboolean {
    at_callback_edge("the node service's end", [] {
      if (g_shell->quitting) return;
      auto how = reap_ended_daemon(g_shell->daemon);
      if (!how) return;
      std::fprintf(stderr, "velquin-desktop: the node service stopped (%s)\n", how->c_str());
      Json payload = Json::object();
      payload["status"] = *how;
      payload["message"] = daemon_stopped_text(*how);
      emit_to_page("node-stopped", payload);
    });
    return G_SOURCE_REMOVE;
  };
  if (fd >= 0) {
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_end, GINT_TO_POINTER(fd),
                       [](gpointer data) { ::close(GPOINTER_TO_INT(data)); });
    return;
  }
  // Without process descriptors (an old kernel), look every second.
  g_timeout_add_seconds(1, +[](gpointer) -> gboolean {
    if (g_shell->quitting) return G_SOURCE_REMOVE;
    std::optional<std::string> how;
    at_callback_edge("the node service's end", [&] { how = reap_ended_daemon(g_shell->daemon); });
    if (!how) return G_SOURCE_CONTINUE;
    Json payload = Json::object();
    payload["status"] = *how;
    payload["message"] = daemon_stopped_text(*how);
    emit_to_page("node-stopped", payload);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Shell shell;
  g_shell = &shell;

  // Services, the empty child slot, the set-up step and the command handler
  // are in place once the shell exists; the context is built on its own thread.
  shell.ctx = build_context_on_thread();

  // Build the application: the toolkit, the signals that end it, the web context.
  if (!gtk_init_check(&argc, &argv)) fatal("failed to build velquin desktop app: cannot open the display");
  shell.gtk_ready = true;
  g_unix_signal_add(SIGTERM, on_unix_signal, nullptr);
  g_unix_signal_add(SIGINT, on_unix_signal, nullptr);

  const SupervisorSettings supervisor = SupervisorSettings::defaults();
  shell.runtime = std::make_unique<DesktopRuntime>();
  shell.bridge = std::make_unique<CommandBridge>(
      shell.runtime->loop(), shell.runtime->blocking(), shell.clipboard, supervisor.home,
      [&shell]() -> std::optional<std::string> {
        auto how = reap_ended_daemon(shell.daemon);
        if (!how) return std::nullopt;
        return daemon_stopped_text(*how);
      });

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"velquin://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::velquin", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velquin", nullptr);

  // The window "main", from the declared options.
  const WindowOptions& opt = shell.ctx.windows[0];
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell.ctx.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kDefaultIconSide, kDefaultIconSide, kDefaultIconSide * 4, nullptr,
                                             nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_set_application_name(std::string(shell.ctx.product_name).c_str());
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), std::string(opt.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), opt.inner_width, opt.inner_height);
  gtk_window_set_resizable(GTK_WINDOW(shell.window), opt.resizable);
  gtk_window_set_decorated(GTK_WINDOW(shell.window), opt.decorations);
  gtk_window_set_deletable(GTK_WINDOW(shell.window), opt.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(shell.window), opt.focus);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                     request_quit();
                   }),
                   nullptr);

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_javascript(settings, opt.scripts);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
#ifdef VELQUIN_DESKTOP_TEST_SEAM
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#endif
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // The page is an application, not a document: no Back/Forward/Reload menu.
  g_signal_connect(shell.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  if (opt.drag_drop) {
    g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  if (opt.visible) gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  const std::string start = std::string(kAppPrefix) + std::string(opt.start_page);
  webkit_web_view_load_uri(shell.view, start.c_str());

  // The set-up step: the node service supervisor, on the main thread, before
  // the window handles any event.
  if (auto ready = supervise_node_service(shell.daemon, supervisor); !ready) {
    if (ready.error().starts_with(kAlreadyOpen)) fatal(ready.error(), "Velquin is already open");
    fatal("start-up failed: " + ready.error());
  }
  watch_node_child();

  if (!shell.quitting) gtk_main();

  // The exit hook: commands in flight are answered, then the child is
  // killed and reaped; the toolkit's own clean-up follows.
  shell.quitting = true;
  shell.bridge->stop();
  stop_managed_daemon(shell.daemon);
  if (shell.window) gtk_widget_destroy(shell.window);
  shell.bridge.reset();
  shell.runtime.reset();
  g_object_unref(content);
  g_object_unref(web);
  return 0;
}
