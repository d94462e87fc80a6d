#include "apps/desktop/api_client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/utf8.hpp"
#include "core/share/share_pipeline.hpp"
#include "core/store/api_token.hpp"
#include "core/store/config.hpp"
#include "core/store/storage.hpp"

namespace velquin::desktop {

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content type, lower case; "utf-8" when none.
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string value = ct.substr(at + 8);
  if (auto end = value.find(';'); end != std::string::npos) value.resize(end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value.empty() ? "utf-8" : value;
}

// `bytes` converted from `charset` to UTF-8; nullopt when iconv does not know
// the charset or the bytes do not convert.
std::optional<std::string> to_utf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in = bytes;
  char* inp = in.data();
  std::size_t inleft = in.size();
  char buf[4096];
  bool ok = true;
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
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

struct Exchange {
  std::string body;
  std::string content_type;
  bool head_done = false;
  long status = 0;
  std::stop_token stop;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head begins (after a 1xx there may be several).
    ex->head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      ex->status = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        ex->status = ex->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->head_done = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-type") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      ex->content_type = std::string(v);
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace

std::string map_transport_error(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailure::Kind::Connect:
      return std::string(kDaemonNotRunning);
    case TransportFailure::Kind::Timeout:
      return std::string(kRequestTimedOut);
    case TransportFailure::Kind::Other:
      break;
  }
  return detail::request_failed(failure.description);
}

std::string response_text(const HttpResponse& response) {
  if (response.body_error) return {};
  const std::string charset = charset_of(response.content_type);
  if (charset != "utf-8" && charset != "utf8") {
    if (auto converted = to_utf8(response.body, charset)) return std::move(*converted);
  }
  return utf8_lossy(response.body);
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace detail {

std::string request_failed(std::string_view message) { return "Request failed: " + std::string(message); }
std::string error_message(const std::string& text) {
  auto doc = json_parse(text);
  if (doc && doc->kind == JsonValue::Kind::Object) {
    const JsonValue* error = nullptr;
    for (const auto& [k, v] : doc->members) {
      if (k == "error") error = &v;
    }
    if (error && error->kind == JsonValue::Kind::String) return error->text;
  }
  return text;
}

std::string decode_failed(std::string_view description) {
  return "daemon api decode failed: " + std::string(description);
}

TextResult<JsonValue> parse_success_body(const HttpResponse& response) {
  if (response.body_error) return std::unexpected(decode_failed(*response.body_error));
  auto doc = json_parse(response.body);
  if (!doc) return std::unexpected(decode_failed("error decoding response body"));
  return std::move(*doc);
}

}  // namespace detail

// ---- the client --------------------------------------------------------------

struct DaemonApiClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

DaemonApiClient::DaemonApiClient(std::unique_ptr<Handle> h, std::string base_url, std::filesystem::path home,
                                 std::chrono::milliseconds timeout, std::stop_token stop)
    : handle_(std::move(h)),
      base_url_(std::move(base_url)),
      home_(std::move(home)),
      timeout_(timeout),
      stop_(std::move(stop)) {}
DaemonApiClient::DaemonApiClient(DaemonApiClient&&) noexcept = default;
DaemonApiClient& DaemonApiClient::operator=(DaemonApiClient&&) noexcept = default;
DaemonApiClient::~DaemonApiClient() = default;

TextResult<DaemonApiClient> DaemonApiClient::create(std::string base_url, std::filesystem::path home,
                                                    std::chrono::milliseconds timeout, std::stop_token stop) {
  curl_global_once();
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return std::unexpected("failed to create http client: curl_easy_init failed");
  return DaemonApiClient(std::move(h), std::move(base_url), std::move(home), timeout, std::move(stop));
}

std::expected<HttpResponse, TransportFailure> DaemonApiClient::send(std::string_view method, std::string_view path,
                                                                    const std::optional<std::string>& json_body) {
  CURL* c = handle_->curl;
  curl_easy_reset(c);
  Exchange ex;
  ex.stop = stop_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = base_url_ + std::string(path);
  const std::string method_text(method);

  curl_slist* headers = nullptr;
  // The token is read at each request: the node writes a new one at every start.
  if (!home_.empty()) {
    if (auto token = read_api_token(HomeLayout::make(home_))) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
    }
  }
  if (json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (json_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);

  if (!ex.head_done) {
    TransportFailure f;
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
      f.kind = TransportFailure::Kind::Connect;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      f.kind = TransportFailure::Kind::Timeout;
    }
    f.description = code == CURLE_OK ? std::string("incomplete response head") : describe(code, errbuf);
    return std::unexpected(std::move(f));
  }
  HttpResponse r;
  r.status = ex.status;
  r.content_type = std::move(ex.content_type);
  r.body = std::move(ex.body);
  if (code != CURLE_OK) r.body_error = describe(code, errbuf);
  return r;
}

TextResult<void> DaemonApiClient::post_empty(std::string_view path) {
  auto r = send("POST", path, std::nullopt);
  if (!r) return std::unexpected(map_transport_error(r.error()));
  if (r->status < 200 || r->status > 299) {
    return std::unexpected(detail::request_failed(detail::error_message(response_text(*r))));
  }
  auto doc = detail::parse_success_body(*r);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return {};
}

TextResult<DaemonApiClient> desktop_api_client(const std::filesystem::path& home, std::stop_token stop) {
  auto config = AppConfig::load_or_create(home);
  if (!config) return std::unexpected("failed to load Velquin configuration: " + config.error().full());
  return DaemonApiClient::create("http://" + config->network.api_listen_addr, config->home_dir,
                                 DaemonApiClient::kTimeout, std::move(stop));
}

TextResult<DaemonApiClient> desktop_api_client(std::stop_token stop) {
  return desktop_api_client(default_home_dir(), std::move(stop));
}

}  // namespace velquin::desktop
