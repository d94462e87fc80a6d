// Percent-encoding (RFC 3986 §2.1) for the URLs and paths the node and the
// desktop build and read. Locale-independent: "letter" and "digit" mean the
// ASCII ones whatever the process's locale says.
//
//   percent_encode("a b/c", "-._~")     "a%20b%2Fc"   (one path segment)
//   percent_decode("a%20b")             "a b"         (nullopt for "a%2" or "a%zz")
//   percent_decode_lenient("a%zz%20")   "a%zz "       (a broken escape stays as written)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquin {

// `text` with every byte but the ASCII letters, the digits and the characters
// of `keep` written as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text, std::string_view keep);

// Every "%XX" (hexadecimal of either case) replaced by its byte; nullopt when
// a '%' is not followed by two hexadecimal digits. The result may be any
// bytes: a caller that needs text checks it.
std::optional<std::string> percent_decode(std::string_view text);

// The same, but a '%' that starts no valid escape is kept as it is.
std::string percent_decode_lenient(std::string_view text);

}  // namespace velquin
