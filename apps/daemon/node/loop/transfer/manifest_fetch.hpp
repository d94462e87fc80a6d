// Manifest fetches of the swarm loop: the providers of a cid are found on
// Kademlia (those of the local network asked first) and asked one after
// another for the manifest, each with the password hash; the manifest that
// comes back must hash to the cid.
//
// The password hash only goes to a peer whose Identify showed a node of this
// system (LoopState::velquin_peers): a provider not identified yet is dialed
// and asked once it is (on_fetch_peer_identified), and one that turns out
// unusable is passed over (on_fetch_peer_unusable). A provider is dialed
// directly and through every relay at once; it is passed over only when
// every one of those dials failed (on_fetch_dial_failed). A request that
// fails without an answer, and an error answer from a local-network peer,
// move on to the next candidate at once; when every candidate failed the
// fetch ends instead of waiting for its deadline: with "no provider
// available" (the last failure its cause) when none could be reached, with
// the last error answer otherwise. An error answer from a provider found on
// Kademlia ends the fetch ("remote manifest error: "). The errors are of
// kind Unavailable (nobody could serve the manifest now), but that refusal
// (InvalidArgument: asked again, the provider refuses again) and the end of
// a fetch whose caller stopped waiting (Cancelled).
//
//   cmd_fetch_manifest(node, state, cid, password_hash, reply, now);
//   // swarm events: on_manifest_fetch_providers, on_manifest_fetch_response, ...
//   check_deadlines(node, state, now);   // every 2 s
//
// Thread: the swarm task. Cancel: never suspends.
#pragma once

#include "apps/daemon/node/loop/transfer/transfer_limits.hpp"

namespace velquin::daemon {

// now + request_timeout_secs, capped where an instant can no longer hold it.
TimePoint fetch_deadline(std::uint64_t request_timeout_secs, TimePoint now);

// (cmd_fetch_manifest: loop_steps.hpp.)
// The first report of a fetch's provider look-up.
void on_manifest_fetch_providers(SwarmNode& node, LoopState& s, OpId op_id, const p2p::GetProvidersResult& result,
                                 TimePoint now);
// The answer to the fetch's request.
void on_manifest_fetch_response(SwarmNode& node, LoopState& s, OpId op_id, ManifestResponse response, TimePoint now);
// The fetch's request `request` failed without an answer (time-out, closed
// connection, protocol refused). Nothing happens for an unknown request.
void on_manifest_request_failed(SwarmNode& node, LoopState& s, p2p::OutboundRequestId request, std::string detail,
                                TimePoint now);
// `peer` was identified as a node of this system: fetches waiting for it send their request.
void on_fetch_peer_identified(SwarmNode& node, LoopState& s, const PeerId& peer);
// `peer` cannot be asked (not of this system, or not reachable): fetches
// waiting for it move on.
void on_fetch_peer_unusable(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& why, TimePoint now);
// A dial to `peer` failed: fetches waiting for it move on once the last of
// the dials they started for it has failed.
void on_fetch_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& why, TimePoint now);

// Ends the fetch with `result`; nothing happens when it is gone.
void complete_manifest_fetch(LoopState& s, OpId op_id, Result<ShareManifest> result);

// (check_deadlines, the 2-second housekeeping of both kinds: loop_steps.hpp.)

}  // namespace velquin::daemon
