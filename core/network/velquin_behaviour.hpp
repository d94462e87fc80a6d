// VelquinBehaviour: the node's composed behaviour. Its sub-behaviours are its
// fields, in field order; the swarm hands every notification, connection
// set-up question and poll to them in that order (for_each, poll), and a
// connection is refused when any of them refuses it.
//
// Field order: identify, kademlia, mdns, relay_client, relay_server,
// autonat, dcutr, upnp, bitswap, manifest, ping, connection_limits. The
// relay server is present only when enabled and UPnP only when not disabled
// (the node service enables the one and disables the other). The relay
// client is also the transport of /p2p-circuit addresses (the swarm hands
// every such address to it, every other one to TCP). UPnP holds its place
// as an inactive sub-behaviour (inactive_behaviour.hpp): the node never maps
// ports. mDNS takes its socket already opened (config.mdns, from
// mdns_open); without one it is inert.
//
// Identify's received information also goes to Kademlia (poll), so that
// peers speaking the DHT protocol enter its routing table, and the address
// the peer observed for this node goes to DCUtR, which offers it when it
// punches a hole.
//
// The manifest exchange speaks the manifest records (ManifestCodec): its
// events carry GetManifest requests and ManifestResponse answers, and a body
// that does not decode fails its exchange.
//
// Written out by hand rather than as a p2p::ComposedBehaviour: the node's
// code reaches its fields by name (swarm.behaviour().bitswap), and poll()
// carries the Identify-to-Kademlia glue.
//
//   VelquinSwarm swarm(ex, key, std::make_unique<VelquinBehaviour>(config));
//   // events: VelquinSwarmEvent; the behaviour's own: NodeBehaviourEvent{VelquinBehaviourEvent}
//
// Thread: the swarm's executor.
#pragma once

#include <optional>
#include <variant>

#include "core/network/inactive_behaviour.hpp"
#include "core/network/manifest_codec.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"
#include "p2p/protocols/dcutr/dcutr.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/kademlia.hpp"
#include "p2p/protocols/mdns/mdns.hpp"
#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/protocols/relay/relay_client.hpp"
#include "p2p/protocols/relay/relay_server.hpp"
#include "p2p/protocols/request_response/request_response_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/swarm/toggle.hpp"

namespace velquin {

using Manifest = p2p::RequestResponseBehaviour<ManifestCodec>;
using ManifestEvent = Manifest::Event;

struct ManifestConfig {
  p2p::RequestResponseConfig request_response;
};

// The Identify protocol version of the node's network.
inline constexpr std::string_view kNodeProtocolVersion = "/velquin/1";

inline p2p::IdentifyConfig node_identify_config() {
  p2p::IdentifyConfig c;
  c.protocol_version = std::string(kNodeProtocolVersion);
  return c;
}

struct VelquinBehaviourConfig {
  p2p::IdentifyConfig identify = node_identify_config();
  p2p::KademliaConfig kademlia;
  // The bound and joined socket; empty: discovery is off.
  p2p::MdnsOpened mdns;
  p2p::RelayClientConfig relay_client;
  // The relay server runs only when this is set.
  bool enable_relay_server = true;
  p2p::RelayServerConfig relay_server;
  p2p::AutonatConfig autonat;
  p2p::DcutrConfig dcutr;
  // UPnP is a field only when this is not set.
  bool disable_upnp = true;
  p2p::BitswapBehaviourConfig bitswap;
  ManifestConfig manifest;
  p2p::PingConfig ping;
  p2p::ConnectionLimitsConfig connection_limits;
};

// One alternative per sub-behaviour, in field order, each that sub-behaviour's own event.
using VelquinBehaviourEvent =
    std::variant<p2p::IdentifyEvent, p2p::KademliaEvent, p2p::MdnsEvent, p2p::RelayClientEvent, p2p::RelayServerEvent,
                 p2p::AutonatEvent, p2p::DcutrEvent, UpnpEvent, p2p::BitswapEvent, ManifestEvent, p2p::PingEvent,
                 p2p::ConnectionLimitsEvent>;

class VelquinBehaviour {
 public:
  using Event = VelquinBehaviourEvent;

  explicit VelquinBehaviour(VelquinBehaviourConfig config = {})
      : identify(std::move(config.identify)),
        kademlia(config.kademlia),
        mdns(std::move(config.mdns)),
        relay_client(config.relay_client),
        relay_server(config.enable_relay_server ? std::optional(config.relay_server) : std::nullopt),
        autonat(config.autonat),
        dcutr(config.dcutr),
        bitswap(std::move(config.bitswap)),
        manifest(ManifestCodec{}, config.manifest.request_response),
        ping(config.ping),
        connection_limits(config.connection_limits) {
    if (!config.disable_upnp) upnp.emplace();
  }
  VelquinBehaviour(const VelquinBehaviour&) = delete;
  VelquinBehaviour& operator=(const VelquinBehaviour&) = delete;

  p2p::Identify identify;
  p2p::Kademlia kademlia;
  p2p::Mdns mdns;
  p2p::RelayClient relay_client;
  p2p::Toggle<p2p::RelayServer> relay_server;
  p2p::Autonat autonat;
  p2p::Dcutr dcutr;
  std::optional<UpnpBehaviour> upnp;
  p2p::BitswapBehaviour bitswap;
  Manifest manifest;
  p2p::Ping ping;
  p2p::ConnectionLimits connection_limits;

  // Calls f(SubBehaviour&) for every field present, in field order (the
  // swarm takes this list once, at construction).
  template <class F>
  void for_each(F&& f) {
    f(static_cast<p2p::SubBehaviour&>(identify));
    f(static_cast<p2p::SubBehaviour&>(kademlia));
    f(static_cast<p2p::SubBehaviour&>(mdns));
    f(static_cast<p2p::SubBehaviour&>(relay_client));
    f(static_cast<p2p::SubBehaviour&>(relay_server));
    f(static_cast<p2p::SubBehaviour&>(autonat));
    f(static_cast<p2p::SubBehaviour&>(dcutr));
    if (upnp) f(static_cast<p2p::SubBehaviour&>(*upnp));
    f(static_cast<p2p::SubBehaviour&>(bitswap));
    f(static_cast<p2p::SubBehaviour&>(manifest));
    f(static_cast<p2p::SubBehaviour&>(ping));
    f(static_cast<p2p::SubBehaviour&>(connection_limits));
  }

  // The first pending event, asking the fields in field order.
  std::optional<VelquinBehaviourEvent> poll(p2p::TimePoint now) {
    if (auto e = identify.poll_event(now)) {
      if (auto* r = std::get_if<p2p::IdentifyReceived>(&*e)) {
        kademlia.on_identified(r->peer, r->info, now);
        if (r->info.observed_addr) dcutr.add_observed_addr(*r->info.observed_addr);
      }
      return VelquinBehaviourEvent(std::in_place_type<p2p::IdentifyEvent>, std::move(*e));
    }
    if (auto e = kademlia.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::KademliaEvent>, std::move(*e));
    if (auto e = mdns.poll_event(now)) return VelquinBehaviourEvent(std::in_place_type<p2p::MdnsEvent>, std::move(*e));
    if (auto e = relay_client.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::RelayClientEvent>, std::move(*e));
    if (auto e = relay_server.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::RelayServerEvent>, std::move(*e));
    if (auto e = autonat.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::AutonatEvent>, std::move(*e));
    if (auto e = dcutr.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::DcutrEvent>, std::move(*e));
    if (auto e = bitswap.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::BitswapEvent>, std::move(*e));
    if (auto e = manifest.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<ManifestEvent>, std::move(*e));
    if (auto e = ping.poll_event(now)) return VelquinBehaviourEvent(std::in_place_type<p2p::PingEvent>, std::move(*e));
    if (auto e = connection_limits.poll_event(now))
      return VelquinBehaviourEvent(std::in_place_type<p2p::ConnectionLimitsEvent>, *e);
    return std::nullopt;
  }
};

using VelquinSwarm = p2p::Swarm<VelquinBehaviour>;
using VelquinSwarmEvent = VelquinSwarm::Event;
// The composed behaviour's event as the swarm hands it over.
using NodeBehaviourEvent = p2p::BehaviourEvent<VelquinBehaviourEvent>;

}  // namespace velquin
