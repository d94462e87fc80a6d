// SwarmEventNode over the node's swarm and its block store: each operation
// starts work on the swarm and returns at once.
//
// Thread: the swarm's executor.
#pragma once

#include <memory>

#include "apps/daemon/node/swarm_events.hpp"
#include "core/blockstore/blockstore.hpp"

namespace velquin::daemon {

class SwarmRoadNode final : public SwarmEventNode {
 public:
  // Requires: `swarm` outlives this object; `store` is the store its Bitswap receives into.
  SwarmRoadNode(VelquinSwarm& swarm, std::shared_ptr<VelquinBlockstore> store)
      : swarm_(swarm), store_(std::move(store)) {}

  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid) override;
  void bitswap_cancel(p2p::BitswapQueryId id) override;
  p2p::KadQueryId get_providers(const std::string& cid) override;
  p2p::OutboundRequestId send_manifest_request(const PeerId& peer, const std::string& cid,
                                               const std::string& password_hash) override;
  void add_peer_address(const PeerId& peer, const p2p::Multiaddr& addr) override;
  [[nodiscard]] Result<void> dial(const p2p::Multiaddr& addr) override;
  [[nodiscard]] Result<void> dial_peer(const PeerId& peer) override;
  void forget_received_block(const p2p::Cid& cid) override;
  [[nodiscard]] Result<void> disconnect_peer(const PeerId& peer) override;
  [[nodiscard]] Result<void> send_manifest_response(p2p::InboundRequestId channel,
                                                    const ManifestResponse& response) override;

 private:
  VelquinSwarm& swarm_;
  std::shared_ptr<VelquinBlockstore> store_;
};

}  // namespace velquin::daemon
