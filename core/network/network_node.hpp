// NetworkNode: the node service's libp2p node. It owns the swarm over the
// composed VelquinBehaviour and the node's second owner of the block store
// (the first is the Bitswap sub-behaviour).
//
//   auto node = NetworkNode::create(io.get_executor(), identity, settings);
//   node->listen_on(addr);
//   auto peer = node->add_bootstrap(bootstrap_addr);
//   ... moved into the swarm loop, which polls node.swarm() for events ...
//
// The operations start work and return; outcomes arrive as swarm events.
// None of them writes a log line or adds context to an error.
//
// Thread: the swarm's executor (a single-threaded io_context); one task
// uses the node at a time (the service start-up, then the swarm loop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/blockstore/blockstore.hpp"
#include "core/network/velquin_behaviour.hpp"
#include "core/store/identity.hpp"

namespace velquin {

// What the service start-up passes to NetworkNode::create (the values it
// uses are the defaults).
struct NetworkNodeSettings {
  bool enable_relay_server = true;
  bool disable_upnp = true;
  // A connection that no sub-behaviour keeps alive closes after this long unused.
  std::uint64_t idle_connection_timeout_secs = 300;
  std::uint32_t max_pending_incoming = 32;
  std::uint32_t max_pending_outgoing = 32;
  std::uint32_t max_established_per_peer = 4;
  std::uint32_t max_established_total = 96;
  // The program's pools: Noise on bulk data, Bitswap's message work. Empty:
  // that work runs on the swarm's executor. Requires: they outlive the node.
  p2p::Executor crypto;
  p2p::Executor bitswap_work;
  // The resolver configuration /dnsaddr lookups read (the system's).
  std::string resolv_conf = "/etc/resolv.conf";
  // Runs a second after connections close, on the swarm's executor, to hand
  // what they held back to the system (p2p::SwarmConfig::release_memory).
  // Empty: nothing runs.
  std::function<void()> release_memory;
};

// The behaviour's configuration for `settings` (Identify: "/velquin/1",
// re-identification every 300 s, 100 cached peers; Kademlia's defaults in
// server mode; AutoNAT: first probe after 15 s, then every 60 s until two
// probes agree, every 900 s after, 30 s per probe, each server asked at most
// once in 90 s, serving at most 16 addresses, 30 requests per second in all
// and 3 per peer, global addresses only; the relay server when enabled: 128
// reservations (4 per peer) of 7200 s, 16 circuits (4 per peer) of up to
// 21600 s without a byte limit, reservations and circuit sources each rate
// limited to 30 per peer refilled one per 120 s and 60 per IP address
// refilled one per 60 s; the relay client and DCUtR with their defaults;
// manifest requests: 30 s, 100
// streams per connection, partly received requests holding at most 2 MiB per
// connection and 16 MiB in all; Bitswap answers waiting for peers: 16 MiB
// per peer, 32 MiB in all; ping every 30 s failing after 20 s, and at once after 5 s of silence
// following traffic, failing after 10 s; the
// connection limits).
// Without mDNS: create() opens its socket and adds it (config.mdns).
VelquinBehaviourConfig node_behaviour_config(const NetworkNodeSettings& settings,
                                             std::shared_ptr<VelquinBlockstore> store);
// mDNS: records live 360 s, a question every 300 s, IPv4 only.
p2p::MdnsConfig node_mdns_config();

class NetworkNode {
 public:
  // Reads the resolver configuration for /dnsaddr addresses and opens the
  // mDNS socket (a failed group join on one interface only skips that
  // interface).
  // Errors: the identity's key that cannot be decoded, the resolver
  // configuration that cannot be read, the mDNS socket that cannot be opened
  // (each as is).
  [[nodiscard]] static Result<NetworkNode> create(p2p::Executor ex, const LocalIdentity& identity,
                                                  NetworkNodeSettings settings = {});

  VelquinSwarm& swarm() { return *swarm_; }
  const std::shared_ptr<VelquinBlockstore>& block_store() const { return block_store_; }
  const p2p::PeerId& local_peer_id() const { return local_peer_id_; }

  // ---- operations
  p2p::BitswapQueryId bitswap_get(const p2p::Cid& cid);
  // A want for `cid` sent to `peer` alone.
  p2p::BitswapQueryId bitswap_get_from(const p2p::Cid& cid, const p2p::PeerId& peer);
  void bitswap_cancel(p2p::BitswapQueryId id);
  // Bytes Bitswap has read from `peer` (BitswapBehaviour::bytes_received_from).
  std::uint64_t bitswap_bytes_received_from(const p2p::PeerId& peer) const;
  // Takes every /p2p component out of `addr` (the last names the peer), adds
  // the rest to Kademlia for that peer and returns it; nothing is dialled.
  // At the clock's instant: the service's start-up calls it, before any loop runs.
  // Errors: "bootstrap address must include /p2p/<peer_id>".
  [[nodiscard]] Result<p2p::PeerId> add_bootstrap(const p2p::Multiaddr& addr);
  // The Kademlia operations below take the caller's `now` (the swarm loop's
  // instant of its step): the query's time-out and the record's life count from it.
  // Provider lookup keyed by the UTF-8 bytes of `cid`.
  p2p::KadQueryId get_providers(const std::string& cid, p2p::TimePoint now);
  // Stores the local provider record (it lives provider_record_ttl from
  // `now`) and starts announcing it. Errors: the record store's refusal ("the
  // store cannot contain any more provider records").
  [[nodiscard]] Result<p2p::KadQueryId> start_providing(const std::string& cid, p2p::TimePoint now);
  // Removes the local provider record of `cid`: the node stops naming itself as its provider.
  void stop_providing(const std::string& cid);
  // Closes every connection to `peer`; the close is asked for in any case.
  // Errors: "failed to disconnect peer {}" (NotFound) when no connection was established.
  [[nodiscard]] Result<void> disconnect_peer(const p2p::PeerId& peer);
  p2p::RoutingUpdate add_peer_address(const p2p::PeerId& peer, const p2p::Multiaddr& addr, p2p::TimePoint now);
  void add_external_address(const p2p::Multiaddr& addr);
  p2p::OutboundRequestId send_manifest_request(const p2p::PeerId& peer, const std::string& cid,
                                               const std::string& password_hash);
  // Errors: "failed to send manifest response: {debug form of the response}"
  // when the requester's stream is gone.
  [[nodiscard]] Result<void> send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& response);
  [[nodiscard]] Result<void> register_share_bitswap(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                                    const std::filesystem::path& chunks_dir);
  [[nodiscard]] Result<void> unregister_share_bitswap(const std::string& cid);
  // Errors: the dial error's text.
  [[nodiscard]] Result<void> dial(const p2p::Multiaddr& addr);
  // Dials `peer` at the addresses the sub-behaviours know for it.
  [[nodiscard]] Result<void> dial_peer(const p2p::PeerId& peer);
  // Dials `peer` at `addrs`, one after another until one reaches it.
  [[nodiscard]] Result<void> dial_peer_at(const p2p::PeerId& peer, std::vector<p2p::Multiaddr> addrs);
  // Errors: the transport's text.
  [[nodiscard]] Result<p2p::ListenerId> listen_on(const p2p::Multiaddr& addr);
  bool remove_listener(p2p::ListenerId id);
  // The addresses listener `id` has now (none when unknown).
  std::vector<p2p::Multiaddr> listen_addrs(p2p::ListenerId id) const { return swarm_->listen_addrs(id); }

 private:
  NetworkNode(std::unique_ptr<VelquinSwarm> swarm, std::shared_ptr<VelquinBlockstore> store, p2p::PeerId local)
      : swarm_(std::move(swarm)), block_store_(std::move(store)), local_peer_id_(std::move(local)) {}

  std::unique_ptr<VelquinSwarm> swarm_;
  std::shared_ptr<VelquinBlockstore> block_store_;
  p2p::PeerId local_peer_id_;
};

}  // namespace velquin
