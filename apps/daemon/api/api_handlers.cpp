#include "apps/daemon/api/api_handlers.hpp"

#include <exception>

#include "base/log.hpp"
#include "core/download/download_json.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin::daemon::api {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kApiTarget = "velquin::api";

// A share's serving or announcing failed in the swarm; the reply stands without it.
void log_swarm_failure(std::string_view event, const std::string& cid, const ContextError& error) {
  VQ_LOG(Warn, kApiTarget, event, {"cid", cid}, {"error", error.what()});
}

}  // namespace

// ---- replies -------------------------------------------------------------------

ApiReply reply_plain(unsigned status, std::string text) { return ApiReply{status, std::move(text), false, {}}; }

ApiReply reply_json(const Json& body) {
  try {
    return ApiReply{200, body.dump(), true, {}};
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return reply_plain(500, std::string("failed to write the reply: ") + e.what());
  }
}

ApiReply reply_json(const Result<Json>& body) {
  if (!body) return reply_plain(500, "failed to write the reply: " + body.error().what());
  return reply_json(*body);
}

ApiReply reply_error(unsigned status, std::string text) {
  ApiReply r = reply_json(to_json(ApiErrorBody{std::move(text)}));
  if (r.status == 200) r.status = status;
  return r;
}

ApiReply reply_error(unsigned status, const ContextError& error) { return reply_error(status, error.what()); }

ApiReply reply_failure(const DownloadFailure& failure) { return reply_error(failure.internal ? 500 : 400, failure.error); }

// ---- status, settings, swarm ---------------------------------------------------

awaitable<ApiReply> get_status(ApiState state) {
  StatusResponse out;
  {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return reply_error(500, rt.error());
    out.peer_id = (*rt)->identity.peer_id;
    out.bootstrap_retry_secs = (*rt)->config.network.bootstrap_retry_secs;
  }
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
  if (sender) sender->fire();
  const ShutdownResponse out{true};
  co_return reply_json(to_json(out));
}

namespace {
SettingsResponse settings_of(const AppRuntime& rt) {
  return SettingsResponse{rt.config.user.language, rt.config.user.theme, rt.config.network.enable_relay};
}
}  // namespace

awaitable<ApiReply> get_settings(ApiState state) {
  SettingsResponse out;
  {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return reply_error(500, rt.error());
    out = settings_of(**rt);
  }
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> update_settings(ApiState state, UpdateSettingsRequest request) {
  // One rewrite of the file per member given, in this order, each on the
  // blocking pool; the first failure ends the update (the members before it
  // stay applied, the failed one is not).
  if (request.language) {
    auto r = co_await state.runtime->update_config([&](AppConfig& c) { c.user.language = *request.language; });
    if (!r) co_return reply_error(500, r.error());
  }
  if (request.theme) {
    auto r = co_await state.runtime->update_config([&](AppConfig& c) { c.user.theme = *request.theme; });
    if (!r) co_return reply_error(500, r.error());
  }
  if (request.enable_relay) {
    auto r = co_await state.runtime->update_config([&](AppConfig& c) { c.network.enable_relay = *request.enable_relay; });
    if (!r) co_return reply_error(500, r.error());
  }
  SettingsResponse out;
  {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return reply_error(500, rt.error());
    out = settings_of(**rt);
  }
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> get_swarm_info(ApiState state) {
  auto info = co_await state.swarm->get_swarm_info();
  if (!info) co_return reply_error(500, info.error());
  co_return reply_json(*info);
}

awaitable<ApiReply> disconnect_peer(ApiState state, DisconnectPeerRequest request) {
  auto r = co_await state.swarm->disconnect_peer(request.peer_id);
  if (!r) co_return reply_error(400, r.error());
  const DisconnectPeerResponse out{std::move(request.peer_id), true};
  co_return reply_json(to_json(out));
}

// ---- queries -------------------------------------------------------------------

awaitable<ApiReply> list_shares(ApiState state) {
  auto shares = co_await state.runtime->list_shares();
  if (!shares) co_return reply_error(500, shares.error());
  Json out = Json::array();
  for (const auto& s : *shares) {
    auto j = to_json(s);
    if (!j) co_return reply_json(j);
    out.push_back(std::move(*j));
  }
  co_return reply_json(out);
}

awaitable<ApiReply> list_share_downloaders(ApiState state, std::string share_id) {
  Result<std::vector<ShareDownloader>> rows = fail("");
  {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return reply_error(500, rt.error());
    rows = (*rt)->list_share_downloaders(share_id);
  }
  if (!rows) co_return reply_error(500, rows.error());
  Json out = Json::array();
  for (const auto& d : *rows) out.push_back(to_json(d));
  co_return reply_json(out);
}

awaitable<ApiReply> get_manifest(ApiState state, std::string cid) {
  bool looked_up = false;  // else the lock was not had
  auto lookup = [&](AppRuntime& rt) {
    looked_up = true;
    return rt.get_manifest_by_cid(cid);
  };
  auto manifest = co_await state.runtime->with_files(std::move(lookup));
  if (!manifest) co_return reply_error(looked_up ? 400 : 500, manifest.error());
  co_return reply_json(to_json(*manifest));
}

awaitable<ApiReply> list_downloads(ApiState state) {
  auto tasks = co_await state.downloads->list();
  if (!tasks) co_return reply_error(500, tasks.error());
  // Pollers mostly ask again before anything changed: the body written for
  // the same list is sent again.
  const auto& kept = state.download_list;
  if (kept && kept->list == *tasks) co_return ApiReply{200, kept->body, true, {}};
  Json out = Json::array();
  for (const auto& t : **tasks) {
    auto j = to_json(t);
    if (!j) co_return reply_json(j);
    out.push_back(std::move(*j));
  }
  ApiReply reply = reply_json(out);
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
  out.progress_percent = download_progress_percent(out.details.completed_chunks, out.details.chunk_count);
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> verify_download(ApiState state, std::int64_t task_id) {
  auto result = co_await state.downloads->verify(task_id);
  if (!result) co_return reply_error(400, result.error());
  co_return reply_json(to_json(*result));
}

// ---- downloads -----------------------------------------------------------------

awaitable<ApiReply> start_download(ApiState state, StartDownloadRequest request) {
  auto started = co_await state.downloads->start(std::move(request.cid), std::move(request.password),
                                                 std::move(request.target_dir));
  if (!started) co_return reply_failure(started.error());
  const StartDownloadResponse out{started->task_id, std::move(started->cid),
                                  started->already_downloading ? "already_downloading" : "downloading",
                                  std::move(started->final_file_path)};
  co_return reply_json(to_json(out));
}

awaitable<ApiReply> delete_download_task(ApiState state, std::int64_t task_id) {
  auto deleted = co_await state.downloads->remove(task_id);
  if (!deleted) co_return reply_failure(deleted.error());
  const DeleteDownloadResponse out{task_id, *deleted};
  co_return reply_json(to_json(out));
}

// ---- shares ----------------------------------------------------------------------

namespace {

// The steps of a share's creation after its rows exist: the pass, then the
// share made active (or failed), registered and announced.
awaitable<ApiReply> finish_share(ApiState state, PreparedShare prepared) {
  const std::string share_id = prepared.share_id;
  const std::filesystem::path chunks_dir = prepared.share_chunks_dir;

  Result<FinalizedShare> finalized = fail("");
  std::string join_failure;
  try {
    finalized = co_await state.runtime->finalize_share(std::move(prepared), *state.share_pool);
  } catch (const std::exception& e) {
    join_failure = e.what();
  }
  // A pass that the service's stop ended was cancelled with the service: its
  // file is not at fault.
  if (join_failure.empty() && !finalized && state.runtime->stop_token().stop_requested()) {
    join_failure = finalized.error().what();
  }
  std::optional<std::string> failure;
  if (!join_failure.empty()) {
    failure = "share processing panicked: " + join_failure;
  } else if (!finalized) {
    failure = finalized.error().what();
  }
  if (failure) {
    auto rt = co_await state.runtime->lock();
    if (rt) {
      // The reply names the share's failure; a failure to record it adds nothing the client can act on.
      if (auto marked = (*rt)->mark_share_error(share_id, *failure); !marked) {
        VQ_LOG(Warn, kApiTarget, "share_error_record_failed", {"share_id", share_id},
               {"error", marked.error().what()});
      }
    }
    co_return reply_error(500, *failure);
  }

  auto created = co_await state.runtime->activate_share(std::move(*finalized));
  if (!created) co_return reply_error(500, created.error());

  // Serving and announcing are the swarm's; a failure there leaves the share
  // active (it is registered again at the next start) and the reply stands.
  auto chunk_cids = created->manifest.chunk_cids;
  if (auto r = co_await state.swarm->register_share_bitswap(created->cid, std::move(chunk_cids), chunks_dir); !r) {
    log_swarm_failure("register_share_bitswap_failed", created->cid, r.error());
  }
  if (auto r = co_await state.swarm->start_providing(created->cid); !r) {
    log_swarm_failure("start_providing_failed", created->cid, r.error());
  }
  co_return reply_json(to_json(*created));
}

}  // namespace

awaitable<ApiReply> create_share(ApiState state, CreateShareRequest request) {
  // A relative path would be resolved against the service's working
  // directory, which is not the client's.
  if (!std::filesystem::path(request.path).is_absolute()) {
    co_return reply_error(400, "share path must be absolute: " + request.path);
  }
  auto prepared = co_await state.runtime->prepare_share(request.path);
  if (!prepared) co_return reply_error(400, prepared.error());
  // From here on the share exists, "preparing": it must end active or failed
  // even when this request is cancelled (the service stopping), so the steps
  // below run to their end; the service's stop shortens the pass instead.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  ApiReply reply = co_await finish_share(state, std::move(*prepared));
  co_await boost::asio::this_coro::throw_if_cancelled(true);
  co_return reply;
}

awaitable<ApiReply> share_action(ApiState state, std::string share_id, ShareActionRequest request) {
  const std::string& action = request.action;
  if (action != "revoke" && action != "delete" && action != "reactivate") {
    co_return reply_error(400, "unsupported share action: " + action);
  }
  Result<std::optional<std::string>> changed = fail("");
  bool locked = true;
  if (action == "revoke") {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return reply_error(500, rt.error());
    changed = (*rt)->revoke_share(share_id);
  } else if (action == "delete") {
    // The rows under the lock; the chunk files go on the pool without it.
    changed = co_await state.runtime->delete_share(share_id);
  } else {
    locked = false;
    auto reactivate = [&](AppRuntime& rt) {
      locked = true;
      return rt.reactivate_share(share_id);
    };
    changed = co_await state.runtime->with_files(std::move(reactivate));
  }
  if (!changed) co_return reply_error(locked ? 400 : 500, changed.error());

  // Swarm failures are left out of the reply: the share's state is what the
  // runtime made it, and the next start registers every active share again.
  if (const auto& cid = *changed) {
    if (action == "reactivate") {
      std::optional<std::pair<std::vector<std::string>, std::filesystem::path>> registration;
      auto look = [&](AppRuntime& rt) -> Result<void> {
        auto manifest = rt.get_manifest_by_cid(*cid);
        if (manifest) {
          auto dir = rt.get_share_chunks_dir(share_id);
          if (dir) registration.emplace(std::move(manifest->manifest.chunk_cids), std::move(*dir));
        }
        return {};
      };
      if (auto looked = co_await state.runtime->with_files(std::move(look)); !looked) {
        co_return reply_error(500, looked.error());
      }
      if (registration) {
        if (auto r = co_await state.swarm->register_share_bitswap(*cid, std::move(registration->first),
                                                                  std::move(registration->second));
            !r) {
          log_swarm_failure("register_share_bitswap_failed", *cid, r.error());
        }
      }
      if (auto r = co_await state.swarm->start_providing(*cid); !r) {
        log_swarm_failure("start_providing_failed", *cid, r.error());
      }
    } else {
      if (auto r = co_await state.swarm->unregister_share_bitswap(*cid); !r) {
        log_swarm_failure("unregister_share_bitswap_failed", *cid, r.error());
      }
      if (auto r = co_await state.swarm->stop_providing(*cid); !r) {
        log_swarm_failure("stop_providing_failed", *cid, r.error());
      }
    }
  }
  ShareActionResponse out{share_id, action, std::nullopt, std::nullopt, std::nullopt};
  const bool done = changed->has_value();
  if (action == "revoke") out.revoked = done;
  else if (action == "delete") out.deleted = done;
  else out.reactivated = done;
  co_return reply_json(to_json(out));
}

}  // namespace velquin::daemon::api
