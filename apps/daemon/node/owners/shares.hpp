// Shares: the one owner of the node's own shares, beside the swarm loop.
// Every change of a share's state that the service makes goes through here:
// its creation (the rows, the pass, then "active" or "error"), a revoke, a
// deletion and a reactivation, and with each its registration with the
// swarm: serving its blocks and announcing it after it became active,
// withdrawing both after it stopped being so. The control interface's share
// handlers are plain calls on it.
//
//   auto shares = std::make_shared<Shares>(loop, shared_runtime, make_swarm_port(controller), share_pool);
//   VQ_TRY(co_await shares->register_active_shares(swarm));            // the start-up, before the loop runs
//   auto created = co_await shares->create("/home/me/report.pdf");   // active, served, announced
//   auto revoked = co_await shares->revoke(share_id);                 // the cid when it changed
//
// A share whose creation failed after its rows were made ("preparing") is
// made "error" with the failure's text and leaves nothing of its files. When
// the database cannot take that record (its disk full, another program
// holding its lock), the failure is held in memory (UnrecordedShareFailures):
// list() shows the share "error" with it at once, and it is written (and the
// files removed) once the database lets it, so that no share claims for ever
// to be in preparation.
//
// A share is served and announced only after the runtime made it active; a
// reactivation whose share cannot be served (its manifest unreadable) is
// undone and fails, so that no share is listed active while peers get
// nothing. A failure of the swarm itself (its task gone: the service is
// stopping) is logged and the share's state stands: the service's next start
// registers every active share again (register_active_shares, before the
// swarm loop runs).
//
// The node service builds it beside the node, before the swarm loop and the
// control interface, and hands it to both: the interface's share routes call
// it, and the node reports to it the shares it finds it cannot serve.
//
// Locks reachable from here: the runtime's only, never held across a wait
// for the swarm task nor across a share's pass on the pool.
// Thread: the event loop (one io_context thread) only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/daemon/node/channel/swarm_port.hpp"
#include "apps/daemon/node/owners/held_records.hpp"
#include "apps/daemon/node/owners/owner_errors.hpp"
#include "core/app/shared_runtime.hpp"
#include "core/blockstore/blockstore.hpp"
#include "core/share/share_chunks.hpp"
#include "p2p/transport/spawn.hpp"

namespace velquin::daemon {

// What the swarm needs to serve an active share's blocks.
struct ShareRegistration {
  std::string cid;
  std::vector<std::string> chunk_cids;  // in chunk order
  std::filesystem::path chunks_dir;
};

// The registration of active share `share_id` (with `cid`), read from its
// manifest and its chunk directory. Files: call under the runtime's lock, off
// the loop. Errors: the manifest lookup's ("get_manifest_error" in `event`),
// the chunk directory's ("register_share_bitswap_error").
struct ShareRegistrationFailure {
  ContextError error;
  std::string_view event;  // the log event that names the failed step
};
[[nodiscard]] std::expected<ShareRegistration, ShareRegistrationFailure> read_share_registration(
    AppRuntime& rt, const std::string& share_id, const std::string& cid);

class DaemonSwarm;

// The failure recorded for a share whose pass the service's stop ended.
inline constexpr std::string_view kShareCancelledByStop = "share cancelled: the service stopped";

// The steps of a share's creation, as its caller tells them apart: its
// preparation (the path checked, its rows made "preparing"), the pass that
// makes its files, and its activation.
enum class CreateStep { Prepare, Pass, Activate };

// Failures of shares being created that the database could not record, by
// share id, with their text. Each is shown in place of its row's state while
// that row still says "preparing", and is written over such a row only
// (AppRuntime::mark_preparing_share_error) by the creation that failed.
// Thread: the event loop.
class UnrecordedShareFailures : public HeldRecords<std::string> {
 public:
  // The shares as the user is to see them: a "preparing" one whose failure
  // is held shows "error" with it, as the written row will.
  void show(std::vector<ShareSummary>& shares) const;
};

class Shares {
 public:
  Shares(boost::asio::any_io_executor loop, std::shared_ptr<SharedRuntime> runtime, std::shared_ptr<SwarmPort> swarm,
         std::shared_ptr<SharePool> share_pool);
  ~Shares() { stop(); }
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // The service's start-up, before the swarm loop runs: every active share
  // registered with `swarm` (DaemonSwarm::provide_share), its manifest read
  // on the pool under the runtime's lock. A share whose manifest or
  // registration fails is logged (ERROR get_manifest_error or
  // register_share_bitswap_error) and skipped; each one registered is logged
  // (INFO registered_share), all with the swarm loop's target. Errors: the
  // share list's.
  boost::asio::awaitable<Result<void>> register_active_shares(DaemonSwarm& swarm);

  // The share of the file at `path` (absolute): prepared ("preparing"), its
  // pass run on the pool, made active, then served and announced. The steps
  // after the rows exist run to their end even when the caller is cancelled
  // (the share ends "active" or "error"); the service's stop shortens the
  // pass. A pass that fails leaves nothing of its files: they are removed
  // (before the failure is recorded, which on a full disk needs their room)
  // and the share is "error" with the failure's text; so is a share whose
  // activation failed, unless it was revoked or deleted meanwhile. Errors,
  // with their step: Prepare: "share path must be absolute: {}"
  // (InvalidArgument) and the preparation's; Pass (Internal): the pass's
  // with its causes ("failed to write chunk {}: No space left on device"),
  // kShareCancelledByStop for a pass the service's stop ended, "share
  // processing panicked: {}" for a pass that did not end; Activate
  // (Internal): the activation's.
  boost::asio::awaitable<StepResult<CreatedShare, CreateStep>> create(std::string path);
  // Each yields the share's cid when it changed the share, nothing when there
  // was nothing to change. Errors: the core operation's; Cancelled: the lock's.
  boost::asio::awaitable<Result<std::optional<std::string>>> revoke(std::string share_id);
  // The rows, then the manifest and chunk directory on the pool. Once the
  // rows are gone the share is withdrawn from the swarm whatever became of
  // its files; a file that stayed is listed in the answer (and logged, WARN
  // share_file_not_removed), not taken for a failed deletion. Errors: the
  // rows'; Cancelled: the lock's.
  boost::asio::awaitable<Result<ShareDeletion>> remove(std::string share_id);
  // A revoked share made active again and served. Errors also: "cannot
  // reactivate: {}" with the reason its manifest cannot be read (the share
  // stays revoked).
  boost::asio::awaitable<Result<std::optional<std::string>>> reactivate(std::string share_id);
  // Every share, with the failures held for shares being created.
  boost::asio::awaitable<Result<std::vector<ShareSummary>>> list();

  // The share of `cid` cannot be served as it stands (a chunk file or its
  // manifest gone, cut short or undecodable; `reason` says which): when it
  // is active it becomes "error" with "share cannot be served: {reason}", a
  // WARN share_cannot_be_served is logged once, and it is withdrawn from the
  // swarm. Returns at once; the work runs in the background. Loop thread.
  void report_unservable(std::string cid, std::string reason);
  // The block store could not read a chunk file of the share of `cid`: a
  // lasting failure is report_unservable's; a passing one (descriptors
  // exhausted, an I/O error, access refused) is logged, WARN
  // share_chunk_read_failed, and changes nothing: that lookup alone was
  // answered "not held". Loop thread.
  void report_unreadable_chunk(std::string cid, const ChunkReadFailure& failure);
  // Ends the background work (the service's end).
  void stop() { tasks_.stop(); }

 private:
  // Register with the block store, then announce; failures are logged.
  boost::asio::awaitable<void> serve(ShareRegistration registration);
  // Unregister, then stop announcing; failures are logged.
  boost::asio::awaitable<void> withdraw(std::string cid);
  boost::asio::awaitable<void> stop_serving(std::string cid, std::string reason);
  // A share that failed after its rows were made: `failure` recorded as its
  // last error ("error"), with its files removed. `pass_failed`: its pass
  // failed (the files go first: on a full disk the record needs their room);
  // else its activation did, and it is recorded, and its files removed, only
  // while it is still "preparing". A record the database refuses is held
  // and written in the background.
  boost::asio::awaitable<void> record_failure(std::string share_id, std::string failure, bool pass_failed);

  std::shared_ptr<SharedRuntime> runtime_;
  std::shared_ptr<SwarmPort> swarm_;
  std::shared_ptr<SharePool> share_pool_;
  std::shared_ptr<UnrecordedShareFailures> unrecorded_ = std::make_shared<UnrecordedShareFailures>();
  p2p::TaskGroup tasks_;
};

}  // namespace velquin::daemon
