// Download start, the background download task, and the deletion of a task
// with its running download.
//
// The download task map holds, per trimmed cid, either a reservation of the
// start in progress or the abort handle of the running background task. A
// start reserves its cid before it fetches anything, so two overlapping
// starts of one cid make one transfer: the later start waits for the earlier
// one to end and then answers "already_downloading" with its task (or starts
// afresh when the earlier one failed). An entry is removed only by the start
// or task that owns it (its generation), or by DELETE.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/daemon/api/api_handlers.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "core/download/disk_space.hpp"
#include "core/records/manifest.hpp"

namespace velquin::daemon::api {

namespace asio = boost::asio;

namespace {

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view s) {
  // A byte that is not part of a well-formed sequence decodes as U+FFFD,
  // which is no white space: trimming stops there.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = decode_utf8(s.substr(begin));
    if (!is_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the sequence's first byte
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    const Utf8Step step = decode_utf8(s.substr(start, end - start));
    if (start + step.length != end || !is_white_space(step.code_point)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower_hex(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_valid_download_cid(std::string_view cid) {
  if (cid.size() != 64) return false;
  for (char c : cid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

namespace {

// What a successful start hands to the background task.
struct StartedDownload {
  StartDownloadResponse reply;
  std::vector<std::uint64_t> missing;
  std::vector<std::string> chunk_cids;
};

// Steps after the reservation: own-share check, manifest fetch and check,
// task preparation, disk space, password, "downloading".
awaitable<std::variant<StartedDownload, ApiReply>> prepare_start(ApiState state, std::string cid,
                                                                 StartDownloadRequest request) {
  {
    Result<std::optional<std::string>> own = fail("");
    {
      auto rt = co_await state.runtime->lock();
      if (!rt) co_return reply_error(500, rt.error());
      own = (*rt)->get_share_id_by_cid(cid);
    }
    // A failed lookup is no reason to refuse the download.
    if (own && own->has_value()) co_return reply_error(400, "cannot download your own share");
  }

  auto manifest = co_await state.swarm->fetch_remote_manifest(cid, compute_password_hash(request.password));
  if (!manifest) co_return reply_error(400, manifest.error());
  if (auto ok = verify_manifest_cid(*manifest, cid); !ok) co_return reply_error(400, ok.error());

  std::optional<std::filesystem::path> target;
  if (request.target_dir) target = std::filesystem::path(*request.target_dir);
  // The manifest's file is written (and synced) without the lock.
  auto prepared = co_await state.runtime->prepare_download_from_manifest(cid, *manifest, target);
  if (!prepared) co_return reply_error(400, prepared.error());

  auto measure = [dir = prepared->target_directory, size = manifest->file_size] {
    return check_download_disk_space(dir, size);
  };
  if (auto space = co_await state.runtime->off_loop(std::move(measure)); !space) {
    co_return reply_error(400, space.error());
  }

  // The key derivation runs on the blocking pool; the lock is held only around its short steps.
  auto submitted = co_await state.runtime->submit_download_password(prepared->task_id, request.password);
  if (!submitted) co_return reply_error(400, submitted.error());
  if (!submitted->accepted) co_return reply_error(400, submitted->message);

  StartedDownload started;
  auto mark = [&](AppRuntime& rt) -> Result<void> {
    VQ_TRY(rt.update_download_task_state(prepared->task_id, DownloadState::Downloading, std::nullopt));
    auto missing = rt.list_missing_chunks(prepared->task_id);
    if (!missing) return std::unexpected(std::move(missing.error()));
    started.missing = std::move(*missing);
    return {};
  };
  if (auto marked = co_await state.runtime->with_files(std::move(mark)); !marked) {
    co_return reply_error(500, marked.error());
  }
  started.chunk_cids = std::move(manifest->chunk_cids);
  started.reply = StartDownloadResponse{prepared->task_id, prepared->cid, "downloading", prepared->final_file_path};
  co_return started;
}

// The transfer and its outcome: "paused" with the failure, or the finished
// file verified (which resets a file that does not match).
awaitable<void> download_body(ApiState state, std::string cid, std::vector<std::uint64_t> missing,
                              std::vector<std::string> chunk_cids, std::int64_t task_id) {
  // Every chunk already here (a start after a refused final move): what is
  // left is the move, which the verification makes; no provider is needed.
  Result<void> transferred;
  if (!missing.empty()) {
    transferred = co_await state.swarm->run_remote_download(cid, std::move(missing), std::move(chunk_cids), task_id);
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;  // aborted: the task is being deleted
  if (!transferred) {
    auto rt = co_await state.runtime->lock();
    if (!rt) co_return;
    // Nobody waits for this outcome; a task deleted meanwhile has nothing to record.
    if (auto r = (*rt)->update_download_task_state(task_id, DownloadState::Paused,
                                                   "download failed: " + transferred.error().what());
        !r) {
      VQ_LOG(Warn, "velquin::api", "download_pause_record_failed", {"task_id", std::to_string(task_id)},
             {"error", r.error().what()});
    }
    co_return;
  }
  // Its result is visible through the task itself; a failed check leaves the task as it was.
  auto verified = co_await state.runtime->verify_download_task(task_id);
  if (verified) co_return;
  VQ_LOG(Warn, "velquin::api", "download_verify_failed", {"task_id", std::to_string(task_id)},
         {"error", verified.error().what()});
  // A file that could not be put in place (its folder refuses it) leaves the
  // task "verifying" with nothing running: it is paused with the reason, and
  // the next start tries the move again.
  auto pause = [task_id, &verified](AppRuntime& rt) -> Result<void> {
    auto details = rt.get_download_task_details(task_id);
    if (!details) return std::unexpected(std::move(details.error()));
    if (details->status != DownloadState::Verifying && details->status != DownloadState::Downloading) return {};
    return rt.update_download_task_state(task_id, DownloadState::Paused, "download failed: " + verified.error().what());
  };
  if (auto r = co_await state.runtime->with_files(std::move(pause)); !r) {
    VQ_LOG(Warn, "velquin::api", "download_pause_record_failed", {"task_id", std::to_string(task_id)},
           {"error", r.error().what()});
  }
}

awaitable<void> run_download_task(ApiState state, std::string cid, std::vector<std::uint64_t> missing,
                                  std::vector<std::string> chunk_cids, std::int64_t task_id, std::uint64_t generation,
                                  std::shared_ptr<DownloadAbortHandle> abort) {
  using namespace asio::experimental::awaitable_operators;
  if (!abort->aborted()) {
    auto body = download_body(state, cid, std::move(missing), std::move(chunk_cids), task_id);
    co_await (std::move(body) || abort->wait());
  }
  // The runtime lock is released by now; the map comes after it.
  auto map = co_await state.downloads->mutex.lock();
  if (!map) co_return;
  auto it = state.downloads->entries.find(cid);
  if (it != state.downloads->entries.end() && it->second.generation == generation) {
    state.downloads->entries.erase(it);
  }
}

// Ends this start's reservation: the entry becomes the running task's
// (`abort` set) or goes; waiting starts are woken either way.
awaitable<void> settle_reservation(ApiState state, std::string cid, std::uint64_t generation,
                                   std::shared_ptr<OneShotEvent> gate, std::shared_ptr<DownloadAbortHandle> abort) {
  auto map = co_await state.downloads->mutex.lock();
  if (map) {
    auto& entries = state.downloads->entries;
    auto it = entries.find(cid);
    const bool ours = it != entries.end() && it->second.generation == generation;
    if (abort) {
      // A reservation removed by DELETE meanwhile is taken back: the task runs and is listed.
      entries[cid] = DownloadTaskMap::Entry{generation, nullptr, abort};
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
  ReservationGuard(std::shared_ptr<DownloadTaskMap> map, std::string cid, std::uint64_t generation,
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
  std::shared_ptr<DownloadTaskMap> map_;
  std::string cid_;
  std::uint64_t generation_;
  std::shared_ptr<OneShotEvent> gate_;
  bool settled_ = false;
};

}  // namespace

awaitable<ApiReply> start_download(ApiState state, StartDownloadRequest request) {
  // Identifiers are lower-case hex wherever they are compared (the manifest's
  // digest, the share rows, the map): an upper-case one is the same share.
  const std::string cid = lower_hex(trim_unicode_white_space(request.cid));
  if (!is_valid_download_cid(cid)) co_return reply_error(400, "invalid CID");
  if (request.target_dir) {
    // Refused before anything is fetched or stored.
    if (auto ok = check_path_text("target_dir", *request.target_dir); !ok) co_return reply_error(400, ok.error());
  }
  if (request.target_dir && !std::filesystem::path(*request.target_dir).is_absolute()) {
    // Relative to the service's working directory, not the client's.
    co_return reply_error(400, "target directory must be absolute: " + *request.target_dir);
  }

  // Reserve the cid, or answer with the download already running for it.
  auto gate = std::make_shared<OneShotEvent>(co_await asio::this_coro::executor);
  std::uint64_t generation = 0;
  for (;;) {
    auto map = co_await state.downloads->mutex.lock();
    if (!map) co_return reply_error(500, map.error());
    auto& entries = state.downloads->entries;
    auto it = entries.find(cid);
    if (it != entries.end() && it->second.starting) {
      auto other = it->second.starting;
      map->release();
      co_await other->wait();
      continue;
    }
    if (it != entries.end()) {
      // The map stays held while the runtime is asked (map before runtime).
      bool looked_up = false;  // else the lock was not had
      auto look = [&](AppRuntime& rt) {
        looked_up = true;
        return rt.get_download_task_details_by_cid(cid);
      };
      auto running = co_await state.runtime->with_files(std::move(look));
      if (!looked_up) co_return reply_error(500, running.error());
      if (running) {
        StartDownloadResponse out{running->task_id, running->cid, "already_downloading", running->final_file_path};
        co_return reply_json(to_json(out));
      }
    }
    generation = state.downloads->next_generation++;
    entries[cid] = DownloadTaskMap::Entry{generation, gate, nullptr};
    break;
  }

  ReservationGuard reservation(state.downloads, cid, generation, gate);
  auto prepared = co_await prepare_start(state, cid, std::move(request));
  if (auto* refused = std::get_if<ApiReply>(&prepared)) {
    co_await settle_reservation(state, cid, generation, gate, nullptr);
    reservation.settled();
    co_return std::move(*refused);
  }
  auto& started = std::get<StartedDownload>(prepared);
  auto abort = std::make_shared<DownloadAbortHandle>(co_await asio::this_coro::executor);
  co_await settle_reservation(state, cid, generation, gate, abort);
  reservation.settled();
  auto task = run_download_task(state, cid, std::move(started.missing), std::move(started.chunk_cids),
                                started.reply.task_id, generation, abort);
  state.downloads->tasks.spawn(std::move(task), [cid](const std::string& what) {
    VQ_LOG(Error, "velquin::api", "download_task_failed", {"cid", cid}, {"error", what});
  });
  co_return reply_json(to_json(started.reply));
}

awaitable<ApiReply> delete_download_task(ApiState state, std::int64_t task_id) {
  std::optional<std::string> cid;
  {
    auto look = [task_id](AppRuntime& rt) { return rt.get_download_task_details(task_id); };
    auto details = co_await state.runtime->with_files(std::move(look));
    // A task that cannot be read is not an error here: the deletion reports it.
    if (details) cid = std::move(details->cid);
  }
  if (cid) {
    auto map = co_await state.downloads->mutex.lock();
    if (!map) co_return reply_error(500, map.error());
    auto it = state.downloads->entries.find(*cid);
    if (it != state.downloads->entries.end()) {
      // A start still in progress keeps its gate: it wakes its waiters when it ends.
      if (it->second.abort) it->second.abort->abort();
      state.downloads->entries.erase(it);
    }
  }
  // The rows under the lock; the task's files go on the pool without it.
  auto deleted = co_await state.runtime->delete_download_task(task_id);
  if (!deleted) co_return reply_error(400, deleted.error());
  for (const auto& stayed : deleted->not_removed) {
    VQ_LOG(Warn, "velquin::api", "download_file_not_removed", {"task_id", std::to_string(task_id)},
           {"error", stayed});
  }
  DeleteDownloadResponse out{task_id, deleted->deleted, std::nullopt};
  if (!deleted->not_removed.empty()) out.not_removed = std::move(deleted->not_removed);
  co_return reply_json(to_json(out));
}

}  // namespace velquin::daemon::api
