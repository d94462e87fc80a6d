// ControlHttpClient: one exchange at a time with a node service's loopback
// HTTP/JSON control interface, on libcurl. velquin's command-line client
// (apps/daemon/cli/api_client.hpp) and the desktop's (apps/desktop/api_client.hpp)
// are this transport with their own failure texts on top.
//
//   auto http = ControlHttpClient::create("http://127.0.0.1:4370", HomeLayout::make(home), {});
//   auto r = http->send("GET", "/v1/status", std::nullopt);
//   if (!r) ... r.error().kind ...; else ... r->status, r->body ...
//
// A request goes to base_url followed by the path (joined as they are, dot
// segments squashed as URL parsers do), straight to that address: no proxy,
// http only, no redirects followed. It carries "Authorization: Bearer <token>"
// when the token of the home can be read at the moment of sending (a node
// writes a new one at every start; without one the request goes without it
// and the node refuses it), "Content-Type: application/json" with a body and
// no content type without one, and never "Expect: 100-continue". Connections
// stay open between the requests of one client, never shared between clients.
//
// Thread: one thread at a time; clients are independent. Blocking: a request
// holds the calling thread until it ends, is stopped, or times out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/store/storage.hpp"

namespace velquin {

// A failure before a complete response head arrived.
struct TransportFailure {
  enum class Kind : std::uint8_t {
    Connect,  // nothing accepted the connection (refused, unreachable, name not found)
    Timeout,  // the client's time-out ran out
    Other,    // anything else, a stop among them
  };
  Kind kind = Kind::Other;
  std::string description;  // curl's own
};

// How much of a reply's body a client holds. The node announces the length
// of every reply it sends (Content-Length), and a body is taken whole at its
// announced length however large: the control interface's replies have no
// size the records bound (a created share and a manifest carry 62 bytes for
// each 4 MiB chunk of the file, the lists one entry for each share, download
// or downloading peer the node keeps), and refusing one can lose what only it
// carries (a new share's password). An announced length that this machine's
// memory and swap together cannot hold is refused before a byte is kept. A
// body of unannounced length (chunked, or ended by closing) is no reply of
// the node's; a client holds at most kMaxUnannouncedReplyBody bytes of it.
inline constexpr std::size_t kMaxUnannouncedReplyBody = 8 * 1024 * 1024;

// A response whose head arrived. When the body could not be read completely
// `body_error` holds why (curl's description, "reply body of unannounced
// length larger than <kMaxUnannouncedReplyBody> bytes", or "reply body of <n>
// bytes does not fit in memory": the exchange ends there) and `body` what
// arrived (nothing when the body was refused).
struct HttpResponse {
  long status = 0;
  std::string content_type;  // as sent, empty when none
  std::string body;
  std::optional<std::string> body_error;
};

struct ControlHttpSettings {
  // Bound on a whole exchange, from connecting to the body's last byte. Zero:
  // no bound of any kind, connecting included (a service that accepts and
  // never answers keeps the caller waiting).
  std::chrono::milliseconds timeout{0};
  // A request in flight ends early (TransportFailure::Kind::Other, or a body
  // error) once a stop is requested.
  std::stop_token stop;
};

class ControlHttpClient {
 public:
  // `base_url`: "http://" and the API address, no trailing slash; nothing is
  // checked or connected here. `token_home`: whose API token requests carry,
  // none without it. Errors: curl could not make a handle (its description).
  [[nodiscard]] static std::expected<ControlHttpClient, std::string> create(std::string base_url,
                                                                            std::optional<HomeLayout> token_home,
                                                                            ControlHttpSettings settings);
  ControlHttpClient(ControlHttpClient&&) noexcept;
  ControlHttpClient& operator=(ControlHttpClient&&) noexcept;
  ~ControlHttpClient();

  const std::string& base_url() const { return base_url_; }

  // One exchange: the response once its head arrived, or the failure before it.
  // `method` is GET, POST, PUT or DELETE; `json_body` goes out with the content type "application/json".
  std::expected<HttpResponse, TransportFailure> send(std::string_view method, std::string_view path,
                                                     const std::optional<std::string>& json_body);

  // Why the token could not be read for the last request; nullopt when it
  // was read or no home was given.
  const std::optional<ContextError>& token_error() const { return token_error_; }

 private:
  struct Handle;
  ControlHttpClient(std::unique_ptr<Handle> h, std::string base_url, std::optional<HomeLayout> token_home,
                    ControlHttpSettings settings);

  std::unique_ptr<Handle> handle_;
  std::string base_url_;
  std::optional<HomeLayout> token_home_;
  ControlHttpSettings settings_;
  std::optional<ContextError> token_error_;
};

// The message of a failed reply's body: the string of its "error" member when
// the body is a JSON object holding one (the last, should the key stand twice),
// else the whole text unchanged.
std::string error_message_of(const std::string& body);

}  // namespace velquin
