/*
 * Builds the node's swarm and forwards each operation to the swarm or to one of its
 * sub-behaviours. create() decodes the identity key, sets the swarm options and the /dnsaddr
 * resolver, and builds the behaviour configuration around a block store that Bitswap and the node
 * share. It then opens mDNS and constructs the swarm; any failure before that point returns its
 * error, and no swarm is built. The operations call straight into swarm_ or its behaviour(), and
 * swarm errors become a Result by keeping only their inner error.
 */
#include "core/network/network_node.hpp"

#include <chrono>

#include "p2p/transport/asio.hpp"
#include "p2p/transport/dns.hpp"

namespace velquin {

namespace {
// A Kademlia key is the raw bytes of the cid text, so get_providers, start_providing and
// stop_providing all use the same key for the same cid string; a 64-character cid gives a 64-byte
// key.
p2p::KadBytes key_of(const std::string& cid) { return p2p::KadBytes(cid.begin(), cid.end()); }
}  // namespace

p2p::MdnsConfig node_mdns_config() {
  p2p::MdnsConfig c;
  // The 360 s lifetime outlasts the 300 s question interval, so a record learned at one question
  // is still live, with 60 s to spare, when the next question goes out.
  c.ttl = std::chrono::seconds(360);
  c.query_interval = std::chrono::seconds(300);
  return c;
}

VelquinBehaviourConfig node_behaviour_config(const NetworkNodeSettings& settings,
                                             std::shared_ptr<VelquinBlockstore> store) {
  VelquinBehaviourConfig c;
  // Starts from node_identify_config and overrides only the interval and the cache size.
  c.identify = node_identify_config();
  c.identify.interval = std::chrono::seconds(300);
  c.identify.cache_size = 100;
  // A node that changed network tells its connected peers where it is now.
  c.identify.push_address_changes = true;
  c.autonat.timeout = std::chrono::seconds(30);
  c.autonat.boot_delay = std::chrono::seconds(15);
  c.autonat.retry_interval = std::chrono::seconds(60);
  c.autonat.refresh_interval = std::chrono::seconds(900);
  c.autonat.confidence_max = 2;
  c.autonat.throttle_server_period = std::chrono::seconds(90);
  c.autonat.use_connected = true;
  c.autonat.max_peer_addresses = 16;
  c.autonat.throttle_clients_global_max = 30;
  c.autonat.throttle_clients_peer_max = 3;
  c.autonat.throttle_clients_period = std::chrono::seconds(1);
  c.autonat.only_global_ips = true;
  c.enable_relay_server = settings.enable_relay_server;
  c.relay_server.max_reservations = 128;
  c.relay_server.max_reservations_per_peer = 4;
  c.relay_server.reservation_duration = std::chrono::seconds(7200);
  c.relay_server.max_circuits = 16;
  c.relay_server.max_circuits_per_peer = 4;
  c.relay_server.max_circuit_duration = std::chrono::seconds(21600);
  c.relay_server.max_circuit_bytes = 0;
  c.relay_server.reservation_rate_per_peer = p2p::RateLimit{30, std::chrono::seconds(120)};
  c.relay_server.circuit_src_rate_per_peer = p2p::RateLimit{30, std::chrono::seconds(120)};
  c.relay_server.reservation_rate_per_ip = p2p::RateLimit{60, std::chrono::seconds(60)};
  c.relay_server.circuit_src_rate_per_ip = p2p::RateLimit{60, std::chrono::seconds(60)};
  c.disable_upnp = settings.disable_upnp;
  // The adapter holds one owner of the store and the node keeps another, so the chunks that
  // register_share_bitswap adds are the ones Bitswap serves.
  c.bitswap.store = std::make_shared<VelquinBitswapStore>(std::move(store));
  c.bitswap.work = settings.bitswap_work;
  // 16u << 20 is 16 MiB for each peer and 32u << 20 is 32 MiB in all, so two peers at their own
  // cap fill the total.
  c.bitswap.max_queued_bytes_per_peer = 16u << 20;
  c.bitswap.max_queued_bytes_total = 32u << 20;
  c.bitswap.report_unwanted_blocks = true;  // a provider serving wrong bytes is dropped
  c.manifest.request_response.request_timeout = std::chrono::seconds(30);
  c.manifest.request_response.max_concurrent_inbound_streams = 100;
  // 2u << 20 is 2 MiB per connection; 16u << 20 is 16 MiB across all connections.
  c.manifest.request_response.max_inbound_bytes_per_connection = 2u << 20;
  c.manifest.request_response.max_inbound_bytes_total = 16u << 20;
  c.ping.interval = std::chrono::seconds(30);
  c.ping.timeout = std::chrono::seconds(20);
  // A transfer whose path died without a word (the peer changed network) is
  // found out within seconds: 5 s of silence after traffic, then a ping of 10 s.
  c.ping.quiet_probe_after = std::chrono::seconds(5);
  c.ping.quiet_probe_timeout = std::chrono::seconds(10);
  // The connection limits are copied from the settings unchanged.
  c.connection_limits.max_pending_incoming = settings.max_pending_incoming;
  c.connection_limits.max_pending_outgoing = settings.max_pending_outgoing;
  c.connection_limits.max_established_per_peer = settings.max_established_per_peer;
  c.connection_limits.max_established_total = settings.max_established_total;
  return c;
}

Result<NetworkNode> NetworkNode::create(p2p::Executor ex, const LocalIdentity& identity, NetworkNodeSettings settings) {
  auto key = identity.keypair();
  // A key that cannot be decoded is returned as is, before the resolver or any socket is created.
  if (!key) return std::unexpected(std::move(key.error()));
  auto store = std::make_shared<VelquinBlockstore>();
  p2p::SwarmConfig swarm_config;
  swarm_config.setup_timeout = std::chrono::seconds(10);
  // The setting is in whole seconds; the default of 300 gives a five-minute idle close.
  swarm_config.idle_connection_timeout = std::chrono::seconds(settings.idle_connection_timeout_secs);
  // Dials leave from the listening port, so that the address a relay or
  // any other peer observes (behind a NAT, the NAT's mapping of that port)
  // is one a hole punch can reach.
  swarm_config.port_reuse = true;
  swarm_config.connection.crypto = settings.crypto;
  swarm_config.release_memory = settings.release_memory;
  p2p::DnsaddrConfig dns_config;
  dns_config.resolv_conf = settings.resolv_conf;
  // The resolver is created before mDNS, so a configuration that cannot be read leaves no mDNS
  // socket open.
  auto dns = p2p::DnsaddrResolver::create(std::move(dns_config));
  if (!dns) return std::unexpected(std::move(dns.error()));
  swarm_config.dnsaddr = std::move(*dns);
  auto config = node_behaviour_config(settings, store);
  auto mdns = p2p::mdns_open(ex, node_mdns_config());
  if (!mdns) return std::unexpected(std::move(mdns.error()));
  // node_behaviour_config leaves mDNS out, so the opened socket is added here, before the
  // behaviour takes the configuration.
  config.mdns = std::move(*mdns);
  auto behaviour = std::make_unique<VelquinBehaviour>(std::move(config));
  auto swarm = std::make_unique<VelquinSwarm>(std::move(ex), std::move(*key), std::move(behaviour), swarm_config);
  // The peer id is read while the swarm is still reachable through the local pointer, before that
  // pointer is moved into the node.
  p2p::PeerId local = swarm->local_peer_id();
  return NetworkNode(std::move(swarm), std::move(store), std::move(local));
}

p2p::BitswapQueryId NetworkNode::bitswap_get(const p2p::Cid& cid) { return swarm_->behaviour().bitswap.get(cid); }

p2p::BitswapQueryId NetworkNode::bitswap_get_from(const p2p::Cid& cid, const p2p::PeerId& peer) {
  return swarm_->behaviour().bitswap.get(cid, peer);
}

void NetworkNode::bitswap_cancel(p2p::BitswapQueryId id) { swarm_->behaviour().bitswap.cancel(id); }

std::uint64_t NetworkNode::bitswap_bytes_received_from(const p2p::PeerId& peer) const {
  return swarm_->behaviour().bitswap.bytes_received_from(peer);
}

Result<p2p::PeerId> NetworkNode::add_bootstrap(const p2p::Multiaddr& addr) {
  // Uses the clock's current instant instead of a caller's `now`, because it runs at start-up
  // before any loop step provides one.
  return swarm_->behaviour().kademlia.add_bootstrap(addr, p2p::Clock::now());
}

p2p::KadQueryId NetworkNode::get_providers(const std::string& cid, p2p::TimePoint now) {
  return swarm_->behaviour().kademlia.get_providers(key_of(cid), now);
}

Result<p2p::KadQueryId> NetworkNode::start_providing(const std::string& cid, p2p::TimePoint now) {
  return swarm_->behaviour().kademlia.start_providing(key_of(cid), now);
}

void NetworkNode::stop_providing(const std::string& cid) { swarm_->behaviour().kademlia.stop_providing(key_of(cid)); }

Result<void> NetworkNode::disconnect_peer(const p2p::PeerId& peer) {
  // `had` is sampled before the close is requested; an error from the close is passed on only when
  // a connection existed, and an unconnected peer gets NotFound whatever the swarm returned.
  const bool had = swarm_->is_connected(peer);
  if (auto r = swarm_->disconnect_peer_id(peer); !r && had) return std::unexpected(std::move(r.error().error));
  if (!had) return fail(ErrorKind::NotFound, "failed to disconnect peer " + peer.to_base58());
  return {};
}

p2p::RoutingUpdate NetworkNode::add_peer_address(const p2p::PeerId& peer, const p2p::Multiaddr& addr,
                                                 p2p::TimePoint now) {
  return swarm_->behaviour().kademlia.add_peer_address(peer, addr, now);
}

void NetworkNode::add_external_address(const p2p::Multiaddr& addr) { swarm_->add_external_address(addr); }

p2p::OutboundRequestId NetworkNode::send_manifest_request(const p2p::PeerId& peer, const std::string& cid,
                                                          const std::string& password_hash) {
  return swarm_->behaviour().manifest.send_request(peer, GetManifest{cid, password_hash});
}

Result<void> NetworkNode::send_manifest_response(p2p::InboundRequestId channel, const ManifestResponse& response) {
  // The swarm's error is replaced by a message carrying the response's debug form.
  if (auto r = swarm_->behaviour().manifest.send_response(channel, response); !r)
    return fail("failed to send manifest response: " + debug_text(response));
  return {};
}

Result<void> NetworkNode::register_share_bitswap(const std::string& cid, const std::vector<std::string>& chunk_cids,
                                                 const std::filesystem::path& chunks_dir) {
  return block_store_->register_share(cid, chunk_cids, chunks_dir);
}

Result<void> NetworkNode::unregister_share_bitswap(const std::string& cid) {
  auto r = block_store_->unregister_share(cid);
  // The store's error is passed on as is.
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> NetworkNode::dial(const p2p::Multiaddr& addr) {
  auto r = swarm_->dial(addr);
  // Only the inner error of the swarm's dial failure is kept.
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

Result<void> NetworkNode::dial_peer(const p2p::PeerId& peer) {
  auto r = swarm_->dial_peer(peer);
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

Result<void> NetworkNode::dial_peer_at(const p2p::PeerId& peer, std::vector<p2p::Multiaddr> addrs) {
  auto r = swarm_->dial_peer_at(peer, std::move(addrs));
  if (!r) return std::unexpected(std::move(r.error().error));
  return {};
}

Result<p2p::ListenerId> NetworkNode::listen_on(const p2p::Multiaddr& addr) {
  auto r = swarm_->listen_on(addr);
  if (!r) return std::unexpected(std::move(r.error().error));
  // On success the swarm's listener id is returned for later use with remove_listener and
  // listen_addrs.
  return *r;
}

// Passes on the swarm's answer unchanged.
bool NetworkNode::remove_listener(p2p::ListenerId id) { return swarm_->remove_listener(id); }

}  // namespace velquin
