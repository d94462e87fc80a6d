/*
 * Runs manifest fetches for the swarm loop: cmd_fetch_manifest stores a ManifestFetchOp in
 * LoopState::manifest_fetches and starts a provider look-up, whose report fills the op's queue of
 * candidates. ask_next works through that queue one peer at a time. An op is busy while request_id
 * is set (a request is out, mapped back to the op in manifest_requests) or while asked_peer is set
 * (a dial or Identify is awaited). Swarm events for identification, unusable peers, dial failures
 * and request failures clear that state through move_on and ask again. Each ending shown goes
 * through complete_manifest_fetch, which erases the op and sends the reply; check_deadlines ends
 * ops whose caller left or whose deadline passed.
 */
#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/loop/transfer/provider_dial.hpp"
#include "base/log.hpp"

namespace velquin::daemon {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Maps the request id back to the op so on_manifest_request_failed can find it. Setting request_id
// makes ask_next and the identify handlers leave the op alone until that request ends.
void send_request(SwarmNode& node, LoopState& s, OpId op_id, ManifestFetchOp& op, const PeerId& peer) {
  const auto r = node.send_manifest_request(peer, op.cid, op.password_hash);
  s.manifest_requests.insert_or_assign(r, op_id);
  op.request_id = r;
}

// Asks the next candidate unless a request is out or a candidate is being
// identified; ends the fetch when none is left and the look-up has reported.
void ask_next(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.manifest_fetches.find(op_id);
  if (it == s.manifest_fetches.end()) return;
  auto& op = it->second;
  // Either field means an event is still due for the current candidate, and that event resumes the
  // queue; asking here would run two candidates at once.
  if (op.request_id || op.asked_peer) return;
  while (!op.providers.empty()) {
    const PeerId peer = op.providers.front();
    op.providers.pop_front();
    // tried_peers keeps a peer from being asked twice, whether it appears twice in one report or
    // again in a later one; a repeat is dropped without a new attempt.
    if (!op.tried_peers.insert(peer).second) continue;
    op.asked_peer = peer;
    // Kept for on_manifest_fetch_response: an error answer from a local-network peer moves on,
    // while one from a Kademlia provider ends the fetch.
    op.request_source = s.lan_peers.contains(peer) ? FetchPeerSource::Lan : FetchPeerSource::Provider;
    if (s.velquin_peers.contains(peer)) {
      send_request(node, s, op_id, op, peer);
      return;
    }
    // Not identified yet: asked once Identify shows a node of this system.
    if (s.connected_peers.contains(peer)) return;
    // Directly and through relays, all at once: the peer is passed over only
    // when all of these have failed (on_fetch_dial_failed).
    const auto record = op.record_addrs.find(peer);
    // Passes the record's own addresses, or an empty list when the look-up gave none for this
    // peer.
    const std::size_t dials =
        dial_provider(node, s, peer, record == op.record_addrs.end() ? std::vector<Multiaddr>{} : record->second, now);
    // dials_out counts the dials just started, and on_fetch_dial_failed lowers it on each failure.
    // With a direct dial and one circuit it is 2: the first failure leaves 1 and the op keeps
    // waiting.
    if (dials > 0) {
      op.dials_out = dials;
      return;
    }
    // No dial could start, so the peer is marked failed and unreachable, asked_peer is cleared,
    // and the loop goes straight on to the next candidate.
    op.last_error = "manifest request to " + peer.to_base58() + " failed: not reachable";
    op.unreachable = true;
    op.asked_peer.reset();
    op.request_source.reset();
  }
  // Until the look-up has reported, an empty queue just waits for it. Without a recorded failure,
  // the op is left for later providers or its deadline.
  if (op.lookup_done && op.last_error) {
    // Nobody could be reached: that is the end's name, the last failure its cause.
    ContextError error(ErrorKind::Unavailable, *op.last_error);
    // context keeps the last failure as the cause: what() reads "no provider available", while
    // full() still holds the dial error.
    if (op.unreachable) error = std::move(error).context("no provider available");
    complete_manifest_fetch(s, op_id, std::unexpected(std::move(error)));
  }
}

// The request of `op` is over without a manifest: remembers why and asks
// the next one. `unreachable`: no dial reached the peer.
void move_on(SwarmNode& node, LoopState& s, OpId op_id, std::string why, bool unreachable, TimePoint now) {
  auto it = s.manifest_fetches.find(op_id);
  if (it == s.manifest_fetches.end()) return;
  auto& op = it->second;
  // All per-candidate state is cleared because ask_next returns at once while request_id or
  // asked_peer is set. unreachable reflects only the latest candidate, so the final error is
  // wrapped only when that candidate could not be reached.
  op.request_id.reset();
  op.asked_peer.reset();
  op.request_source.reset();
  op.dials_out = 0;
  op.last_error = std::move(why);
  op.unreachable = unreachable;
  ask_next(node, s, op_id, now);
}

}  // namespace

// For example, 180 gives now + 180 s, and UINT64_MAX is cut to kCap (315,360,000 s), so neither
// the seconds count nor the time-point sum overflows.
TimePoint fetch_deadline(std::uint64_t request_timeout_secs, TimePoint now) {
  // Ten years is as far as any deadline needs to go and keeps the sum representable.
  constexpr std::uint64_t kCap = 10ull * 365 * 24 * 3600;
  return now + std::chrono::seconds(std::min(request_timeout_secs, kCap));
}

OpId cmd_fetch_manifest(SwarmNode& node, LoopState& s, std::string cid, std::string password_hash,
                        OneshotSender<Result<ShareManifest>> reply, TimePoint now) {
  const OpId op_id = s.next_op_id++;
  ManifestFetchOp op;
  op.reply = std::move(reply);
  op.cid = std::move(cid);
  op.password_hash = std::move(password_hash);
  op.deadline = fetch_deadline(s.request_timeout_secs, now);
  // The look-up's query id is keyed to this op in pending_kad so that its report can be matched
  // back to this fetch.
  const auto q = node.get_providers(op.cid, now);
  s.pending_kad.insert_or_assign(q, ManifestProviders{op_id});
  s.manifest_fetches.emplace(op_id, std::move(op));
  return op_id;
}

void on_manifest_fetch_providers(SwarmNode& node, LoopState& s, OpId op_id, const p2p::GetProvidersResult& result,
                                 TimePoint now) {
  auto it = s.manifest_fetches.find(op_id);
  if (it == s.manifest_fetches.end()) return;
  auto& op = it->second;
  // lookup_done is set before any branch so that ask_next may end the fetch once its queue runs
  // dry after a failure. busy is read before anything changes the op.
  op.lookup_done = true;
  const bool busy = op.request_id || op.asked_peer;
  if (!result) {
    // A failed look-up ends the fetch only when no candidate is in progress or queued; otherwise
    // those candidates still run and this error is not kept.
    if (!busy && op.providers.empty())
      complete_manifest_fetch(s, op_id,
                              fail(ErrorKind::Unavailable, "provider lookup failed: " + result.error().debug_string()));
    return;
  }
  if (std::holds_alternative<p2p::FinishedWithNoAdditionalRecord>(*result)) {
    if (!busy && op.providers.empty()) {
      complete_manifest_fetch(s, op_id, fail(ErrorKind::Unavailable, "no provider available"));
    }
    return;
  }
  // Local-network providers first, then the others in the order found,
  // those that failed this share lately last.
  const auto& records = std::get<p2p::FoundProviders>(*result).providers;
  std::vector<PeerId> found;
  for (const auto& p : records) found.push_back(p.id);
  // A peer reported again gets its latest addresses. Ordered peers go behind those already queued,
  // and ask_next does nothing while a candidate is in progress.
  for (auto& [peer, addrs] : record_addrs_of(records)) op.record_addrs.insert_or_assign(peer, std::move(addrs));
  for (auto& p : order_providers(s, op.cid, found, now)) op.providers.push_back(std::move(p));
  ask_next(node, s, op_id, now);
}

void on_manifest_fetch_response(SwarmNode& node, LoopState& s, OpId op_id, ManifestResponse response, TimePoint now) {
  auto it = s.manifest_fetches.find(op_id);
  if (it == s.manifest_fetches.end()) return;
  auto& op = it->second;
  if (response.error) {
    std::string text = "remote manifest error: " + *response.error;
    // A local-network refusal moves on like a failed request, with unreachable false, so the final
    // error keeps this text unwrapped.
    if (op.request_source == FetchPeerSource::Lan) {
      move_on(node, s, op_id, std::move(text), false, now);
      return;
    }
    // The provider refused this cid with this password: asked again, it refuses again.
    complete_manifest_fetch(s, op_id, fail(ErrorKind::InvalidArgument, std::move(text)));
    return;
  }
  // When the answer has neither a manifest nor an error, the fetch ends as Unavailable without
  // asking the remaining candidates.
  if (!response.manifest) {
    complete_manifest_fetch(s, op_id, fail(ErrorKind::Unavailable, "response missing manifest"));
    return;
  }
  // The manifest must hash to the cid asked for; on a mismatch the fetch ends with the
  // verification error itself, logged with the op id.
  if (auto v = verify_manifest_cid(*response.manifest, op.cid); !v) {
    VQ_LOG(Warn, kSwarmLoopTarget, "manifest_cid_mismatch", {"op_id", num(op_id)}, {"error", v.error().what()});
    complete_manifest_fetch(s, op_id, std::unexpected(std::move(v.error())));
    return;
  }
  complete_manifest_fetch(s, op_id, std::move(*response.manifest));
}

void on_manifest_request_failed(SwarmNode& node, LoopState& s, p2p::OutboundRequestId request, std::string detail,
                                TimePoint now) {
  auto r = s.manifest_requests.find(request);
  if (r == s.manifest_requests.end()) return;
  const OpId op_id = r->second;
  s.manifest_requests.erase(r);
  auto it = s.manifest_fetches.find(op_id);
  // The request is forgotten either way. A failure for a request that is no longer the op's
  // current one, because the op already moved on, changes nothing.
  if (it == s.manifest_fetches.end() || it->second.request_id != request) return;
  const std::string peer = it->second.asked_peer ? it->second.asked_peer->to_base58() : std::string("peer");
  move_on(node, s, op_id, "manifest request to " + peer + " failed: " + detail, false, now);
}

void on_fetch_peer_identified(SwarmNode& node, LoopState& s, const PeerId& peer) {
  // Ids are gathered first and the requests sent in a second pass, so the map is not changed under
  // the loop. Ops that already have a request out are not asked again.
  std::vector<OpId> ready;
  for (const auto& [id, op] : s.manifest_fetches)
    if (!op.request_id && op.asked_peer == peer) ready.push_back(id);
  for (auto id : ready) {
    auto& op = s.manifest_fetches.at(id);
    send_request(node, s, id, op, peer);
  }
}

void on_fetch_peer_unusable(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& why, TimePoint now) {
  // Two passes are needed because move_on can end a fetch and erase it from the map. This failure
  // does not count as unreachable, so a fetch that ends here ends with its own text.
  std::vector<OpId> waiting;
  for (const auto& [id, op] : s.manifest_fetches)
    if (!op.request_id && op.asked_peer == peer) waiting.push_back(id);
  for (auto id : waiting) {
    move_on(node, s, id, "manifest request to " + peer.to_base58() + " failed: " + why, false, now);
  }
}

void on_fetch_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& why, TimePoint now) {
  std::vector<OpId> waiting;
  for (auto& [id, op] : s.manifest_fetches) {
    if (op.request_id || op.asked_peer != peer) continue;
    // Another dial to the peer (through a relay, or directly) may still connect.
    if (op.dials_out > 1) {
      // For example, with dials_out at 2 this failure leaves 1 and records the latest cause; the
      // next failure for the peer moves the op on with unreachable true.
      --op.dials_out;
      op.last_error = "manifest request to " + peer.to_base58() + " failed: " + why;
      continue;
    }
    waiting.push_back(id);
  }
  for (auto id : waiting) {
    move_on(node, s, id, "manifest request to " + peer.to_base58() + " failed: " + why, true, now);
  }
}

void complete_manifest_fetch(LoopState& s, OpId op_id, Result<ShareManifest> result) {
  auto it = s.manifest_fetches.find(op_id);
  if (it == s.manifest_fetches.end()) return;
  // The sender is taken out before erase destroys the op and used only afterwards, so the op is
  // already gone when the result is delivered.
  auto reply = std::move(it->second.reply);
  s.manifest_fetches.erase(it);
  reply.send(std::move(result));
}

void check_deadlines(SwarmNode& node, LoopState& s, TimePoint now) {
  // During the startup grace, deadlines are not enforced, but an op whose receiver is closed is
  // still ended as Cancelled. A deadline equal to now counts as passed.
  const bool in_grace = now < s.startup_grace_until;
  std::vector<std::pair<OpId, bool>> stale;
  for (const auto& [id, op] : s.manifest_fetches) {
    const bool gone = op.reply.is_closed();
    if (gone || (!in_grace && op.deadline <= now)) stale.emplace_back(id, gone);
  }
  // Stale ops are collected first because completing one erases it from the map being scanned.
  for (auto [id, gone] : stale) {
    const char* reason = gone ? "manifest_fetch_cancelled" : "manifest_fetch_timeout";
    VQ_LOG(Warn, kSwarmLoopTarget, "manifest_fetch_stale", {"op_id", num(id)}, {"reason", reason});
    complete_manifest_fetch(s, id, fail(gone ? ErrorKind::Cancelled : ErrorKind::Unavailable, reason));
  }
  check_download_deadlines(node, s, now);
}

}  // namespace velquin::daemon
