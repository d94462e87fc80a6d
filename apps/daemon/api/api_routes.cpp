/*
 * Routes a control request: match_route splits the path, checks it against the fixed route table,
 * decodes the one path parameter, and answers 404, 405 or 400 itself. handle_request then
 * dispatches on the matched Route. For routes that take a body, extract_body checks the content
 * type, the JSON syntax and the record in that order. Only after that does the handler in
 * api_handlers run. Because of that order, a wrong path or method is answered before the body is
 * ever looked at.
 */
#include "apps/daemon/api/api_routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "apps/daemon/api/api_handlers.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace velquin::daemon {

namespace {

// How the route's "{}" segment is turned into RouteMatch: not at all, as text_param, or parsed
// into task_id.
enum class Param { None, Text, TaskId };

// A route's method and path shape; path segments are compared exactly, with no case folding.
struct RouteDef {
  Route route;
  std::string_view method;
  // Four slots cover the longest path; a shorter path leaves its trailing slots empty.
  std::array<std::string_view, 4> segments;  // "{}" marks the parameter; "" ends the path
  Param param;
};

// In registration order.
constexpr RouteDef kRoutes[] = {
    {Route::GetStatus, "GET", {"v1", "status"}, Param::None},
    {Route::Shutdown, "POST", {"v1", "shutdown"}, Param::None},
    {Route::ListShares, "GET", {"v1", "shares"}, Param::None},
    {Route::CreateShare, "POST", {"v1", "shares"}, Param::None},
    {Route::ShareAction, "POST", {"v1", "shares", "{}"}, Param::Text},
    {Route::ListShareDownloaders, "GET", {"v1", "shares", "{}", "downloaders"}, Param::Text},
    {Route::GetManifest, "GET", {"v1", "manifests", "{}"}, Param::Text},
    {Route::ListDownloads, "GET", {"v1", "downloads"}, Param::None},
    {Route::StartDownload, "POST", {"v1", "downloads"}, Param::None},
    {Route::GetDownload, "GET", {"v1", "downloads", "{}"}, Param::TaskId},
    {Route::DeleteDownloadTask, "DELETE", {"v1", "downloads", "{}"}, Param::TaskId},
    {Route::VerifyDownload, "POST", {"v1", "downloads", "{}", "verify"}, Param::TaskId},
    {Route::GetSwarmInfo, "GET", {"v1", "swarm", "info"}, Param::None},
    {Route::DisconnectPeer, "POST", {"v1", "swarm", "disconnect"}, Param::None},
    {Route::GetSettings, "GET", {"v1", "settings"}, Param::None},
    {Route::UpdateSettings, "PUT", {"v1", "settings"}, Param::None},
};

// Percent-decodes one path segment, strictly: a request naming a share or a
// cid by a broken escape, or by bytes that are not UTF-8, is refused rather
// than guessed at. nullopt for either.
std::optional<std::string> decode_path_segment(std::string_view s) {
  // Rejects either a malformed escape or decoded bytes that are not UTF-8, so "%zz" and "%ff" both
  // give nullopt.
  auto out = percent_decode(s);
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// Empty segments are kept: "/v1/shares/" gives ["v1","shares",""] and "/" gives [""]. The caller
// has already checked that the path starts with '/'.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading '/'
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool shape_matches(const RouteDef& def, const std::vector<std::string_view>& segs) {
  std::size_t n = 0;
  while (n < def.segments.size() && !def.segments[n].empty()) ++n;
  // The segment count must match exactly, so a trailing slash or an extra segment misses every
  // route.
  if (segs.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (def.segments[i] == "{}") {
      // A parameter slot rejects an empty segment, so "/v1/shares/" (three segments, the last
      // empty) is a 404, not a share action on "".
      if (segs[i].empty()) return false;
    } else if (def.segments[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

std::size_t param_index(const RouteDef& def) {
  for (std::size_t i = 0; i < def.segments.size(); ++i) {
    if (def.segments[i] == "{}") return i;
  }
  // Never reached through match_route: it calls this only for routes with a parameter, and each of
  // those has a "{}".
  return 0;
}

ApiReply plain(unsigned status, std::string text) { return ApiReply{status, std::move(text), false, {}}; }

// "application/json" or "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view ct) {
  auto semi = ct.find(';');
  std::string mime(ct.substr(0, semi));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(mime.begin());
  // Media types compare case-insensitively: " Application/Problem+JSON ; charset=utf-8" trims and
  // lowers to "application/problem+json", which is accepted.
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

// Content type, JSON syntax, then the record: the server's own refusals.
template <class T>
std::variant<T, ApiReply> extract_body(const ApiRequest& req) {
  // 415 for the content type, 400 for JSON syntax and 422 for a record that does not fit; these
  // plain-text refusals differ from the handlers' JSON error bodies.
  if (!is_json_content_type(req.content_type)) {
    return plain(415, "request body must have the content type application/json");
  }
  auto doc = json_parse(req.body);
  if (!doc) return plain(400, "request body is not valid JSON: " + doc.error().what());
  auto record = read_request<T>(*doc);
  if (!record) return plain(422, "request body does not match the expected record: " + record.error().what());
  return std::move(*record);
}

}  // namespace

std::variant<RouteMatch, ApiReply> match_route(std::string_view method, std::string_view target) {
  // The query string is dropped and never examined.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return plain(404, "no route for " + std::string(path));
  const auto segs = split_path(path);
  std::string allow;
  for (const auto& def : kRoutes) {
    if (!shape_matches(def, segs)) continue;
    // A route with the right shape but another method is remembered for Allow; a later route in
    // the table may still match both. For example, PUT /v1/shares matches ListShares and
    // CreateShare by shape only, so it gets 405 with Allow "GET,POST".
    if (def.method != method) {
      if (allow.find(def.method) == std::string::npos) allow += (allow.empty() ? "" : ",") + std::string(def.method);
      continue;
    }
    RouteMatch m{def.route, {}, 0};
    if (def.param != Param::None) {
      const auto raw = segs[param_index(def)];
      auto decoded = decode_path_segment(raw);
      // The parameter is decoded only after both shape and method match, so a bad escape on a path
      // answered 405 never reaches this check.
      if (!decoded) return plain(400, "invalid percent-encoding in path segment " + std::string(raw));
      if (def.param == Param::Text) {
        m.text_param = std::move(*decoded);
      } else {
        const char* b = decoded->data();
        const char* e = b + decoded->size();
        // from_chars needs the whole decoded text to be a base-10 int64. "%31%32" decodes to "12"
        // and is accepted; "12abc", "+5" and any value beyond the int64 range (out of range) all
        // give 400.
        auto [p, ec] = std::from_chars(b, e, m.task_id);
        if (ec != std::errc() || p != e) {
          return plain(400, "invalid download task id in path: " + *decoded + " is not a signed 64-bit integer");
        }
      }
    }
    return m;
  }
  // 405 is reached only when some route had this shape, and it carries every method that shape
  // accepts.
  if (!allow.empty()) {
    ApiReply r = plain(405, "method " + std::string(method) + " is not allowed for " + std::string(path));
    r.allow = std::move(allow);
    return r;
  }
  return plain(404, "no route for " + std::string(path));
}

boost::asio::awaitable<ApiReply> handle_request(ApiState state, ApiRequest request) {
  // Refusals from matching are returned as they are; no body is read for them.
  auto matched = match_route(request.method, request.target);
  if (auto* refused = std::get_if<ApiReply>(&matched)) co_return std::move(*refused);
  RouteMatch m = std::get<RouteMatch>(std::move(matched));
  switch (m.route) {
    case Route::GetStatus: co_return co_await api::get_status(std::move(state));
    case Route::Shutdown: co_return co_await api::shutdown(std::move(state));
    case Route::ListShares: co_return co_await api::list_shares(std::move(state));
    case Route::CreateShare: {
      // The body is checked only for the five routes that take one; for the others it is ignored,
      // whatever it holds.
      auto body = extract_body<CreateShareRequest>(request);
      if (auto* refused = std::get_if<ApiReply>(&body)) co_return std::move(*refused);
      co_return co_await api::create_share(std::move(state), std::get<CreateShareRequest>(std::move(body)));
    }
    case Route::ShareAction: {
      auto body = extract_body<ShareActionRequest>(request);
      if (auto* refused = std::get_if<ApiReply>(&body)) co_return std::move(*refused);
      co_return co_await api::share_action(std::move(state), std::move(m.text_param),
                                           std::get<ShareActionRequest>(std::move(body)));
    }
    case Route::ListShareDownloaders:
      co_return co_await api::list_share_downloaders(std::move(state), std::move(m.text_param));
    case Route::GetManifest: co_return co_await api::get_manifest(std::move(state), std::move(m.text_param));
    case Route::ListDownloads: co_return co_await api::list_downloads(std::move(state));
    case Route::StartDownload: {
      auto body = extract_body<StartDownloadRequest>(request);
      if (auto* refused = std::get_if<ApiReply>(&body)) co_return std::move(*refused);
      co_return co_await api::start_download(std::move(state), std::get<StartDownloadRequest>(std::move(body)));
    }
    case Route::GetDownload: co_return co_await api::get_download(std::move(state), m.task_id);
    case Route::DeleteDownloadTask: co_return co_await api::delete_download_task(std::move(state), m.task_id);
    case Route::VerifyDownload: co_return co_await api::verify_download(std::move(state), m.task_id);
    case Route::GetSwarmInfo: co_return co_await api::get_swarm_info(std::move(state));
    case Route::DisconnectPeer: {
      auto body = extract_body<DisconnectPeerRequest>(request);
      if (auto* refused = std::get_if<ApiReply>(&body)) co_return std::move(*refused);
      co_return co_await api::disconnect_peer(std::move(state), std::get<DisconnectPeerRequest>(std::move(body)));
    }
    case Route::GetSettings: co_return co_await api::get_settings(std::move(state));
    case Route::UpdateSettings: {
      auto body = extract_body<UpdateSettingsRequest>(request);
      if (auto* refused = std::get_if<ApiReply>(&body)) co_return std::move(*refused);
      co_return co_await api::update_settings(std::move(state), std::get<UpdateSettingsRequest>(std::move(body)));
    }
  }
  // Reached only if m.route holds a value outside the switch's cases; every listed route returns
  // above.
  co_return plain(500, "unrouted request");
}

}  // namespace velquin::daemon
