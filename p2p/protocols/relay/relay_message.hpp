// Circuit Relay v2 building blocks shared by the relay server and the relay
// client: the protocol names, the framed messages of circuit.proto, the
// status texts, reservation vouchers (signed envelopes) and the token
// buckets that rate-limit peers and IP addresses.
//
// Messages are read one frame at a time, never past the frame: once a
// circuit is agreed its bytes follow on the same stream.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/swarm/connection.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// The largest hop or stop message read (a reservation with its addresses and voucher fits easily).
inline constexpr std::size_t kRelayMaxMessageBytes = 4096;

// "OK", "RESERVATION_REFUSED", ...; "UNKNOWN(n)" for other numbers.
std::string relay_status_name(int status);

// Decodes one message body. Errors: "malformed hop message" / "malformed
// stop message" (not protobuf, or a required field missing).
Result<circuit_pb::HopMessage> decode_hop_message(std::span<const std::uint8_t> body);
Result<circuit_pb::StopMessage> decode_stop_message(std::span<const std::uint8_t> body);

// <varint length><message>.
std::vector<std::uint8_t> frame_relay_message(const google::protobuf::MessageLite& m);

// Reads exactly one frame of at most kRelayMaxMessageBytes from `s`, nothing
// beyond it. Errors: the stream's, ProtocolViolation for an oversized or
// truncated frame.
awaitable<NetResult<std::vector<std::uint8_t>>> read_relay_frame(Stream& s);
awaitable<NetResult<circuit_pb::HopMessage>> read_hop_message(Stream& s);
awaitable<NetResult<circuit_pb::StopMessage>> read_stop_message(Stream& s);

// ---- signed envelopes and reservation vouchers

inline constexpr std::string_view kRelayVoucherDomain = "libp2p-relay-rsvp";
// The voucher's payload type: the code 0x0302 as two big-endian bytes, as
// libp2p peers write it (the varint form of the code is read as well).
inline constexpr std::array<std::uint8_t, 2> kRelayVoucherPayloadType{0x03, 0x02};

struct OpenedEnvelope {
  PublicKey signer;
  std::vector<std::uint8_t> payload_type;
  std::vector<std::uint8_t> payload;
};
// An envelope over `payload`, signed by `key` under `domain`.
std::vector<std::uint8_t> seal_envelope(const Ed25519Keypair& key, std::string_view domain,
                                        std::span<const std::uint8_t> payload_type,
                                        std::span<const std::uint8_t> payload);
// Checks the envelope's signature under `domain`. Errors: "malformed envelope",
// "envelope signature does not verify".
Result<OpenedEnvelope> open_envelope(std::span<const std::uint8_t> envelope, std::string_view domain);

struct ReservationVoucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;  // Unix seconds
  friend bool operator==(const ReservationVoucher&, const ReservationVoucher&) = default;
};
// The relay's signed voucher.
std::vector<std::uint8_t> sign_reservation_voucher(const Ed25519Keypair& relay_key, const ReservationVoucher& v);
// Opens and checks a voucher: a valid signature by the relay it names, the
// voucher payload type. Errors: as open_envelope, "voucher has the wrong
// payload type", "malformed voucher", "voucher is not signed by its relay".
Result<ReservationVoucher> open_reservation_voucher(std::span<const std::uint8_t> envelope);

// ---- rate limits

// A bucket of `burst` tokens per key that regains one token every `refill`.
struct RateLimit {
  std::uint32_t burst = 0;
  std::chrono::seconds refill{1};
};

// Token buckets per key (a peer id, an IP address). Full buckets are dropped
// by prune(), so memory follows the keys recently seen.
class TokenBuckets {
 public:
  explicit TokenBuckets(RateLimit limit) : limit_(limit) {}
  // Takes one token of `key`'s bucket; false when it is empty.
  bool try_take(const std::string& key, TimePoint now);
  // Forgets the buckets that have refilled completely.
  void prune(TimePoint now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint32_t tokens;
    TimePoint last;
  };
  void refill(Bucket& b, TimePoint now) const;
  RateLimit limit_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace p2p
