// Messages of the Kademlia DHT protocol "/ipfs/kad/1.0.0" in a form free of
// protobuf types, with their encoder and a strict decoder.
//
// On a stream every message is one varint length-prefixed frame of at most
// KadConfig::max_message_bytes (16384 by default).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

inline constexpr std::string_view kKademliaProtocol = "/ipfs/kad/1.0.0";

using KadBytes = std::vector<std::uint8_t>;
// A multiaddress in its binary form; the swarm parses and renders it.
using MultiaddrBytes = std::vector<std::uint8_t>;

enum class KadMessageType : std::uint8_t {
  PUT_VALUE = 0,
  GET_VALUE = 1,
  ADD_PROVIDER = 2,
  GET_PROVIDERS = 3,
  FIND_NODE = 4,
  PING = 5,
};

enum class KadConnectionType : std::uint8_t {
  NOT_CONNECTED = 0,
  CONNECTED = 1,
  CAN_CONNECT = 2,
  CANNOT_CONNECT = 3,
};

// A peer and the addresses known for it.
struct KadPeer {
  PeerId id;
  std::vector<MultiaddrBytes> addrs;
  KadConnectionType connection = KadConnectionType::NOT_CONNECTED;

  friend bool operator==(const KadPeer&, const KadPeer&) = default;
};

struct KadRecord {
  KadBytes key;
  KadBytes value;
  friend bool operator==(const KadRecord&, const KadRecord&) = default;
};

struct KadMessage {
  KadMessageType type = KadMessageType::PING;
  KadBytes key;
  std::optional<KadRecord> record;
  std::vector<KadPeer> closer_peers;
  std::vector<KadPeer> provider_peers;

  friend bool operator==(const KadMessage&, const KadMessage&) = default;
};

// The protobuf bytes of `msg` (without the length prefix).
KadBytes encode_kad_message(const KadMessage& msg);

// Decodes protobuf bytes (without the length prefix).
// Errors: "invalid kademlia message" (not a protobuf Message),
// "unknown kademlia message type {n}", "invalid peer id in kademlia message".
[[nodiscard]] velquin::Result<KadMessage> decode_kad_message(std::span<const std::uint8_t> in);

// <varint length><protobuf bytes>, ready to write on a stream.
KadBytes frame_kad_message(const KadMessage& msg);

}  // namespace p2p
