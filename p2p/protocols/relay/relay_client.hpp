// The Circuit Relay v2 client: a transport for /p2p-circuit addresses and
// the "/libp2p/circuit/relay/0.2.0/stop" handler behind it.
//
// Listening on <relay address>/p2p/R/p2p-circuit dials relay R when needed
// and reserves a slot there (RESERVE on "/libp2p/circuit/relay/0.2.0/hop");
// an accepted reservation yields the listener's relayed addresses (the
// relay's addresses, each followed by /p2p-circuit) and is renewed when three
// quarters of its time have passed. A failed reservation, or the relay's
// connection closing, ends the listener. A circuit the relay opens to us
// (STOP CONNECT) from a relay we hold a reservation with becomes an inbound
// connection of that listener, upgraded with Noise and Yamux like a TCP one.
//
// Dialling <relay address>/p2p/R/p2p-circuit/p2p/T asks R for a circuit to T
// (CONNECT) and upgrades the circuit the same way.
//
// The circuit's bytes reach the connection through a local socket pair, so
// a relayed connection runs the same code as a TCP one.
//
// Thread: the swarm's executor. Cancel: detach() ends every task.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "p2p/protocols/relay/relay_message.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

// A relayed address taken apart.
struct CircuitAddr {
  Multiaddr relay_addr;  // everything before /p2p-circuit, ending in /p2p/<relay>
  PeerId relay;
  std::optional<PeerId> target;  // the /p2p after /p2p-circuit
};
// Errors: "not a relayed address", "relayed address names no relay",
// "relayed address has more than one /p2p-circuit", "unexpected components after /p2p-circuit".
Result<CircuitAddr> parse_circuit_addr(const Multiaddr& addr);

struct RelayReservationAccepted {
  PeerId relay_peer_id;
  bool renewal = false;
  std::vector<Multiaddr> addrs;  // the listener's relayed addresses
  std::uint64_t expire_unix = 0;
};
struct RelayReservationFailed {
  PeerId relay_peer_id;
  bool renewal = false;
  std::string error;
};
struct RelayInboundCircuit {
  PeerId src_peer_id;
  PeerId relay_peer_id;
};
struct RelayOutboundCircuit {
  PeerId relay_peer_id;
  PeerId dst_peer_id;
};
using RelayClientEvent =
    std::variant<RelayReservationAccepted, RelayReservationFailed, RelayInboundCircuit, RelayOutboundCircuit>;
std::string describe(const RelayClientEvent& e);

// The client has no settings of its own; its reservations last as long as
// the relay grants them.
struct RelayClientConfig {};

class RelayClient final : public SubBehaviour, public BehaviourTransport {
 public:
  explicit RelayClient(RelayClientConfig config = {});
  ~RelayClient() override;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // ---- SubBehaviour
  void attach(SwarmContext& swarm) override;
  void detach() override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  bool keep_alive(ConnectionId id) const override;
  std::optional<TimePoint> next_deadline() const override;
  void on_deadline(TimePoint now) override;
  BehaviourTransport* transport() override { return this; }

  // ---- BehaviourTransport
  bool handles(const Multiaddr& addr) const override;
  awaitable<NetResult<ByteSocket>> dial(Multiaddr addr) override;
  NetResult<void> listen(ListenerId id, const Multiaddr& addr) override;
  void close_listener(ListenerId id) override;

  std::optional<RelayClientEvent> poll_event(TimePoint now);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
