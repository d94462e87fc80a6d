// The desktop application's declared configuration, carried in the program:
// the product's identity, the one window "main", the bundle's icons and
// node program, and the embedded web interface. Fixed data, built once at
// start-up before any window exists.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "apps/desktop/window/asset_table.hpp"

namespace velquin::desktop {

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
};

struct WindowOptions {
  std::string_view label = "main";
  bool create_at_start = true;
  std::string_view start_page = "index.html";
  std::string_view title = "Velquin";
  int inner_width = 860;  // logical pixels
  int inner_height = 640;
  bool centred = false;  // no position: the system places the window
  bool resizable = true;
  bool minimizable = true, maximizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true;
  bool decorations = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, all_workspaces = false;
  bool content_protected = false;
  bool drag_drop = true;  // files dragged onto the window reach the web content
  bool scripts = true;
};

struct AppContext {
  std::string_view product_name = "Velquin";
  std::string_view version_text = "1.1.0";
  SemanticVersion version{1, 1, 0};
  std::string_view package_name = "velquin-desktop";
  std::string_view identifier = "org.velquin.desktop";
  std::string_view authors = "";
  std::string_view description = "";
  std::array<WindowOptions, 1> windows{};
  // The web interface's build output, relative to apps/desktop.
  std::string_view frontend_dist = "../ui/dist";
  // Bundle icons, relative to apps/desktop, in this order.
  std::array<std::string_view, 6> icons{"icons/32x32.png", "icons/128x128.png", "icons/256x256.png",
                                        "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  std::array<std::string_view, 1> external_bin{"binaries/velquin"};
  // The 32x32 default window icon, RGBA (4096 bytes).
  std::span<const unsigned char> default_icon_rgba;
  std::span<const EmbeddedAsset> assets;
};

inline constexpr int kDefaultIconSide = 32;

// The context, with the embedded asset table and the default icon.
AppContext generate_context();

}  // namespace velquin::desktop
