// Hole punching ("/libp2p/dcutr") without I/O: the HolePunch messages, the
// address selection, and the two sides' exchanges with their timing.
//
// The side that received the (relayed) connection opens the stream and is
// the initiator:
//
//   HolePunchInitiator ini(own_addrs);
//   send(ini.start(now));                    // CONNECT, RTT clock starts
//   ... bytes arrive ...
//   auto r = ini.on_bytes(bytes, now);       // the peer's CONNECT: send r->sync,
//   // then dial r->addrs at r->dial_at (now + RTT/2), setting up as the server
//
// The other side answers and dials as soon as the SYNC arrives:
//
//   HolePunchResponder rsp(own_addrs);
//   auto r = rsp.on_bytes(bytes);            // CONNECT: send r->reply
//   ...                                      // SYNC: r->dial, dial r->dial_addrs now, as the client
//
// Every message is at most kHolePunchMaxMessage bytes; a longer one, a
// malformed one, one of the wrong type or one out of turn is an error, and
// an exchange that had an error refuses all further input.
//
// Thread: one owner; no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net_error.hpp"
#include "p2p/protocols/length_prefixed.hpp"
#include "p2p/transport/clock.hpp"

namespace p2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
inline constexpr std::size_t kHolePunchMaxMessage = 4096;
// Addresses taken from, or put into, one CONNECT.
inline constexpr std::size_t kHolePunchMaxAddrs = 16;

enum class HolePunchType { Connect, Sync };

struct HolePunchMessage {
  HolePunchType type = HolePunchType::Connect;
  std::vector<Multiaddr> addrs;      // CONNECT: the sender's observed addresses
  std::size_t unreadable_addrs = 0;  // addresses that were not valid multiaddrs (skipped)
};

// The framed message (<varint length><protobuf>).
std::vector<std::uint8_t> encode_hole_punch(HolePunchType type, const std::vector<Multiaddr>& addrs);
// One protobuf body (without its length prefix). Errors: ProtocolViolation
// (not a HolePunch, unknown type, larger than kHolePunchMaxMessage).
NetResult<HolePunchMessage> decode_hole_punch(std::span<const std::uint8_t> body);

// The addresses worth a hole punch, in order, without repeats, at most
// kHolePunchMaxAddrs: TCP addresses over IPv4/IPv6 only (any /p2p removed),
// never relayed ones, and only globally routable IPs unless `allow_local`
// (tests on one host: loopback and private ranges too).
std::vector<Multiaddr> hole_punch_candidates(const std::vector<Multiaddr>& addrs, bool allow_local);

class HolePunchInitiator {
 public:
  explicit HolePunchInitiator(std::vector<Multiaddr> own_addrs) : own_(std::move(own_addrs)) {}

  // The framed CONNECT to send; the round trip is timed from `now`.
  std::vector<std::uint8_t> start(TimePoint now);

  struct Punch {
    std::vector<std::uint8_t> sync;  // the framed SYNC to send at once
    std::vector<Multiaddr> addrs;    // where the peer said it is (raw; filter before dialling)
    std::chrono::nanoseconds rtt;
    TimePoint dial_at;  // the moment of the SYNC plus half the round trip
  };
  // Feeds stream bytes; the Punch once the peer's CONNECT is complete.
  // Errors: ProtocolViolation (oversized, malformed, not a CONNECT, bytes
  // before start() or after the CONNECT).
  NetResult<std::optional<Punch>> on_bytes(std::span<const std::uint8_t> in, TimePoint now);

 private:
  std::vector<Multiaddr> own_;
  LengthPrefixedReader reader_{kHolePunchMaxMessage};
  std::optional<TimePoint> sent_;
  bool done_ = false;
  std::optional<NetError> error_;
};

class HolePunchResponder {
 public:
  explicit HolePunchResponder(std::vector<Multiaddr> own_addrs) : own_(std::move(own_addrs)) {}

  struct Step {
    std::vector<std::uint8_t> reply;    // the framed CONNECT to send (after the peer's CONNECT)
    bool dial = false;                  // the SYNC arrived: dial now
    std::vector<Multiaddr> dial_addrs;  // the peer's addresses (raw), with `dial`
  };
  // Feeds stream bytes. Errors: ProtocolViolation (oversized, malformed, a
  // SYNC first, a second CONNECT, anything after the SYNC).
  NetResult<Step> on_bytes(std::span<const std::uint8_t> in);
  bool connect_received() const { return peer_addrs_.has_value(); }
  // The addresses of the peer's CONNECT (empty before it).
  const std::vector<Multiaddr>& peer_addrs() const { return peer_addrs_ ? *peer_addrs_ : none_; }

 private:
  std::vector<Multiaddr> own_;
  LengthPrefixedReader reader_{kHolePunchMaxMessage};
  std::optional<std::vector<Multiaddr>> peer_addrs_;
  std::vector<Multiaddr> none_;
  bool done_ = false;
  std::optional<NetError> error_;
};

}  // namespace p2p
