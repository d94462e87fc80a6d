// The dispatch of the eight commands, the loop's snapshot and the periodic
// re-announce.
#include <chrono>

#include "apps/daemon/node/loop/loop_steps.hpp"
#include "base/log.hpp"
#include "p2p/multiformats/base.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace velquin::daemon {

namespace {

// The peer id of `text`: its base58 (Bitcoin alphabet) bytes as a peer id.
// A text longer than any peer id is none, and is not decoded: the request
// admits megabytes, and decoding them would hold the loop for hours.
std::optional<PeerId> parse_peer_id(const std::string& text) {
  if (text.size() > p2p::kMaxPeerIdTextLength) return std::nullopt;
  auto bytes = p2p::base58btc_decode(text);
  if (!bytes) return std::nullopt;
  auto peer = PeerId::from_bytes(*bytes);
  if (!peer) return std::nullopt;
  return std::move(*peer);
}

// The cids whose Kademlia announcement is still running.
std::set<std::string> announcing(const LoopState& s) {
  std::set<std::string> out;
  for (const auto& [id, q] : s.pending_kad) {
    if (auto* r = std::get_if<RefreshProviding>(&q)) out.insert(r->cid);
    if (auto* p = std::get_if<StartProvidingQuery>(&q)) out.insert(p->cid);
  }
  return out;
}

}  // namespace

void add_peer_tag(LoopState& s, const PeerId& peer, PeerTag tag) { s.peer_tags[peer].insert(tag); }

void remove_peer_tag(LoopState& s, const PeerId& peer, PeerTag tag) {
  auto it = s.peer_tags.find(peer);
  if (it == s.peer_tags.end()) return;
  it->second.erase(tag);
  if (it->second.empty()) s.peer_tags.erase(it);
}

SwarmInfo swarm_info(const LoopState& s, TimePoint now) {
  SwarmInfo info;
  info.connected_peers = s.connected_peers.size();
  info.active_downloads = s.download_ops.size();
  info.active_manifest_fetches = s.manifest_fetches.size();
  info.active_provider_cids.assign(s.provided_cids.begin(), s.provided_cids.end());
  for (const auto& [peer, since] : s.connected_peers) {
    PeerDetail d;
    d.peer_id = peer.to_base58();
    if (now > since)
      d.connected_secs =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    if (auto t = s.peer_tags.find(peer); t != s.peer_tags.end())
      for (PeerTag tag : t->second) d.tags.emplace_back(peer_tag_name(tag));
    info.peer_details.push_back(std::move(d));
  }
  return info;
}

void dispatch_command(SwarmNode& node, LoopState& s, SwarmCommand command, TimePoint now) {
  // A reply the caller no longer waits for is dropped by send() itself.
  std::visit(
      [&]<class C>(C& c) {
        if constexpr (std::is_same_v<C, SwarmCommand::StartProviding>) {
          s.provided_cids.insert(c.cid);
          auto query = node.start_providing(c.cid, now);
          if (!query) {
            // The cid stays provided: every refresh tick tries again.
            c.reply.send(std::unexpected(std::move(query.error())));
            return;
          }
          // The local record is stored and the announcement has begun: the
          // share is findable through this node now, so the caller does not
          // wait for the announcement's lookup (up to the query time-out).
          // Its end is dropped like a re-announce's.
          s.pending_kad.insert_or_assign(*query, RefreshProviding{c.cid});
          c.reply.send(Result<void>{});
        } else if constexpr (std::is_same_v<C, SwarmCommand::StopProviding>) {
          s.provided_cids.erase(c.cid);
          // Also the local record: a revoked share must not keep being named.
          node.stop_providing(c.cid);
          c.reply.send(Result<void>{});
        } else if constexpr (std::is_same_v<C, SwarmCommand::FetchManifest>) {
          cmd_fetch_manifest(node, s, std::move(c.cid), std::move(c.password_hash), std::move(c.reply), now);
        } else if constexpr (std::is_same_v<C, SwarmCommand::RunDownload>) {
          cmd_run_download(node, s, std::move(c.cid), c.task_id, std::move(c.missing_chunks), std::move(c.chunk_cids),
                           std::move(c.reply), now);
        } else if constexpr (std::is_same_v<C, SwarmCommand::RegisterShareBitswap>) {
          c.reply.send(node.register_share_bitswap(c.cid, c.chunk_cids, c.chunks_dir));
        } else if constexpr (std::is_same_v<C, SwarmCommand::UnregisterShareBitswap>) {
          c.reply.send(node.unregister_share_bitswap(c.cid));
        } else if constexpr (std::is_same_v<C, SwarmCommand::DisconnectPeer>) {
          auto peer = parse_peer_id(c.peer_id);
          if (!peer) {
            c.reply.send(fail(ErrorKind::InvalidArgument, "invalid peer ID: " + c.peer_id));
            return;
          }
          auto result = node.disconnect_peer(*peer);
          s.connected_peers.erase(*peer);
          s.peer_tags.erase(*peer);
          c.reply.send(std::move(result));
        } else {
          static_assert(std::is_same_v<C, SwarmCommand::GetSwarmInfo>);
          c.reply.send(swarm_info(s, now));
        }
      },
      command.command);
}

void refresh_providers(SwarmNode& node, LoopState& s, TimePoint now) {
  const auto running = announcing(s);
  for (const auto& cid : s.provided_cids) {
    if (running.contains(cid)) continue;
    auto query = node.start_providing(cid, now);
    if (!query) {
      VQ_LOG(Warn, kSwarmLoopTarget, "provider_refresh_error", {"cid", cid}, {"error", query.error().what()});
      continue;
    }
    s.pending_kad.insert_or_assign(*query, RefreshProviding{cid});
  }
}

}  // namespace velquin::daemon
