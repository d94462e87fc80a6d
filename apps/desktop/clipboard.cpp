/*
 * Reads clipboard text by running an external program and taking its output. Tools are tried in a
 * fixed order, and only the first installed one is used. Whether that tool fails or succeeds, no
 * later tool is tried.
 */
#include "apps/desktop/clipboard.hpp"

#include <cstdlib>

#include "apps/desktop/local_files.hpp"

namespace velquin::desktop {

std::expected<std::string, ClipboardReader::Failure> CommandClipboardReader::read_text() {
  struct Tool {
    const char* program;
    std::vector<std::string> args;
    bool wayland;
  };
  const Tool tools[] = {
      {"wl-paste", {"--no-newline", "--type", "text/plain"}, true},
      {"xclip", {"-selection", "clipboard", "-out", "-target", "UTF8_STRING"}, false},
      {"xsel", {"--clipboard", "--output"}, false},
  };
  // wl-paste is considered only when WAYLAND_DISPLAY is set; otherwise the search starts at xclip.
  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  for (const auto& t : tools) {
    if (t.wayland && !wayland) continue;
    if (!find_program(t.program)) continue;
    auto out = run_capture(t.program, t.args);
    if (!out) return std::unexpected(Failure{Failure::Stage::Open, out.error().what()});
    // A nonzero exit and empty output both count as "no text", so an empty clipboard is a Read
    // failure, not an empty string.
    if (out->status != 0 || out->output.empty()) {
      return std::unexpected(Failure{Failure::Stage::Read, "the clipboard holds no text"});
    }
    return std::move(out->output);
  }
  // Reached only when none of the applicable tools is found on the search path.
  return std::unexpected(Failure{Failure::Stage::Open, "no clipboard tool found (wl-paste, xclip or xsel)"});
}

}  // namespace velquin::desktop
