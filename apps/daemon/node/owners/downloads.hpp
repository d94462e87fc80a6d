// Downloads: the one owner of the node service's downloads, beside the swarm
// loop. Every change of a download task's state that the service makes goes
// through here: a start (or the resume of an unfinished task), the transfer
// it hands to the swarm loop, the pause that records a failed transfer, the
// store of every received chunk (store_received_chunk, which the loop's chunk
// writes call), a verification and a deletion. The control interface's
// handlers are plain calls on it.
//
//   auto downloads = std::make_shared<Downloads>(loop, shared_runtime, make_swarm_port(controller));
//   auto started = co_await downloads->start(cid, password, target_dir);   // "downloading" or "already_downloading"
//   auto removed = co_await downloads->remove(task_id);                    // aborts its transfer first
//   downloads->stop();                                                     // the service's end
//
// The cid map (DownloadCids) holds, per trimmed cid, either a reservation of
// the start in progress or the abort handle of the running transfer. A start
// reserves its cid before it fetches anything, so two overlapping starts of
// one cid make one transfer: the later start waits for the earlier one to end
// and then answers "already_downloading" with its task (or starts afresh when
// the earlier one failed). An entry is removed only by the start or transfer
// that owns it (its generation), or by remove().
//
// A transfer that ended records its outcome ("paused" with the reason). When
// the database cannot take it (its disk full), the pause is held in memory
// (UnrecordedPauses): list() and report() show it in place of the row's
// "downloading", and the ended transfer writes it once the disk lets it, so
// that nothing claims a transfer that no longer runs.
//
// Heavy work (the manifest's write, the key derivation, the chunks'
// decryption, the hashing of a verification, the removal of files) runs on
// the blocking pool through SharedRuntime's split forms: the loop never waits
// on the disk, and the runtime's lock is never held across such work nor
// across a wait for the swarm loop.
//
// Locks reachable from here: the cid map's and the runtime's. Whoever needs
// both takes the map first; nobody waits for the map while holding the runtime.
// Thread: the event loop (one io_context thread) only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/daemon/node/channel/one_shot_event.hpp"
#include "apps/daemon/node/channel/swarm_port.hpp"
#include "apps/daemon/node/owners/held_records.hpp"
#include "apps/daemon/node/owners/owner_errors.hpp"
#include "core/app/async_mutex.hpp"
#include "core/app/shared_runtime.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"
#include "p2p/transport/spawn.hpp"

namespace velquin::daemon {

// Ends one transfer early: abort() makes it stop at its next wait and remove
// nothing but what it owns. Dropping the handle aborts nothing.
class DownloadAbortHandle {
 public:
  explicit DownloadAbortHandle(boost::asio::any_io_executor ex) : event_(std::move(ex)) {}
  void abort() { event_.set(); }
  bool aborted() const { return event_.is_set(); }
  boost::asio::awaitable<void> wait() { return event_.wait(); }

 private:
  OneShotEvent event_;
};

// Download identifiers (trimmed cid text) with a start in progress or a
// transfer running. An entry is first a reservation made by the start that
// owns it (`starting` set; later starts of the same cid wait for it), then
// holds the abort handle of the transfer that start began.
struct DownloadCids {
  struct Entry {
    std::uint64_t generation = 0;                // which start/transfer owns the entry
    std::shared_ptr<OneShotEvent> starting;      // set when the owning start has ended
    std::shared_ptr<DownloadAbortHandle> abort;  // the running transfer's handle
  };

  explicit DownloadCids(boost::asio::any_io_executor ex) : mutex(std::move(ex)) {}

  AsyncMutex mutex;  // guards `entries` across waits
  std::map<std::string, Entry> entries;
  std::uint64_t next_generation = 1;
};

// Pauses of ended transfers that the database could not take (its disk
// full), by task id, with their last error. Each is shown in place of its
// row's state by list() and report() while that row still says
// "downloading" or "verifying", and is written by the transfer that ended
// (write_held_record); a start that makes the task "downloading" again drops
// it. Thread: read on the loop; written on the loop and by the steps that
// hold the runtime's lock (the start's, on its file-step thread), which the
// runtime's lock orders against the writes of the pause.
class UnrecordedPauses : public HeldRecords<std::int64_t> {
 public:
  // `details`, or the tasks of `list`, as the user is to see them: a row
  // that still says "downloading" or "verifying" while its pause is held
  // shows "paused" with the held last error. The list itself when nothing
  // is held for its tasks.
  void show(DownloadTaskDetails& details) const;
  std::shared_ptr<const std::vector<DownloadTaskSummary>> show(
      std::shared_ptr<const std::vector<DownloadTaskSummary>> list) const;
};

// The steps of a start, as its caller tells them apart: everything that
// comes before the task is taken up (the identifier, the own-share check, the
// manifest's fetch and check, the task found or made, the room, the
// password), and taking it up (its missing chunks read and the task made
// "downloading"), after which its transfer begins.
enum class StartStep { Prepare, Begin };

// The steps of a task's report: its details, then its missing chunks.
enum class ReportStep { Details, MissingChunks };

// A start's answer.
struct DownloadStarted {
  std::int64_t task_id = 0;
  std::string cid;
  bool already_downloading = false;  // the cid's transfer was running already
  std::filesystem::path final_file_path;
};

// A task as one moment saw it: its details and its missing chunk indexes.
struct DownloadReport {
  DownloadTaskDetails details;
  std::vector<std::uint64_t> missing_chunks;
};

class Downloads {
 public:
  Downloads(boost::asio::any_io_executor loop, std::shared_ptr<SharedRuntime> runtime,
            std::shared_ptr<SwarmPort> swarm);
  ~Downloads() { stop(); }
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Starts the download of `cid` (Unicode White_Space around it trimmed), or
  // resumes its unfinished task: own-share check, manifest fetch and check,
  // the task found or made, disk space, password, "downloading", then the
  // transfer runs in the background. A cid whose transfer already runs is
  // answered with its task. Errors, with their step: Prepare (of kind
  // InvalidArgument, or the kind their cause gave): "invalid CID", "target
  // directory must be absolute: {}", "cannot download your own share", the
  // swarm's fetch error, the manifest's and the task's errors, "insufficient
  // disk space: ...", "password rejected", and the locks' (Cancelled); Begin
  // (Internal): the database's while the task is taken up, which leaves it
  // as it was.
  boost::asio::awaitable<StepResult<DownloadStarted, StartStep>> start(std::string cid, std::string password,
                                                                       std::optional<std::string> target_dir);
  // The task and its missing chunks, read in one hold of the lock. Errors,
  // with their step: Details: "download task {} not found", the manifest
  // lookup's and the lock's (Cancelled); MissingChunks (Internal): the
  // missing chunks'.
  boost::asio::awaitable<StepResult<DownloadReport, ReportStep>> report(std::int64_t task_id);
  // Every task (AppRuntime::shared_download_task_list: the same pointer while nothing changed).
  boost::asio::awaitable<Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>>> list();
  // Checks the final file against the manifest and repairs the task's state
  // (the hashing on the pool).
  boost::asio::awaitable<Result<DownloadVerificationResult>> verify(std::int64_t task_id);
  // Aborts the task's running transfer (a start of its cid still in
  // progress keeps going), then deletes its rows and, on the pool, its files.
  // False when there is no such task. Errors: the deletion's; Cancelled: the cid map's lock.
  boost::asio::awaitable<Result<DownloadDeletion>> remove(std::int64_t task_id);

  // Stops every transfer (the service's end); nothing is recorded for them.
  void stop() { transfers_.stop(); }

 private:
  friend struct DownloadsTestPeer;

  // The download start's identifier rules: Unicode White_Space trimmed from
  // both ends, A-F turned into a-f, then exactly 64 lower-case hexadecimal
  // digits. The identifier, or "" when `text` is none ("invalid CID").
  static std::string start_cid(std::string_view text);

  // What the transfers running in the background hold of their owner (each
  // holds its own copy, so that none depends on this object's life).
  struct Shared {
    std::shared_ptr<SharedRuntime> runtime;
    std::shared_ptr<SwarmPort> swarm;
    std::shared_ptr<DownloadCids> cids;
    std::shared_ptr<UnrecordedPauses> unrecorded;
  };

  Shared shared_;
  // The transfers. They outlive the server's shutdown and are stopped by
  // stop() or with this object.
  p2p::TaskGroup transfers_;
};

// One received chunk of task `task_id` stored: decrypted and written on the
// pool, recorded under the lock (the task "downloading", or with the last
// chunk moved into place and "completed"). `source_peer` (the op's first
// chunk) is recorded as the task's source; a failure to record it is logged
// and the chunk stays written. The swarm loop's chunk writes call this.
boost::asio::awaitable<Result<void>> store_received_chunk(SharedRuntime& runtime, std::int64_t task_id,
                                                          std::uint64_t chunk_index, p2p::BlockBytes data,
                                                          std::optional<std::string> source_peer);

}  // namespace velquin::daemon
