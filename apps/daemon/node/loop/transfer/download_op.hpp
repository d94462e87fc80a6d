// Chunk downloads of the swarm loop: a provider is found (a connected peer of
// the local network first, then Kademlia), up to kWantWindow Bitswap wants
// run at a time, stalled wants are asked again, an unreachable provider is
// redialed or replaced at most every kProviderRequeryEvery, and the download
// ends exactly once: every chunk written, an error, its deadline, or its
// caller gone.
//
//   auto op = cmd_run_download(node, state, cid, task_id, missing, chunk_cids, reply, now);
//   // swarm events: on_download_providers(...), then try_start_bitswap_queries(...)
//   // every 2 s: check_deadlines(node, state, now)   (manifest_fetch.hpp)
//
// Thread: the swarm task. Cancel: never suspends.
#pragma once

#include "apps/daemon/node/loop/transfer/transfer_limits.hpp"

namespace velquin::daemon {

// now + min(max(kSecsPerChunk × missing + kDeadlineSlackSecs, request_timeout_secs), kMaxDownloadDeadlineSecs).
TimePoint download_deadline(std::uint64_t missing, std::uint64_t request_timeout_secs, TimePoint now);

// (cmd_run_download: loop_steps.hpp.)

// The first report of a download's provider look-up.
void on_download_providers(SwarmNode& node, LoopState& s, OpId op_id, const p2p::GetProvidersResult& result,
                           TimePoint now);

// Failover between the providers of a download. A provider is given up
// when every dial started to it failed (on_provider_dial_failed), when it
// sends a block that fails its CID check (on_unwanted_block, for the rest
// of the download), or when its wants keep failing (drop_download_provider);
// the next provider the look-up found is used at once (use_next_provider),
// else a new look-up starts. With every provider found given up the
// download ends with "no provider available", the last reason as its cause.
// Providers that failed a share lately come last in later look-ups of it
// (note_failed_provider, order_providers).
void note_failed_provider(LoopState& s, const std::string& cid, const PeerId& peer, TimePoint now);
std::deque<PeerId> order_providers(const LoopState& s, const std::string& cid, const std::vector<PeerId>& found,
                                   TimePoint now);
void use_next_provider(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now);
// Dials the op's unconnected provider through the relays and directly; the
// number of dials started, kept in the op's dials_out.
std::size_t dial_download_provider(SwarmNode& node, LoopState& s, ChunkDownloadOp& op, TimePoint now);
// A dial to `peer` failed while it was not connected.
void on_provider_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& error,
                             TimePoint now);
// Bitswap received a block from `from` that no want asked for (`cid` its
// CID, nothing when unreadable).
void on_unwanted_block(SwarmNode& node, LoopState& s, const PeerId& from, const std::optional<p2p::Cid>& cid,
                       TimePoint now);

// Redials `peer` at its local-network addresses (lan_peers), each with
// /p2p/<peer> so that a failed dial names the peer, and remembers the dials
// in lan_redials. False when no dial started.
bool redial_lan_peer(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now);
// A dial to `peer` failed while it was not connected: when it was the last
// local-network redial still out, the peer's downloads turn to relays, else
// to a new provider look-up (lan_redial_failed).
void on_lan_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now);
// Downloads kept waiting on `peer` that its local-network addresses did not
// bring back: dialed through the relays, else the provider is given up (for
// now; a look-up may return it) and a new look-up starts.
void lan_redial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now);

// Runs after every swarm event: fills the windows of downloads whose provider
// is connected and ends those with nothing left to fetch.
void try_start_bitswap_queries(SwarmNode& node, LoopState& s, TimePoint now);
// Sends wants until kWantWindow are out (counting received chunks still
// being stored) or nothing is pending. A chunk
// without a usable identifier ends the download with an error naming it.
void fill_bitswap_window(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now);

// Ends the download: its wants are cancelled and their ids forgotten, the
// provider loses its DownloadProvider tag, the result goes to the caller.
// Nothing happens when the op is gone.
void complete_download(SwarmNode& node, LoopState& s, OpId op_id, Result<void> result);
void complete_download_with_cancel(SwarmNode& node, LoopState& s, OpId op_id, ContextError error);

// A want of the download failed (the asked peers answered DONT_HAVE or went
// away): its chunk goes back to the queue and, while the provider is
// connected, is asked again; after kMaxWantFailuresInARow in a row the
// provider is given up (drop_download_provider). Without a connected provider
// the chunk waits for one and the failure is not held against anybody.
void on_download_want_failed(SwarmNode& node, LoopState& s, p2p::BitswapQueryId query, p2p::BitswapFailure why,
                             std::string_view reason, TimePoint now);
// Bitswap had nobody to ask for a want of the op while its provider counts
// as connected: no want is sent for a while (kNoPeerRetryFirst, doubling each
// round), logged once; when the wait has reached kNoPeerRetryMax the
// provider's connection is closed, to be dialed anew.
void wait_for_bitswap_peer(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now);
// Something arrived for the download (a block, or bytes from its provider):
// its wants are not stalled and the deadline counts from now. A wait for a
// Bitswap peer goes on (only a new connection ends it).
void note_download_progress(LoopState& s, OpId op_id, TimePoint now);
// Gives up the op's provider for the rest of the download and turns to the
// next one: a connected local-network peer, else a new look-up (at most every
// kProviderRequeryEvery; check_deadlines asks again later otherwise).
void drop_download_provider(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now);

// The 2-second housekeeping of the downloads (check_deadlines steps 3 to 5).
void check_download_deadlines(SwarmNode& node, LoopState& s, TimePoint now);

}  // namespace velquin::daemon
