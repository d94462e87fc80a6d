// The host commands that the window's web content may invoke besides the
// desktop's own sixteen: one table of 94 names in eleven families. Any
// other host command is refused and never runs. Of the allowed ones this
// window host carries out the families that GTK and WebKit give directly;
// menus, tray icons, images and resource handles answer that they are not
// supported on this platform.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::desktop {

enum class HostFamily { App, Event, Dialog, Shell, Path, Image, Menu, Tray, Resources, Webview, Window };

struct HostCommand {
  HostFamily family;
  std::string_view name;
  bool supported;  // false: answered with kNotSupported
};

// The label of the one window the capability names.
inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kNotSupported = "not supported on this platform";

std::span<const HostCommand> host_commands();

// The allowed host command `name` for the window `label`; nothing when it is refused.
std::optional<HostCommand> allowed_host_command(std::string_view label, std::string_view name);

// The refusal of a host command outside the capability.
std::string refusal_text(std::string_view label, std::string_view name);

}  // namespace velquin::desktop
