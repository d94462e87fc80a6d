// The Bitswap 1.2.0 component: one client and one server over one block store,
// fed from the same streams.
//
// The driver (the swarm) reads frames of at most `kBitswapMaxMessageBytes`
// from each inbound "/ipfs/bitswap/1.2.0" stream, decodes them with
// decode_bitswap_message() and passes them to on_message() (rebuilding the
// blocks' CIDs first with rebuild_block_cids(), on any thread, when hashing
// should stay off its own); it writes each message of next_outbound() as a
// BitswapFrame on its own outbound stream to that peer, and says which
// messages were written (on_written) and when those it held for a peer that
// is still connected could not be (on_write_failed: nothing the peer asked
// for, nor any want of ours, is lost with them); it reports connections
// with on_peer_connected() and on_peer_disconnected(), and drains
// next_event() after every call.
// Thread: one owner; no locking. Cancel: never suspends.
#pragma once

#include "p2p/protocols/bitswap/bitswap_client.hpp"
#include "p2p/protocols/bitswap/bitswap_server.hpp"

namespace p2p {

class Bitswap {
 public:
  // Requires: `store` outlives the component.
  explicit Bitswap(BlockStore& store, BitswapServerConfig server_config = {})
      : client_(store), server_(store, server_config) {}

  BitswapQueryId get(const Cid& cid, const std::optional<PeerId>& only = std::nullopt) {
    return client_.get(cid, only);
  }
  void cancel(BitswapQueryId id) { client_.cancel(id); }

  void on_peer_connected(const PeerId& peer) { client_.on_peer_connected(peer); }
  void on_peer_disconnected(const PeerId& peer) {
    client_.on_peer_disconnected(peer);
    server_.on_peer_disconnected(peer);
  }
  // Blocks and presences go to the client, the wantlist to the server; blocks
  // received are offered to peers that wait for them.
  void on_message(const PeerId& from, BitswapMessage msg) {
    auto cids = rebuild_block_cids(msg);
    on_message(from, std::move(msg), std::move(cids));
  }
  // As above, with the blocks' CIDs already rebuilt (rebuild_block_cids).
  void on_message(const PeerId& from, BitswapMessage msg, std::vector<std::optional<Cid>> block_cids) {
    server_.on_message(from, msg);
    const auto added = client_.on_message(from, std::move(msg), std::move(block_cids));
    if (!added.empty()) server_.blocks_added(added);
  }

  // Our wants first, then answers to peers; answers only to peers for which
  // `may_take(peer)` holds (see BitswapServer::next_outbound).
  template <class MayTake>
  std::optional<std::pair<PeerId, BitswapMessage>> next_outbound(MayTake&& may_take) {
    if (auto m = client_.next_outbound()) return m;
    return server_.next_outbound(std::forward<MayTake>(may_take));
  }
  std::optional<std::pair<PeerId, BitswapMessage>> next_outbound() {
    return next_outbound([](const PeerId&) { return true; });
  }
  std::optional<BitswapClientEvent> next_event() { return client_.next_event(); }

  // Whether a message of next_outbound() answers the peer (blocks and
  // presences, the server's) rather than carrying our wants (a wantlist, the
  // client's); no message carries both.
  static bool is_answer(const BitswapMessage& msg) { return msg.wantlist.empty() && !msg.full; }
  // A message of next_outbound() to `peer` was written whole.
  void on_written(const PeerId& peer, bool answer) {
    if (answer) server_.answer_written(peer);
  }
  // The messages of next_outbound() to `peer` not yet reported written will
  // not reach it, and it stays connected: their answers are built again,
  // and when one of them carried our wants (`wants_lost`), our whole
  // wantlist for the peer is sent next.
  void on_write_failed(const PeerId& peer, bool wants_lost) {
    server_.answers_lost(peer);
    if (wants_lost) client_.wants_lost(peer);
  }

  BitswapClient& client() { return client_; }
  BitswapServer& server() { return server_; }

 private:
  BitswapClient client_;
  BitswapServer server_;
};

}  // namespace p2p
