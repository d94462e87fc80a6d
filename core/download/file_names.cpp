#include "core/download/file_names.hpp"

#include <charconv>

#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string safe_download_file_name(std::string_view name) {
  const std::string_view last = last_path_component(name);
  if (last.empty() || last == "..") return "download";
  for (unsigned char c : last) {
    if (is_control(c)) return "download";
  }
  // Names arrive as valid UTF-8, but the cut must not split a character
  // either way, so a broken tail is dropped with it.
  std::string out(last.substr(0, utf8_prefix_length(last, kMaxFileNameBytes)));
  if (!is_valid_utf8(out)) return "download";
  return out;
}

std::string numbered_file_component(std::string_view component, unsigned n) {
  std::string_view stem = component;
  std::string_view ext;
  std::string suffix;
  if (n > 0) {
    suffix = " (" + std::to_string(n) + ")";
    const std::size_t dot = component.rfind('.');
    // "archive.tar.gz" → "archive.tar (1).gz"; ".profile" has no extension.
    if (dot != std::string_view::npos && dot > 0 && component.size() - dot <= 16) {
      stem = component.substr(0, dot);
      ext = component.substr(dot);
    }
  }
  const std::size_t fixed = suffix.size() + ext.size();
  const std::size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  stem = stem.substr(0, utf8_prefix_length(stem, room));
  return std::string(stem) + suffix + std::string(ext);
}

std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component) {
  std::string_view stem = component;
  std::string_view ext;
  const std::size_t dot = component.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && component.size() - dot <= 16) {
    stem = component.substr(0, dot);
    ext = component.substr(dot);
  }
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos || !stem.ends_with(')')) return {std::string(component), 0};
  const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  unsigned n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n == 0 || digits[0] == '0') {
    return {std::string(component), 0};
  }
  return {std::string(stem.substr(0, open)) + std::string(ext), n};
}

std::string download_file_component(std::string_view cid, std::string_view name, unsigned n) {
  return numbered_file_component(std::string(cid.substr(0, utf8_prefix_length(cid, 8))) + "-" + std::string(name), n);
}

}  // namespace velquin
