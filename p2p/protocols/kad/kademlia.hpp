// The Kademlia sub-behaviour: KademliaCore ("/ipfs/kad/1.0.0", server mode)
// on the swarm's connections.
//
// It always answers the protocol (the handler is registered at attach), runs
// every outbound request of the core on a new stream (one framed message,
// one framed answer unless ADD_PROVIDER), on an established connection to the
// peer or, when there is none, after dialling the peer at the addresses the
// core knows plus those the other sub-behaviours know. Peers that Identify
// reports as speaking the protocol enter the routing table with their listen
// addresses (the composed behaviour forwards Identify's events to on_identified).
// The addresses of providers found by lookups are kept in a bounded address
// book (address_book_size peers, 32 addresses each), so that a provider can
// be dialled by its peer id afterwards.
//
//   auto id = kademlia.get_providers(key, Clock::now());
//   // ... KadOutboundQueryProgressed{id, GetProvidersResult{FoundProviders}, step}
//   swarm.dial_peer(provider.id);   // uses the address book
//
// Connections stay open (keep_alive) while a query runs. The core's
// bootstrap (first as soon as the table holds a peer, then every
// bootstrap_interval), provider republication and record clean-up run from
// next_deadline()/on_deadline().
//
// Thread: the swarm's executor. Cancel: request and stream tasks end with
// their connection, their time-out, or when the swarm detaches the behaviour.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kad_core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

inline constexpr std::string_view kBootstrapNeedsPeerId = "bootstrap address must include /p2p/<peer_id>";

struct KademliaConfig {
  KadConfig kad;
  // Providers whose addresses the address book remembers (oldest dropped first). Default 1024.
  std::size_t address_book_size = 1024;
};

using KademliaEvent = KadEvent;

class Kademlia final : public SubBehaviour {
 public:
  explicit Kademlia(KademliaConfig config = {});
  ~Kademlia() override;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  // The routing table's addresses of `peer`, then the address book's.
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  bool keep_alive(ConnectionId id) const override;
  std::optional<TimePoint> next_deadline() const override;
  void on_deadline(TimePoint now) override;

  std::optional<KademliaEvent> poll_event(TimePoint now);

  // An identified peer: when it lists kKademliaProtocol, its listen addresses
  // enter the routing table.
  void on_identified(const PeerId& peer, const IdentifyInfo& info, TimePoint now);

  // ---- node operations. Requires (for these and core()): attached; the
  // swarm attaches its behaviour when it is constructed.
  // Takes every /p2p component out of `addr` (the last names the peer), adds
  // the rest to the routing table for that peer and returns it. Nothing is
  // dialled. Errors: kBootstrapNeedsPeerId.
  [[nodiscard]] velquin::Result<PeerId> add_bootstrap(const Multiaddr& addr, TimePoint now);
  // Adds `addr` (without /p2p) to `peer`'s routing-table entry.
  RoutingUpdate add_peer_address(const PeerId& peer, const Multiaddr& addr, TimePoint now);
  // Starts a provider lookup of `key`.
  KadQueryId get_providers(const KadBytes& key, TimePoint now);
  // Stores and announces the local provider record of `key`.
  // Errors: the record store's refusal (kProviderStoreFull).
  [[nodiscard]] velquin::Result<KadQueryId> start_providing(const KadBytes& key, TimePoint now);
  // Removes the local provider record of `key` (KademliaCore::stop_providing).
  void stop_providing(const KadBytes& key);
  // Self-lookup now. Errors: "no known peers".
  [[nodiscard]] velquin::Result<KadQueryId> bootstrap(TimePoint now);

  const KademliaCore& core() const;
  // The address book's addresses of `peer` (providers learned from lookups).
  std::vector<Multiaddr> provider_addresses(const PeerId& peer) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
