#include "apps/control/http_client.hpp"

#include <curl/curl.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <mutex>

#include "core/records/json_reader.hpp"
#include "core/store/api_token.hpp"

namespace velquin {

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The bytes this machine's memory and swap hold together.
std::uint64_t memory_and_swap() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return UINT64_MAX;  // unknown: an allocation that cannot be had still fails
  return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

// What one exchange gathers from curl's callbacks.
struct Exchange {
  std::string body;
  std::string content_type;
  std::optional<std::uint64_t> content_length;  // as announced by the head
  bool head_done = false;
  long status = 0;
  std::stop_token stop;
  // Why a callback ended the exchange (curl then reports only a write error).
  std::optional<std::string> refused;
};

// A header line's value without the blanks around it.
std::string_view header_value(std::string_view line, std::size_t colon) {
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return v;
}

// curl's callbacks are C functions called from inside curl_easy_perform: an
// exception must not cross them. A callback that cannot keep what it was
// given says why in Exchange::refused and returns a count other than the
// one it received, which ends the exchange.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept try {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head begins (after a 1xx there may be several).
    ex->head_done = false;
    ex->status = 0;
    ex->content_type.clear();
    ex->content_length.reset();
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        ex->status = ex->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = header_value(line, colon);
    if (equals_ignoring_case(name, "content-type")) {
      ex->content_type = std::string(value);
    } else if (equals_ignoring_case(name, "content-length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (!value.empty() && ec == std::errc{} && end == value.data() + value.size()) ex->content_length = length;
    }
  }
  return size * n;
} catch (...) {
  // Only an allocation can throw here; `refused` stays empty rather than
  // allocate again, and the write error is what the caller sees.
  return 0;
}

// Ends the exchange, keeping nothing of the body; `why`, when not empty, is
// what the caller is told.
size_t refuse_body(Exchange* ex, std::string&& why) noexcept {
  ex->body.clear();
  ex->body.shrink_to_fit();
  if (!why.empty()) ex->refused = std::move(why);
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  bool fits = true;
  try {
    if (!ex->content_length) {
      if (len > kMaxUnannouncedReplyBody - ex->body.size()) {
        return refuse_body(
            ex, "reply body of unannounced length larger than " + std::to_string(kMaxUnannouncedReplyBody) + " bytes");
      }
    } else {
      const std::uint64_t announced = *ex->content_length;
      if (ex->body.empty()) {
        // Room for the whole body at its first bytes: a large reply is not
        // copied again at every doubling of its buffer.
        fits = announced <= memory_and_swap() && announced <= ex->body.max_size();
        if (fits) ex->body.reserve(static_cast<std::size_t>(announced));
      }
      // curl stops at an announced length, but not in a chunked body that announces one as well.
      if (fits && len > announced - ex->body.size()) {
        return refuse_body(ex, "reply body longer than its announced " + std::to_string(announced) + " bytes");
      }
    }
    if (fits) {
      ex->body.append(data, len);
      return len;
    }
  } catch (...) {
    // Only an allocation can throw here: the body does not fit.
  }
  std::string why;
  try {
    why = "reply body of " +
          (ex->content_length ? std::to_string(*ex->content_length) + " bytes" : std::string("unannounced length")) +
          " does not fit in memory";
  } catch (...) {
    // No text either: the caller is told curl's write error.
  }
  return refuse_body(ex, std::move(why));
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends one header line; false when curl could not allocate it.
bool append_header(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();  // `next` is the head of the whole list, the old one included
  list.reset(next);
  return true;
}

}  // namespace

struct ControlHttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

ControlHttpClient::ControlHttpClient(std::unique_ptr<Handle> h, std::string base_url,
                                     std::optional<HomeLayout> token_home, ControlHttpSettings settings)
    : handle_(std::move(h)),
      base_url_(std::move(base_url)),
      token_home_(std::move(token_home)),
      settings_(std::move(settings)) {}
ControlHttpClient::ControlHttpClient(ControlHttpClient&&) noexcept = default;
ControlHttpClient& ControlHttpClient::operator=(ControlHttpClient&&) noexcept = default;
ControlHttpClient::~ControlHttpClient() = default;

std::expected<ControlHttpClient, std::string> ControlHttpClient::create(std::string base_url,
                                                                        std::optional<HomeLayout> token_home,
                                                                        ControlHttpSettings settings) {
  curl_global_once();
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return std::unexpected("curl_easy_init failed");
  return ControlHttpClient(std::move(h), std::move(base_url), std::move(token_home), std::move(settings));
}

std::expected<HttpResponse, TransportFailure> ControlHttpClient::send(std::string_view method, std::string_view path,
                                                                      const std::optional<std::string>& json_body) {
  CURL* c = handle_->curl;
  curl_easy_reset(c);  // the options of the last request go; its open connection stays
  Exchange ex;
  ex.stop = settings_.stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = base_url_ + std::string(path);
  const std::string method_text(method);

  Slist headers;
  bool headers_ok = true;
  // The token is read at each request: the node writes a new one at every start.
  token_error_.reset();
  if (token_home_) {
    if (auto token = read_api_token(*token_home_)) {
      headers_ok = append_header(headers, "Authorization: Bearer " + *token);
    } else {
      token_error_ = std::move(token.error());
    }
  }
  // curl's own defaults that the interface does not want: a form content type
  // on every POST and "Expect: 100-continue" on larger bodies.
  headers_ok = headers_ok && append_header(headers, json_body ? "Content-Type: application/json" : "Content-Type:") &&
               append_header(headers, "Expect:");
  if (!headers_ok) return std::unexpected(TransportFailure{TransportFailure::Kind::Other, "out of memory"});

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (settings_.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  } else {
    // libcurl bounds connecting by 300 s unless told otherwise.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX));
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (json_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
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
  if (code != CURLE_OK) r.body_error = ex.refused ? std::move(*ex.refused) : describe(code, errbuf);
  return r;
}

std::string error_message_of(const std::string& body) {
  auto doc = json_parse(body);
  if (doc && doc->kind == JsonValue::Kind::Object) {
    const JsonValue* error = nullptr;
    for (const auto& [key, value] : doc->members) {
      if (key == "error") error = &value;
    }
    if (error && error->kind == JsonValue::Kind::String) return error->text;
  }
  return body;
}

}  // namespace velquin
