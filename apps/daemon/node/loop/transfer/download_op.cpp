#include "apps/daemon/node/loop/transfer/download_op.hpp"

#include <algorithm>

#include "apps/daemon/node/loop/transfer/provider_dial.hpp"
#include "base/log.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string snum(std::int64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

bool is_connected(const LoopState& s, const PeerId& p) { return s.connected_peers.contains(p); }

// Sets `peer` as the op's provider and tags it; connected or not as the loop knows it.
void set_provider(LoopState& s, ChunkDownloadOp& op, const PeerId& peer) {
  op.provider = peer;
  op.provider_connected = is_connected(s, peer);
  add_peer_tag(s, peer, PeerTag::DownloadProvider);
}

void start_provider_lookup(SwarmNode& node, LoopState& s, OpId op_id, const std::string& cid, TimePoint now) {
  const auto q = node.get_providers(cid, now);
  s.pending_kad.insert_or_assign(q, DownloadProviders{op_id});
}

// How long a provider that failed a share is tried last for it.
constexpr std::chrono::minutes kFailedProviderMemory{30};
// Dials to a provider that neither connected nor failed in this time count as failed.
constexpr std::chrono::seconds kProviderDialsGiveUp{30};

// The download's end when no provider is left: the reason, with why the last one was given up.
// A last provider given up for its DONT_HAVE answers does not have the
// file (revoked, deleted or lost there): that is said as it is.
ContextError no_provider_error(const ChunkDownloadOp& op) {
  if (op.last_error && op.last_error->kind() == ErrorKind::NotFound) return *op.last_error;
  return ContextError(op.last_error ? op.last_error->what() : "every provider found was given up")
      .context("no provider available");
}

// Dials the op's unconnected provider where the latest look-up's record
// says and through the relays (dial_provider); returns the number of dials
// started (their failures come back as outgoing connection errors,
// on_provider_dial_failed).
std::size_t dial_download_provider_impl(SwarmNode& node, LoopState& s, ChunkDownloadOp& op, TimePoint now) {
  const PeerId provider = *op.provider;
  const auto record = op.record_addrs.find(provider);
  std::string direct_error;
  const std::size_t started =
      dial_provider(node, s, provider, record == op.record_addrs.end() ? std::vector<Multiaddr>{} : record->second, now,
                    &direct_error);
  if (!direct_error.empty())
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_dial_failed", {"peer", provider.to_base58()},
           {"error", direct_error});
  op.dials_out = started;
  op.dials_started = now;
  return started;
}

// Leaves the op without a provider: its tag goes, the failure is noted for
// later look-ups of the share, and `why` is kept as the cause.
void clear_provider(LoopState& s, ChunkDownloadOp& op, ContextError why, TimePoint now) {
  const PeerId old = *op.provider;
  note_failed_provider(s, op.cid, old, now);
  op.last_error = std::move(why);
  op.provider.reset();
  op.provider_connected = false;
  op.dials_out = 0;
  op.failures_in_a_row = 0;
  remove_peer_tag(s, old, PeerTag::DownloadProvider);
}

// Gives the op's provider up for this download: it is not asked again, and
// the wants that went to it alone go back to the queue for the next one.
void give_up_provider(SwarmNode& node, LoopState& s, ChunkDownloadOp& op, std::string why, TimePoint now) {
  op.dropped_providers.insert(*op.provider);
  for (const auto& [q, want] : op.inflight) {
    s.bitswap_queries.erase(q);
    node.bitswap_cancel(q);
    op.pending.push_back(want.chunk_index);
  }
  op.inflight.clear();
  clear_provider(s, op, ContextError(std::move(why)), now);
}

}  // namespace

std::size_t dial_download_provider(SwarmNode& node, LoopState& s, ChunkDownloadOp& op, TimePoint now) {
  const std::size_t started = dial_download_provider_impl(node, s, op, now);
  // The provider's connection is gone, perhaps because it moved: its record
  // is looked up again beside the redial, and on_download_providers dials
  // wherever the record now says.
  if (started > 0 && (!op.last_provider_query || now - *op.last_provider_query >= kProviderRequeryEvery)) {
    for (const auto& [id, o] : s.download_ops) {
      if (&o != &op) continue;
      op.last_provider_query = now;
      start_provider_lookup(node, s, id, op.cid, now);
      break;
    }
  }
  return started;
}

void note_failed_provider(LoopState& s, const std::string& cid, const PeerId& peer, TimePoint now) {
  auto& failed = s.failed_providers[cid];
  std::erase_if(failed, [now](const auto& kv) { return now - kv.second > kFailedProviderMemory; });
  failed.insert_or_assign(peer, now);
}

std::deque<PeerId> order_providers(const LoopState& s, const std::string& cid, const std::vector<PeerId>& found,
                                   TimePoint now) {
  const auto failed = s.failed_providers.find(cid);
  const auto failed_lately = [&](const PeerId& p) {
    if (failed == s.failed_providers.end()) return false;
    auto f = failed->second.find(p);
    return f != failed->second.end() && now - f->second <= kFailedProviderMemory;
  };
  std::deque<PeerId> out;
  const auto add = [&](auto&& keep) {
    for (const auto& p : found)
      if (keep(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add([&](const PeerId& p) { return s.lan_peers.contains(p) && !failed_lately(p); });
  add([&](const PeerId& p) { return !failed_lately(p); });
  add([&](const PeerId&) { return true; });
  return out;
}

void use_next_provider(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end() || it->second.provider) return;
  auto& op = it->second;
  while (!op.candidates.empty()) {
    const PeerId next = op.candidates.front();
    op.candidates.pop_front();
    if (op.dropped_providers.contains(next)) continue;
    set_provider(s, op, next);
    if (op.provider_connected) {
      VQ_LOG(Info, kSwarmLoopTarget, "download_provider_already_connected", {"peer", next.to_base58()});
      fill_bitswap_window(node, s, op_id, now);
      return;
    }
    const std::size_t dials = dial_download_provider_impl(node, s, op, now);
    VQ_LOG(Info, kSwarmLoopTarget, "download_provider_dialing", {"peer", next.to_base58()},
           {"dialed", flag(dials > 0)});
    if (dials > 0) return;
    clear_provider(s, op, ContextError("provider " + next.to_base58() + " unreachable: no dial could start"), now);
  }
  // Nobody left to try: a new look-up, at most every kProviderRequeryEvery
  // (check_download_deadlines starts it otherwise).
  if (!op.last_provider_query || now - *op.last_provider_query >= kProviderRequeryEvery) {
    op.last_provider_query = now;
    start_provider_lookup(node, s, op_id, op.cid, now);
  }
}

void on_provider_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, const std::string& error,
                             TimePoint now) {
  std::vector<OpId> lost;
  for (auto& [id, op] : s.download_ops) {
    if (op.provider != peer || op.provider_connected || op.dials_out == 0) continue;
    if (--op.dials_out == 0) lost.push_back(id);
  }
  for (auto id : lost) {
    auto& op = s.download_ops.at(id);
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_unreachable", {"op_id", num(id)}, {"task_id", snum(op.task_id)},
           {"peer", peer.to_base58()}, {"error", error});
    clear_provider(s, op, ContextError("provider " + peer.to_base58() + " unreachable: " + error), now);
    use_next_provider(node, s, id, now);
  }
}

void on_unwanted_block(SwarmNode& node, LoopState& s, const PeerId& from, const std::optional<p2p::Cid>& cid,
                       TimePoint now) {
  const std::string text = cid ? cid->to_string() : std::string();
  std::vector<OpId> lied;
  for (const auto& [id, op] : s.download_ops) {
    if (op.provider != from) continue;
    // A block of the share that came late (its want had ended) is no lie.
    if (cid && std::find(op.chunk_cids.begin(), op.chunk_cids.end(), text) != op.chunk_cids.end()) continue;
    lied.push_back(id);
  }
  for (auto id : lied) {
    auto& op = s.download_ops.at(id);
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_sent_wrong_block", {"op_id", num(id)},
           {"task_id", snum(op.task_id)}, {"peer", from.to_base58()},
           {"block", cid ? text : std::string("unreadable")});
    give_up_provider(node, s, op, "provider " + from.to_base58() + " sent a block that fails its CID check", now);
    use_next_provider(node, s, id, now);
  }
}

TimePoint download_deadline(std::uint64_t missing, std::uint64_t request_timeout_secs, TimePoint now) {
  // Saturating: a huge count or time-out still ends at the cap.
  const std::uint64_t per_chunk =
      missing > (kMaxDownloadDeadlineSecs / kSecsPerChunk) ? kMaxDownloadDeadlineSecs : missing * kSecsPerChunk;
  const std::uint64_t secs =
      std::min(std::max(per_chunk + kDeadlineSlackSecs, request_timeout_secs), kMaxDownloadDeadlineSecs);
  return now + std::chrono::seconds(secs);
}

OpId cmd_run_download(SwarmNode& node, LoopState& s, std::string cid, std::int64_t task_id,
                      std::vector<std::uint64_t> missing, std::vector<std::string> chunk_cids,
                      OneshotSender<Result<void>> reply, TimePoint now) {
  const OpId op_id = s.next_op_id++;
  ChunkDownloadOp op;
  op.reply = std::move(reply);
  op.cid = std::move(cid);
  op.task_id = task_id;
  op.deadline = download_deadline(missing.size(), s.request_timeout_secs, now);
  op.total = missing.size();
  op.pending.assign(missing.begin(), missing.end());
  op.chunk_cids = std::move(chunk_cids);

  // A peer of the local network first: a connected one, else the first one, redialed.
  const PeerId* lan = nullptr;
  for (const auto& [peer, _] : s.lan_peers) {
    if (is_connected(s, peer)) {
      lan = &peer;
      break;
    }
  }
  if (lan) {
    set_provider(s, op, *lan);
    VQ_LOG(Info, kSwarmLoopTarget, "chunk_download_using_lan_peer", {"task_id", snum(task_id)},
           {"lan_peer", lan->to_base58()});
  } else if (!s.lan_peers.empty()) {
    const PeerId peer = s.lan_peers.begin()->first;
    set_provider(s, op, peer);
    if (redial_lan_peer(node, s, peer, now)) {
      VQ_LOG(Info, kSwarmLoopTarget, "chunk_download_redialing_lan_peer", {"task_id", snum(task_id)},
             {"lan_peer", peer.to_base58()});
    } else {
      // Nothing to wait for: the look-up below picks the provider.
      op.provider.reset();
      remove_peer_tag(s, peer, PeerTag::DownloadProvider);
    }
  }
  start_provider_lookup(node, s, op_id, op.cid, now);
  const bool fill = op.provider_connected;
  s.download_ops.emplace(op_id, std::move(op));
  if (fill) fill_bitswap_window(node, s, op_id, now);
  return op_id;
}

void on_download_providers(SwarmNode& node, LoopState& s, OpId op_id, const p2p::GetProvidersResult& result,
                           TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) return;
  auto& op = it->second;
  if (!result) {
    if (!op.provider)
      complete_download(node, s, op_id, fail("provider lookup failed: " + result.error().debug_string()));
    return;
  }
  if (std::holds_alternative<p2p::FinishedWithNoAdditionalRecord>(*result)) {
    if (op.provider) return;
    if (op.last_error) complete_download(node, s, op_id, std::unexpected(no_provider_error(op)));
    else complete_download(node, s, op_id, fail("no provider found"));
    return;
  }
  // The providers found, in the order to try them (the local network first,
  // those that failed this share lately last), less those given up.
  const auto& records = std::get<p2p::FoundProviders>(*result).providers;
  bool provider_moved = false;
  for (auto& [peer, addrs] : record_addrs_of(records)) {
    auto& known = op.record_addrs[peer];
    if (peer == op.provider && !known.empty() && !addrs.empty() && addrs != known) provider_moved = true;
    known = std::move(addrs);
  }
  std::vector<PeerId> found;
  for (const auto& p : records)
    if (!op.dropped_providers.contains(p.id) && p.id != op.provider) found.push_back(p.id);
  op.candidates = order_providers(s, op.cid, found, now);
  if (op.provider) {
    // Kept for when this one fails; while it is being redialed, also where
    // its record now says, when that changed (it moved).
    if (provider_moved && !op.provider_connected) {
      op.dials_out += dial_provider(node, s, *op.provider, op.record_addrs[*op.provider], now);
      VQ_LOG(Info, kSwarmLoopTarget, "download_provider_dialing_new_addresses", {"op_id", num(op_id)},
             {"peer", op.provider->to_base58()});
    }
    return;
  }
  if (op.candidates.empty()) {
    // Every provider found was given up for this download: it ends now, not at its deadline.
    complete_download(node, s, op_id, std::unexpected(no_provider_error(op)));
    return;
  }
  use_next_provider(node, s, op_id, now);
}

bool redial_lan_peer(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now) {
  auto lan = s.lan_peers.find(peer);
  if (lan == s.lan_peers.end()) return false;
  std::size_t started = 0;
  for (const auto& a : lan->second) {
    node.add_peer_address(peer, a, now);
    if (auto d = node.dial(a.with_p2p(peer)); d) ++started;  // one refused at once is simply not counted
  }
  if (started == 0) {
    s.lan_redials.erase(peer);
    return false;
  }
  s.lan_redials.insert_or_assign(peer, LanRedial{started, now});
  return true;
}

void on_lan_dial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now) {
  auto r = s.lan_redials.find(peer);
  if (r == s.lan_redials.end()) return;
  if (--r->second.outstanding > 0) return;
  s.lan_redials.erase(r);
  lan_redial_failed(node, s, peer, now);
}

void lan_redial_failed(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now) {
  std::vector<OpId> lost;
  for (auto& [id, op] : s.download_ops) {
    if (op.provider != peer || op.provider_connected) continue;
    if (dial_download_provider_impl(node, s, op, now) > 0) continue;
    VQ_LOG(Warn, kSwarmLoopTarget, "provider_lost_starting_new_dht_query", {"task_id", snum(op.task_id)},
           {"peer_id", peer.to_base58()});
    clear_provider(
        s, op, ContextError("provider " + peer.to_base58() + " unreachable: its local-network addresses failed"), now);
    lost.push_back(id);
  }
  // The next provider found, else a new look-up at once.
  for (auto id : lost) {
    auto& op = s.download_ops.at(id);
    if (op.candidates.empty()) op.last_provider_query.reset();
    use_next_provider(node, s, id, now);
  }
}

void try_start_bitswap_queries(SwarmNode& node, LoopState& s, TimePoint now) {
  std::vector<OpId> fill, done;
  for (const auto& [id, op] : s.download_ops) {
    const bool ready = op.provider && op.provider_connected;
    if (!op.pending.empty() && !ready) {
      VQ_LOG(Debug, kSwarmLoopTarget, "download_op_waiting_for_provider", {"op_id", num(id)},
             {"task_id", snum(op.task_id)}, {"provider", op.provider ? op.provider->to_base58() : std::string("none")},
             {"provider_connected", flag(op.provider_connected)}, {"pending", num(op.pending.size())},
             {"inflight", num(op.inflight.size())});
    }
    if (ready && !op.pending.empty()) fill.push_back(id);
    if (ready && op.pending.empty() && op.inflight.empty() && op.writing == 0) done.push_back(id);
  }
  for (auto id : fill) fill_bitswap_window(node, s, id, now);
  for (auto id : done) complete_download(node, s, id, {});
}

void fill_bitswap_window(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) return;
  auto& op = it->second;
  if (op.retry_at && now < *op.retry_at) return;  // Bitswap had nobody to ask: waits
  bool sent = false;
  while (op.inflight.size() + op.writing < kWantWindow && !op.pending.empty()) {
    const std::uint64_t index = op.pending.front();
    std::optional<p2p::Cid> cid;
    if (index < op.chunk_cids.size()) cid = p2p::Cid::parse(op.chunk_cids[index]);
    if (!cid) {
      // Skipping it would end the download "successfully" with a hole in the file.
      std::string what = "chunk " + num(index) + " of download task " + snum(op.task_id);
      what += index < op.chunk_cids.size() ? " has an unusable chunk identifier \"" + op.chunk_cids[index] + "\""
                                           : " has no chunk identifier (" + num(op.chunk_cids.size()) + " listed)";
      complete_download_with_cancel(node, s, op_id, ContextError(std::move(what)));
      return;
    }
    op.pending.pop_front();
    // From the provider alone: a block wanted from every connected peer
    // comes from each of them that has it.
    const auto q = op.provider ? node.bitswap_get_from(*cid, *op.provider) : node.bitswap_get(*cid);
    VQ_LOG(Debug, kSwarmLoopTarget, "bitswap_query_dispatched", {"task_id", snum(op.task_id)},
           {"chunk_index", num(index)}, {"chunk_cid_str", op.chunk_cids[index]});
    op.inflight.insert_or_assign(q, InflightWant{index, now});
    s.bitswap_queries.insert_or_assign(q, op_id);
    sent = true;
  }
  // Said when the window changed, not at every refill that finds it full.
  if (sent) {
    VQ_LOG(Info, kSwarmLoopTarget, "bitswap_window_status", {"task_id", snum(op.task_id)},
           {"inflight", num(op.inflight.size())}, {"pending", num(op.pending.size())}, {"completed", num(op.completed)},
           {"total", num(op.total)});
  }
}

void complete_download(SwarmNode& node, LoopState& s, OpId op_id, Result<void> result) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) return;
  ChunkDownloadOp op = std::move(it->second);
  s.download_ops.erase(it);
  for (const auto& [q, _] : op.inflight) {
    s.bitswap_queries.erase(q);
    node.bitswap_cancel(q);
  }
  if (op.provider) remove_peer_tag(s, *op.provider, PeerTag::DownloadProvider);
  if (op.writing > 0) {
    s.ending_downloads.insert_or_assign(op_id, EndingDownload{std::move(op.reply), std::move(result), op.writing});
    return;
  }
  op.reply.send(std::move(result));
}

void complete_download_with_cancel(SwarmNode& node, LoopState& s, OpId op_id, ContextError error) {
  complete_download(node, s, op_id, std::unexpected(std::move(error)));
}

void on_download_want_failed(SwarmNode& node, LoopState& s, p2p::BitswapQueryId query, p2p::BitswapFailure why,
                             std::string_view reason, TimePoint now) {
  auto q = s.bitswap_queries.find(query);
  if (q == s.bitswap_queries.end()) return;
  const OpId op_id = q->second;
  s.bitswap_queries.erase(q);
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) return;
  auto& op = it->second;
  auto w = op.inflight.find(query);
  if (w == op.inflight.end()) return;
  const std::uint64_t index = w->second.chunk_index;
  op.inflight.erase(w);
  op.pending.push_back(index);
  const bool nobody = why == p2p::BitswapFailure::NoPeers;
  // With no provider connected the want failed because nobody could be
  // asked: asking again would fail at once, over and over until the
  // deadline, and it says nothing against the provider. The chunk waits for
  // the provider's connection (try_start_bitswap_queries).
  if (nobody && op.provider && op.provider_connected) {
    // Bitswap has nobody to ask while the loop counts the provider as
    // connected: its peers have just gone before the loop has seen the
    // connection close, or Bitswap gave the provider up (a stream that could
    // not be written) until it connects anew. The chunks wait, longer each
    // round, and are asked again; the wait is said once, not per want.
    wait_for_bitswap_peer(node, s, op_id, now);
    return;
  }
  VQ_LOG(Warn, kSwarmLoopTarget, "bitswap_chunk_failed_requeued", {"task_id", snum(op.task_id)},
         {"chunk_index", num(index)}, {"error", std::string(reason)});
  if (!op.provider || !op.provider_connected || nobody) return;
  if (++op.failures_in_a_row >= kMaxWantFailuresInARow) {
    drop_download_provider(node, s, op_id, now);
    return;
  }
  fill_bitswap_window(node, s, op_id, now);
}

void wait_for_bitswap_peer(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end() || !it->second.provider) return;
  auto& op = it->second;
  if (op.retry_at && now < *op.retry_at) return;  // this round already began
  const bool first = op.retry_wait.count() == 0;
  if (!first && op.retry_wait >= kNoPeerRetryMax) {
    // Round after round nobody to ask, the connection still up: Bitswap has
    // given the provider up until it connects anew, so it connects anew
    // (the closed connection is redialed as any lost provider's is).
    const PeerId peer = *op.provider;
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_reconnecting", {"op_id", num(op_id)},
           {"task_id", snum(op.task_id)}, {"peer", peer.to_base58()});
    op.retry_wait = std::chrono::seconds(0);
    op.retry_at.reset();
    ignore_outcome(node.disconnect_peer(peer));  // its close comes back as an event
    return;
  }
  op.retry_wait = first ? kNoPeerRetryFirst : std::min(op.retry_wait * 2, kNoPeerRetryMax);
  op.retry_at = now + op.retry_wait;
  if (first) {
    VQ_LOG(Warn, kSwarmLoopTarget, "download_waiting_for_bitswap_peer", {"op_id", num(op_id)},
           {"task_id", snum(op.task_id)}, {"peer", op.provider->to_base58()},
           {"error", std::string(p2p::kBitswapNoPeers)});
  }
}

void note_download_progress(LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) return;
  auto& op = it->second;
  op.last_progress = now;
  op.stalls_in_a_row = 0;
  // A wait for a Bitswap peer goes on: blocks asked before Bitswap gave the
  // provider up still arrive, and say nothing about asking it again.
  // The deadline counts from the last progress: a transfer that keeps
  // receiving runs as long as it needs, one that stalls ends after the time
  // its remaining chunks allow.
  const auto limit =
      download_deadline(op.pending.size() + op.inflight.size() + op.writing, s.request_timeout_secs, now);
  if (limit > op.deadline) op.deadline = limit;
}

void drop_download_provider(SwarmNode& node, LoopState& s, OpId op_id, TimePoint now) {
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end() || !it->second.provider) return;
  auto& op = it->second;
  const PeerId old = *op.provider;
  VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_dropped", {"op_id", num(op_id)}, {"task_id", snum(op.task_id)},
         {"peer", old.to_base58()}, {"failures", num(op.failures_in_a_row)});
  op.dropped_providers.insert(old);
  // Its wants went to it alone: they go back to the queue for the next provider.
  for (const auto& [q, want] : op.inflight) {
    s.bitswap_queries.erase(q);
    node.bitswap_cancel(q);
    op.pending.push_back(want.chunk_index);
  }
  op.inflight.clear();
  // Its wants failed as DONT_HAVE (a want that is not answered at all stalls
  // instead): the provider does not have the file.
  clear_provider(s, op, ContextError(ErrorKind::NotFound, std::string(kProviderLacksFile)), now);
  for (const auto& [peer, _] : s.lan_peers) {
    if (!op.dropped_providers.contains(peer) && is_connected(s, peer)) {
      set_provider(s, op, peer);
      VQ_LOG(Info, kSwarmLoopTarget, "chunk_download_using_lan_peer", {"task_id", snum(op.task_id)},
             {"lan_peer", peer.to_base58()});
      return;
    }
  }
  use_next_provider(node, s, op_id, now);
}

void check_download_deadlines(SwarmNode& node, LoopState& s, TimePoint now) {
  const bool in_grace = now < s.startup_grace_until;
  // Progress: bytes from a connected provider since the last look.
  std::vector<OpId> progressed;
  for (auto& [id, op] : s.download_ops) {
    if (!op.provider || !op.provider_connected) continue;
    const std::uint64_t bytes = node.bitswap_bytes_received_from(*op.provider);
    if (bytes == op.provider_bytes) continue;
    op.provider_bytes = bytes;
    progressed.push_back(id);
  }
  for (auto id : progressed) note_download_progress(s, id, now);
  // Stale downloads.
  std::vector<std::pair<OpId, bool>> stale;  // op, caller gone
  for (const auto& [id, op] : s.download_ops) {
    const bool gone = op.reply.is_closed();
    if (gone || (!in_grace && op.deadline <= now)) stale.emplace_back(id, gone);
  }
  for (auto [id, gone] : stale) {
    const char* reason = gone ? "download_cancelled" : "download_timeout";
    VQ_LOG(Warn, kSwarmLoopTarget, "download_stale", {"op_id", num(id)}, {"reason", reason});
    complete_download_with_cancel(node, s, id, ContextError(reason));
  }
  // Stalled wants.
  std::vector<p2p::BitswapQueryId> cancel;
  std::vector<OpId> refill, unanswered;
  for (auto& [id, op] : s.download_ops) {
    bool stalled = false;
    for (auto w = op.inflight.begin(); w != op.inflight.end();) {
      // Wants are answered in turn: while bytes come from the provider, the
      // ones behind the block arriving wait their turn and are not stalled.
      if (now - std::max(w->second.sent, op.last_progress) > kWantStallAfter) {
        VQ_LOG(Warn, kSwarmLoopTarget, "bitswap_query_stalled_requeued", {"op_id", num(id)},
               {"chunk_index", num(w->second.chunk_index)}, {"task_id", snum(op.task_id)});
        op.pending.push_back(w->second.chunk_index);
        s.bitswap_queries.erase(w->first);
        cancel.push_back(w->first);
        w = op.inflight.erase(w);
        stalled = true;
      } else {
        ++w;
      }
    }
    // Asked again and still nothing: the provider's Bitswap no longer
    // answers on this connection (it gave us up after a stream it could not
    // open or write, until we connect anew): the connection is made anew.
    if (stalled && op.provider && op.provider_connected && ++op.stalls_in_a_row >= kStallsBeforeReconnect) {
      op.stalls_in_a_row = 0;
      unanswered.push_back(id);
    } else if (op.provider && op.provider_connected && !op.pending.empty()) {
      refill.push_back(id);
    }
  }
  for (auto q : cancel) node.bitswap_cancel(q);
  for (auto id : refill) fill_bitswap_window(node, s, id, now);
  for (auto id : unanswered) {
    auto& op = s.download_ops.at(id);
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_reconnecting", {"op_id", num(id)}, {"task_id", snum(op.task_id)},
           {"peer", op.provider->to_base58()});
    ignore_outcome(node.disconnect_peer(*op.provider));  // its close comes back as an event; the provider is redialed
  }
  // Providers missing or unreachable: at most every kProviderRequeryEvery.
  std::vector<OpId> requery;
  for (const auto& [id, op] : s.download_ops) {
    if (op.provider_connected || op.pending.empty()) continue;
    if (op.last_provider_query && now - *op.last_provider_query < kProviderRequeryEvery) continue;
    requery.push_back(id);
  }
  for (auto id : requery) {
    auto& op = s.download_ops.at(id);
    op.last_provider_query = now;
    if (!op.provider) {
      start_provider_lookup(node, s, id, op.cid, now);
      VQ_LOG(Debug, kSwarmLoopTarget, "no_provider_requerying_dht", {"op_id", num(id)}, {"cid", op.cid});
      continue;
    }
    const PeerId provider = *op.provider;
    // Dials still under way decide (on_provider_dial_failed); ones that
    // never end count as failed after kProviderDialsGiveUp.
    if (op.dials_out > 0 && now - op.dials_started < kProviderDialsGiveUp) continue;
    if (auto r = s.lan_redials.find(provider); r != s.lan_redials.end()) {
      // A redial neither connected nor failed: give it one round, then the relays and Kademlia.
      if (now - r->second.started < kProviderRequeryEvery) continue;
      s.lan_redials.erase(r);
    } else if (redial_lan_peer(node, s, provider, now)) {
      continue;
    }
    if (op.dials_out == 0 && dial_download_provider_impl(node, s, op, now) > 0) continue;
    VQ_LOG(Warn, kSwarmLoopTarget, "provider_stale_cleared", {"op_id", num(id)}, {"peer", provider.to_base58()});
    clear_provider(s, op, ContextError("provider " + provider.to_base58() + " unreachable: no dial reached it"), now);
    if (op.candidates.empty()) op.last_provider_query.reset();
    use_next_provider(node, s, id, now);
  }
}

}  // namespace velquin::daemon
