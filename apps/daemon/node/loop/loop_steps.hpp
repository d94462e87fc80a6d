// What the swarm loop hands its sources to, one function per concern, each
// working on the loop's tables and node with exclusive access:
//
//   commands      loop_commands.cpp     dispatch_command, refresh_providers
//   events        loop_events.cpp       handle_swarm_event
//   operations    manifest_fetch.cpp, download_op.cpp  cmd_fetch_manifest, cmd_run_download, check_deadlines
//   housekeeping  housekeeping.cpp      trim_connections, the relay reservations, forget_dialed_circuits
//
// `now` is the loop clock's instant, read once per step.
// Thread: the swarm task. Only handle_swarm_event suspends (to take the
// runtime's lock); the rest never waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "apps/daemon/node/loop/loop_state.hpp"
#include "core/app/shared_runtime.hpp"

namespace velquin::daemon {

// Drops the outcome of a call whose failure changes nothing for its caller
// (a dial the next tick tries again, a disconnect of a peer already gone).
template <class T>
void ignore_outcome(const Result<T>&) {}

// ---- commands
void dispatch_command(SwarmNode& node, LoopState& s, SwarmCommand command, TimePoint now);
// Announces every provided cid again, skipping one whose previous
// announcement is still running.
void refresh_providers(SwarmNode& node, LoopState& s, TimePoint now);

// ---- events
boost::asio::awaitable<void> handle_swarm_event(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                                VelquinSwarmEvent event, TimePoint now);

// ---- manifest fetches and chunk downloads (manifest_fetch.hpp, download_op.hpp); each returns its op id
OpId cmd_fetch_manifest(SwarmNode& node, LoopState& s, std::string cid, std::string password_hash,
                        OneshotSender<Result<ShareManifest>> reply, TimePoint now);
OpId cmd_run_download(SwarmNode& node, LoopState& s, std::string cid, std::int64_t task_id,
                      std::vector<std::uint64_t> missing_chunks, std::vector<std::string> chunk_cids, ReplyTo reply,
                      TimePoint now);
// Stale fetches, stale downloads, stalled wants, missing or unreachable providers.
void check_deadlines(SwarmNode& node, LoopState& s, TimePoint now);

// ---- housekeeping
// Relays the node keeps reservations with (accepted and outstanding together).
inline constexpr std::size_t kRelayTarget = 3;
// An outstanding reservation request is given up after this long.
inline constexpr std::chrono::seconds kRelayReservationTimeout{60};

void trim_connections(SwarmNode& node, LoopState& s, TimePoint now);
void maybe_request_relay_reservations(SwarmNode& node, LoopState& s, TimePoint now);
// Gives up outstanding reservation requests older than kRelayReservationTimeout
// (their listeners removed) and asks further candidates in their place.
void expire_relay_reservations(SwarmNode& node, LoopState& s, TimePoint now);
// A relay accepted (or renewed) our reservation: it counts as active.
void on_relay_reservation_accepted(LoopState& s, const PeerId& relay, bool renewal);
// Removes every address naming `peer` (as relay or as target).
void forget_dialed_circuits(std::set<std::string>& dialed_circuits, const PeerId& peer);

}  // namespace velquin::daemon
