/*
 * Defines the program's shared Shell pointer and the toolkit clipboard reader. Also holds the
 * helpers that turn file names and host-command arguments into JSON values or rejection texts.
 */
#include "apps/desktop/window/shell.hpp"

#include "apps/desktop/window/glib_handle.hpp"

namespace velquin::desktop {

Shell* g_shell = nullptr;

std::expected<std::string, ClipboardReader::Failure> GtkClipboardReader::read_text() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(Failure{Failure::Stage::Open, "no clipboard on this display"});
  // Blocks until the clipboard owner answers. A null result means no text, reported as a Read
  // failure rather than an Open one.
  GCharHandle text(gtk_clipboard_wait_for_text(cb));
  if (!text) return std::unexpected(Failure{Failure::Stage::Read, "the clipboard holds no text"});
  return std::string(text.get());
}

CommandResult path_for_page(const char* name) {
  // A name that is not UTF-8 is shown lossily inside the error text.
  if (is_valid_utf8(name)) return Json(name);
  return std::unexpected("The file name \"" + utf8_lossy(name) +
                         "\" is not valid UTF-8 text, and Velquin can only share files whose names are. "
                         "Rename the file and try again.");
}

// A JSON null counts as absent, so {"path": null} is treated like a missing key. Arguments that
// are not an object give null.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// A number at "path" for basename gives "invalid args `path` for command `basename`: expected a
// string".
CommandResult text_arg(const Json& args, const char* key, const char* cmd) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + cmd + "`: expected a string");
  }
  return *v;
}

}  // namespace velquin::desktop
