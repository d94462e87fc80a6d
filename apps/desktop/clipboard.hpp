// A clipboard reader without a toolkit: the text of the desktop's clipboard
// through the first of wl-paste (under Wayland), xclip or xsel that is
// installed. The window's own reader (the toolkit's clipboard) replaces it
// where a window exists.
#pragma once

#include "apps/desktop/bridge.hpp"

namespace velquin::desktop {

class CommandClipboardReader : public ClipboardReader {
 public:
  // Open failure: no clipboard tool is installed, or none can be started.
  // Read failure: the tool reports no text (an empty clipboard, or no item
  // with a plain-text form).
  std::expected<std::string, Failure> read_text() override;
};

}  // namespace velquin::desktop
