// DaemonApiClient: the desktop's client of the node service's loopback
// HTTP/JSON control interface: the control interface's transport
// (apps/control/http_client.hpp) with a 30 s time-out and the desktop's texts.
//
// One request per call, no retry, no state kept between uses. Every failure
// is one user-facing text, chosen in this order:
//   1. the connection cannot be established: "Velquin daemon is not running or not ready yet."
//   2. no complete response head within the time-out (30 s): kRequestTimedOut, which says
//      that the action may still complete (a refresh shows what happened)
//   3. any other failure before a response head: "Request failed: {curl's description}"
//   4. a status outside 200..299: "Request failed: {the body's `error` string, else the whole body text}"
//   5. a 2xx body that cannot be read or decoded: "daemon api decode failed: {description}"
//
//   auto client = desktop_api_client();
//   if (!client) return std::unexpected(client.error());
//   auto status = client->get<DaemonStatusResponse>("/v1/status");
//
// A success body becomes the record T through json_get<T> (the control
// interface's records, apps/control/api_records.hpp, and the core's), or
// through the reader given, where the desktop reads by rules of its own.
//
// Every request carries the node's API token, read from the home at the
// moment of sending (a node started meanwhile has written a fresh one); when
// none can be read the request goes without it and the node refuses it.
// Thread: a client is used by one thread at a time; clients are independent.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/control/api_records.hpp"
#include "apps/control/http_client.hpp"
#include "base/error.hpp"
#include "core/records/json_reader.hpp"

namespace velquin::desktop {

// The desktop's names for the control interface's records it sends and reads
// (one set of records serves the node, its command line and the desktop).
using DaemonStatusResponse = StatusResponse;
using SettingsProxy = SettingsResponse;
using UpdateSettingsProxy = UpdateSettingsRequest;
using CreateShareRequestProxy = CreateShareRequest;
using StartDownloadRequestProxy = StartDownloadRequest;
using StartDownloadResponseProxy = StartDownloadResponse;
using DeleteDownloadResponseProxy = DeleteDownloadResponse;

// A failure as the desktop shows it: its text, unchanged, and its kind,
// which says what the desktop may do about it without reading the text:
// Unavailable when the node service could not be reached (nothing listens on
// its address), Unknown for every other failure. Made from a text alone (the
// implicit conversions: every text the desktop writes), it is Unknown.
struct FailureText {
  FailureText(std::string t, ErrorKind k = ErrorKind::Unknown) : text(std::move(t)), kind(k) {}
  FailureText(const char* t) : text(t) {}
  std::string text;
  ErrorKind kind = ErrorKind::Unknown;
};
// Its text (the failure messages of tests).
inline std::ostream& operator<<(std::ostream& os, const FailureText& failure) { return os << failure.text; }

// A result whose failure is a text shown to the user unchanged.
template <class T>
using TextResult = std::expected<T, FailureText>;

// How a success body's JSON becomes the record T.
template <class T>
using BodyReader = Result<T> (*)(const JsonValue&);

inline constexpr std::string_view kDaemonNotRunning = "Velquin daemon is not running or not ready yet.";
inline constexpr std::string_view kRequestTimedOut =
    "Velquin daemon did not answer in time. The action may still complete; refresh to see what happened.";

// The failure's text; a connection that could not be made is Unavailable.
FailureText map_transport_error(const TransportFailure& failure);

// The text of a non-2xx answer's body, decoded with the charset of its
// content type (UTF-8 by default, invalid sequences replaced); empty when the
// body could not be read.
std::string response_text(const HttpResponse& response);

// A 2xx answer decoded into T by `read`, or the failure text.
template <class T>
TextResult<T> parse_api_response(const HttpResponse& response, BodyReader<T> read = &json_get<T>);

// `text` percent-encoded as one path segment: everything but letters, digits,
// '-', '_' and '~' is escaped, dots included, so "../shutdown" stays one
// segment under its route ("%2E%2E%2Fshutdown") and no dot-segment is formed.
std::string path_segment(std::string_view text);

class DaemonApiClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};

  // Errors: "failed to create http client: {}".
  // `stop`: a request in flight ends early ("Request failed: ...") once a stop is requested.
  [[nodiscard]] static TextResult<DaemonApiClient> create(std::string base_url, std::filesystem::path home,
                                                          std::chrono::milliseconds timeout = kTimeout,
                                                          std::stop_token stop = {});

  // "http://" followed by the configured API address, unchanged.
  const std::string& base_url() const { return http_.base_url(); }

  // `path` begins with "/v1/"; ids in it are already encoded (path_segment).
  template <class T>
  TextResult<T> get(std::string_view path, BodyReader<T> read = &json_get<T>) {
    return decode<T>(send("GET", path, std::nullopt), read);
  }
  template <class T>
  TextResult<T> post(std::string_view path, const nlohmann::ordered_json& body, BodyReader<T> read = &json_get<T>) {
    return decode<T>(send("POST", path, body.dump()), read);
  }
  template <class T>
  TextResult<T> put(std::string_view path, const nlohmann::ordered_json& body, BodyReader<T> read = &json_get<T>) {
    return decode<T>(send("PUT", path, body.dump()), read);
  }
  // POST without a body; any JSON value is a success.
  TextResult<void> post_empty(std::string_view path);
  // DELETE without a body.
  template <class T>
  TextResult<T> del(std::string_view path, BodyReader<T> read = &json_get<T>) {
    return decode<T>(send("DELETE", path, std::nullopt), read);
  }

  // One exchange: the response once its head arrived, or the failure before it.
  std::expected<HttpResponse, TransportFailure> send(std::string_view method, std::string_view path,
                                                     const std::optional<std::string>& json_body) {
    return http_.send(method, path, json_body);
  }

 private:
  explicit DaemonApiClient(ControlHttpClient http) : http_(std::move(http)) {}

  template <class T>
  static TextResult<T> decode(std::expected<HttpResponse, TransportFailure> r, BodyReader<T> read) {
    if (!r) return std::unexpected(map_transport_error(r.error()));
    return parse_api_response<T>(*r, read);
  }

  ControlHttpClient http_;
};

// A client for the node service of `home`: reads home/config/config.json
// anew (creating it with the defaults when missing) and takes its
// api_listen_addr as is. Errors: "failed to load Velquin configuration: {}"
// with the configuration's error, "failed to create http client: {}".
[[nodiscard]] TextResult<DaemonApiClient> desktop_api_client(const std::filesystem::path& home,
                                                             std::stop_token stop = {});
// The same for the default home directory (default_home_dir).
[[nodiscard]] TextResult<DaemonApiClient> desktop_api_client(std::stop_token stop = {});

// ---- below: the template's body ---------------------------------------------

namespace detail {
std::string request_failed(std::string_view message);
std::string decode_failed(std::string_view description);
// The 2xx body parsed as one JSON document, or the decode failure text.
TextResult<JsonValue> parse_success_body(const HttpResponse& response);
}  // namespace detail

template <class T>
TextResult<T> parse_api_response(const HttpResponse& response, BodyReader<T> read) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(detail::request_failed(error_message_of(response_text(response))));
  }
  auto doc = detail::parse_success_body(response);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = read(*doc);
  // The reader's detail (which member) stays out of the user's text.
  if (!record) return std::unexpected(detail::decode_failed("error decoding response body"));
  return std::move(*record);
}

}  // namespace velquin::desktop
