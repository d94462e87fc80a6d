// Host: the node's transport stack. Listens and dials TCP, upgrades every
// connection (multistream -> Noise -> multistream -> Yamux) within the set-up
// time-out, and serves inbound streams from its protocol registry.
//
//   Host host(ex, keypair);
//   host.set_handler("/ipfs/ping/1.0.0", ping_handler);
//   auto addrs = host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
//   auto conn = co_await host.dial(remote_addr_with_p2p);
//
// A later swarm (connection limits, Identify, Kademlia, Bitswap) sits on top:
// it reads HostEvents, opens streams on the connections and closes them.
//
// Thread: one executor (single-threaded io_context). Cancel: stop() closes
// listeners and connections; dials and upgrades in progress fail with Closed.
#pragma once

#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "p2p/swarm/connection.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {

struct HostConfig {
  // Dialling plus Noise and Yamux negotiation, per connection. Default 10 s.
  Duration setup_timeout{10000};
  ConnectionConfig connection;
};

struct ConnectionEstablished {
  PeerId peer;
  Multiaddr addr;
  Direction direction;
};
struct ConnectionClosed {
  PeerId peer;
  Multiaddr addr;
  NetError reason;
};
struct IncomingConnectionFailed {
  Multiaddr addr;
  NetError error;
};
using HostEvent = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnectionFailed>;

// Upgrades a connected socket. `expected` (outbound only): the peer id the
// remote must prove. Errors: ProtocolNotSupported, PeerIdMismatch,
// ProtocolViolation, Io, Closed. No time-out of its own.
awaitable<NetResult<std::shared_ptr<Connection>>> upgrade_connection(
    asio::ip::tcp::socket sock, Direction dir, Ed25519Keypair key, std::optional<PeerId> expected,
    std::shared_ptr<const ProtocolRegistry> protocols, ConnectionConfig cfg);

class Host {
 public:
  Host(Executor ex, Ed25519Keypair key, HostConfig cfg = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& peer_id() const;
  // Registers the handler of inbound streams for `protocol`; replaces an earlier one.
  // Takes effect for streams negotiated afterwards.
  void set_handler(std::string protocol, StreamHandler handler);
  // Called for every HostEvent, in order. Must not block.
  void on_event(std::function<void(const HostEvent&)> cb);

  // Starts listening; returns the addresses it listens on (real port, one per interface).
  // Errors: InvalidAddress, Io.
  NetResult<std::vector<Multiaddr>> listen(const Multiaddr& addr);
  std::vector<Multiaddr> listen_addrs() const;

  // Dials and upgrades within the set-up time-out. A /p2p component makes the
  // dial fail with PeerIdMismatch unless the remote is that peer.
  // Errors: InvalidAddress, Io, Timeout, PeerIdMismatch, ProtocolNotSupported, ProtocolViolation.
  awaitable<NetResult<std::shared_ptr<Connection>>> dial(Multiaddr addr);

  std::vector<std::shared_ptr<Connection>> connections() const;
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace p2p
