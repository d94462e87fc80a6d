// AutoNAT v1 ("/libp2p/autonat/1.0.0"), client and server.
//
// Client: `boot_delay` after start, and then every `retry_interval` while the
// confidence in the current status is below `confidence_max` (every
// `refresh_interval` once it is there), the behaviour asks one connected peer
// (not asked in the last `throttle_server_period`) to dial this node back at
// its listen and external addresses. An answer OK says public (at the
// address the server reached), E_DIAL_ERROR says private; other answers and
// failures say nothing. A verdict equal to the status raises the confidence
// (up to the maximum); a different one lowers it, and at zero replaces the
// status (a StatusChanged event).
//
// Server: a request is refused past `throttle_clients_global_max` requests
// in a `throttle_clients_period`, or `throttle_clients_peer_max` from one
// peer. It must name the connection's own peer. The server dials back only
// the client's observed IP address (the remote end of the request's
// connection), with the TCP ports the request names, at most
// `max_peer_addresses` of them, and only when that IP is globally routable
// (`only_global_ips`): nobody can make this node dial a third party.
//
// Thread: the swarm's executor. Cancel: detach() ends every task.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/asio.hpp"

namespace p2p {

inline constexpr std::string_view kAutonatProtocol = "/libp2p/autonat/1.0.0";

struct AutonatConfig {
  std::chrono::milliseconds timeout = std::chrono::seconds{30};            // one probe, request to answer
  std::chrono::milliseconds boot_delay = std::chrono::seconds{15};         // first probe after start
  std::chrono::milliseconds retry_interval = std::chrono::seconds{60};     // while confidence < max
  std::chrono::milliseconds refresh_interval = std::chrono::seconds{900};  // once confidence == max
  std::size_t confidence_max = 2;
  std::chrono::milliseconds throttle_server_period = std::chrono::seconds{90};  // a server is not asked again within
  bool use_connected = true;                                                    // connected peers serve as servers
  std::size_t max_peer_addresses = 16;                                          // addresses dialled per request
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  std::chrono::milliseconds throttle_clients_period = std::chrono::seconds{1};
  bool only_global_ips = true;
};

enum class NatKind { Unknown, Public, Private };
std::string_view nat_kind_name(NatKind k);  // "unknown", "public", "private"

struct NatStatus {
  NatKind kind = NatKind::Unknown;
  std::optional<Multiaddr> addr;  // Public: the address the server reached
  friend bool operator==(const NatStatus&, const NatStatus&) = default;
};

// The status with its confidence, fed with probe verdicts.
class NatStatusTracker {
 public:
  explicit NatStatusTracker(std::size_t confidence_max) : max_(confidence_max) {}
  // Applies one verdict (Public with its address, or Private); returns the
  // previous status when the status changed.
  std::optional<NatStatus> on_verdict(NatStatus verdict);
  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }

 private:
  std::size_t max_;
  NatStatus status_;
  std::size_t confidence_ = 0;
};

// Whether an IP address is globally routable (not private, loopback,
// link-local, shared, documentation, benchmarking, multicast or reserved).
bool is_global_ip(const asio::ip::address& a);

// The addresses a server dials back: `observed`'s IP with the TCP port of
// each requested address, in request order, without repeats, at most `max`.
// Empty when `observed` is no IP address, or not globally routable while `only_global`.
std::vector<Multiaddr> autonat_dial_back_addrs(const std::vector<Multiaddr>& requested, const Multiaddr& observed,
                                               std::size_t max, bool only_global);

// A probe this node made, with the server's verdict (Unknown: no verdict).
struct AutonatOutboundProbe {
  PeerId server;
  NatKind verdict = NatKind::Unknown;
  std::optional<Multiaddr> addr;  // Public: where the server reached us
  std::string error;              // no verdict: why
};
// A request this node served.
struct AutonatInboundProbe {
  PeerId client;
  bool dialled_back = false;
  std::optional<Multiaddr> addr;  // the address reached
  std::string error;              // refused or failed: why
};
struct AutonatStatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
using AutonatEvent = std::variant<AutonatStatusChanged, AutonatOutboundProbe, AutonatInboundProbe>;

class Autonat final : public SubBehaviour {
 public:
  explicit Autonat(AutonatConfig config = {});
  ~Autonat() override;
  Autonat(const Autonat&) = delete;
  Autonat& operator=(const Autonat&) = delete;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;
  std::optional<TimePoint> next_deadline() const override;
  void on_deadline(TimePoint now) override;

  std::optional<AutonatEvent> poll_event(TimePoint now);

  // Asks `server` (connected) for a probe now, outside the schedule.
  void probe(const PeerId& server);
  NatStatus status() const;
  std::size_t confidence() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
