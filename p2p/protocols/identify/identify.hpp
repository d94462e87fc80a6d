// Identify "/ipfs/id/1.0.0" and Identify push "/ipfs/id/push/1.0.0".
//
// On every new connection, in either direction, the behaviour asks the peer
// for its information (a stream on which the peer writes its Identify message
// and closes), and again every `interval` while the connection lasts. It
// answers the same question from peers with this node's protocol version,
// agent string, public key, listen and external addresses, the address it
// sees the peer at, and the protocols the swarm serves. A pushed message
// updates what is known of the peer. The listen addresses of the last
// `cache_size` identified peers serve dial-by-peer-id.
//
// With `push_address_changes`, a change of the node's listen or external
// addresses is pushed ("/ipfs/id/push/1.0.0") to the peer of every
// connection, `push_delay` after the last of a burst of changes, so that
// connected peers learn where the node is now without asking.
//
// A received message whose public key does not belong to the connection's
// peer is refused (IdentifyError); no information of it is kept.
//
// Thread: the swarm's executor. Cancel: tasks end with their connection or
// when the swarm detaches the behaviour.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// The agent string of this libp2p stack, announced unless the owner sets another.
inline constexpr std::string_view kDefaultAgentVersion = "p2p/0.1.0";

// What a peer tells about itself.
struct IdentifyInfo {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

// One Identify message, framed (varint length prefix).
std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info);

// Reads the messages of one stream (each framed, one or more) into `into`:
// strings and the key replace, lists are appended to (a pushed message
// replaces the lists it carries). Listen and observed addresses that do not
// parse are skipped. Errors: framing errors, "invalid identify message",
// "invalid public key in identify message", "identify message exceeds the
// limit of N bytes".
[[nodiscard]] Result<IdentifyInfo> decode_identify(std::span<const std::uint8_t> stream_bytes,
                                                   std::size_t max_message_bytes);

struct IdentifyConfig {
  // Sent as protocolVersion: the network this node belongs to (the
  // application sets its own). Default "ipfs/0.1.0", the customary libp2p value.
  std::string protocol_version = "ipfs/0.1.0";
  // Sent as agentVersion. Default kDefaultAgentVersion.
  std::string agent_version = std::string(kDefaultAgentVersion);
  // Period of re-identification per connection. Default 300 s.
  std::chrono::milliseconds interval = std::chrono::seconds{300};
  // Bound on one exchange (stream negotiation, read to the end). Default 60 s.
  std::chrono::milliseconds timeout = std::chrono::seconds{60};
  // Peers whose listen addresses are remembered (least recently identified
  // dropped first). Default 100.
  std::size_t cache_size = 100;
  // Push the node's information to connected peers when its addresses change. Default off.
  bool push_address_changes = false;
  // Changes closer together than this are pushed once. Default 500 ms.
  std::chrono::milliseconds push_delay{500};
  // Largest message accepted, bytes. Default 8192 (all messages of a stream: 8 times that).
  std::size_t max_message_bytes = 8192;
  // Undelivered events kept; past it the oldest Sent/Error events are dropped
  // (Received events of the same connection replace each other). Default 256.
  std::size_t max_queued_events = 256;
};

// The peer answered (or pushed): its information.
struct IdentifyReceived {
  ConnectionId connection;
  PeerId peer;
  IdentifyInfo info;
};
// Our information went to the peer.
struct IdentifySent {
  ConnectionId connection;
  PeerId peer;
};
struct IdentifyError {
  ConnectionId connection;
  PeerId peer;
  NetError error;
};
using IdentifyEvent = std::variant<IdentifyReceived, IdentifySent, IdentifyError>;

class Identify final : public SubBehaviour {
 public:
  explicit Identify(IdentifyConfig config = {});
  ~Identify() override;

  void attach(SwarmContext& swarm) override;
  void detach() override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  void on_swarm_event(const FromSwarm& event, TimePoint now) override;

  std::optional<IdentifyEvent> poll_event(TimePoint now);

  // The information this node sends to a peer seen at `observed`.
  IdentifyInfo local_info(const std::optional<Multiaddr>& observed) const;
  const IdentifyConfig& config() const;
  // The cached listen addresses of `peer` (empty when unknown).
  std::vector<Multiaddr> cached_addresses(const PeerId& peer) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace p2p
