// VelquinBehaviour: the node's composed behaviour. Its sub-behaviours are its
// fields, in field order; the swarm hands every notification, connection
// set-up question and poll to them in that order (for_each, poll), and a
// connection is refused when any of them refuses it.
//
// Field order of the complete node: identify, kademlia, mdns, relay_client,
// relay_server, autonat, dcutr, upnp, bitswap, manifest, ping,
// connection_limits. Present so far: identify, bitswap, ping, connection_limits.
// Adding a sub-behaviour X: a field `x` at its place, its config in
// VelquinBehaviourConfig, its event type in VelquinBehaviourEvent at the same
// place, and one line each in for_each() and poll().
//
// Thread: the swarm's executor.
#pragma once

#include <optional>
#include <variant>

#include "p2p/protocols/bitswap/bitswap_behaviour.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/ping_behaviour.hpp"
#include "p2p/swarm/connection_limits.hpp"

namespace p2p {

struct VelquinBehaviourConfig {
  IdentifyConfig identify;
  BitswapBehaviourConfig bitswap;
  PingConfig ping;
  ConnectionLimitsConfig connection_limits;
};

// One alternative per sub-behaviour, in field order, each that sub-behaviour's own event.
using VelquinBehaviourEvent = std::variant<IdentifyEvent, BitswapEvent, PingEvent, ConnectionLimitsEvent>;

class VelquinBehaviour {
 public:
  explicit VelquinBehaviour(VelquinBehaviourConfig config = {})
      : identify(std::move(config.identify)),
        bitswap(std::move(config.bitswap)),
        ping(config.ping), connection_limits(config.connection_limits) {}
  VelquinBehaviour(const VelquinBehaviour&) = delete;
  VelquinBehaviour& operator=(const VelquinBehaviour&) = delete;

  Identify identify;
  BitswapBehaviour bitswap;
  Ping ping;
  ConnectionLimits connection_limits;

  // Calls f(SubBehaviour&) for every field, in field order.
  template <class F>
  void for_each(F&& f) {
    f(static_cast<SubBehaviour&>(identify));
    f(static_cast<SubBehaviour&>(bitswap));
    f(static_cast<SubBehaviour&>(ping));
    f(static_cast<SubBehaviour&>(connection_limits));
  }

  // The first pending event, asking the fields in field order.
  std::optional<VelquinBehaviourEvent> poll(TimePoint now) {
    if (auto e = identify.poll_event(now)) return VelquinBehaviourEvent(std::in_place_index<0>, std::move(*e));
    if (auto e = bitswap.poll_event(now)) return VelquinBehaviourEvent(std::in_place_type<BitswapEvent>, std::move(*e));
    if (auto e = ping.poll_event(now)) return VelquinBehaviourEvent(std::in_place_index<2>, std::move(*e));
    if (auto e = connection_limits.poll_event(now)) return VelquinBehaviourEvent(std::in_place_index<3>, *e);
    return std::nullopt;
  }
};

}  // namespace p2p
