// The upgrade of a connected TCP socket to a libp2p connection:
// multistream -> Noise -> multistream -> Yamux. The swarm runs it for every
// connection it dials or accepts, bounded by its set-up time-out.
#pragma once

#include <memory>
#include <optional>

#include "p2p/swarm/connection.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {

// Upgrades a connected byte stream (a TCP socket, or the local end of a
// relayed circuit) whose remote end is `remote_addr`. `expected` (outbound
// only): the peer id the remote must prove. Errors: ProtocolNotSupported,
// PeerIdMismatch, ProtocolViolation, Io, Closed. No time-out of its own.
awaitable<NetResult<std::shared_ptr<Connection>>> upgrade_connection(ByteSocket sock, Multiaddr remote_addr,
                                                                     Direction dir, Ed25519Keypair key,
                                                                     std::optional<PeerId> expected,
                                                                     std::shared_ptr<const ProtocolRegistry> protocols,
                                                                     ConnectionConfig cfg);

}  // namespace p2p
