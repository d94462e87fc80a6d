// SwarmNode: the network node as the swarm loop sees it. The loop owns one
// and reaches the network only through it, so that its tests drive the same
// loop with a scripted node; NetworkSwarmNode puts it over the real
// NetworkNode.
//
// Every operation starts work and returns at once; outcomes come back as
// events (poll_event). wait_event() completes when an event may be ready or
// the event stream has ended; cancelling it loses no event.
//
// Thread: the swarm loop's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/network/network_node.hpp"

namespace velquin::daemon {

using p2p::Multiaddr;
using p2p::PeerId;
using p2p::TimePoint;

class SwarmNode {
 public:
  virtual ~SwarmNode() = default;

  virtual const PeerId& local_peer_id() const = 0;

  // ---- events
  // The next queued event, if any.
  virtual std::optional<VelquinSwarmEvent> poll_event() = 0;
  // True once the event stream has ended (the swarm stopped): no event will come.
  virtual bool events_ended() const = 0;
  virtual boost::asio::awaitable<void> wait_event() = 0;

  // ---- operations (NetworkNode's)
  virtual p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) = 0;
  // A want sent to `peer` alone.
  virtual p2p::BitswapQueryId bitswap_get_from(const p2p::Cid& cid, const PeerId& peer) {
    (void)peer;
    return bitswap_get(cid);
  }
  virtual void bitswap_cancel(p2p::BitswapQueryId id) = 0;
  // Bytes Bitswap has read from `peer` so far, counted as they arrive (0
  // again after the peer's connections closed).
  virtual std::uint64_t bitswap_bytes_received_from(const PeerId& peer) const {
    (void)peer;
    return 0;
  }
  // The Kademlia operations take the loop's `now` (NetworkNode's).
  virtual p2p::KadQueryId get_providers(const std::string& cid, TimePoint now) = 0;
  [[nodiscard]] virtual Result<p2p::KadQueryId> start_providing(const std::string& cid, TimePoint now) = 0;
  // Removes the local provider record of `cid`.
  virtual void stop_providing(const std::string& cid) { (void)cid; }
  [[nodiscard]] virtual Result<void> disconnect_peer(const PeerId& peer) = 0;
  virtual void add_peer_address(const PeerId& peer, const Multiaddr& addr, TimePoint now) = 0;
  virtual void add_external_address(const Multiaddr& addr) = 0;
  virtual p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                                       const std::string& password_hash) = 0;
  [[nodiscard]] virtual Result<void> send_manifest_response(p2p::InboundRequestId channel,
                                                            const ManifestResponse& response) = 0;
  [[nodiscard]] virtual Result<void> register_share_bitswap(const std::string& cid,
                                                            const std::vector<std::string>& chunk_cids,
                                                            const std::filesystem::path& chunks_dir) = 0;
  [[nodiscard]] virtual Result<void> unregister_share_bitswap(const std::string& cid) = 0;
  [[nodiscard]] virtual Result<void> dial(const Multiaddr& addr) = 0;
  [[nodiscard]] virtual Result<void> dial_peer(const PeerId& peer) = 0;
  // Dials `peer` at `addrs`, one after another until one reaches it.
  [[nodiscard]] virtual Result<void> dial_peer_at(const PeerId& peer, std::vector<Multiaddr> addrs) {
    (void)addrs;
    return dial_peer(peer);
  }
  [[nodiscard]] virtual Result<p2p::ListenerId> listen_on(const Multiaddr& addr) = 0;
  virtual bool remove_listener(p2p::ListenerId id) = 0;
  // The addresses listener `id` has now (none when unknown).
  virtual std::vector<Multiaddr> listen_addrs(p2p::ListenerId id) const {
    (void)id;
    return {};
  }
  // Drops a block Bitswap received into the store's memory once a download
  // has written it.
  virtual void forget_received_block(const p2p::Cid& cid) { (void)cid; }
};

// SwarmNode over the real node, which it owns.
class NetworkSwarmNode final : public SwarmNode {
 public:
  explicit NetworkSwarmNode(NetworkNode node) : node_(std::move(node)) {}

  NetworkNode& node() { return node_; }

  const PeerId& local_peer_id() const override { return node_.local_peer_id(); }
  std::optional<VelquinSwarmEvent> poll_event() override;
  bool events_ended() const override { return ended_ && !held_; }
  boost::asio::awaitable<void> wait_event() override;

  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) override { return node_.bitswap_get(cid); }
  p2p::BitswapQueryId bitswap_get_from(const p2p::Cid& cid, const PeerId& peer) override {
    return node_.bitswap_get_from(cid, peer);
  }
  void bitswap_cancel(p2p::BitswapQueryId id) override { node_.bitswap_cancel(id); }
  std::uint64_t bitswap_bytes_received_from(const PeerId& peer) const override {
    return node_.bitswap_bytes_received_from(peer);
  }
  p2p::KadQueryId get_providers(const std::string& cid, TimePoint now) override {
    return node_.get_providers(cid, now);
  }
  Result<p2p::KadQueryId> start_providing(const std::string& cid, TimePoint now) override {
    return node_.start_providing(cid, now);
  }
  void stop_providing(const std::string& cid) override { node_.stop_providing(cid); }
  Result<void> disconnect_peer(const PeerId& peer) override { return node_.disconnect_peer(peer); }
  void add_peer_address(const PeerId& peer, const Multiaddr& addr, TimePoint now) override {
    node_.add_peer_address(peer, addr, now);
  }
  void add_external_address(const Multiaddr& addr) override { node_.add_external_address(addr); }
  p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                               const std::string& password_hash) override {
    return node_.send_manifest_request(peer, cid, password_hash);
  }
  Result<void> send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& response) override {
    return node_.send_manifest_response(channel, response);
  }
  Result<void> register_share_bitswap(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                      const std::filesystem::path& chunks_dir) override {
    return node_.register_share_bitswap(cid, chunk_cids, chunks_dir);
  }
  Result<void> unregister_share_bitswap(const std::string& cid) override { return node_.unregister_share_bitswap(cid); }
  Result<void> dial(const Multiaddr& addr) override { return node_.dial(addr); }
  Result<void> dial_peer(const PeerId& peer) override { return node_.dial_peer(peer); }
  Result<void> dial_peer_at(const PeerId& peer, std::vector<Multiaddr> addrs) override {
    return node_.dial_peer_at(peer, std::move(addrs));
  }
  Result<p2p::ListenerId> listen_on(const Multiaddr& addr) override { return node_.listen_on(addr); }
  bool remove_listener(p2p::ListenerId id) override { return node_.remove_listener(id); }
  std::vector<Multiaddr> listen_addrs(p2p::ListenerId id) const override { return node_.listen_addrs(id); }
  void forget_received_block(const p2p::Cid& cid) override { node_.block_store()->remove(cid); }

 private:
  NetworkNode node_;
  // An event taken by wait_event() and not yet polled.
  std::optional<VelquinSwarmEvent> held_;
  bool ended_ = false;
};

}  // namespace velquin::daemon
