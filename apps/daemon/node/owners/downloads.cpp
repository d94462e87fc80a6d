// Downloads: start, transfer, pause, verification and deletion of the node
// service's downloads, and the cid map that keeps one transfer per cid (see
// downloads.hpp).

#include "apps/daemon/node/owners/downloads.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "apps/daemon/node/owners/owner_errors.hpp"
#include "apps/daemon/node/loop/transfer/transfer_limits.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/utils.hpp"
#include "core/download/disk_space.hpp"
#include "core/records/manifest.hpp"

namespace velquin::daemon {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Log targets: this module's own for the downloads' steps, the swarm loop's
// for a received chunk (the loop's chunk writes call store_received_chunk).
constexpr std::string_view kTarget = "velquin::downloads";
constexpr std::string_view kChunkTarget = "velquin::swarm_loop";

// A refusal of the request: its own kind, or that of the failure that
// caused it; a step of the start that failed without saying why refuses it
// (a failure of the node's own is Internal where it is made).
ContextError refused(ContextError error) {
  if (error.kind() != ErrorKind::Unknown) return error;
  return std::move(error).with_kind(ErrorKind::InvalidArgument);
}
ContextError refused(std::string text) { return ContextError(ErrorKind::InvalidArgument, std::move(text)); }

// A start that failed before it took its task up.
std::unexpected<StepFailure<StartStep>> start_refused(ContextError error) {
  return std::unexpected(StepFailure<StartStep>{StartStep::Prepare, refused(std::move(error))});
}

// The states of a row written by a transfer that its held pause corrects.
bool claims_transfer(DownloadState state) {
  return state == DownloadState::Downloading || state == DownloadState::Verifying;
}

}  // namespace

void UnrecordedPauses::show(DownloadTaskDetails& details) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(details.task_id);
  if (it == entries_.end() || !claims_transfer(details.status)) return;
  details.status = DownloadState::Paused;
  details.last_error = it->second.text;
}

std::shared_ptr<const std::vector<DownloadTaskSummary>> UnrecordedPauses::show(
    std::shared_ptr<const std::vector<DownloadTaskSummary>> list) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty() || !list) return list;
  std::shared_ptr<std::vector<DownloadTaskSummary>> shown;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const DownloadTaskSummary& task = (*list)[i];
    auto it = entries_.find(task.task_id);
    if (it == entries_.end() || !claims_transfer(task.status)) continue;
    if (!shown) shown = std::make_shared<std::vector<DownloadTaskSummary>>(*list);
    (*shown)[i].status = DownloadState::Paused;
    (*shown)[i].last_error = it->second.text;
  }
  if (!shown) return list;
  return shown;
}

std::string Downloads::start_cid(std::string_view text) {
  std::string cid = trim_unicode_white_space(text);
  for (char& c : cid) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_lower_hex(cid, 64) ? cid : std::string();
}

namespace {

// What a successful start hands to the transfer.
struct StartedDownload {
  DownloadStarted reply;
  std::vector<std::uint64_t> missing;
  std::vector<std::string> chunk_cids;
};

// Steps after the reservation: own-share check, manifest fetch and check,
// task preparation, disk space, password, "downloading".
awaitable<StepResult<StartedDownload, StartStep>> prepare_start(std::shared_ptr<SharedRuntime> runtime,
                                                                std::shared_ptr<SwarmPort> swarm,
                                                                std::shared_ptr<UnrecordedPauses> unrecorded,
                                                                std::string cid, std::string password,
                                                                std::optional<std::string> target_dir) {
  {
    auto look = [&](AppRuntime& rt) { return rt.get_share_id_by_cid(cid); };
    auto own = co_await runtime->with_lock(std::move(look));
    if (!own && lock_not_had(own.error())) co_return start_refused(std::move(own.error()));
    // A failed lookup is no reason to refuse the download.
    if (own && own->has_value()) co_return start_refused(refused("cannot download your own share"));
  }

  auto manifest = co_await swarm->fetch_remote_manifest(cid, compute_password_hash(password));
  if (!manifest) co_return start_refused(std::move(manifest.error()));
  if (auto ok = verify_manifest_cid(*manifest, cid); !ok) co_return start_refused(std::move(ok.error()));

  std::optional<std::filesystem::path> target;
  if (target_dir) target = std::filesystem::path(*target_dir);
  // The manifest's file is written (and synced) without the lock.
  auto prepared = co_await runtime->prepare_download_from_manifest(cid, *manifest, target);
  if (!prepared) co_return start_refused(std::move(prepared.error()));

  auto measure = [dir = prepared->target_directory, size = manifest->file_size] {
    return check_download_disk_space(dir, size);
  };
  if (auto space = co_await runtime->off_loop(std::move(measure)); !space) {
    co_return start_refused(std::move(space.error()));
  }

  // The key derivation runs on the blocking pool; the lock is held only around
  // its short steps. Beside it, the buffers the first chunks arrive in are mapped.
  using namespace asio::experimental::awaitable_operators;
  auto warm = [size = manifest->chunk_size, count = manifest->chunk_count] {
    warm_chunk_buffers(size, count);
    return true;
  };
  [[maybe_unused]] auto [submitted, warmed] =
      co_await (runtime->submit_download_password(prepared->task_id, password) && runtime->off_loop(std::move(warm)));
  if (!submitted) co_return start_refused(std::move(submitted.error()));
  if (!submitted->accepted) co_return start_refused(refused(submitted->message));

  StartedDownload started;
  auto mark = [&](AppRuntime& rt) -> Result<void> {
    // "downloading" is the last step that can fail: a start that answers a
    // failure leaves the task as it was, and one that made the task
    // "downloading" begins its transfer and answers the task.
    auto missing = rt.list_missing_chunks(prepared->task_id);
    if (!missing) return std::unexpected(std::move(missing.error()));
    VQ_TRY(rt.update_download_task_state(prepared->task_id, DownloadState::Downloading, std::nullopt));
    // In the same hold as the row's change: a pause held from the task's last
    // transfer must not be written over the transfer that begins now.
    unrecorded->forget(prepared->task_id);
    started.missing = std::move(*missing);
    return {};
  };
  if (auto marked = co_await runtime->with_files(std::move(mark)); !marked) {
    co_return std::unexpected(StepFailure<StartStep>{StartStep::Begin, internal(std::move(marked.error()))});
  }
  started.chunk_cids = std::move(manifest->chunk_cids);
  started.reply = DownloadStarted{prepared->task_id, prepared->cid, false, prepared->final_file_path};
  co_return started;
}

// Records a transfer's failure: the task "paused" with the reason as its
// last error, where the task and the list show it. Nobody waits for this
// outcome; a task deleted meanwhile has nothing to record. The generation of
// the pause held when the database did not take it, else 0.
awaitable<std::uint64_t> pause(std::shared_ptr<SharedRuntime> runtime, std::shared_ptr<UnrecordedPauses> unrecorded,
                               std::int64_t task_id, std::string reason) {
  auto record = [&](AppRuntime& rt) { return rt.update_download_task_state(task_id, DownloadState::Paused, reason); };
  auto r = co_await runtime->with_lock(std::move(record));
  if (r || lock_not_had(r.error())) co_return 0;
  VQ_LOG(Warn, kTarget, "download_pause_record_failed", {"task_id", std::to_string(task_id)},
         {"error", r.error().what()});
  // Shown and written later, so that the task is not left "downloading".
  co_return unrecorded->hold(task_id, std::move(reason));
}

// The transfer and its outcome: "paused" with the failure, or the finished
// file verified (which resets a file that does not match). The generation of
// a pause the database did not take, else 0.
awaitable<std::uint64_t> download_body(std::shared_ptr<SharedRuntime> runtime, std::shared_ptr<SwarmPort> swarm,
                                       std::shared_ptr<UnrecordedPauses> unrecorded, std::string cid,
                                       std::vector<std::uint64_t> missing, std::vector<std::string> chunk_cids,
                                       std::int64_t task_id) {
  // Every chunk already here (a start after a refused final move): what is
  // left is the move, which the verification makes; no provider is needed.
  Result<void> transferred;
  if (!missing.empty()) {
    transferred = co_await swarm->run_remote_download(cid, std::move(missing), std::move(chunk_cids), task_id);
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return 0;  // aborted: the task is being deleted
  if (!transferred) {
    co_return co_await pause(runtime, unrecorded, task_id, "download failed: " + transferred.error().what());
  }
  // Its result is visible through the task itself; a failed check leaves the task as it was.
  auto verified = co_await runtime->verify_download_task(task_id);
  if (verified) co_return 0;
  VQ_LOG(Warn, kTarget, "download_verify_failed", {"task_id", std::to_string(task_id)},
         {"error", verified.error().what()});
  // A file that could not be put in place (its folder refuses it) leaves the
  // task "verifying" with nothing running: it is paused with the reason, and
  // the next start tries the move again.
  auto pause_unfinished = [task_id, &verified](AppRuntime& rt) -> Result<void> {
    auto details = rt.get_download_task_details(task_id);
    if (!details) return std::unexpected(std::move(details.error()));
    if (details->status != DownloadState::Verifying && details->status != DownloadState::Downloading) return {};
    return rt.update_download_task_state(task_id, DownloadState::Paused, "download failed: " + verified.error().what());
  };
  if (auto r = co_await runtime->with_files(std::move(pause_unfinished)); !r) {
    VQ_LOG(Warn, kTarget, "download_pause_record_failed", {"task_id", std::to_string(task_id)},
           {"error", r.error().what()});
  }
  co_return 0;
}

awaitable<void> run_download_task(std::shared_ptr<SharedRuntime> runtime, std::shared_ptr<SwarmPort> swarm,
                                  std::shared_ptr<DownloadCids> cids, std::shared_ptr<UnrecordedPauses> unrecorded,
                                  std::string cid, std::vector<std::uint64_t> missing,
                                  std::vector<std::string> chunk_cids, std::int64_t task_id, std::uint64_t generation,
                                  std::shared_ptr<DownloadAbortHandle> abort) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t held = 0;
  if (!abort->aborted()) {
    auto body = download_body(runtime, swarm, unrecorded, cid, std::move(missing), std::move(chunk_cids), task_id);
    auto ended = co_await (std::move(body) || abort->wait());
    if (ended.index() == 0) held = std::get<0>(ended);
  }
  {
    // The runtime lock is released by now; the map comes after it.
    auto map = co_await cids->mutex.lock();
    if (!map) co_return;
    auto it = cids->entries.find(cid);
    if (it != cids->entries.end() && it->second.generation == generation) cids->entries.erase(it);
  }
  // The cid is free for a new start meanwhile.
  if (held == 0) co_return;
  auto write = [](AppRuntime& rt, std::int64_t id, const std::string& last_error) -> Result<bool> {
    VQ_TRY(rt.update_download_task_state(id, DownloadState::Paused, last_error));
    return true;
  };
  co_await write_held_record<std::int64_t>(runtime, unrecorded, task_id, held, write);
}

// Ends a start's reservation: the entry becomes the running transfer's
// (`abort` set) or goes; waiting starts are woken either way.
awaitable<void> settle_reservation(std::shared_ptr<DownloadCids> cids, std::string cid, std::uint64_t generation,
                                   std::shared_ptr<OneShotEvent> gate, std::shared_ptr<DownloadAbortHandle> abort) {
  auto map = co_await cids->mutex.lock();
  if (map) {
    auto& entries = cids->entries;
    auto it = entries.find(cid);
    const bool ours = it != entries.end() && it->second.generation == generation;
    if (abort) {
      // A reservation removed by a deletion meanwhile is taken back: the transfer runs and is listed.
      entries[cid] = DownloadCids::Entry{generation, nullptr, abort};
    } else if (ours) {
      entries.erase(it);
    }
  }
  gate->set();
}

// Releases a reservation whose start ended without settling it (its
// coroutine destroyed or cancelled midway), so that later starts of the cid
// neither wait forever nor find it taken. Every step here is synchronous on
// the loop thread, so it needs no wait for the map's lock: nothing that
// holds the lock keeps an iterator across a wait.
class ReservationGuard {
 public:
  ReservationGuard(std::shared_ptr<DownloadCids> map, std::string cid, std::uint64_t generation,
                   std::shared_ptr<OneShotEvent> gate)
      : map_(std::move(map)), cid_(std::move(cid)), generation_(generation), gate_(std::move(gate)) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() {
    if (settled_) return;
    auto it = map_->entries.find(cid_);
    if (it != map_->entries.end() && it->second.generation == generation_) map_->entries.erase(it);
    gate_->set();
  }
  void settled() { settled_ = true; }

 private:
  std::shared_ptr<DownloadCids> map_;
  std::string cid_;
  std::uint64_t generation_;
  std::shared_ptr<OneShotEvent> gate_;
  bool settled_ = false;
};

}  // namespace

Downloads::Downloads(asio::any_io_executor loop, std::shared_ptr<SharedRuntime> runtime,
                     std::shared_ptr<SwarmPort> swarm)
    : shared_{std::move(runtime), std::move(swarm), std::make_shared<DownloadCids>(loop),
              std::make_shared<UnrecordedPauses>()},
      transfers_(loop, [](const std::string& what) {
        VQ_LOG(Error, kTarget, "download_task_failed", {"error", what});
      }) {}

awaitable<StepResult<DownloadStarted, StartStep>> Downloads::start(std::string cid_text, std::string password,
                                                                   std::optional<std::string> target_dir) {
  // Identifiers are lower-case hex wherever they are compared (the manifest's
  // digest, the share rows, the map): an upper-case one is the same share.
  const std::string cid = start_cid(cid_text);
  if (cid.empty()) co_return start_refused(refused("invalid CID"));
  if (target_dir) {
    // Refused before anything is fetched or stored.
    if (auto ok = check_path_text("target_dir", *target_dir); !ok) co_return start_refused(std::move(ok.error()));
  }
  if (target_dir && !std::filesystem::path(*target_dir).is_absolute()) {
    // Relative to the service's working directory, not the client's.
    co_return start_refused(refused("target directory must be absolute: " + *target_dir));
  }
  // Held by this coroutine: the object that started it may go meanwhile.
  const Shared shared = shared_;
  auto& cids = *shared.cids;

  // Reserve the cid, or answer with the download already running for it.
  auto gate = std::make_shared<OneShotEvent>(co_await asio::this_coro::executor);
  std::uint64_t generation = 0;
  for (;;) {
    auto map = co_await cids.mutex.lock();
    if (!map) co_return start_refused(std::move(map.error()));
    auto& entries = cids.entries;
    auto it = entries.find(cid);
    if (it != entries.end() && it->second.starting) {
      auto other = it->second.starting;
      map->release();
      co_await other->wait();
      continue;
    }
    if (it != entries.end()) {
      // The map stays held while the runtime is asked (map before runtime).
      auto look = [&](AppRuntime& rt) { return rt.get_download_task_details_by_cid(cid); };
      auto running = co_await shared.runtime->with_files(std::move(look));
      if (!running && lock_not_had(running.error())) co_return start_refused(std::move(running.error()));
      if (running) co_return DownloadStarted{running->task_id, running->cid, true, running->final_file_path};
    }
    generation = cids.next_generation++;
    entries[cid] = DownloadCids::Entry{generation, gate, nullptr};
    break;
  }

  ReservationGuard reservation(shared.cids, cid, generation, gate);
  auto prepared = co_await prepare_start(shared.runtime, shared.swarm, shared.unrecorded, cid, std::move(password),
                                         std::move(target_dir));
  if (!prepared) {
    co_await settle_reservation(shared.cids, cid, generation, gate, nullptr);
    reservation.settled();
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto abort = std::make_shared<DownloadAbortHandle>(co_await asio::this_coro::executor);
  co_await settle_reservation(shared.cids, cid, generation, gate, abort);
  reservation.settled();
  auto task =
      run_download_task(shared.runtime, shared.swarm, shared.cids, shared.unrecorded, cid, std::move(prepared->missing),
                        std::move(prepared->chunk_cids), prepared->reply.task_id, generation, abort);
  transfers_.spawn(std::move(task), [cid](const std::string& what) {
    VQ_LOG(Error, kTarget, "download_task_failed", {"cid", cid}, {"error", what});
  });
  co_return std::move(prepared->reply);
}

awaitable<StepResult<DownloadReport, ReportStep>> Downloads::report(std::int64_t task_id) {
  DownloadReport out;
  ReportStep step = ReportStep::Details;
  // Both reads in one hold: the details and the missing chunks describe one moment.
  auto read = [&](AppRuntime& rt) -> Result<void> {
    auto details = rt.get_download_task_details(task_id);
    if (!details) return std::unexpected(std::move(details.error()));
    step = ReportStep::MissingChunks;
    auto missing = rt.list_missing_chunks(task_id);
    if (!missing) return std::unexpected(internal(std::move(missing.error())));
    out.details = std::move(*details);
    out.missing_chunks = std::move(*missing);
    return {};
  };
  if (auto r = co_await shared_.runtime->with_files(std::move(read)); !r)
    co_return std::unexpected(StepFailure<ReportStep>{step, std::move(r.error())});
  shared_.unrecorded->show(out.details);
  co_return out;
}

awaitable<Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>>> Downloads::list() {
  auto list = co_await shared_.runtime->download_task_list();
  if (!list) co_return list;
  co_return shared_.unrecorded->show(std::move(*list));
}

awaitable<Result<DownloadVerificationResult>> Downloads::verify(std::int64_t task_id) {
  // The hashing runs on the blocking pool, the lock held only for the short steps.
  co_return co_await shared_.runtime->verify_download_task(task_id);
}

awaitable<Result<DownloadDeletion>> Downloads::remove(std::int64_t task_id) {
  const Shared shared = shared_;
  std::optional<std::string> cid;
  {
    auto look = [task_id](AppRuntime& rt) { return rt.get_download_task_details(task_id); };
    auto details = co_await shared.runtime->with_files(std::move(look));
    // A task that cannot be read is not an error here: the deletion reports it.
    if (details) cid = std::move(details->cid);
  }
  if (cid) {
    auto map = co_await shared.cids->mutex.lock();
    if (!map) co_return std::unexpected(internal(map.error()));
    auto it = shared.cids->entries.find(*cid);
    if (it != shared.cids->entries.end()) {
      // A start still in progress keeps its gate: it wakes its waiters when it ends.
      if (it->second.abort) it->second.abort->abort();
      shared.cids->entries.erase(it);
    }
  }
  // The rows under the lock; the task's files go on the pool without it.
  auto deleted = co_await shared.runtime->delete_download_task(task_id);
  if (!deleted) co_return std::unexpected(refused(deleted.error()));
  co_return *deleted;
}

awaitable<Result<void>> store_received_chunk(SharedRuntime& runtime, std::int64_t task_id, std::uint64_t index,
                                             p2p::BlockBytes data, std::optional<std::string> source_peer) {
  auto written = co_await runtime.write_chunk_to_task(task_id, index, std::move(data));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (source_peer) {
    auto record = [&](AppRuntime& rt) { return rt.update_download_source_peer(task_id, *source_peer); };
    // The source peer is informative only: the chunk stays written.
    if (auto r = co_await runtime.with_lock(std::move(record)); !r && !lock_not_had(r.error())) {
      VQ_LOG(Warn, kChunkTarget, "download_source_peer_record_failed", {"task_id", std::to_string(task_id)},
             {"peer", *source_peer}, {"error", r.error().what()});
    }
  }
  co_return Result<void>{};
}

}  // namespace velquin::daemon
