/*
 * Turns each route's call into an ApiReply. Handlers run their work through the owners on ApiState
 * (runtime, swarm, shares, downloads) and map each failure to a status with reply_error or
 * reply_failure. Success bodies go through reply_json, so any record that cannot be written as
 * JSON becomes a plain-text 500. Runtime access is scoped to lambdas passed to with_lock,
 * with_files or update_config; the handler keeps only the result those calls return.
 * list_downloads alone keeps state between requests: the last list it answered and the body it
 * wrote for that list.
 */
#include "apps/daemon/api/api_handlers.hpp"

#include "base/log.hpp"
#include "core/download/download_json.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"

namespace velquin::daemon::api {

using Json = nlohmann::ordered_json;

namespace {

// The log target for the warnings in delete_download_task.
constexpr std::string_view kApiTarget = "velquin::api";

}  // namespace

// ---- replies -------------------------------------------------------------------

ApiReply reply_plain(unsigned status, std::string text) { return ApiReply{status, std::move(text), false, {}}; }

// dump() throws on a string that is not valid UTF-8; such a throw becomes a plain-text 500 and
// never escapes the coroutine.
ApiReply reply_json(const Json& body) {
  try {
    return ApiReply{200, body.dump(), true, {}};
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return reply_plain(500, std::string("failed to write the reply: ") + e.what());
  }
}

// For record writers that return Result: the writer's own error becomes the plain 500, and a
// success goes through the throwing path above.
ApiReply reply_json(const Result<Json>& body) {
  if (!body) return reply_plain(500, "failed to write the reply: " + body.error().what());
  return reply_json(*body);
}

// Writing the error body can itself fail on a message that is not UTF-8; only a body that was
// written (status 200) takes the route's status, so such an error stays a plain 500 even where 400
// was asked for.
ApiReply reply_error(unsigned status, const ContextError& error) {
  ApiReply r = reply_json(to_json(ApiErrorBody{error.what()}));
  if (r.status == 200) r.status = status;
  return r;
}

namespace {

// The statuses of the failures, by route and, where a route's steps are
// answered apart, by step: what each route's own table gives, whatever the
// error's kind.
constexpr unsigned kRefused = 400;  // the request could not be carried out as asked
// These two are the only statuses a handler failure gets; the router's 404, 405, 415 and 422 come
// before any handler runs.
constexpr unsigned kFailed = 500;   // the node's own fault

// Only the start's Begin step is the node's fault; every other start step is refused.
unsigned status_of(StartStep step) { return step == StartStep::Begin ? kFailed : kRefused; }
// A report fails as 500 only in its MissingChunks step; any other step is 400.
unsigned status_of(ReportStep step) { return step == ReportStep::MissingChunks ? kFailed : kRefused; }
// Here the mapping runs the other way: only Prepare is refused, and every later creation step is
// the node's fault.
unsigned status_of(CreateStep step) { return step == CreateStep::Prepare ? kRefused : kFailed; }

// Picks the status from the step named in the owner's failure, whatever the error's kind.
template <class Step>
ApiReply reply_failure(const StepFailure<Step>& failure) {
  return reply_error(status_of(failure.step), failure.error);
}

}  // namespace

// ---- status, settings, swarm ---------------------------------------------------

awaitable<ApiReply> get_status(ApiState state) {
  // The lambda fills `out` by reference; this works because the lambda has finished before the
  // co_await returns.
  StatusResponse out;
  auto read = [&out](AppRuntime& rt) -> Result<void> {
    out.peer_id = rt.identity.peer_id;
    out.bootstrap_retry_secs = rt.config.network.bootstrap_retry_secs;
    return {};
  };
  if (auto r = co_await state.runtime->with_lock(std::move(read)); !r) co_return reply_error(kFailed, r.error());
  // These fields come from the handler's copy of ApiState, not from the runtime, so they are read
  // without the lock.
  out.role = state.role;
  out.listen_addr = state.listen_addr;
  out.api_addr = state.api_addr;
  out.version = std::string(kApiVersion);
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> shutdown(ApiState state) {
  // Long work on the pool (a share's pass, a verification) ends now, so that
  // the requests waiting for it answer and the drain ends.
  if (state.stop) state.stop->request_stop();
  // Taken out of the slot, so a later call finds it empty and answers the same.
  std::optional<ShutdownSender> sender = std::exchange(state.shutdown->sender, std::nullopt);
  // Only the first call fires; a repeated shutdown still replies shutting_down true.
  if (sender) sender->fire();
  const ShutdownResponse out{true};
  co_return reply_json(to_json(out));
}

namespace {
// Written as a Result-returning function so get_settings and update_settings can both pass it
// straight to with_lock.
Result<SettingsResponse> settings_of(const AppRuntime& rt) {
  return SettingsResponse{rt.config.user.language, rt.config.user.theme, rt.config.network.enable_relay};
}
}  // namespace

awaitable<ApiReply> get_settings(ApiState state) {
  auto out = co_await state.runtime->with_lock(settings_of);
  if (!out) co_return reply_error(kFailed, out.error());
  co_return reply_json(to_json(*out));
}

awaitable<ApiReply> update_settings(ApiState state, UpdateSettingsRequest request) {
  // One rewrite of the file per member given, in this order, each on the
  // blocking pool; the first failure ends the update (the members before it
  // stay applied, the failed one is not).
  if (request.language) {
    // The lambda captures `request` by reference; that is fine because each update_config is
    // awaited before the request goes out of scope.
    auto r = co_await state.runtime->update_config([&](AppConfig& c) { c.user.language = *request.language; });
    if (!r) co_return reply_error(kFailed, r.error());
  }
  if (request.theme) {
    auto r = co_await state.runtime->update_config([&](AppConfig& c) { c.user.theme = *request.theme; });
    if (!r) co_return reply_error(kFailed, r.error());
  }
  if (request.enable_relay) {
    auto r =
        co_await state.runtime->update_config([&](AppConfig& c) { c.network.enable_relay = *request.enable_relay; });
    if (!r) co_return reply_error(kFailed, r.error());
  }
  // The reply is read back from the runtime rather than built from the request, so fields the
  // request left out show their current values.
  auto out = co_await state.runtime->with_lock(settings_of);
  if (!out) co_return reply_error(kFailed, out.error());
  co_return reply_json(to_json(*out));
}

awaitable<ApiReply> get_swarm_info(ApiState state) {
  auto info = co_await state.swarm->get_swarm_info();
  // The swarm is the node's own: a node that cannot describe it is at fault,
  // whereas a disconnect or a fetch it cannot serve now is refused.
  if (!info) co_return reply_error(kFailed, info.error());
  co_return reply_json(*info);
}

awaitable<ApiReply> disconnect_peer(ApiState state, DisconnectPeerRequest request) {
  auto r = co_await state.swarm->disconnect_peer(request.peer_id);
  // Every disconnect failure is answered 400.
  if (!r) co_return reply_error(kRefused, r.error());
  const DisconnectPeerResponse out{std::move(request.peer_id), true};
  co_return reply_json(to_json(out));
}

// ---- queries -------------------------------------------------------------------

awaitable<ApiReply> list_shares(ApiState state) {
  auto shares = co_await state.shares->list();
  if (!shares) co_return reply_error(kFailed, shares.error());
  Json out = Json::array();
  for (const auto& s : *shares) {
    auto j = to_json(s);
    // One share that cannot be written (a path that is not UTF-8) turns the whole list into a
    // plain 500; no partial array is sent.
    if (!j) co_return reply_json(j);
    out.push_back(std::move(*j));
  }
  co_return reply_json(out);
}

awaitable<ApiReply> list_share_downloaders(ApiState state, std::string share_id) {
  // share_id is captured by reference; it outlives the awaited call.
  auto list = [&share_id](AppRuntime& rt) { return rt.list_share_downloaders(share_id); };
  auto rows = co_await state.runtime->with_lock(std::move(list));
  if (!rows) co_return reply_error(kFailed, rows.error());
  Json out = Json::array();
  for (const auto& d : *rows) out.push_back(to_json(d));
  co_return reply_json(out);
}

awaitable<ApiReply> get_manifest(ApiState state, std::string cid) {
  auto lookup = [&](AppRuntime& rt) { return rt.get_manifest_by_cid(cid); };
  // Runs through with_files, not with_lock; any lookup failure, including an unknown cid, is
  // answered 400.
  auto manifest = co_await state.runtime->with_files(std::move(lookup));
  if (!manifest) co_return reply_error(kRefused, manifest.error());
  co_return reply_json(to_json(*manifest));
}

awaitable<ApiReply> list_downloads(ApiState state) {
  auto tasks = co_await state.downloads->list();
  if (!tasks) co_return reply_error(kFailed, tasks.error());
  // Pollers mostly ask again before anything changed: the body written for
  // the same list is sent again.
  const auto& kept = state.download_list;
  // A hit replays the stored body byte for byte, with no to_json or dump.
  if (kept && kept->list == *tasks) co_return ApiReply{200, kept->body, true, {}};
  Json out = Json::array();
  for (const auto& t : **tasks) {
    auto j = to_json(t);
    // As in list_shares, one unwritable task fails the whole list.
    if (!j) co_return reply_json(j);
    out.push_back(std::move(*j));
  }
  ApiReply reply = reply_json(out);
  // Only a successful body is stored, and only when a slot exists, so a 500 is never replayed.
  if (kept && reply.status == 200) {
    kept->list = *tasks;
    kept->body = reply.body;
  }
  co_return reply;
}

awaitable<ApiReply> get_download(ApiState state, std::int64_t task_id) {
  auto report = co_await state.downloads->report(task_id);
  if (!report) co_return reply_failure(report.error());
  DownloadTaskResponse out;
  out.details = std::move(report->details);
  out.missing_chunks = std::move(report->missing_chunks);
  // Progress is derived from the details' completed and total chunk counts, not carried by the
  // report.
  out.progress_percent = download_progress_percent(out.details.completed_chunks, out.details.chunk_count);
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> verify_download(ApiState state, std::int64_t task_id) {
  auto result = co_await state.downloads->verify(task_id);
  if (!result) co_return reply_error(kRefused, result.error());
  co_return reply_json(to_json(*result));
}

// ---- downloads -----------------------------------------------------------------

awaitable<ApiReply> start_download(ApiState state, StartDownloadRequest request) {
  auto started = co_await state.downloads->start(std::move(request.cid), std::move(request.password),
                                                 std::move(request.target_dir));
  // A start failure's status comes from the step that failed (see status_of).
  if (!started) co_return reply_failure(started.error());
  const StartDownloadResponse out{started->task_id, std::move(started->cid),
                                  started->already_downloading ? "already_downloading" : "downloading",
                                  std::move(started->final_file_path)};
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> delete_download_task(ApiState state, std::int64_t task_id) {
  auto deleted = co_await state.downloads->remove(task_id);
  if (!deleted) co_return reply_error(kRefused, deleted.error());
  for (const auto& stayed : deleted->not_removed) {
    // Files that could not be removed do not fail the request: each is logged and also listed in
    // the reply.
    VQ_LOG(Warn, kApiTarget, "download_file_not_removed", {"task_id", std::to_string(task_id)}, {"error", stayed});
  }
  DeleteDownloadResponse out{task_id, deleted->deleted, std::nullopt};
  // The list is set only when it has entries, so a clean delete leaves not_removed absent.
  if (!deleted->not_removed.empty()) out.not_removed = std::move(deleted->not_removed);
  co_return reply_json(to_json(out));
}

// ---- shares ----------------------------------------------------------------------

awaitable<ApiReply> create_share(ApiState state, CreateShareRequest request) {
  auto created = co_await state.shares->create(std::move(request.path));
  if (!created) co_return reply_failure(created.error());
  co_return reply_json(to_json(*created));
}

awaitable<ApiReply> share_action(ApiState state, std::string share_id, ShareActionRequest request) {
  const std::string& action = request.action;
  // A placeholder error; every supported branch overwrites it, and an unknown action returns
  // before it is read.
  Result<std::optional<std::string>> changed = fail("");
  std::vector<std::string> not_removed;
  if (action == "revoke") {
    changed = co_await state.shares->revoke(share_id);
  } else if (action == "delete") {
    auto deleted = co_await state.shares->remove(share_id);
    if (deleted) {
      changed = std::move(deleted->cid);
      not_removed = std::move(deleted->not_removed);
    } else {
      // Carries the delete's error into the shared Result, so all three actions are answered
      // through one check.
      changed = std::unexpected(std::move(deleted.error()));
    }
  } else if (action == "reactivate") {
    changed = co_await state.shares->reactivate(share_id);
  } else {
    co_return reply_error(kRefused, ContextError(ErrorKind::InvalidArgument, "unsupported share action: " + action));
  }
  if (!changed) co_return reply_error(kRefused, changed.error());
  // Only the flag for the requested action is set; the other two stay nullopt and are left out of
  // the written object.
  ShareActionResponse out{share_id, action, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A cid in the result means the share actually changed; an empty optional gives false, as when
  // the share was already in that state.
  const bool done = changed->has_value();
  if (action == "revoke") out.revoked = done;
  else if (action == "delete") out.deleted = done;
  else out.reactivated = done;
  if (!not_removed.empty()) out.not_removed = std::move(not_removed);
  co_return reply_json(to_json(out));
}

}  // namespace velquin::daemon::api
