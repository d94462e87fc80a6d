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

// The extension of a file name: the part from its last dot, when that dot is
// not the name's first byte and the part is at most 16 bytes ("a.tar.gz" →
// ".gz"; ".hidden" and "README" have none). Shortening and numbering keep it.
std::string_view file_name_extension(std::string_view name);

// Turns a file name decrypted from a peer's manifest into exactly one safe
// path component: the last "/"-separated segment that is not empty or "."
// ("download" when there is none, when it is "..", or when the segment holds
// NUL or another control character), kept within 255 bytes by shortening
// the part before its extension on a UTF-8 character boundary.
std::string safe_download_file_name(std::string_view decrypted_name);

// `component` for n = 0, else "{stem} (n){ext}" ("report (2).pdf"); either
// kept within 255 bytes by shortening the stem on a character boundary. The
// first `name_start` bytes are a fixed prefix ("3fa9c2d1-"): the extension is
// the name's after it, and the prefix is never cut.
std::string numbered_file_component(std::string_view component, unsigned n, std::size_t name_start = 0);
// The inverse: "report (2).pdf" → {"report.pdf", 2}; an unnumbered name → {name, 0}.
std::pair<std::string, unsigned> split_numbered_file_component(std::string_view component, std::size_t name_start = 0);
// "{first 8 characters of cid}-": what every downloaded file's name begins with.
std::string download_file_prefix(std::string_view cid);
// The length of download_file_prefix(cid) when `component` begins with it, else 0.
std::size_t download_name_start(std::string_view cid, std::string_view component);
// "{first 8 characters of cid}-{name}" numbered as above: the name's
// extension stays last ("3fa9c2d1-.hidden (1)", "3fa9c2d1-report (1).pdf").
std::string download_file_component(std::string_view cid, std::string_view name, unsigned n);

}  // namespace velquin
