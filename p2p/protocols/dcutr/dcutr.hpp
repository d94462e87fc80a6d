// Hole punching over an established connection ("/libp2p/dcutr").
//
// When a relayed connection comes in (a /p2p-circuit address, inbound), this
// side starts a hole punch on it; hole_punch() starts one on any established
// connection. Each attempt opens a stream on that connection, sends a
// CONNECT with this node's addresses (external, observed through Identify
// (add_observed_addr), listening), times the round trip to the peer's
// CONNECT, answers with a SYNC and, half a round trip later, dials the
// peer's addresses from the listening port, all at once, setting the
// connection up as the server. The peer dials this node's addresses as soon
// as the SYNC arrives, all at once, as the client; the two dials meet in a
// TCP simultaneous open, or one of them reaches the other side's listener. Whichever way the connection came
// about, the initiator sets it up as the server and the peer as the client. The first new direct connection to
// the peer ends the attempt with success; a failed attempt is repeated with
// a fresh exchange, up to `max_attempts` in all.
//
// Only TCP addresses with globally routable IPs are sent and dialled (never
// relayed ones); `allow_local_addrs` admits loopback and private ranges, for
// tests on one host.
//
// Events: a DcutrAttempt for every attempt (either role) and one DcutrResult
// per hole punch.
//
// Thread: the swarm's executor. Cancel: detach() ends every task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "p2p/protocols/dcutr/dcutr_message.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct DcutrConfig {
  std::size_t max_attempts = 3;
  // One CONNECT/CONNECT/SYNC exchange, from opening the stream.
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds{10};
  // A dial, from its start to a connection (the swarm's own set-up time-out
  // ends it earlier when shorter).
  std::chrono::milliseconds dial_timeout = std::chrono::seconds{15};
  // After this side's dial failed, how long a connection from the peer's
  // dial may still arrive.
  std::chrono::milliseconds grace = std::chrono::seconds{1};
  bool allow_local_addrs = false;
  // Start a hole punch on every inbound relayed connection.
  bool on_relayed_inbound = true;
};

enum class DcutrRole { Initiator, Responder };
std::string_view dcutr_role_name(DcutrRole r);  // "initiator", "responder"

struct DcutrAttempt {
  PeerId remote_peer_id;
  ConnectionId relayed_connection;
  DcutrRole role = DcutrRole::Initiator;
  std::size_t attempt = 1;  // from 1
};
struct DcutrResult {
  PeerId remote_peer_id;
  ConnectionId relayed_connection;
  DcutrRole role = DcutrRole::Initiator;
  // The new direct connection, or why there is none.
  NetResult<ConnectionId> result;
};
using DcutrEvent = std::variant<DcutrAttempt, DcutrResult>;

class Dcutr final : public SubBehaviour {
 public:
  explicit Dcutr(DcutrConfig config = {});
  ~Dcutr() override;
  Dcutr(const Dcutr&) = delete;
  Dcutr& operator=(const Dcutr&) = delete;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  NetResult<void> handle_pending_inbound(ConnectionId id, const Multiaddr& local_addr, const Multiaddr& send_back_addr,
                                         TimePoint now) override;
  bool set_up_inbound_as_dialer(const Multiaddr& send_back_addr) const override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  bool keep_alive(ConnectionId id) const override;

  std::optional<DcutrEvent> poll_event(TimePoint now);

  // Starts a hole punch, as initiator, over established connection `id`.
  // Errors: InvalidAddress (no such connection), Denied (one already runs for that peer).
  NetResult<void> hole_punch(ConnectionId id);
  // An address of this node that a peer observed (Identify); the most recent
  // few are offered in CONNECT messages.
  void add_observed_addr(const Multiaddr& addr);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
