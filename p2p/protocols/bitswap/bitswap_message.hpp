// Messages of the block exchange protocol "/ipfs/bitswap/1.2.0" in a form free
// of protobuf types, with their encoder, a strict decoder and the CID prefix
// carried with every block.
//
// On a stream every message is one varint length-prefixed frame of at most
// kBitswapMaxMessageBytes: our blocks are up to 4194320 bytes, so one block
// always fits a message, with room for the wantlist and presences.
//
// The codec speaks the protobuf wire format of the message (bitswap.proto)
// itself, so that block bytes are never copied through protobuf strings: the
// decoder hands out a large block as a slice of the received frame, and
// BitswapFrame writes a message as its encoded fields with the block bytes
// between them by reference. Its output is byte for byte what protobuf writes.
//
// It is the one protobuf message of the node read and written without
// protoc's code, because that costs block throughput. bench/bitswap_bench
// (Release, 256 MiB over loopback, medians of three alternating rounds of
// five runs on a loaded 8-core machine) against the same functions over
// protoc's generated Message, which copies a block once when reading (into
// the parsed message, which the block then shares) and twice when writing:
//   1 MiB blocks, in process              683 MB/s here, 626 generated
//   1 MiB blocks, two p2p-peer processes  531 MB/s here, 436 generated
//   4 MiB blocks, in process              681 MB/s here, 590 generated
//   4 MiB blocks, two p2p-peer processes  424 MB/s here, 398 generated
// p2p/fuzz/fuzz_bitswap_message.cpp holds it to protobuf's parser and writer
// on every input: the same acceptance, the same fields, the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/protocols/bitswap/block_bytes.hpp"

namespace p2p {

inline constexpr std::string_view kBitswapProtocol = "/ipfs/bitswap/1.2.0";
inline constexpr std::size_t kBitswapMaxMessageBytes = 8 * 1024 * 1024;
// The least a message being received must bring per message time-out
// (BitswapBehaviourConfig::message_timeout): 16 KiB per 30 s is about
// 4 kbit/s, below any link a block is fetched over.
inline constexpr std::uint64_t kBitswapMinMessagePace = 16 * 1024;
// Largest multihash digest accepted in a block prefix.
inline constexpr std::size_t kBitswapMaxDigestBytes = 64;

enum class WantType : std::uint8_t { Block = 0, Have = 1 };
enum class BlockPresenceType : std::uint8_t { Have = 0, DontHave = 1 };

struct WantlistEntry {
  std::vector<std::uint8_t> cid;  // binary CID as sent; may be one we cannot parse
  std::int32_t priority = 1;
  bool cancel = false;
  WantType want_type = WantType::Block;
  bool send_dont_have = false;
  friend bool operator==(const WantlistEntry&, const WantlistEntry&) = default;
};

struct BitswapBlock {
  std::vector<std::uint8_t> prefix;
  BlockBytes data;
  friend bool operator==(const BitswapBlock&, const BitswapBlock&) = default;
};

struct BlockPresence {
  std::vector<std::uint8_t> cid;
  BlockPresenceType type = BlockPresenceType::Have;
  friend bool operator==(const BlockPresence&, const BlockPresence&) = default;
};

struct BitswapMessage {
  std::vector<WantlistEntry> wantlist;
  bool full = false;
  std::vector<BitswapBlock> payload;
  std::vector<BlockPresence> block_presences;
  std::int32_t pending_bytes = 0;

  bool empty() const { return wantlist.empty() && !full && payload.empty() && block_presences.empty(); }
  friend bool operator==(const BitswapMessage&, const BitswapMessage&) = default;
};

// The protobuf bytes of `msg` (without the length prefix).
std::vector<std::uint8_t> encode_bitswap_message(const BitswapMessage& msg);
// Decodes the message that fills `in`. Block bytes are copied out, except
// when `owner` keeps `in` alive: then a block that makes up at least half of
// `in` is a slice of it, sharing the buffer (smaller ones are still copied, so
// that a small block kept for long never holds a large frame in memory).
// Errors: "invalid bitswap message", "unknown want type {n}", "unknown block presence type {n}".
[[nodiscard]] velquin::Result<BitswapMessage> decode_bitswap_message(std::span<const std::uint8_t> in,
                                                                     std::shared_ptr<const void> owner = nullptr);
// <varint length><protobuf bytes>.
std::vector<std::uint8_t> frame_bitswap_message(const BitswapMessage& msg);

// A length-prefixed message as pieces to write in order: the encoded fields,
// with each block's bytes shared rather than copied in.
//
//   BitswapFrame f(msg);
//   for (auto piece : f.pieces()) co_await stream.write(piece);
class BitswapFrame {
 public:
  explicit BitswapFrame(const BitswapMessage& msg);
  // Valid while the frame lives.
  std::vector<std::span<const std::uint8_t>> pieces() const;
  // The pieces with what keeps each alive beyond the frame: a block's owner
  // for its bytes, null for the frame's own bytes.
  std::vector<std::pair<std::span<const std::uint8_t>, std::shared_ptr<const void>>> owned_pieces() const;
  // Bytes in all, length prefix included.
  std::size_t size() const;

 private:
  std::vector<std::uint8_t> head_;                        // everything but block bytes
  std::vector<std::pair<std::size_t, BlockBytes>> gaps_;  // (offset in head_, block bytes that go there)
};

// The CIDs of a message's blocks, rebuilt from their prefixes by hashing their
// bytes, in payload order; nullopt for a block whose prefix is unusable.
std::vector<std::optional<Cid>> rebuild_block_cids(const BitswapMessage& msg);

// Upper bound of the bytes a block adds to an encoded message.
inline std::size_t bitswap_block_wire_size(std::size_t prefix, std::size_t data) { return prefix + data + 24; }

// <varint version 1><varint codec><varint multihash code><varint digest length>.
std::vector<std::uint8_t> cid_prefix(const Cid& cid);
// Rebuilds a block's CID from its prefix by hashing `data`.
// Errors: "invalid cid prefix", "unsupported cid version {n}", "unsupported multihash code {n}",
// "invalid digest length {n}".
[[nodiscard]] velquin::Result<Cid> cid_from_prefix(std::span<const std::uint8_t> prefix,
                                                   std::span<const std::uint8_t> data);

}  // namespace p2p
