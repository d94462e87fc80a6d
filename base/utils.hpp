// Small shared helpers: the clock, hex, secure random bytes, UUID v4, byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Whole seconds since the Unix epoch. Aborts with "system time should be after
// unix epoch" when the clock reads earlier than the epoch.
std::uint64_t now_unix();

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Accepts upper and lower case; nullopt on an odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);
// The value (0..15) of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);
// True when `text` is exactly `digits` characters, each of 0-9 and a-f (a
// SHA-256 in the form cids, file hashes and the API token take: digits = 64).
bool is_lower_hex(std::string_view text, std::size_t digits);

// The escapes that text shown to people (messages, log fields, command-line
// output) writes for a character it does not show as it is; lower-case hex:
//   append_byte_escape(out, 0x07)            \x07      always two digits
//   append_code_point_escape(out, 0x07)      \u{7}     no leading zeros
//   append_code_point_escape(out, 0x2028)    \u{2028}
// Which characters are escaped is the caller's rule.
void append_byte_escape(std::string& out, std::uint8_t byte);
void append_code_point_escape(std::string& out, char32_t code_point);

// Fills `out` from the operating system's secure random source. A failure of
// the source aborts the process: no caller ever sees an unfilled buffer.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A random UUID version 4 in lower-case hyphenated text.
std::string uuid_v4();
// True for the canonical lower-case hyphenated form of any UUID
// (8-4-4-4-12 hex digits); the only form a share id may take on disk.
bool is_canonical_uuid(std::string_view text);

// Overwrites a buffer that held secret material.
void wipe(std::span<std::uint8_t> buf);

}  // namespace velquin
