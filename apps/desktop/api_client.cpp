/*
 * Turns the node service's HTTP answers and transport failures into the desktop's user texts and
 * builds clients from a home's configuration. A failed exchange goes through map_transport_error.
 * A non-2xx body is decoded by response_text, using its declared charset through iconv, before
 * error_message_of picks the message. A 2xx body is parsed as JSON by detail::parse_success_body.
 * post_empty follows the same order as parse_api_response but keeps no record.
 */
#include "apps/desktop/api_client.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/store/config.hpp"
#include "core/store/storage.hpp"

namespace velquin::desktop {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps negative char values out of tolower, which is undefined for
  // them.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content type, lower case; "utf-8" when none.
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  // The search runs on the lowercased text, so any casing matches. For example, `text/plain;
  // Charset="ISO-8859-1"; x=y` gives `"iso-8859-1"` after the cut at ';', then `iso-8859-1` once
  // the quotes are removed.
  auto at = ct.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string value = ct.substr(at + 8);
  if (auto end = value.find(';'); end != std::string::npos) value.resize(end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // An empty value, as in `charset=;`, falls back to utf-8.
  return value.empty() ? "utf-8" : value;
}

// `bytes` converted from `charset` to UTF-8; nullopt when iconv does not know
// the charset or the bytes do not convert.
std::optional<std::string> to_utf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // The bytes are copied because iconv advances a non-const input pointer.
  std::string in = bytes;
  char* inp = in.data();
  std::size_t inleft = in.size();
  char buf[4096];
  bool ok = true;
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    // E2BIG only means the 4 KiB buffer filled: what was converted is appended and the loop
    // continues with an empty buffer. Any other error, such as an invalid or incomplete sequence,
    // ends with nullopt.
    const std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

FailureText map_transport_error(const TransportFailure& failure) {
  switch (failure.kind) {
    // Only a failed connection is marked Unavailable; a timeout's text converts implicitly and
    // stays Unknown.
    case TransportFailure::Kind::Connect: return FailureText(std::string(kDaemonNotRunning), ErrorKind::Unavailable);
    case TransportFailure::Kind::Timeout: return std::string(kRequestTimedOut);
    case TransportFailure::Kind::Other: break;
  }
  return detail::request_failed(failure.description);
}

std::string response_text(const HttpResponse& response) {
  // A body that could not be read gives empty text rather than a partial one.
  if (response.body_error) return {};
  const std::string charset = charset_of(response.content_type);
  // Both spellings of UTF-8 skip iconv. A charset iconv rejects, or bytes that fail to convert,
  // fall back to lossy UTF-8 decoding of the raw body.
  if (charset != "utf-8" && charset != "utf8") {
    if (auto converted = to_utf8(response.body, charset)) return std::move(*converted);
  }
  return utf8_lossy(response.body);
}

std::string path_segment(std::string_view text) { return percent_encode(text, "-_~"); }

namespace detail {

std::string request_failed(std::string_view message) { return "Request failed: " + std::string(message); }
std::string decode_failed(std::string_view description) {
  return "daemon api decode failed: " + std::string(description);
}

TextResult<JsonValue> parse_success_body(const HttpResponse& response) {
  // A read error wins over parsing, since the body may be truncated.
  if (response.body_error) return std::unexpected(decode_failed(*response.body_error));
  auto doc = json_parse(response.body);
  if (!doc) return std::unexpected(decode_failed("error decoding response body"));
  return std::move(*doc);
}

}  // namespace detail

// ---- the client --------------------------------------------------------------

TextResult<DaemonApiClient> DaemonApiClient::create(std::string base_url, std::filesystem::path home,
                                                    std::chrono::milliseconds timeout, std::stop_token stop) {
  std::optional<HomeLayout> token_home;
  // An empty home leaves the client with no home to read the token from.
  if (!home.empty()) token_home = HomeLayout::make(home);
  auto http = ControlHttpClient::create(std::move(base_url), std::move(token_home),
                                        ControlHttpSettings{timeout, std::move(stop)});
  if (!http) return std::unexpected("failed to create http client: " + http.error());
  return DaemonApiClient(std::move(*http));
}

TextResult<void> DaemonApiClient::post_empty(std::string_view path) {
  auto r = send("POST", path, std::nullopt);
  if (!r) return std::unexpected(map_transport_error(r.error()));
  // Non-2xx answers are reported with the body's error message. A 2xx answer must still parse as
  // JSON, though its value is not used.
  if (r->status < 200 || r->status > 299) {
    return std::unexpected(detail::request_failed(error_message_of(response_text(*r))));
  }
  auto doc = detail::parse_success_body(*r);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return {};
}

TextResult<DaemonApiClient> desktop_api_client(const std::filesystem::path& home, std::stop_token stop) {
  auto config = AppConfig::load_or_create(home);
  if (!config) return std::unexpected("failed to load Velquin configuration: " + config.error().full());
  // The configuration's own home_dir, not the path passed in, becomes the token's home.
  return DaemonApiClient::create("http://" + config->network.api_listen_addr, config->home_dir,
                                 DaemonApiClient::kTimeout, std::move(stop));
}

TextResult<DaemonApiClient> desktop_api_client(std::stop_token stop) {
  return desktop_api_client(default_home_dir(), std::move(stop));
}

}  // namespace velquin::desktop
