#include "apps/daemon/cli/api_client.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/store/api_token.hpp"

namespace velquin::daemon {

namespace {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

[[noreturn]] void fatal_unbuildable() {
  std::fputs("local daemon api client should be buildable\n", stderr);
  std::abort();
}

bool append_header(CurlList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();  // `next` is the head of the whole list, the old one included
  list.reset(next);
  return true;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string status_with_reason(long status) {
  namespace http = boost::beast::http;
  std::string out = std::to_string(status);
  const http::status known = status >= 0 && status <= 999 ? http::int_to_status(static_cast<unsigned>(status))
                                                          : http::status::unknown;
  if (known == http::status::unknown) return out + " <unknown status code>";
  const auto reason = http::obsolete_reason(known);
  return out + " " + std::string(reason.data(), reason.size());
}

std::string error_message_of(const std::string& body) {
  auto doc = json_parse(body);
  if (doc && doc->kind == JsonValue::Kind::Object) {
    // The first "error" member decides; a document with a key twice is still the server's text.
    for (const auto& [key, value] : doc->members) {
      if (key != "error") continue;
      if (value.kind == JsonValue::Kind::String) return value.text;
      break;
    }
  }
  return body;
}

ApiClient ApiClient::create(const std::string& api_listen_addr, HomeLayout layout) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal_unbuildable();
  return ApiClient("http://" + api_listen_addr, api_listen_addr, std::move(layout));
}

ContextError ApiClient::status_error(const HttpReply& reply) const {
  const std::string message = reply.body_error ? std::string() : error_message_of(reply.body);
  ContextError error("api request failed (" + status_with_reason(reply.status) + "): " + message);
  // Without a readable token the service refuses every request; say why the token was missing.
  if (reply.status == 401 && token_error_) return token_error_->context(error.what());
  return error;
}

Result<HttpReply> ApiClient::send(std::string_view method, const std::string& path,
                                  std::optional<std::string> json_body) const {
  CurlEasy curl(curl_easy_init());
  if (!curl) fatal_unbuildable();
  CURL* c = curl.get();

  const std::string url = base_url_ + path;
  CurlList headers;
  auto token = read_api_token(layout_);
  if (token) {
    token_error_.reset();
    if (!append_header(headers, "Authorization: Bearer " + *token)) fatal_unbuildable();
  } else {
    token_error_ = std::move(token.error());
  }
  // curl's own defaults that the interface does not want: a form content type
  // on every POST and "Expect: 100-continue" on larger bodies.
  if (!append_header(headers, json_body ? "Content-Type: application/json" : "Content-Type:") ||
      !append_header(headers, "Expect:"))
    fatal_unbuildable();

  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  // libcurl bounds connecting by 300 s unless told otherwise; the client sets no time-out of its own.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = json_body ? *json_body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = status;
  if (rc == CURLE_OK) return reply;

  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (status != 0) {
    // The head arrived; the body broke off.
    reply.body_error = ContextError(detail);
    return reply;
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)
    return fail("Velquin daemon is not running or not reachable at " + api_addr_ +
                ". Start `velquin --daemon` first.");
  return fail("Request failed: " + detail);
}

Result<CreatedShare> ApiClient::create_share(const std::string& path) const {
  return post<CreatedShare>("/v1/shares", to_json(CreateShareRequest{path}).dump());
}

Result<ShareActionResponse> ApiClient::share_action(const std::string& share_id,
                                                         const std::string& action) const {
  return post<ShareActionResponse>("/v1/shares/" + encode_path_segment(share_id),
                                        to_json(ShareActionRequest{action}).dump());
}

Result<RetrievedManifest> ApiClient::get_manifest(const std::string& cid) const {
  return get<RetrievedManifest>("/v1/manifests/" + encode_path_segment(cid));
}

Result<StartDownloadResponse> ApiClient::start_download(const std::string& cid, const std::string& password,
                                                             const std::optional<std::string>& target_dir) const {
  return post<StartDownloadResponse>("/v1/downloads",
                                          to_json(StartDownloadRequest{cid, password, target_dir}).dump());
}

Result<DownloadVerificationResult> ApiClient::verify_download(std::int64_t task_id) const {
  return post<DownloadVerificationResult>("/v1/downloads/" + std::to_string(task_id) + "/verify", std::nullopt);
}

}  // namespace velquin::daemon
