// The route table of the control interface and the request dispatch: a pure
// function from a parsed request (method, target, content type, body) to a
// reply, over the ApiState handle. Beast stays in api_server.cpp.
//
// Requests refused before a handler runs get plain-text replies of the
// server's own: no route for the path (404), a method not routed for the
// path (405, with Allow), an undecodable path segment or a download id that
// is not a signed 64-bit integer (400), and for routes with a JSON body: a
// content type other than application/json (415), a body that is not JSON
// (400) or not the request record (422, naming the member and the reason).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "apps/daemon/api/api_state.hpp"

namespace velquin::daemon {

// The sixteen routes, in registration order.
enum class Route {
  GetStatus,
  Shutdown,
  ListShares,
  CreateShare,
  ShareAction,
  ListShareDownloaders,
  GetManifest,
  ListDownloads,
  StartDownload,
  GetDownload,
  DeleteDownloadTask,
  VerifyDownload,
  GetSwarmInfo,
  DisconnectPeer,
  GetSettings,
  UpdateSettings,
};

struct RouteMatch {
  Route route;
  std::string text_param;    // share id or cid, percent-decoded, unchanged otherwise
  std::int64_t task_id = 0;  // the download routes' id
};

// A reply: status, body, and whether the body is JSON (else plain text).
struct ApiReply {
  unsigned status = 200;
  std::string body;
  bool json = true;
  std::string allow;  // the Allow header of a 405
};

// The route of `method` (upper case, as sent) and `target` (path and an
// optional query, which is ignored), or the server's refusal.
std::variant<RouteMatch, ApiReply> match_route(std::string_view method, std::string_view target);

struct ApiRequest {
  std::string method;
  std::string target;
  std::string content_type;  // empty when absent
  std::string body;
};

// Routes `request` and runs its handler. Thread: the event loop.
boost::asio::awaitable<ApiReply> handle_request(ApiState state, ApiRequest request);

}  // namespace velquin::daemon
