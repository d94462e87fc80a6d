/*
 * Tracks open block wants keyed by CID bytes, and several queries for one CID share one Want.
 * get() and peer connections fill a want's asked and told sets and queue want entries. DONT_HAVE
 * answers and disconnects shrink asked, and an empty asked fails the want; a received block or the
 * last cancel ends it instead. An ending want sends a cancel to its told peers, except the peer
 * that delivered the block. Entries collect per peer in pending_ until next_outbound() drains
 * them, and events queue until next_event().
 */
#include "p2p/protocols/bitswap/bitswap_client.hpp"

#include <algorithm>

namespace p2p {

namespace {

// Our wants are all want-blocks that ask for DONT_HAVE.
WantlistEntry want_entry(std::vector<std::uint8_t> cid, bool cancel) {
  WantlistEntry e;
  e.cid = std::move(cid);
  e.cancel = cancel;
  e.want_type = WantType::Block;
  // A cancel asks for no answer, so only a want sets send_dont_have.
  e.send_dont_have = !cancel;
  return e;
}

}  // namespace

void BitswapClient::send_entry(const PeerId& peer, const Cid& cid, bool cancel) {
  // A peer joins pending_order_ only when its pending message is created, so it is queued once
  // however many entries follow.
  auto [it, fresh] = pending_.try_emplace(peer);
  if (fresh) pending_order_.push_back(peer);
  auto bytes = cid.to_bytes();
  auto& list = it->second.wantlist;
  // An earlier entry for the same CID is dropped, so the last call wins: a want and then a cancel
  // before the next flush leaves only the cancel.
  std::erase_if(list, [&](const WantlistEntry& e) { return e.cid == bytes; });
  list.push_back(want_entry(std::move(bytes), cancel));
}

void BitswapClient::fail_want(std::map<std::vector<std::uint8_t>, Want>::iterator it, BitswapFailure why,
                              std::string_view reason) {
  // Cancels go to told, not asked, because a peer that answered DONT_HAVE still holds the want in
  // its ledger; `it` is erased last and is invalid after the call.
  for (const auto& peer : it->second.told) send_entry(peer, it->second.cid, true);
  for (BitswapQueryId q : it->second.queries) {
    queries_.erase(q);
    events_.push_back(BitswapQueryFailed{q, it->second.cid, why, std::string(reason)});
  }
  wants_.erase(it);
}

BitswapQueryId BitswapClient::get(const Cid& cid, const std::optional<PeerId>& only) {
  const BitswapQueryId id = next_id_++;
  // Only a lookup that succeeds and finds the block answers at once, with no sender; a miss or a
  // store error goes to the network.
  if (auto local = store_.get(cid); local && *local) {
    events_.push_back(BitswapBlockReceived{id, cid, std::move(**local), std::nullopt});
    return id;
  }
  auto bytes = cid.to_bytes();
  queries_.emplace(id, bytes);
  // A second get for a CID already wanted joins the existing Want and asks only peers not yet
  // asked.
  auto [it, fresh] = wants_.try_emplace(bytes, Want{cid, {}, {}, {}});
  it->second.queries.insert(id);
  if (!only) it->second.broadcast = true;
  for (const auto& peer : peers_) {
    if (only && peer != *only) continue;
    if (it->second.asked.insert(peer).second) {
      it->second.told.insert(peer);
      send_entry(peer, cid, false);
    }
  }
  // When `only` names an unconnected peer, or no peer is connected, asked stays empty and the
  // failure event is queued before the id is returned.
  if (it->second.asked.empty()) fail_want(it, BitswapFailure::NoPeers, kBitswapNoPeers);
  return id;
}

void BitswapClient::cancel(BitswapQueryId id) {
  auto q = queries_.find(id);
  if (q == queries_.end()) return;
  auto w = wants_.find(q->second);
  // A query whose want is gone had its want end already, so there is nothing left to cancel.
  queries_.erase(q);
  if (w == wants_.end()) return;
  w->second.queries.erase(id);
  if (!w->second.queries.empty()) return;
  for (const auto& peer : w->second.told) send_entry(peer, w->second.cid, true);
  wants_.erase(w);
}

void BitswapClient::on_peer_connected(const PeerId& peer) {
  if (!peers_.insert(peer).second) return;
  for (auto& [bytes, want] : wants_) {
    // Only broadcast wants reach new peers; a want opened with `only` is never widened.
    if (want.broadcast && want.asked.insert(peer).second) {
      want.told.insert(peer);
      send_entry(peer, want.cid, false);
    }
  }
}

void BitswapClient::on_peer_disconnected(const PeerId& peer) {
  peers_.erase(peer);
  pending_.erase(peer);
  std::erase(pending_order_, peer);
  for (auto it = wants_.begin(); it != wants_.end();) {
    // `next` is taken before fail_want can erase the current element.
    auto next = std::next(it);
    it->second.told.erase(peer);
    if (it->second.asked.erase(peer) && it->second.asked.empty())
      fail_want(it, BitswapFailure::NoPeers, kBitswapNoPeers);
    it = next;
  }
}

void BitswapClient::wants_lost(const PeerId& peer) {
  if (!peers_.contains(peer)) return;
  auto [it, fresh] = pending_.try_emplace(peer);
  if (fresh) pending_order_.push_back(peer);
  BitswapMessage& msg = it->second;
  // Clearing drops queued entries, cancels included; the full list then replaces the peer's
  // ledger, so cancelled wants leave it anyway.
  msg = {};
  msg.full = true;
  for (const auto& [bytes, want] : wants_)
    if (want.told.contains(peer)) msg.wantlist.push_back(want_entry(bytes, false));
}

std::vector<Cid> BitswapClient::on_message(const PeerId& from, BitswapMessage msg,
                                           std::vector<std::optional<Cid>> block_cids) {
  std::vector<std::pair<Cid, BlockBytes>> accepted;
  std::vector<std::vector<std::uint8_t>> accepted_keys;
  // Block i pairs with block_cids[i], and the shorter of the two bounds the loop.
  for (std::size_t i = 0; i < msg.payload.size() && i < block_cids.size(); ++i) {
    auto& block = msg.payload[i];
    auto& cid = block_cids[i];
    if (!cid) {
      if (report_unwanted_) events_.push_back(BitswapUnwantedBlock{0, from, std::nullopt});
      continue;
    }
    auto key = cid->to_bytes();
    if (!wants_.contains(key)) {
      if (report_unwanted_) events_.push_back(BitswapUnwantedBlock{0, from, *cid});
      continue;
    }
    // A CID repeated in one message is taken once, and the first copy wins.
    if (std::find(accepted_keys.begin(), accepted_keys.end(), key) != accepted_keys.end()) {
      continue;  // a duplicate in the same message
    }
    accepted.emplace_back(std::move(*cid), std::move(block.data));
    accepted_keys.push_back(std::move(key));
  }
  std::vector<Cid> stored;
  if (!accepted.empty()) {
    // The copy shares the bytes with the events below.
    if (auto put = store_.put_many(accepted); !put) {
      // A block that is not kept is not received: its queries fail with the cause.
      const std::string reason = std::string(kBitswapStoreFailed) + ": " + put.error().full();
      // One put_many covers every accepted block, so each accepted want fails with the same
      // reason; clearing accepted skips the received path below.
      for (const auto& key : accepted_keys) {
        if (auto w = wants_.find(key); w != wants_.end()) fail_want(w, BitswapFailure::StoreFailed, reason);
      }
      accepted.clear();
    }
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      auto w = wants_.find(accepted_keys[i]);
      Want want = std::move(w->second);
      wants_.erase(w);
      for (const auto& peer : want.told) {
        // The sender delivered the block, so it gets no cancel.
        if (peer != from) send_entry(peer, want.cid, true);
      }
      for (BitswapQueryId q : want.queries) {
        queries_.erase(q);
        events_.push_back(BitswapBlockReceived{q, want.cid, accepted[i].second, from});
      }
      stored.push_back(std::move(accepted[i].first));
    }
  }
  // Presences are read after the payload, so a DONT_HAVE for a block received in this same message
  // finds no want.
  for (const auto& p : msg.block_presences) {
    if (p.type != BlockPresenceType::DontHave) continue;
    auto w = wants_.find(p.cid);
    if (w == wants_.end()) continue;
    // Only a peer still in asked counts, so a repeated DONT_HAVE changes nothing.
    if (w->second.asked.erase(from) && w->second.asked.empty())
      fail_want(w, BitswapFailure::AllDontHave, kBitswapAllDontHave);
  }
  return stored;
}

std::optional<std::pair<PeerId, BitswapMessage>> BitswapClient::next_outbound() {
  while (!pending_order_.empty()) {
    PeerId peer = std::move(pending_order_.front());
    pending_order_.pop_front();
    auto it = pending_.find(peer);
    if (it == pending_.end()) continue;
    BitswapMessage msg = std::move(it->second);
    pending_.erase(it);
    // A message that ended up empty is dropped and the next peer is tried.
    if (!msg.empty()) return std::make_pair(std::move(peer), std::move(msg));
  }
  return std::nullopt;
}

std::optional<BitswapClientEvent> BitswapClient::next_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace p2p
