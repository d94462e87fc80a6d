// Names of downloaded files: a file name from a peer's manifest made into one
// safe path component, and the " (n)" numbering that keeps names apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velquin {

// Longest file-name component written, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Turns a file name decrypted from a peer's manifest into exactly one safe
// path component: the last "/"-separated segment that is not empty or "."
// ("download" when there is none, when it is "..", or when the segment holds
// NUL or another control character), cut to at most 255 bytes on a UTF-8
// character boundary.
std::string safe_download_file_name(std::string_view decrypted_name);

// `component` for n = 0, else "{stem} (n){ext}" ("report (2).pdf"); either
// kept within 255 bytes by shortening the stem on a character boundary.
std::string numbered_file_component(std::string_view component, unsigned n);
// The inverse: "report (2).pdf" → {"report.pdf", 2}; an unnumbered name → {name, 0}.
std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component);
// "{first 8 characters of cid}-{name}" numbered as above.
std::string download_file_component(std::string_view cid, std::string_view name, unsigned n);

}  // namespace velquin
