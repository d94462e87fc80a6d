/*
 * Holds the fixed list of host commands that the page in the main window may invoke, grouped by
 * family, and answers whether one named command is allowed for a given window.
 * allowed_host_command first refuses every window whose label differs from kMainWindowLabel, then
 * scans the table for an exact name match and returns that entry with its supported flag. Entries
 * marked unsupported are still allowed; the header says they are answered with kNotSupported.
 * refusal_text builds the message for a refused pair. The table is constant data, so lookups share
 * no mutable state and need no order of calls.
 */
#include "apps/desktop/window/capability.hpp"

#include <array>

namespace velquin::desktop {

namespace {

using F = HostFamily;

// The declared size must equal the entry count, here 7+4+5+1+8+5+22+11+1+4+26 = 94. Extra entries
// fail to compile, but fewer would leave value-initialised entries with an empty name, which an
// empty command name would then match. webview_toggle_devtools is allowed but marked unsupported,
// so the page gets an answer rather than a refusal.
constexpr std::array<HostCommand, 94> kHostCommands{{
    // application identity and its listeners
    {F::App, "app_name", true},
    {F::App, "app_version", true},
    {F::App, "app_identifier", true},
    {F::App, "app_bundle_type", true},
    {F::App, "app_host_version", true},
    {F::App, "app_listen", true},
    {F::App, "app_unlisten", true},
    // events
    {F::Event, "event_listen", true},
    {F::Event, "event_unlisten", true},
    {F::Event, "event_emit", true},
    {F::Event, "event_emit_to", true},
    // native dialogs
    {F::Dialog, "dialog_message", true},
    {F::Dialog, "dialog_ask", true},
    {F::Dialog, "dialog_confirm", true},
    {F::Dialog, "dialog_open", true},
    {F::Dialog, "dialog_save", true},
    // shell
    {F::Shell, "shell_open", true},
    // paths
    {F::Path, "path_basename", true},
    {F::Path, "path_dirname", true},
    {F::Path, "path_extname", true},
    {F::Path, "path_is_absolute", true},
    {F::Path, "path_join", true},
    {F::Path, "path_normalize", true},
    {F::Path, "path_resolve", true},
    {F::Path, "path_resolve_directory", true},
    // images
    {F::Image, "image_new", false},
    {F::Image, "image_from_bytes", false},
    {F::Image, "image_from_path", false},
    {F::Image, "image_rgba", false},
    {F::Image, "image_size", false},
    // menus
    {F::Menu, "menu_new", false},
    {F::Menu, "menu_default", false},
    {F::Menu, "menu_get", false},
    {F::Menu, "menu_items", false},
    {F::Menu, "menu_text", false},
    {F::Menu, "menu_append", false},
    {F::Menu, "menu_prepend", false},
    {F::Menu, "menu_insert", false},
    {F::Menu, "menu_remove", false},
    {F::Menu, "menu_remove_at", false},
    {F::Menu, "menu_popup", false},
    {F::Menu, "menu_set_as_app_menu", false},
    {F::Menu, "menu_set_as_window_menu", false},
    {F::Menu, "menu_set_as_help_menu", false},
    {F::Menu, "menu_set_as_windows_menu", false},
    {F::Menu, "menu_is_checked", false},
    {F::Menu, "menu_set_checked", false},
    {F::Menu, "menu_is_enabled", false},
    {F::Menu, "menu_set_enabled", false},
    {F::Menu, "menu_set_text", false},
    {F::Menu, "menu_set_icon", false},
    {F::Menu, "menu_set_accelerator", false},
    // tray icon
    {F::Tray, "tray_new", false},
    {F::Tray, "tray_get_by_id", false},
    {F::Tray, "tray_remove_by_id", false},
    {F::Tray, "tray_set_icon", false},
    {F::Tray, "tray_set_icon_as_template", false},
    {F::Tray, "tray_set_menu", false},
    {F::Tray, "tray_set_show_menu_on_left_click", false},
    {F::Tray, "tray_set_temp_dir_path", false},
    {F::Tray, "tray_set_title", false},
    {F::Tray, "tray_set_tooltip", false},
    {F::Tray, "tray_set_visible", false},
    // resource handles
    {F::Resources, "resources_close", false},
    // web views (read-only queries; the developer tools stay off)
    {F::Webview, "webview_list", true},
    {F::Webview, "webview_position", true},
    {F::Webview, "webview_size", true},
    {F::Webview, "webview_toggle_devtools", false},
    // windows: read-only queries and the maximise toggle
    {F::Window, "window_list", true},
    {F::Window, "monitor_available", true},
    {F::Window, "monitor_current", true},
    {F::Window, "monitor_primary", true},
    {F::Window, "monitor_from_point", true},
    {F::Window, "cursor_position", true},
    {F::Window, "window_inner_position", true},
    {F::Window, "window_outer_position", true},
    {F::Window, "window_inner_size", true},
    {F::Window, "window_outer_size", true},
    {F::Window, "window_scale_factor", true},
    {F::Window, "window_theme", true},
    {F::Window, "window_title", true},
    {F::Window, "window_is_always_on_top", true},
    {F::Window, "window_is_closable", true},
    {F::Window, "window_is_decorated", true},
    {F::Window, "window_is_enabled", true},
    {F::Window, "window_is_focused", true},
    {F::Window, "window_is_fullscreen", true},
    {F::Window, "window_is_maximizable", true},
    {F::Window, "window_is_maximized", true},
    {F::Window, "window_is_minimizable", true},
    {F::Window, "window_is_minimized", true},
    {F::Window, "window_is_resizable", true},
    {F::Window, "window_is_visible", true},
    {F::Window, "window_toggle_maximize", true},
}};

}  // namespace

// The span views the static array, so it stays valid for the whole run of the program.
std::span<const HostCommand> host_commands() { return kHostCommands; }

// The label check comes before the name, so ("settings", "app_name") is refused even though the
// name is listed. Names match exactly and case-sensitively, and the first matching entry wins.
std::optional<HostCommand> allowed_host_command(std::string_view label, std::string_view name) {
  if (label != kMainWindowLabel) return std::nullopt;
  for (const auto& c : kHostCommands) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

// Both strings are inserted unescaped between backticks: ("main", "fs_read") gives "host command
// `fs_read` is not allowed for window `main`".
std::string refusal_text(std::string_view label, std::string_view name) {
  return "host command `" + std::string(name) + "` is not allowed for window `" + std::string(label) + "`";
}

}  // namespace velquin::desktop
