// The allowed host commands that this window host carries out, one table
// entry per name (capability.hpp decides which names are allowed at all).
// A value command answers at once; the dialogs answer when the user has chosen.
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "apps/desktop/window/capability.hpp"
#include "apps/desktop/window/glib_handle.hpp"
#include "apps/desktop/window/host_paths.hpp"
#include "apps/desktop/window/shell.hpp"

namespace velquin::desktop {

namespace {

// What a command sees of the window.
struct Host {
  // The reference members tie Host to the arguments of one run_host_command call, so a Host must
  // not be kept past that call.
  Shell& s;
  GtkWindow* win;
  GdkWindow* gdkwin;  // null before the window is realized
  GdkDisplay* display;
  const std::string& cmd;
  const Json& args;

  // Before the window is realized this gives an empty flag set, so the window_is_* queries built
  // on it answer false.
  GdkWindowState state() const { return gdkwin ? gdk_window_get_state(gdkwin) : GdkWindowState{}; }
};

Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json size(int w, int h) { return Json{{"width", w}, {"height", h}}; }

// A null monitor becomes JSON null. The name is null when GDK reports no model.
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

// Reports the GTK and WebKitGTK versions linked at run time, as "GTK a.b.c, WebKitGTK x.y.z".
std::string host_version() {
  return "GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
         std::to_string(gtk_get_micro_version()) + ", WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

// Opens http, https and mailto links and existing absolute local paths with
// the desktop's default handler; nothing else. No file-system call here
// throws: a path too long or unreadable is simply not opened.
CommandResult shell_open(const Json& args) {
  auto target = text_arg(args, "path", "shell_open");
  if (!target) return target;
  const std::string t = target->get<std::string>();
  std::string uri;
  if (starts_with(t, "https://") || starts_with(t, "http://") || starts_with(t, "mailto:")) {
    uri = t;
  } else if (std::error_code ec; !t.empty() && t.front() == '/' && std::filesystem::exists(t, ec)) {
    GCharHandle u(g_filename_to_uri(t.c_str(), nullptr, nullptr));
    if (!u) return std::unexpected("cannot open " + utf8_lossy(t));
    uri = u.get();
  } else {
    return std::unexpected("shell_open opens only http, https and mailto links and existing absolute paths");
  }
  GError* raw = nullptr;
  // On failure the GError is adopted so it is freed, and its message is added to the answer.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErrorHandle err(raw);
    return std::unexpected("failed to open " + utf8_lossy(t) + ": " + (err ? err->message : "unknown error"));
  }
  return Json(nullptr);
}

// Ids come from one counter on the shell, so app_listen and event_listen share an id space. Every
// call gets a fresh id, even for an event that is already being listened to.
CommandResult listen(const Host& h) {
  auto event = text_arg(h.args, "event", h.cmd.c_str());
  if (!event) return event;
  const std::int64_t id = h.s.next_listener++;
  h.s.listeners[id] = event->get<std::string>();
  return Json(id);
}

CommandResult unlisten(const Host& h) {
  const Json* id = member(h.args, "id");
  if (!id || !id->is_number_integer()) {
    return std::unexpected("invalid args `id` for command `" + h.cmd + "`: expected an integer");
  }
  h.s.listeners.erase(id->get<std::int64_t>());
  return Json(nullptr);
}

CommandResult emit(const Host& h) {
  if (h.cmd == "event_emit_to") {
    auto target = text_arg(h.args, "target", h.cmd.c_str());
    if (!target) return target;
    // Emitting to any target other than "main" answers null and emits nothing.
    if (target->get<std::string>() != kMainWindowLabel) return Json(nullptr);
  }
  auto event = text_arg(h.args, "event", h.cmd.c_str());
  if (!event) return event;
  const Json* payload = member(h.args, "payload");
  // A missing payload is sent to the page as null.
  emit_to_page(event->get<std::string>(), payload ? *payload : Json(nullptr));
  return Json(nullptr);
}

CommandResult monitor_from_point(const Host& h) {
  const Json* x = member(h.args, "x");
  const Json* y = member(h.args, "y");
  // The error text always names `x`, even when only y is bad.
  if (!x || !y || !x->is_number() || !y->is_number()) {
    return std::unexpected(std::string("invalid args `x` for command `monitor_from_point`: expected numbers x and y"));
  }
  // get<int> truncates fractional coordinates, so x = 10.7 is looked up as 10.
  return monitor_json(gdk_display_get_monitor_at_point(h.display, x->get<int>(), y->get<int>()));
}

CommandResult cursor_position(const Host& h) {
  GdkSeat* seat = gdk_display_get_default_seat(h.display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  // Without a seat or pointer device the answer is (0, 0).
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return point(x, y);
}

// One function serves two commands: window_outer_size answers the frame's width and height, and
// window_outer_position answers its x and y. An unrealized window answers zeros.
CommandResult frame(const Host& h) {
  GdkRectangle r{0, 0, 0, 0};
  if (h.gdkwin) gdk_window_get_frame_extents(h.gdkwin, &r);
  return h.cmd == "window_outer_size" ? size(r.width, r.height) : point(r.x, r.y);
}

using ValueCommand = CommandResult (*)(const Host&);
using DialogCommand = void (*)(const Host&, Answer);

// Commands answered with a value at once.
const std::unordered_map<std::string_view, ValueCommand>& value_commands() {
  // The function-local static is built once, on first use, and its string_view keys point at
  // string literals, which live for the whole program.
  static const std::unordered_map<std::string_view, ValueCommand> table = {
      {"app_name", [](const Host& h) -> CommandResult { return Json(h.s.ctx.product_name); }},
      {"app_version", [](const Host& h) -> CommandResult { return Json(h.s.ctx.version_text); }},
      {"app_identifier", [](const Host& h) -> CommandResult { return Json(h.s.ctx.identifier); }},
      {"app_bundle_type", [](const Host&) -> CommandResult { return Json("binary"); }},
      {"app_host_version", [](const Host&) -> CommandResult { return Json(host_version()); }},
      {"event_listen", listen},
      {"app_listen", listen},
      {"event_unlisten", unlisten},
      {"app_unlisten", unlisten},
      {"event_emit", emit},
      {"event_emit_to", emit},
      {"shell_open", [](const Host& h) { return shell_open(h.args); }},
      {"webview_list",
       [](const Host&) -> CommandResult {
         // Only the single "main" view is ever reported.
         return Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}});
       }},
      {"webview_position",
       [](const Host& h) -> CommandResult {
         GtkAllocation a;
         // The allocation is the view widget's area within its parent, not a screen position.
         gtk_widget_get_allocation(GTK_WIDGET(h.s.view), &a);
         return point(a.x, a.y);
       }},
      {"webview_size",
       [](const Host& h) -> CommandResult {
         GtkAllocation a;
         gtk_widget_get_allocation(GTK_WIDGET(h.s.view), &a);
         return size(a.width, a.height);
       }},
      {"window_list", [](const Host&) -> CommandResult { return Json::array({"main"}); }},
      {"monitor_available",
       [](const Host& h) -> CommandResult {
         Json list = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(h.display); ++i) {
           list.push_back(monitor_json(gdk_display_get_monitor(h.display, i)));
         }
         return list;
       }},
      {"monitor_current",
       [](const Host& h) -> CommandResult {
         return monitor_json(h.gdkwin ? gdk_display_get_monitor_at_window(h.display, h.gdkwin) : nullptr);
       }},
      {"monitor_primary",
       [](const Host& h) -> CommandResult { return monitor_json(gdk_display_get_primary_monitor(h.display)); }},
      {"monitor_from_point", monitor_from_point},
      {"cursor_position", cursor_position},
      {"window_inner_position",
       [](const Host& h) -> CommandResult {
         int x = 0, y = 0;
         // Gives the client area's origin in root-window coordinates; it stays (0, 0) until the
         // window is realized.
         if (h.gdkwin) gdk_window_get_origin(h.gdkwin, &x, &y);
         return point(x, y);
       }},
      {"window_outer_position", frame},
      {"window_outer_size", frame},
      {"window_inner_size",
       [](const Host& h) -> CommandResult {
         int w = 0, ht = 0;
         gtk_window_get_size(h.win, &w, &ht);
         return size(w, ht);
       }},
      {"window_scale_factor",
       [](const Host& h) -> CommandResult { return Json(gtk_widget_get_scale_factor(h.s.window)); }},
      {"window_theme",
       [](const Host&) -> CommandResult {
         gboolean dark = FALSE;
         // Reads GTK's prefer-dark setting; false, or the setting left unchanged, answers "light".
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return Json(dark ? "dark" : "light");
       }},
      {"window_title",
       [](const Host& h) -> CommandResult {
         const char* t = gtk_window_get_title(h.win);
         return Json(t ? t : "");
       }},
      {"window_is_always_on_top",
       [](const Host& h) -> CommandResult { return Json((h.state() & GDK_WINDOW_STATE_ABOVE) != 0); }},
      {"window_is_closable",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_get_deletable(h.win))); }},
      {"window_is_decorated",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_get_decorated(h.win))); }},
      {"window_is_enabled",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_widget_get_sensitive(h.s.window))); }},
      {"window_is_focused",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_is_active(h.win))); }},
      {"window_is_fullscreen",
       [](const Host& h) -> CommandResult { return Json((h.state() & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
      {"window_is_maximizable",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_get_resizable(h.win))); }},
      {"window_is_resizable",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_get_resizable(h.win))); }},
      {"window_is_maximized",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_window_is_maximized(h.win))); }},
      {"window_is_minimizable", [](const Host&) -> CommandResult { return Json(true); }},
      {"window_is_minimized",
       [](const Host& h) -> CommandResult { return Json((h.state() & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
      {"window_is_visible",
       [](const Host& h) -> CommandResult { return Json(static_cast<bool>(gtk_widget_is_visible(h.s.window))); }},
      {"window_toggle_maximize",
       [](const Host& h) -> CommandResult {
         // window_is_maximizable above answers the resizable flag, the same as
         // window_is_resizable, while window_is_minimizable always answers true.
         if (gtk_window_is_maximized(h.win)) {
           gtk_window_unmaximize(h.win);
         } else {
           gtk_window_maximize(h.win);
         }
         return Json(nullptr);
       }},
  };
  return table;
}

// Commands answered later, by a dialog.
const std::unordered_map<std::string_view, DialogCommand>& dialog_commands() {
  static const std::unordered_map<std::string_view, DialogCommand> table = {
      {"dialog_message",
       [](const Host& h, Answer a) {
         message_dialog(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, h.args, "dialog_message", std::move(a));
       }},
      {"dialog_ask",
       [](const Host& h, Answer a) {
         message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, h.args, "dialog_ask", std::move(a));
       }},
      {"dialog_confirm",
       [](const Host& h, Answer a) {
         message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, h.args, "dialog_confirm", std::move(a));
       }},
      {"dialog_open", [](const Host& h, Answer a) { open_file_dialog(h.args, std::move(a)); }},
      {"dialog_save", [](const Host& h, Answer a) { save_file_dialog(h.args, std::move(a)); }},
  };
  return table;
}

}  // namespace

// Looks the name up in the value table first, then the dialog table, then sends any "path_" name
// to run_path_command; anything else answers not supported. It does not consult the capability
// table itself.
void run_host_command(const std::string& cmd, const Json& args, Answer answer) {
  Shell& s = *g_shell;
  // A new Host is built for every call from the current shell; gdkwin is null while the window is
  // not yet realized.
  const Host host{s,   GTK_WINDOW(s.window), gtk_widget_get_window(s.window), gtk_widget_get_display(s.window), cmd,
                  args};
  if (auto it = value_commands().find(cmd); it != value_commands().end()) return answer(it->second(host));
  if (auto it = dialog_commands().find(cmd); it != dialog_commands().end()) return it->second(host, std::move(answer));
  if (starts_with(cmd, "path_")) return answer(run_path_command(cmd, args));
  // For example, "menu_new" answers "`menu_new` is not supported on this platform".
  answer(std::unexpected("`" + cmd + "` is " + std::string(kNotSupported)));
}

}  // namespace velquin::desktop
