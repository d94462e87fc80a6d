/*
 * Turns file names from a peer into single path components and numbers them so downloads stay
 * apart. safe_download_file_name and numbered_file_component both pass a stem, a suffix and an
 * extension to fit_name, which shortens only the stem to keep the result within kMaxFileNameBytes.
 * file_name_extension decides where the stem ends. Downloaded files start with the cid prefix from
 * download_file_prefix. A name_start past that prefix makes the numbering functions look for the
 * extension and " (n)" only after it, so split_numbered_file_component undoes
 * numbered_file_component for an unshortened name given the same name_start, which
 * download_name_start supplies.
 */
#include "core/download/file_names.hpp"

#include <charconv>

#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace {

// Bytes below 0x20 and DEL count; bytes from 0x80 up pass, since they belong to UTF-8 sequences.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Longest extension kept apart from the stem; a longer "extension" is part of the name.
constexpr std::size_t kMaxExtensionBytes = 16;

// `stem` + `suffix` + `ext` within kMaxFileNameBytes: the stem gives way, cut
// on a character boundary; its first `keep` bytes are never cut.
std::string fit_name(std::string_view stem, std::string_view suffix, std::string_view ext, std::size_t keep) {
  const std::size_t fixed = suffix.size() + ext.size();
  // The stem's room is 255 minus suffix and extension: ".pdf" and " (2)" leave 247. When keep is
  // larger, keep wins, so the prefix survives even if the total then passes the limit.
  std::size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  if (room < keep) room = keep;
  // The stem keeps at most room bytes, the length utf8_prefix_length picks so that no character is
  // split.
  stem = stem.substr(0, utf8_prefix_length(stem, room));
  std::string out;
  out.reserve(stem.size() + fixed);
  out += stem;
  out += suffix;
  out += ext;
  return out;
}

}  // namespace

std::string_view file_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The dot counts toward the 16 bytes, so a dot plus 15 letters stays an extension and one more
  // letter makes it part of the stem. A dot at index 0 marks a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return {};
  return name.substr(dot);
}

std::string safe_download_file_name(std::string_view name) {
  const std::string_view last = last_path_component(name);
  // An empty last component or ".." names no file inside the download folder, so the fixed name is
  // used.
  if (last.empty() || last == "..") return "download";
  for (unsigned char c : last) {
    if (is_control(c)) return "download";
  }
  // Names arrive as valid UTF-8, but the cut must not split a character
  // either way, so a broken tail is dropped with it.
  const std::string_view ext = file_name_extension(last);
  // Only the stem shrinks; keep is 0 because nothing here is fixed.
  std::string out = fit_name(last.substr(0, last.size() - ext.size()), {}, ext, 0);
  if (!is_valid_utf8(out)) return "download";
  return out;
}

std::string numbered_file_component(std::string_view component, unsigned n, std::size_t name_start) {
  // A name_start past the end is treated as no prefix, so substr is never called out of range.
  if (name_start > component.size()) name_start = 0;
  const std::string_view ext = file_name_extension(component.substr(name_start));
  // For n = 0 no suffix is added, so the component is only fitted.
  const std::string suffix = n > 0 ? " (" + std::to_string(n) + ")" : std::string();
  return fit_name(component.substr(0, component.size() - ext.size()), suffix, ext, name_start);
}

std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component, std::size_t name_start) {
  // Same guard as in numbered_file_component, so both functions see the same prefix.
  if (name_start > component.size()) name_start = 0;
  const std::string_view ext = file_name_extension(component.substr(name_start));
  const std::string_view stem = component.substr(0, component.size() - ext.size());
  const std::size_t open = stem.rfind(" (");
  // The " (" must lie at or after the prefix and the stem must end in ')'; otherwise the name
  // counts as unnumbered.
  if (open == std::string_view::npos || open < name_start || !stem.ends_with(')')) {
    return {std::string(component), 0};
  }
  // The text between " (" and the final ')': in "report (12)" open is 6, so this is substr(8, 2),
  // which is "12".
  const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  unsigned n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Only what numbered_file_component writes is accepted: a whole positive number with no leading
  // zero. So "a (0)", "a (02)" and "a (x)" stay whole names.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n == 0 || digits[0] == '0') {
    return {std::string(component), 0};
  }
  return {std::string(stem.substr(0, open)) + std::string(ext), n};
}

std::string download_file_prefix(std::string_view cid) {
  return std::string(cid.substr(0, utf8_prefix_length(cid, 8))) + "-";
}

std::size_t download_name_start(std::string_view cid, std::string_view component) {
  const std::string prefix = download_file_prefix(cid);
  // Gives split_numbered_file_component its name_start for a name on disk; a name without this
  // cid's prefix is searched from its start.
  return component.starts_with(prefix) ? prefix.size() : 0;
}

std::string download_file_component(std::string_view cid, std::string_view name, unsigned n) {
  const std::string prefix = download_file_prefix(cid);
  // The prefix length is passed as name_start, so shortening never cuts into it and the extension
  // is found in the name alone: ".hidden" gets " (1)" after it.
  return numbered_file_component(prefix + std::string(name), n, prefix.size());
}

}  // namespace velquin
