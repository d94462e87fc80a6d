/*
 * Serves the embedded web interface. A request path is leniently percent-decoded, then looked up
 * as itself, with .html added, as a directory index, and finally as /index.html. The first entry
 * whose Brotli stream decodes is returned with a content type taken from its extension. Lookups
 * scan the table linearly, and keys begin with '/'.
 */
#include "apps/desktop/window/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "base/path_text.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace velquin::desktop {

namespace {

// Returns the first entry with this exact key, or null.
const EmbeddedAsset* find_entry(std::span<const EmbeddedAsset> table, std::string_view key) {
  for (const auto& e : table) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace

// Leniently: a browser's request for an asset is answered with the best
// match, never refused, so a broken escape stays as it was written.
std::string decode_request_path(std::string_view path) { return utf8_lossy(percent_decode_lenient(path)); }

// Decodes into 16 KiB chunks and appends each one. Returns nullopt if the decoder cannot be
// created, the stream is corrupt or truncated, or bytes follow its end.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> chunk;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // chunk.size() - avail_out is the number of bytes this call produced.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it invalid.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    // The chunk is full; the loop continues with a fresh chunk from the same input position.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was passed at once, so needing more input means the stream is cut short.
    return std::nullopt;  // an error, or a stream that ends early
  }
}

// Matches the last path component's extension case-insensitively, for example "/img/Logo.PNG"
// gives ".png" and then image/png. A name without a dot, or an unknown extension, gives
// application/octet-stream.
std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const auto name = last_path_component(key);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // ASCII-only lowering, the same under any locale.
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& t : kTypes) {
      if (t.ext == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  // One trailing slash is dropped, so "/docs/" tries "/docs", "/docs.html" and "/docs/index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = decode_request_path(request_path);
  // An empty path, including a request for "/", maps to index.html.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string base = "/" + path;
  // For example, "/about" tries "/about", "/about.html", "/about/index.html" and then
  // "/index.html". The last candidate makes any unknown route get the main page.
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const EmbeddedAsset* e = find_entry(table, key);
    if (!e) continue;
    auto bytes = brotli_decompress(e->brotli);
    if (!bytes) continue;  // a damaged stream counts as a missing file
    // The key reported is the candidate that matched, not the requested path.
    return ServedAsset{key, std::move(*bytes), content_type_for(key)};
  }
  return std::nullopt;
}

}  // namespace velquin::desktop
