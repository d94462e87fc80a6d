// Shares: creation, revoke, deletion and reactivation of the node's own
// shares, each with its registration with the swarm (see shares.hpp).

#include "apps/daemon/node/owners/shares.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "apps/daemon/node/owners/owner_errors.hpp"
#include "apps/daemon/node/loop/swarm_loop.hpp"
#include "base/log.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin::daemon {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The log target these steps have always had: the control interface's.
constexpr std::string_view kTarget = "velquin::api";

// A share's serving or announcing failed in the swarm; the share's state stands without it.
void log_swarm_failure(std::string_view event, const std::string& cid, const ContextError& error) {
  VQ_LOG(Warn, kTarget, event, {"cid", cid}, {"error", error.what()});
}

// What a failed share's pass (or activation) left of its files, removed.
awaitable<void> remove_failed_share_files(SharedRuntime& runtime, const std::string& share_id) {
  if (auto removed = co_await runtime.remove_partial_share(share_id); !removed) {
    VQ_LOG(Warn, kTarget, "share_files_remove_failed", {"share_id", share_id}, {"error", removed.error().full()});
  }
}

// Writes the failure of `share_id` held as `generation` once the database
// takes it (over a row that is still "preparing"), then removes the files
// the share left, unless they are gone already.
awaitable<void> write_held_failure(std::shared_ptr<SharedRuntime> runtime,
                                   std::shared_ptr<UnrecordedShareFailures> unrecorded, std::string share_id,
                                   std::uint64_t generation, bool files_left) {
  auto write = [](AppRuntime& rt, const std::string& id, const std::string& failure) {
    return rt.mark_preparing_share_error(id, failure);
  };
  const bool written = co_await write_held_record<std::string>(runtime, unrecorded, share_id, generation, write);
  if (written && files_left) co_await remove_failed_share_files(*runtime, share_id);
}

}  // namespace

void UnrecordedShareFailures::show(std::vector<ShareSummary>& shares) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return;
  for (ShareSummary& share : shares) {
    if (share.status != ShareState::Preparing) continue;
    auto it = entries_.find(share.share_id);
    if (it == entries_.end()) continue;
    share.status = ShareState::Error;
    share.last_error = it->second.text;
    share.processed_chunks = share.chunk_count;
  }
}

std::expected<ShareRegistration, ShareRegistrationFailure> read_share_registration(AppRuntime& rt,
                                                                                   const std::string& share_id,
                                                                                   const std::string& cid) {
  auto manifest = rt.get_manifest_by_cid(cid);
  if (!manifest) return std::unexpected(ShareRegistrationFailure{std::move(manifest.error()), "get_manifest_error"});
  auto dir = rt.get_share_chunks_dir(share_id);
  if (!dir) return std::unexpected(ShareRegistrationFailure{std::move(dir.error()), "register_share_bitswap_error"});
  return ShareRegistration{cid, std::move(manifest->manifest.chunk_cids), std::move(*dir)};
}

awaitable<Result<void>> Shares::register_active_shares(DaemonSwarm& swarm) {
  // What each active share needs, read with its manifest on the pool; the
  // registrations and their log lines follow on the loop, in share order.
  struct Found {
    std::string cid;
    std::expected<ShareRegistration, ShareRegistrationFailure> registration;
  };
  std::vector<Found> found;
  auto read = [&found](AppRuntime& rt) -> Result<void> {
    auto shares = rt.list_shares();
    if (!shares) return std::unexpected(std::move(shares.error()));
    for (const auto& share : *shares) {
      if (share.status != ShareState::Active) continue;
      found.push_back(Found{share.cid, read_share_registration(rt, share.share_id, share.cid)});
    }
    return {};
  };
  if (auto r = co_await runtime_->with_files(std::move(read)); !r) co_return std::unexpected(std::move(r.error()));
  for (const auto& f : found) {
    if (!f.registration) {
      VQ_LOG(Error, kSwarmLoopTarget, f.registration.error().event, {"cid", f.cid},
             {"error", f.registration.error().error.what()});
      continue;
    }
    if (auto r = swarm.provide_share(f.cid, f.registration->chunk_cids, f.registration->chunks_dir); !r) {
      VQ_LOG(Error, kSwarmLoopTarget, "register_share_bitswap_error", {"cid", f.cid}, {"error", r.error().what()});
      continue;
    }
    VQ_LOG(Info, kSwarmLoopTarget, "registered_share", {"cid", f.cid});
  }
  co_return Result<void>{};
}

Shares::Shares(asio::any_io_executor loop, std::shared_ptr<SharedRuntime> runtime, std::shared_ptr<SwarmPort> swarm,
               std::shared_ptr<SharePool> share_pool)
    : runtime_(std::move(runtime)),
      swarm_(std::move(swarm)),
      share_pool_(std::move(share_pool)),
      tasks_(std::move(loop), [](const std::string& what) {
        VQ_LOG(Error, kTarget, "share_task_failed", {"error", what});
      }) {}

void Shares::report_unservable(std::string cid, std::string reason) {
  tasks_.spawn(stop_serving(std::move(cid), std::move(reason)), [](const std::string& what) {
    VQ_LOG(Error, kTarget, "share_task_failed", {"error", what});
  });
}

void Shares::report_unreadable_chunk(std::string cid, const ChunkReadFailure& failure) {
  if (failure.lasting) {
    report_unservable(std::move(cid), failure.error.full());
    return;
  }
  VQ_LOG(Warn, kTarget, "share_chunk_read_failed", {"cid", cid}, {"error", failure.error.full()});
}

awaitable<void> Shares::stop_serving(std::string cid, std::string reason) {
  // Every lookup of a missing chunk reports it: the first that finds the
  // share active marks it, the others find nothing to do.
  std::optional<std::string> share_id;
  auto mark = [&](AppRuntime& rt) -> Result<void> {
    auto id = rt.get_share_id_by_cid(cid);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return {};
    VQ_TRY(rt.mark_share_error(**id, "share cannot be served: " + reason));
    share_id = std::move(**id);
    return {};
  };
  if (auto r = co_await runtime_->with_lock(std::move(mark)); !r) {
    if (!lock_not_had(r.error())) {
      VQ_LOG(Warn, kTarget, "share_error_record_failed", {"cid", cid}, {"error", r.error().what()});
    }
    co_return;
  }
  if (!share_id) co_return;
  VQ_LOG(Warn, kTarget, "share_cannot_be_served", {"share_id", *share_id}, {"cid", cid}, {"error", reason});
  co_await withdraw(std::move(cid));
}

awaitable<void> Shares::serve(ShareRegistration registration) {
  const std::string cid = registration.cid;
  if (auto r = co_await swarm_->register_share_bitswap(cid, std::move(registration.chunk_cids),
                                                       std::move(registration.chunks_dir));
      !r) {
    log_swarm_failure("register_share_bitswap_failed", cid, r.error());
  }
  if (auto r = co_await swarm_->start_providing(cid); !r) log_swarm_failure("start_providing_failed", cid, r.error());
}

awaitable<void> Shares::withdraw(std::string cid) {
  if (auto r = co_await swarm_->unregister_share_bitswap(cid); !r) {
    log_swarm_failure("unregister_share_bitswap_failed", cid, r.error());
  }
  if (auto r = co_await swarm_->stop_providing(cid); !r) log_swarm_failure("stop_providing_failed", cid, r.error());
}

awaitable<StepResult<CreatedShare, CreateStep>> Shares::create(std::string path) {
  using Failure = StepFailure<CreateStep>;
  // A relative path would be resolved against the service's working
  // directory, which is not the client's.
  if (!std::filesystem::path(path).is_absolute()) {
    co_return std::unexpected(
        Failure{CreateStep::Prepare, ContextError(ErrorKind::InvalidArgument, "share path must be absolute: " + path)});
  }
  auto prepared = co_await runtime_->prepare_share(path);
  if (!prepared) co_return std::unexpected(Failure{CreateStep::Prepare, std::move(prepared.error())});

  // From here on the share exists, "preparing": it must end active or failed
  // even when the caller is cancelled (the service stopping), so the steps
  // below run to their end; the service's stop shortens the pass instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string share_id = prepared->share_id;
  std::filesystem::path chunks_dir = prepared->share_chunks_dir;

  Result<FinalizedShare> finalized = fail("");
  std::string join_failure;
  try {
    finalized = co_await runtime_->finalize_share(std::move(*prepared), *share_pool_);
  } catch (const std::exception& e) {
    join_failure = e.what();
  }
  std::optional<std::string> failure;
  if (!join_failure.empty()) {
    failure = "share processing panicked: " + join_failure;
  } else if (!finalized && runtime_->stop_token().stop_requested()) {
    // The service's stop ended the pass: its file is not at fault.
    failure = std::string(kShareCancelledByStop);
  } else if (!finalized) {
    // With its cause: "failed to write chunk {}" alone would not say that the disk is full.
    failure = finalized.error().full();
  }
  if (failure) {
    co_await record_failure(share_id, *failure, true);
    co_await asio::this_coro::throw_if_cancelled(true);
    co_return std::unexpected(Failure{CreateStep::Pass, ContextError(ErrorKind::Internal, *failure)});
  }

  auto created = co_await runtime_->activate_share(std::move(*finalized));
  if (!created) {
    // Never to become active now: it fails with the text its caller is answered.
    co_await record_failure(share_id, created.error().what(), false);
    co_await asio::this_coro::throw_if_cancelled(true);
    co_return std::unexpected(Failure{CreateStep::Activate, internal(std::move(created.error()))});
  }
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  ShareRegistration registration{created->cid, created->manifest.chunk_cids, std::move(chunks_dir)};
  co_await serve(std::move(registration));
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return std::move(*created);
}

awaitable<void> Shares::record_failure(std::string share_id, std::string failure, bool pass_failed) {
  // A failed share can never become active; its rows stay to say why, until it is deleted.
  if (pass_failed) co_await remove_failed_share_files(*runtime_, share_id);
  auto mark = [&](AppRuntime& rt) -> Result<bool> {
    // A share revoked or deleted while it was activated keeps what its revoke or deletion made of it.
    if (!pass_failed) return rt.mark_preparing_share_error(share_id, failure);
    VQ_TRY(rt.mark_share_error(share_id, failure));
    return true;
  };
  auto marked = co_await runtime_->with_lock(std::move(mark));
  if (!marked) {
    if (lock_not_had(marked.error())) co_return;
    // The answer names the share's failure; the list shows it until the database takes it.
    VQ_LOG(Warn, kTarget, "share_error_record_failed", {"share_id", share_id}, {"error", marked.error().what()});
    const std::uint64_t generation = unrecorded_->hold(share_id, std::move(failure));
    tasks_.spawn(write_held_failure(runtime_, unrecorded_, share_id, generation, !pass_failed),
                 [](const std::string& what) {
                   VQ_LOG(Error, kTarget, "share_task_failed", {"error", what});
                 });
    co_return;
  }
  if (*marked && !pass_failed) co_await remove_failed_share_files(*runtime_, share_id);
}

awaitable<Result<std::optional<std::string>>> Shares::revoke(std::string share_id) {
  auto revoke = [&](AppRuntime& rt) { return rt.revoke_share(share_id); };
  auto changed = co_await runtime_->with_lock(std::move(revoke));
  if (!changed) co_return changed;
  if (*changed) co_await withdraw(**changed);
  co_return std::move(*changed);
}

awaitable<Result<ShareDeletion>> Shares::remove(std::string share_id) {
  // The rows under the lock; the chunk files go on the pool without it.
  auto deleted = co_await runtime_->delete_share(share_id);
  if (!deleted) co_return deleted;
  for (const auto& stayed : deleted->not_removed) {
    VQ_LOG(Warn, kTarget, "share_file_not_removed", {"share_id", share_id}, {"error", stayed});
  }
  if (deleted->cid) co_await withdraw(*deleted->cid);
  co_return deleted;
}

awaitable<Result<std::optional<std::string>>> Shares::reactivate(std::string share_id) {
  std::optional<ShareRegistration> registration;
  // The state change and the lookup of what serving needs in one hold: a
  // share whose registration cannot be read is put back before anyone sees
  // it active.
  auto reactivate = [&](AppRuntime& rt) -> Result<std::optional<std::string>> {
    auto cid = rt.reactivate_share(share_id);
    if (!cid || !*cid) return cid;
    auto found = read_share_registration(rt, share_id, **cid);
    if (found) {
      registration = std::move(*found);
      return cid;
    }
    VQ_LOG(Warn, kTarget, "share_reactivation_failed", {"share_id", share_id}, {"cid", **cid},
           {"error", found.error().error.what()});
    if (auto undone = rt.revoke_share(share_id); !undone) {
      VQ_LOG(Warn, kTarget, "share_revoke_record_failed", {"share_id", share_id}, {"error", undone.error().what()});
    }
    return fail(found.error().error.kind(), "cannot reactivate: " + found.error().error.what());
  };
  auto changed = co_await runtime_->with_files(std::move(reactivate));
  if (!changed) co_return changed;
  if (registration) co_await serve(std::move(*registration));
  co_return std::move(*changed);
}

awaitable<Result<std::vector<ShareSummary>>> Shares::list() {
  auto shares = co_await runtime_->list_shares();
  if (shares) unrecorded_->show(*shares);
  co_return shares;
}

}  // namespace velquin::daemon
