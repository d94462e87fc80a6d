// UPnP, which the node never runs: it holds its place in the composed
// behaviour's field order, is asked every connection set-up question (and
// answers with the default), knows no addresses, keeps no connection alive
// and emits no event. Its event type is the variant's alternative at that
// place, never produced.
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

struct UpnpTag {};

using UpnpBehaviour = InactiveBehaviour<UpnpTag>;
using UpnpEvent = UpnpBehaviour::Event;

}  // namespace velquin
