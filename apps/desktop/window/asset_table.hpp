// The web interface's built files, carried inside the program: one
// Brotli stream per file, keyed by its path with a leading "/"
// ("/index.html", "/assets/index-….js"). The table is generated at build
// time from apps/ui/dist (embed_assets.cpp).
//
//   auto a = serve_asset(embedded_assets(), "/assets/index-x.css");
//   // a->bytes: the file, decompressed for this request; a->content_type
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::desktop {

struct EmbeddedAsset {
  std::string_view key;                   // "/index.html"
  std::span<const unsigned char> brotli;  // the file as one Brotli stream
};

// The generated table, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string key;                // the entry that answered
  std::string bytes;              // decompressed afresh for this request
  std::string_view content_type;  // from the key's extension
};

// The answer to a request path: drop one trailing "/", decode
// percent-escapes (bad UTF-8 becomes U+FFFD), "" becomes "index.html",
// otherwise one leading "/" goes; then the first of "/"+p, "/"+p+".html",
// "/"+p+"/index.html" and "/index.html" that is present and decompresses.
// Nothing only when not even "/index.html" can be served.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The whole Brotli stream decompressed, or nothing when it is not a valid
// complete stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by the
// key's extension; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view key);

// Percent-escapes decoded; invalid UTF-8 in the result replaced by U+FFFD.
std::string decode_request_path(std::string_view path);

}  // namespace velquin::desktop
