#include "apps/daemon/cli/api_client.hpp"

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/percent.hpp"

namespace velquin::daemon {

namespace {

[[noreturn]] void fatal_unbuildable() {
  std::fputs("local daemon api client should be buildable\n", stderr);
  std::abort();
}

}  // namespace

// The second argument lists characters kept as they are; '/', '?', '#', '%' and space are escaped,
// so "a/b c" becomes "a%2Fb%20c" and stays one segment.
std::string encode_path_segment(std::string_view segment) { return percent_encode(segment, "-._~!$&'()*+,;=:@"); }

std::string status_with_reason(long status) {
  namespace http = boost::beast::http;
  std::string out = std::to_string(status);
  // int_to_status takes an unsigned, so the range check keeps negative or four-digit values out.
  // Those, like codes Beast has no phrase for such as 432, end as "<unknown status code>".
  const http::status known =
      status >= 0 && status <= 999 ? http::int_to_status(static_cast<unsigned>(status)) : http::status::unknown;
  if (known == http::status::unknown) return out + " <unknown status code>";
  const auto reason = http::obsolete_reason(known);
  return out + " " + std::string(reason.data(), reason.size());
}

ApiClient ApiClient::create(const std::string& api_listen_addr, HomeLayout layout) {
  auto http = ControlHttpClient::create("http://" + api_listen_addr, std::move(layout), ControlHttpSettings{});
  if (!http) fatal_unbuildable();
  return ApiClient(std::move(*http), api_listen_addr);
}

ContextError ApiClient::status_error(const HttpResponse& reply) const {
  const std::string message = reply.body_error ? std::string() : error_message_of(reply.body);
  ContextError error("api request failed (" + status_with_reason(reply.status) + "): " + message);
  // Without a readable token the service refuses every request; say why the token was missing.
  if (reply.status == 401 && http_.token_error()) return http_.token_error()->context(error.what());
  return error;
}

Result<HttpResponse> ApiClient::send(std::string_view method, const std::string& path,
                                     std::optional<std::string> json_body) const {
  auto reply = http_.send(method, path, json_body);
  if (reply) return std::move(*reply);
  // Only a Connect failure gets the hint to start the service; every other transport failure keeps
  // the transport's own description.
  if (reply.error().kind == TransportFailure::Kind::Connect)
    return fail("Velquin daemon is not running or not reachable at " + api_addr_ + ". Start `velquin --daemon` first.");
  return fail("Request failed: " + reply.error().description);
}

Result<CreatedShare> ApiClient::create_share(const std::string& path) const {
  return post<CreatedShare>("/v1/shares", to_json(CreateShareRequest{path}).dump());
}

Result<ShareActionResponse> ApiClient::share_action(const std::string& share_id, const std::string& action) const {
  return post<ShareActionResponse>("/v1/shares/" + encode_path_segment(share_id),
                                   to_json(ShareActionRequest{action}).dump());
}

Result<RetrievedManifest> ApiClient::get_manifest(const std::string& cid) const {
  return get<RetrievedManifest>("/v1/manifests/" + encode_path_segment(cid));
}

Result<StartDownloadResponse> ApiClient::start_download(const std::string& cid, const std::string& password,
                                                        const std::optional<std::string>& target_dir) const {
  return post<StartDownloadResponse>("/v1/downloads", to_json(StartDownloadRequest{cid, password, target_dir}).dump());
}

Result<DownloadVerificationResult> ApiClient::verify_download(std::int64_t task_id) const {
  // The id prints with its sign, so -2 gives "/v1/downloads/-2/verify". No body is sent, so no
  // content type is sent either.
  return post<DownloadVerificationResult>("/v1/downloads/" + std::to_string(task_id) + "/verify", std::nullopt);
}

}  // namespace velquin::daemon
