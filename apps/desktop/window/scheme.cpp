// The app's own secure scheme, velquin://app/<path>: the embedded web
// interface's files, with a strict content security policy.
#include "apps/desktop/window/glib_handle.hpp"
#include "apps/desktop/window/shell.hpp"

namespace velquin::desktop {

namespace {

// Only the app's own scripts, styles and images; nothing from the network,
// no inline script, no frames, no plugins.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Every failure, whatever its cause, reaches WebKit as G_IO_ERROR_NOT_FOUND carrying the given
// text.
void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GErrorHandle err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

void serve_scheme_request(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // velquin://app/<path>[?query][#fragment]; any other host is not ours.
  if (!starts_with(uri, kOrigin) || (uri.size() > kOrigin.size() && uri[kOrigin.size()] != '/' &&
                                     uri[kOrigin.size()] != '?' && uri[kOrigin.size()] != '#')) {
    finish_with_error(request, "unknown app address");
    return;
  }
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto asset = serve_asset(g_shell->ctx.assets, path);
  // Any path that serve_asset does not find ends with this same not-found error.
  if (!asset) {
    finish_with_error(request, "the embedded web interface has no start page");
    return;
  }
  // The type is copied into a std::string so the C calls below get a NUL-terminated text.
  const std::string content_type(asset->content_type);
  // g_bytes_new copies the asset's bytes, so the stream does not depend on the asset outliving
  // this call.
  GBytesHandle bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectHandle<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(asset->bytes.size()).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// finished is set only after serve_scheme_request returns. If it throws, the request is still
// finished with an error, so the page is not left waiting.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  bool finished = false;
  at_callback_edge("serving the interface", [&] {
    serve_scheme_request(request);
    finished = true;
  });
  if (!finished) finish_with_error(request, "the interface file could not be served");
}

}  // namespace velquin::desktop
