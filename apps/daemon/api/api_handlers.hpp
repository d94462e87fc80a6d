// The handlers of the control interface's routes: plain coroutines from the
// state and the extracted request to a reply. The download routes are plain
// calls on the downloads' owner (ApiState::downloads), the share routes on
// the shares' owner (ApiState::shares). The others take the
// runtime's lock only around their calls into AppRuntime (heavy steps
// through SharedRuntime's split forms, so the lock is never held across
// them) and never while waiting for the swarm task.
//
// Every handler failure is a reply 400 or 500 whose JSON body is
// {"error": <the outermost context of the error>}. The status is the
// route's: each route answers its failures with one status, or, where its
// steps are answered apart (a download's start, a task's report, a share's
// creation), with the status of the step that failed, which the owner's
// failure names (StartStep, ReportStep, CreateStep). The error's kind does
// not choose it. A reply record that cannot be written (a path that is not
// UTF-8) becomes a plain-text 500.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "apps/control/api_records.hpp"
#include "apps/daemon/api/api_routes.hpp"
#include "apps/daemon/api/api_state.hpp"

namespace velquin::daemon::api {

using boost::asio::awaitable;

// The program version reported by GET /v1/status.
inline constexpr std::string_view kApiVersion = "1.1.0";

// Status, settings and swarm.
awaitable<ApiReply> get_status(ApiState state);
awaitable<ApiReply> shutdown(ApiState state);
awaitable<ApiReply> get_settings(ApiState state);
awaitable<ApiReply> update_settings(ApiState state, UpdateSettingsRequest request);
awaitable<ApiReply> get_swarm_info(ApiState state);
awaitable<ApiReply> disconnect_peer(ApiState state, DisconnectPeerRequest request);

// Shares, manifests and download-task queries.
awaitable<ApiReply> list_shares(ApiState state);
awaitable<ApiReply> list_share_downloaders(ApiState state, std::string share_id);
awaitable<ApiReply> get_manifest(ApiState state, std::string cid);
awaitable<ApiReply> list_downloads(ApiState state);
awaitable<ApiReply> get_download(ApiState state, std::int64_t task_id);
awaitable<ApiReply> delete_download_task(ApiState state, std::int64_t task_id);
awaitable<ApiReply> verify_download(ApiState state, std::int64_t task_id);

// Share creation and actions.
awaitable<ApiReply> create_share(ApiState state, CreateShareRequest request);
awaitable<ApiReply> share_action(ApiState state, std::string share_id, ShareActionRequest request);

// Download start (the downloads' owner: apps/daemon/node/owners/downloads.hpp).
awaitable<ApiReply> start_download(ApiState state, StartDownloadRequest request);

// ---- reply helpers
ApiReply reply_json(const nlohmann::ordered_json& body);
// A record writer's result: the JSON, or the plain-text 500 of a record that cannot be written.
ApiReply reply_json(const Result<nlohmann::ordered_json>& body);
// The error's reply: `status`, body {"error": error.what()}.
ApiReply reply_error(unsigned status, const ContextError& error);
ApiReply reply_plain(unsigned status, std::string text);

}  // namespace velquin::daemon::api
