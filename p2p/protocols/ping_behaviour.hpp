// The ping sub-behaviour: answers every "/ipfs/ping/1.0.0" stream, and pings
// the peer of every established connection once at once and then every
// `interval`, each ping failing after `timeout`. Each outcome is an event.
// A ping that fails while not one byte arrived on its connection since it
// started closes the connection at once (`close_silent`): the peer is gone
// without a FIN (its address changed, its network dropped, a NAT forgot the
// mapping), and the connection would otherwise pass for established until
// TCP gives up many minutes later. A ping that fails on a busy connection
// (bytes still arriving, the answer queued behind them) closes nothing. A
// peer that refuses the protocol gets one error event and is not pinged
// again on that connection.
// A connection that carried traffic since its last ping and then fell
// silent for `quiet_probe_after` is pinged at once, failing after
// `quiet_probe_timeout` (when set): a transfer whose path died is found out
// within seconds, not at the next ping.
// Ping streams do not count as use of the connection (idle time-out).
//
// Thread: the swarm's executor. Cancel: tasks end with their connection or
// when the swarm detaches the behaviour.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "p2p/protocols/ping.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p {

struct PingConfig {
  // Between the end of one ping and the start of the next. Default 30 s.
  std::chrono::milliseconds interval = std::chrono::seconds{30};
  // One ping, stream opening included. Default 20 s.
  std::chrono::milliseconds timeout = std::chrono::seconds{20};
  // Close a connection on which a ping failed and nothing arrived. Default on.
  bool close_silent = true;
  // Silence after traffic that brings the next ping forward. Zero: never. Default zero.
  std::chrono::milliseconds quiet_probe_after{0};
  // The time-out of such a ping. Default 10 s.
  std::chrono::milliseconds quiet_probe_timeout = std::chrono::seconds{10};
  // Undelivered outcomes kept; past it the oldest is dropped. Default 256.
  std::size_t max_queued_events = 256;
};

// One ping's outcome: the round-trip time, or the failure.
struct PingEvent {
  PeerId peer;
  ConnectionId connection;
  NetResult<Clock::duration> result;
};

class Ping final : public SubBehaviour {
 public:
  explicit Ping(PingConfig config = {});
  ~Ping() override;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;

  std::optional<PingEvent> poll_event(TimePoint now);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
