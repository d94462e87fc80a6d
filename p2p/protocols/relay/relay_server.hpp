// The Circuit Relay v2 server ("/libp2p/circuit/relay/0.2.0/hop").
//
// RESERVE: a peer connected directly (not through a relay) reserves a slot
// for as long as `reservation_duration`; the answer carries the expiry, the
// relay's confirmed external addresses (none: the client keeps the address
// it reached the relay at) and a voucher signed by the relay. A renewal on the same
// connection replaces the earlier reservation. The reservation ends at its
// expiry or when its connection closes.
// CONNECT: a directly connected source asks for a circuit to a peer holding
// a reservation; the relay opens "/libp2p/circuit/relay/0.2.0/stop" on the
// target's reserving connection, and once the target agrees relays the bytes
// both ways until either side ends, the circuit's duration runs out, or (if
// set) its byte limit is passed.
//
// Refusals: RESERVATION_REFUSED (a relayed connection), PERMISSION_DENIED
// (a circuit from a relayed connection), RESOURCE_LIMIT_EXCEEDED (a limit or
// a rate limit), NO_RESERVATION (the target has none), CONNECTION_FAILED (the
// target could not be reached or refused), MALFORMED_MESSAGE,
// UNEXPECTED_MESSAGE.
//
// Thread: the swarm's executor. Cancel: detach() ends every task and circuit.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "p2p/protocols/relay/relay_message.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct RelayServerConfig {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{7200};
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{21600};
  // Bytes each way a circuit may carry; 0 means no limit.
  std::uint64_t max_circuit_bytes = 0;
  RateLimit reservation_rate_per_peer{30, std::chrono::seconds{120}};
  RateLimit reservation_rate_per_ip{60, std::chrono::seconds{60}};
  RateLimit circuit_src_rate_per_peer{30, std::chrono::seconds{120}};
  RateLimit circuit_src_rate_per_ip{60, std::chrono::seconds{60}};
};

// The relay's bookkeeping of reservations and circuits, and every limit on
// them, without I/O. `ip` is the remote IP address's text (empty when unknown).
class RelayAdmission {
 public:
  explicit RelayAdmission(RelayServerConfig cfg);

  // OK (recorded, renewing the connection's earlier reservation) or RESOURCE_LIMIT_EXCEEDED.
  circuit_pb::Status admit_reservation(ConnectionId conn, const PeerId& peer, const std::string& ip, TimePoint now);
  // The connection of `peer`'s live reservation, the newest one.
  std::optional<ConnectionId> reservation_of(const PeerId& peer, TimePoint now) const;
  // Ends the reservations of a closed connection; the peers they belonged to.
  std::vector<PeerId> connection_closed(ConnectionId conn);
  // OK (the circuit is counted until end_circuit), NO_RESERVATION or RESOURCE_LIMIT_EXCEEDED.
  circuit_pb::Status admit_circuit(const PeerId& src, const std::string& ip, const PeerId& dst, TimePoint now);
  void end_circuit(const PeerId& src, const PeerId& dst);
  // Drops expired reservations and full rate buckets; the peers whose reservations expired.
  std::vector<PeerId> expire(TimePoint now);
  // The next reservation expiry.
  std::optional<TimePoint> next_expiry() const;

  std::size_t reservations() const { return reservations_.size(); }
  std::size_t circuits() const { return circuits_.size(); }
  const RelayServerConfig& config() const { return cfg_; }

 private:
  struct Reservation {
    PeerId peer;
    TimePoint expires;
  };
  std::size_t reservations_of(const PeerId& peer) const;
  std::size_t circuits_of(const PeerId& peer) const;

  RelayServerConfig cfg_;
  std::map<ConnectionId, Reservation> reservations_;
  std::vector<std::pair<PeerId, PeerId>> circuits_;  // (source, target), at most max_circuits
  TokenBuckets rsv_peer_, rsv_ip_, circ_peer_, circ_ip_;
};

struct RelayServerReservationAccepted {
  PeerId peer;
  bool renewed = false;
};
struct RelayServerReservationDenied {
  PeerId peer;
  std::string status;
};
struct RelayServerReservationExpired {
  PeerId peer;
};
struct RelayServerCircuitAccepted {
  PeerId src;
  PeerId dst;
};
struct RelayServerCircuitDenied {
  PeerId src;
  std::optional<PeerId> dst;
  std::string status;
};
struct RelayServerCircuitClosed {
  PeerId src;
  PeerId dst;
  std::string error;  // empty when both sides ended normally
};
using RelayServerEvent =
    std::variant<RelayServerReservationAccepted, RelayServerReservationDenied, RelayServerReservationExpired,
                 RelayServerCircuitAccepted, RelayServerCircuitDenied, RelayServerCircuitClosed>;
// "reservation_accepted peer=... renewed=true" and the like, for logs.
std::string describe(const RelayServerEvent& e);

class RelayServer final : public SubBehaviour {
 public:
  explicit RelayServer(RelayServerConfig config = {});
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  std::optional<TimePoint> next_deadline() const override;
  void on_deadline(TimePoint now) override;

  std::optional<RelayServerEvent> poll_event(TimePoint now);

  std::size_t reservations() const;
  std::size_t circuits() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
