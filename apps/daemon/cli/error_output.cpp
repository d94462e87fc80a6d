#include "apps/daemon/cli/error_output.hpp"

#include <fmt/format.h>

#include "apps/daemon/cli/actions.hpp"

namespace velquin::daemon {

namespace {

// `text` with every line after the first indented by `indent` spaces.
std::string indent_continuations(const std::string& text, std::size_t indent) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string format_error_report(const ContextError& error) {
  const auto& chain = error.chain();
  // The headline is one line whatever the node put in its text (a file name, say).
  std::string out = "Error: " + escape_text(error.what());
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    " + indent_continuations(chain[1], 4);
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i)
        out += fmt::format("\n{:>5}: {}", i - 1, indent_continuations(chain[i], 7));
    }
  }
  out += '\n';
  return out;
}

}  // namespace velquin::daemon
