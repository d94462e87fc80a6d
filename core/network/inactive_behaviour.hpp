// The sub-behaviours the node has a field for but whose protocols the p2p
// layer does not speak yet (the Circuit Relay v2 client and server, DCUtR)
// and UPnP, which the node never runs. Each holds its place in the composed behaviour's field order: it is asked every connection
// set-up question (and answers with the default), knows no addresses, keeps
// no connection alive and emits no event. Its event type is the variant's
// alternative at that place, never produced.
//
// Thread: the swarm's executor.
#pragma once

#include <optional>

#include "p2p/swarm/behaviour.hpp"

namespace velquin {

template <class Tag>
class InactiveBehaviour final : public p2p::SubBehaviour {
 public:
  struct Event {};
  std::optional<Event> poll_event(p2p::TimePoint) { return std::nullopt; }
};

struct RelayClientTag {};
struct RelayServerTag {};
struct DcutrTag {};
struct UpnpTag {};

using RelayClientBehaviour = InactiveBehaviour<RelayClientTag>;
using RelayServerBehaviour = InactiveBehaviour<RelayServerTag>;
using DcutrBehaviour = InactiveBehaviour<DcutrTag>;
using UpnpBehaviour = InactiveBehaviour<UpnpTag>;

using RelayClientEvent = RelayClientBehaviour::Event;
using RelayServerEvent = RelayServerBehaviour::Event;
using DcutrEvent = DcutrBehaviour::Event;
using UpnpEvent = UpnpBehaviour::Event;

}  // namespace velquin
