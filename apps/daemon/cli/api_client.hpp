// ApiClient: the command-line program's client of a running node service's
// loopback HTTP/JSON interface. Each client action sends exactly one request
// through it.
//
//   ApiClient client = ApiClient::create(config.network.api_listen_addr, layout);
//   auto status = client.get<StatusResponse>("/v1/status");
//
// A request goes to "http://{api_listen_addr}{path}" with no proxy and no
// time-out (a service that accepts and never answers keeps the command
// waiting), and carries "Authorization: Bearer <token>" with the token the
// service wrote into the home (core/store/api_token.hpp), read when the
// request is sent.
//
// Errors (one text each, except where noted):
//   connecting failed (refused, unreachable, name not found):
//     "Velquin daemon is not running or not reachable at {api_listen_addr}. Start `velquin --daemon` first."
//   another failure before the response head: "Request failed: {the HTTP client's text}"
//   a status outside 200..299: "api request failed ({code} {reason}): {message}", the message being
//     the body's "error" string, else the whole body text, else empty; a 401 answer when the token
//     could not be read carries the reading error as its cause
//   a success whose body cannot be read or decoded: "error reading response body" or
//     "error decoding response body", with the cause (the JSON reader's message) below it
//
// The exchange itself is the control interface's transport
// (apps/control/http_client.hpp), built without a time-out.
//
// Thread: blocking; a request holds the calling thread until it ends. The
// command-line client runs nothing beside its one request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/control/api_records.hpp"
#include "apps/control/http_client.hpp"
#include "base/error.hpp"
#include "core/download/download_json.hpp"
#include "core/records/json_reader.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share_pipeline.hpp"
#include "core/store/storage.hpp"

namespace velquin::daemon {

class ApiClient {
 public:
  // Builds the base URL; connects nowhere and checks nothing (a malformed
  // address shows when a request is sent). `layout` is the home the token is
  // read from. Stops the process with "local daemon api client should be
  // buildable" when the HTTP library cannot be initialised.
  static ApiClient create(const std::string& api_listen_addr, HomeLayout layout);

  const std::string& base_url() const { return http_.base_url(); }

  // The record T of a success body is read by json_get<T>: the control
  // interface's replies through their readers (api_records.hpp), core
  // records and lists of them through theirs.
  template <class T>
  [[nodiscard]] Result<T> get(const std::string& path) const {
    auto reply = send("GET", path, std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return parse_response<T>(*reply);
  }
  // POST with `json_body` (content type application/json), or without a body.
  template <class T>
  [[nodiscard]] Result<T> post(const std::string& path, std::optional<std::string> json_body) const {
    auto reply = send("POST", path, std::move(json_body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return parse_response<T>(*reply);
  }

  [[nodiscard]] Result<CreatedShare> create_share(const std::string& path) const;
  [[nodiscard]] Result<ShareActionResponse> share_action(const std::string& share_id, const std::string& action) const;
  [[nodiscard]] Result<RetrievedManifest> get_manifest(const std::string& cid) const;
  [[nodiscard]] Result<StartDownloadResponse> start_download(const std::string& cid, const std::string& password,
                                                             const std::optional<std::string>& target_dir) const;
  [[nodiscard]] Result<DownloadVerificationResult> verify_download(std::int64_t task_id) const;

  // Sends one request and waits for the whole answer. Errors: the transport
  // failures above; a body that breaks off after the head is a reply with body_error.
  [[nodiscard]] Result<HttpResponse> send(std::string_view method, const std::string& path,
                                          std::optional<std::string> json_body) const;

  // The decoded record of a success reply, else the failure text above.
  template <class T>
  [[nodiscard]] Result<T> parse_response(const HttpResponse& reply) const {
    if (reply.status < 200 || reply.status > 299) return std::unexpected(status_error(reply));
    if (reply.body_error)
      return std::unexpected(ContextError(*reply.body_error).context("error reading response body"));
    auto doc = json_parse(reply.body);
    if (!doc) return std::unexpected(std::move(doc.error()).context("error decoding response body"));
    auto record = json_get<T>(*doc);
    if (!record) return std::unexpected(std::move(record.error()).context("error decoding response body"));
    return std::move(*record);
  }

 private:
  ApiClient(ControlHttpClient http, std::string api_addr) : http_(std::move(http)), api_addr_(std::move(api_addr)) {}
  ContextError status_error(const HttpResponse& reply) const;

  // Sending does not change what the client is; the transport keeps its
  // connection and the last token error between requests.
  mutable ControlHttpClient http_;
  std::string api_addr_;
};

// `segment` as one URL path segment: everything but unreserved characters,
// sub-delimiters, ':' and '@' is percent-encoded ('/', '?', '#' and '%' among them).
std::string encode_path_segment(std::string_view segment);

// "400 Bad Request"; a code without a standard phrase shows "<unknown status code>".
std::string status_with_reason(long status);

}  // namespace velquin::daemon
