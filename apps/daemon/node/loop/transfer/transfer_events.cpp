/*
 * Reacts to swarm events that concern transfers and keeps the loop's transfer state in LoopState
 * up to date. The events covered are providers connecting and disconnecting, peer identification
 * or refusal, mDNS discovery and expiry, outgoing dial errors, Kademlia results, Bitswap blocks
 * and failures, finished chunk stores, and manifest request/response traffic. A received chunk is
 * handed to ChunkWrites tasks that run off the loop, and each outcome returns as a StoredChunk to
 * on_chunk_stored. op.writing counts those stores in flight: it is raised before a store is
 * spawned and lowered when the store reports back. A download completes only when nothing is
 * pending, in flight or being written.
 */
#include "apps/daemon/node/loop/transfer/transfer_events.hpp"

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/owners/downloads.hpp"
#include "apps/daemon/node/loop/transfer/manifest_fetch.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/utils.hpp"
#include "core/network/manifest_serving.hpp"

namespace velquin::daemon {

namespace asio = boost::asio;

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string snum(std::int64_t v) { return std::to_string(v); }

}  // namespace

// Clears the LAN and mDNS dial bookkeeping for the peer, then, for each download served by this
// peer, ends any retry wait. Only on the transition back to connected does it reset dials_out and
// extend the deadline.
void on_provider_connected(LoopState& s, const PeerId& peer, TimePoint now) {
  s.lan_redials.erase(peer);
  s.mdns_dials.erase(peer);
  for (auto& [id, op] : s.download_ops) {
    if (op.provider != peer) continue;
    // Bitswap meets the peer anew: a wait for it to have somebody to ask ends.
    op.retry_at.reset();
    op.retry_wait = std::chrono::seconds(0);
    if (op.provider_connected) continue;
    op.provider_connected = true;
    op.dials_out = 0;
    // Worked example: 10 chunks left with secs_per_chunk 5 gives 50 + kDeadlineSlackSecs seconds
    // from now, capped at kMaxDownloadDeadlineSecs.
    const std::uint64_t extension = (op.inflight.size() + op.pending.size()) * op.secs_per_chunk + kDeadlineSlackSecs;
    const auto candidate = now + std::chrono::seconds(std::min<std::uint64_t>(extension, kMaxDownloadDeadlineSecs));
    // The deadline only ever moves later; an extension that would shorten it is ignored.
    if (candidate > op.deadline) {
      op.deadline = candidate;
      VQ_LOG(Info, kSwarmLoopTarget, "download_deadline_extended_on_reconnect", {"task_id", snum(op.task_id)},
             {"peer_id", peer.to_base58()}, {"extension_secs", num(extension)});
    }
  }
}

// For each download that was using this connected peer: its wants in flight are requeued, and the
// peer is redialled first over the LAN, then directly and through relays. A download with nothing
// left to try drops the provider and moves to its next candidate.
void on_provider_disconnected(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now) {
  s.velquin_peers.erase(peer);
  std::vector<p2p::BitswapQueryId> cancel;
  std::vector<OpId> next;  // ops that turn to the next provider found
  for (auto& [id, op] : s.download_ops) {
    if (op.provider != peer || !op.provider_connected) continue;
    op.provider_connected = false;
    // Erasing each query from bitswap_queries means a block that still arrives for it is only
    // forgotten in on_bitswap_event. The cancels themselves are sent at the end.
    for (const auto& [q, want] : op.inflight) {
      s.bitswap_queries.erase(q);
      cancel.push_back(q);
      op.pending.push_back(want.chunk_index);
    }
    op.inflight.clear();
    VQ_LOG(Warn, kSwarmLoopTarget, "download_provider_disconnected_requeued", {"peer_id", peer.to_base58()},
           {"task_id", snum(op.task_id)});
    // Its local-network addresses first; a redial that fails carries on
    // below (on_lan_dial_failed).
    if (s.lan_redials.contains(peer) || redial_lan_peer(node, s, peer, now)) continue;
    // Through the relays and directly; when all of those fail, the next
    // provider (on_provider_dial_failed).
    if (dial_download_provider(node, s, op, now) > 0) continue;
    VQ_LOG(Warn, kSwarmLoopTarget, "provider_lost_starting_new_dht_query", {"task_id", snum(op.task_id)},
           {"peer_id", peer.to_base58()});
    // The peer is marked failed for this cid, and the op's provider is cleared. Ops that still
    // have candidates are collected and handed to use_next_provider after the loop.
    note_failed_provider(s, op.cid, peer, now);
    op.last_error = ContextError("provider " + peer.to_base58() + " unreachable: connection closed");
    op.provider.reset();
    if (!op.candidates.empty()) next.push_back(id);
  }
  for (auto id : next) use_next_provider(node, s, id, now);
  // Any op left without a provider and still holding pending chunks gets a fresh DHT provider
  // lookup, mapped back to it through pending_kad. This includes ops whose use_next_provider did
  // not settle on a provider.
  std::vector<std::pair<OpId, std::string>> orphans;
  for (const auto& [id, op] : s.download_ops)
    if (!op.provider && !op.pending.empty()) orphans.emplace_back(id, op.cid);
  for (const auto& [id, cid] : orphans) {
    const auto q = node.get_providers(cid, now);
    s.pending_kad.insert_or_assign(q, DownloadProviders{id});
    VQ_LOG(Info, kSwarmLoopTarget, "orphaned_download_requerying_dht", {"op_id", num(id)}, {"cid", cid});
  }
  for (auto q : cancel) node.bitswap_cancel(q);
  // Manifest fetches that were waiting on this peer are told it is unusable as well.
  on_fetch_peer_unusable(node, s, peer, "connection closed", now);
}

void on_peer_identified(SwarmNode& node, LoopState& s, const PeerId& peer) {
  s.velquin_peers.insert(peer);
  on_fetch_peer_identified(node, s, peer);
}

void on_peer_refused(SwarmNode& node, LoopState& s, const PeerId& peer, TimePoint now) {
  s.velquin_peers.erase(peer);
  on_fetch_peer_unusable(node, s, peer, "not a node of this system", now);
}

namespace {
// Longer than a connection's set-up may take (10 s), so that a dial is
// waited for until it connects or fails, but not forever.
constexpr auto kMdnsDialPending = std::chrono::seconds(30);
}  // namespace

std::vector<p2p::Multiaddr> lan_dial_order(const std::vector<p2p::Multiaddr>& addrs) {
  const auto loopback = [](const p2p::Multiaddr& a) {
    const auto& c = a.components();
    if (c.empty()) return false;
    if (c[0].protocol == p2p::Protocol::Ip4) return c[0].value.size() == 4 && c[0].value[0] == 127;
    if (c[0].protocol == p2p::Protocol::Ip6) {
      std::vector<std::uint8_t> one(16, 0);
      one[15] = 1;
      return c[0].value == one;
    }
    return false;
  };
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : addrs)
    if (!loopback(a)) out.push_back(a);
  for (const auto& a : addrs)
    if (loopback(a)) out.push_back(a);
  return out;
}

void on_mdns_discovered(SwarmNode& node, LoopState& s, const std::vector<std::pair<PeerId, p2p::Multiaddr>>& found,
                        TimePoint now) {
  std::vector<PeerId> peers;
  for (const auto& [peer, addr] : found) {
    VQ_LOG(Info, kSwarmLoopTarget, "mdns_discovered", {"peer_id", peer.to_base58()}, {"address", addr.to_string()});
    // lan_peers collects every address announced for the peer, each at most once, across
    // announcements.
    auto& addrs = s.lan_peers[peer];
    if (std::ranges::find(addrs, addr) == addrs.end()) addrs.push_back(addr);
    add_peer_tag(s, peer, PeerTag::Lan);
    node.add_peer_address(peer, addr, now);
    // Each peer is dialled at most once per call, even when it was announced at several addresses.
    if (std::ranges::find(peers, peer) == peers.end()) peers.push_back(peer);
  }
  for (const auto& peer : peers) {
    // A connected peer is not dialed again: every mDNS announcement would add a connection.
    if (s.connected_peers.contains(peer)) continue;
    // One dial at a time, which tries every address until one reaches the peer.
    if (auto p = s.mdns_dials.find(peer); p != s.mdns_dials.end() && now - p->second < kMdnsDialPending) continue;
    // The time is recorded only for a dial that started. A dial refused at once leaves no entry,
    // so the next announcement tries again. The entry is erased on an outgoing error, and it no
    // longer blocks once it is older than kMdnsDialPending.
    if (node.dial_peer_at(peer, lan_dial_order(s.lan_peers.at(peer)))) s.mdns_dials.insert_or_assign(peer, now);
  }
}

void on_mdns_expired(LoopState& s, const PeerId& peer, const p2p::Multiaddr& addr) {
  VQ_LOG(Debug, kSwarmLoopTarget, "mdns_expired", {"peer_id", peer.to_base58()}, {"address", addr.to_string()});
  auto it = s.lan_peers.find(peer);
  if (it == s.lan_peers.end()) return;
  std::erase(it->second, addr);
  // The peer is dropped from lan_peers once its last address has expired.
  if (it->second.empty()) s.lan_peers.erase(it);
}

void on_outgoing_connection_error(SwarmNode& node, LoopState& s, const std::optional<PeerId>& peer,
                                  const std::string& error, TimePoint now) {
  // Errors with no peer, or for a peer already connected another way, are ignored. Otherwise the
  // fetch, provider and LAN handlers are each told, in that order.
  if (!peer || s.connected_peers.contains(*peer)) return;
  s.mdns_dials.erase(*peer);
  on_fetch_dial_failed(node, s, *peer, "dial failed: " + error, now);
  on_provider_dial_failed(node, s, *peer, error, now);
  on_lan_dial_failed(node, s, *peer, now);
}

void on_kad_query_result(SwarmNode& node, LoopState& s, p2p::KadQueryId query, const p2p::KadQueryResult& result,
                         TimePoint now) {
  // A query missing from pending_kad is one the loop did not map (such as bootstrap or a provide
  // it did not track), so its outcome is only logged.
  auto it = s.pending_kad.find(query);
  if (it == s.pending_kad.end()) {
    if (auto* b = std::get_if<p2p::BootstrapResult>(&result)) {
      if (*b)
        VQ_LOG(Info, kSwarmLoopTarget, "bootstrap_ok", {"peer", (*b)->peer.to_base58()},
               {"remaining", num((*b)->num_remaining)});
      else VQ_LOG(Warn, kSwarmLoopTarget, "bootstrap_error", {"error", b->error().debug_string()});
    } else if (auto* p = std::get_if<p2p::StartProvidingResult>(&result)) {
      if (*p) VQ_LOG(Info, kSwarmLoopTarget, "providing_ok", {"key", utf8_lossy(as_text((*p)->key))});
      else VQ_LOG(Warn, kSwarmLoopTarget, "providing_error", {"error", p->error().debug_string()});
    }
    return;
  }
  // The entry is moved out and erased before any handler runs, so a handler may add new pending
  // queries.
  PendingKadQuery pending = std::move(it->second);
  s.pending_kad.erase(it);
  if (auto* sp = std::get_if<StartProvidingQuery>(&pending)) {
    if (auto* p = std::get_if<p2p::StartProvidingResult>(&result)) {
      if (*p) sp->reply.send({});
      else sp->reply.send(fail("start_providing failed: " + p->error().debug_string()));
    }
    return;  // any other kind: the reply is dropped unanswered
  }
  // A result that is not GetProviders for a manifest or download lookup is dropped without any
  // reply.
  const auto* providers = std::get_if<p2p::GetProvidersResult>(&result);
  if (auto* m = std::get_if<ManifestProviders>(&pending)) {
    if (providers) on_manifest_fetch_providers(node, s, m->op_id, *providers, now);
  } else if (auto* d = std::get_if<DownloadProviders>(&pending)) {
    if (providers) on_download_providers(node, s, d->op_id, *providers, now);
  }
}

namespace {

// One chunk's store, off the loop (ChunkWrites' store); its outcome goes to
// the loop through `results`.
asio::awaitable<void> store_chunk(ChunkWrites::Store store, std::shared_ptr<ChunkWrites::Results> results, OpId op_id,
                                  std::int64_t task_id, std::uint64_t index, p2p::Cid cid, p2p::BlockBytes data,
                                  std::optional<std::string> source_peer) {
  // Runs off the loop; the outcome is appended to the shared results, and notify, when set, wakes
  // the loop to collect it.
  auto outcome = co_await store(task_id, index, std::move(data), std::move(source_peer));
  results->done.push_back(StoredChunk{op_id, index, std::move(cid), std::move(outcome)});
  if (results->notify) results->notify();
}

// Binds the shared runtime into a Store that writes the chunk through store_received_chunk.
ChunkWrites::Store runtime_store(std::shared_ptr<SharedRuntime> rt) {
  return [rt = std::move(rt)](std::int64_t task_id, std::uint64_t index, p2p::BlockBytes data,
                              std::optional<std::string> source_peer) {
    return store_received_chunk(*rt, task_id, index, std::move(data), std::move(source_peer));
  };
}

}  // namespace

// A null runtime yields an empty Store. on_bitswap_event treats that as "no store" and requeues
// the chunk instead of writing it.
ChunkWrites::ChunkWrites(p2p::Executor ex, std::shared_ptr<SharedRuntime> rt)
    : ChunkWrites(std::move(ex), rt ? runtime_store(rt) : Store{}) {
  runtime = std::move(rt);
}

ChunkWrites::ChunkWrites(p2p::Executor ex, Store s)
    : tasks(std::move(ex),
            [](const std::string& what) {
              VQ_LOG(Warn, kSwarmLoopTarget, "chunk_store_failed", {"error", log_debug(what)});
            }),
      store(std::move(s)) {}

void on_bitswap_event(SwarmNode& node, LoopState& s, p2p::BitswapEvent event, TimePoint now) {
  if (auto* f = std::get_if<p2p::BitswapQueryFailed>(&event)) {
    on_download_want_failed(node, s, f->id, f->why, f->reason, now);
    return;
  }
  if (auto* u = std::get_if<p2p::BitswapUnwantedBlock>(&event)) {
    on_unwanted_block(node, s, u->from, u->cid, now);
    return;
  }
  auto& block = std::get<p2p::BitswapBlockReceived>(event);
  // The block also went into the store's memory; it is only needed until written.
  const p2p::Cid cid = block.cid;
  // A block that does not match a live query, op and want is dropped from the store's memory and
  // otherwise ignored.
  auto q = s.bitswap_queries.find(block.id);
  if (q == s.bitswap_queries.end()) {
    node.forget_received_block(cid);
    return;
  }
  const OpId op_id = q->second;
  s.bitswap_queries.erase(q);
  auto it = s.download_ops.find(op_id);
  if (it == s.download_ops.end()) {
    node.forget_received_block(cid);
    return;
  }
  auto w = it->second.inflight.find(block.id);
  if (w == it->second.inflight.end()) {
    node.forget_received_block(cid);
    return;
  }
  const std::uint64_t index = w->second.chunk_index;
  it->second.inflight.erase(w);
  const std::int64_t task_id = it->second.task_id;
  VQ_LOG(Debug, kSwarmLoopTarget, "bitswap_chunk_received", {"task_id", snum(task_id)}, {"chunk_index", num(index)},
         {"data_len", num(block.data.size())}, {"completed", num(it->second.completed)},
         {"total", num(it->second.total)});
  auto& op = it->second;
  const auto writes = s.chunk_writes;
  // With no way to store the chunk, its block is forgotten and the chunk goes back to pending.
  if (!writes || writes->tasks.stopped() || !writes->store) {
    // No store tasks (the loop is ending): the chunk is asked again.
    node.forget_received_block(cid);
    op.pending.push_back(index);
    return;
  }
  std::optional<std::string> source_peer;
  // The source peer is passed only with the op's first store, before any chunk completed, and at
  // most once per op.
  if (!op.source_recorded && op.completed == 0 && op.provider) {
    source_peer = op.provider->to_base58();
    op.source_recorded = true;
  }
  // Raised before the spawn; on_chunk_stored lowers it. Completion waits for writing to reach
  // zero.
  ++op.writing;
  note_download_progress(s, op_id, now);
  // Stored beside the loop; the window is refilled once the chunk is stored
  // (on_chunk_stored), so received-but-unstored chunks count in the window.
  auto task = store_chunk(writes->store, writes->results, op_id, task_id, index, cid, std::move(block.data),
                          std::move(source_peer));
  // If the task itself fails, a failed StoredChunk is still posted, so writing is lowered and the
  // download ends through complete_download_with_cancel.
  writes->tasks.spawn(std::move(task), [results = writes->results, op_id, index, cid](const std::string& what) {
    results->done.push_back(StoredChunk{op_id, index, cid, fail("chunk store failed: " + what)});
    if (results->notify) results->notify();
  });
}

void on_chunk_stored(SwarmNode& node, LoopState& s, StoredChunk stored, TimePoint now) {
  // The block is forgotten whatever the outcome, since it is needed only until written.
  node.forget_received_block(stored.cid);
  auto it = s.download_ops.find(stored.op_id);
  if (it == s.download_ops.end()) {
    // For an op that has already ended, ending_downloads holds its reply until the last write
    // returns. For example, with two writes still out, the reply is sent when the second one
    // reports.
    auto ending = s.ending_downloads.find(stored.op_id);
    if (ending != s.ending_downloads.end() && --ending->second.writing == 0) {
      auto done = std::move(ending->second);
      s.ending_downloads.erase(ending);
      done.reply.send(std::move(done.result));
    }
    return;
  }
  auto& op = it->second;
  if (op.writing > 0) --op.writing;
  // A single failed store ends the whole download with a cancel.
  if (!stored.result) {
    complete_download_with_cancel(node, s, stored.op_id, std::move(stored.result.error()));
    return;
  }
  ++op.completed;
  op.failures_in_a_row = 0;
  note_download_progress(s, stored.op_id, now);
  // A chunk whose store ends after its provider went away asks nobody: the
  // rest waits for the provider's connection (try_start_bitswap_queries).
  if (op.provider && op.provider_connected) fill_bitswap_window(node, s, stored.op_id, now);
  // The op is looked up again rather than trusting the earlier iterator after fill_bitswap_window.
  // It completes only with nothing pending, in flight or being written.
  it = s.download_ops.find(stored.op_id);
  if (it != s.download_ops.end() && it->second.pending.empty() && it->second.inflight.empty() &&
      it->second.writing == 0)
    complete_download(node, s, stored.op_id, {});
}

// Handles three kinds of event: an inbound manifest request, which is served and answered; a
// response to one of this node's requests, which is routed to its fetch; and an outbound failure.
asio::awaitable<void> on_manifest_rpc_message(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                              ManifestEvent event, TimePoint now) {
  if (auto* in = std::get_if<p2p::RrInboundRequest<GetManifest>>(&event)) {
    const std::string peer = in->peer.to_base58();
    ServedManifest served;
    {
      // The manifest file is read (when it must be) on the pool; the loop
      // goes on with other work meanwhile, this handler waiting for it.
      auto serve = [&](AppRuntime& rt) -> Result<void> {
        served = serve_manifest_request(rt, in->request, peer);
        return {};
      };
      // If reading through the runtime fails, the reply is an "internal error" for the requested
      // cid, and the failure is logged as AuthTagError.
      if (auto r = co_await runtime.with_files(std::move(serve)); !r) {
        served.response.cid = in->request.cid;
        served.response.error = "internal error";
        served.outcome = ServedManifest::Outcome::AuthTagError;
        served.error = r.error().what();
      }
    }
    switch (served.outcome) {
      case ServedManifest::Outcome::AuthTagError:
        VQ_LOG(Error, kSwarmLoopTarget, "get_share_auth_tag_error", {"cid", in->request.cid}, {"error", served.error});
        break;
      case ServedManifest::Outcome::AuthFailed:
        VQ_LOG(Warn, kSwarmLoopTarget, "manifest_request_auth_failed", {"cid", in->request.cid}, {"peer", peer});
        break;
      case ServedManifest::Outcome::Served:
        if (served.record_error)
          VQ_LOG(Warn, kSwarmLoopTarget, "download_record_failed", {"cid", in->request.cid}, {"peer", peer},
                 {"error", *served.record_error});
        if (served.share_id)
          VQ_LOG(Info, kSwarmLoopTarget, "download_recorded", {"cid", in->request.cid}, {"peer", peer},
                 {"share_id", *served.share_id});
        // The peer asks for the chunks next: their buffers are made ready beside the loop.
        if (served.response.manifest && s.chunk_writes && s.chunk_writes->runtime && !s.chunk_writes->tasks.stopped()) {
          auto warm = [size = served.response.manifest->chunk_size, count = served.response.manifest->chunk_count] {
            warm_chunk_buffers(size, count);
            return true;
          };
          s.chunk_writes->tasks.spawn(
              [](std::shared_ptr<SharedRuntime> rt, auto fn) -> asio::awaitable<void> {
                co_await rt->off_loop(std::move(fn));
              }(s.chunk_writes->runtime, std::move(warm)),
              [](const std::string& what) {
                VQ_LOG(Debug, kSwarmLoopTarget, "chunk_buffers_not_ready", {"error", what});
              });
        }
        break;
      case ServedManifest::Outcome::Unreadable:
        if (s.on_share_unservable) s.on_share_unservable(in->request.cid, served.error);
        break;
      case ServedManifest::Outcome::ReadFailed:
        // It may pass: this request alone is refused (its error dropped, as
        // for a share not found), and the share stays as it is.
      case ServedManifest::Outcome::NotFound: break;
    }
    // The requester may be gone; nothing else waits for the answer.
    if (auto r = node.send_manifest_response(in->id, served.response); !r) {
      // A failed send is only logged; no state depends on it.
      VQ_LOG(Warn, kSwarmLoopTarget, "manifest_response_send_failed", {"cid", in->request.cid}, {"peer", peer},
             {"error", r.error().what()});
    }
    co_return;
  }
  if (auto* resp = std::get_if<p2p::RrResponse<ManifestResponse>>(&event)) {
    // A response whose id is no longer tracked belongs to a fetch that has already ended, and is
    // ignored.
    auto r = s.manifest_requests.find(resp->id);
    if (r == s.manifest_requests.end()) co_return;
    const OpId op_id = r->second;
    s.manifest_requests.erase(r);
    on_manifest_fetch_response(node, s, op_id, std::move(resp->response), now);
    co_return;
  }
  if (auto* f = std::get_if<p2p::RrOutboundFailure>(&event)) {
    // The failure text is the failure kind followed by its detail.
    on_manifest_request_failed(node, s, f->id, std::string(p2p::to_string(f->kind)) + ": " + f->detail, now);
  }
  co_return;
}

}  // namespace velquin::daemon
