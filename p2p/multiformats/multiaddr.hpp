// Multiaddr: a self-describing network address, a sequence of (protocol, value)
// components.
//
// Text form:   /ip4/127.0.0.1/tcp/4311/p2p/12D3KooW...
// Binary form: for each component <varint code><value>, where the value is
//              fixed-size (ip4: 4, ip6: 16, tcp/udp: 2 big-endian), absent
//              (p2p-circuit) or <varint length><bytes> (dns*, p2p).
//
// Only the protocols this node speaks are known; any other code or name is
// refused with an error naming it. Parsing is strict: the whole input must be
// used, names must be valid UTF-8 without '/', ports are decimal 0..65535.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p {

enum class Protocol : std::uint32_t {
  Ip4 = 0x04,
  Tcp = 0x06,
  Ip6 = 0x29,
  Dns = 0x35,
  Dns4 = 0x36,
  Dns6 = 0x37,
  Dnsaddr = 0x38,
  Udp = 0x0111,
  P2pCircuit = 0x0122,
  P2p = 0x01a5,
};

// The longest text of a peer id, in characters: its CIDv1 form ("b" and the
// base32 of 46 bytes) for an identity multihash of a 42-byte key; in base58
// the same id takes 60. Decoding base58 costs the square of the text's length,
// so a text from outside is held to this before it is decoded.
inline constexpr std::size_t kMaxPeerIdTextLength = 75;

// The text name of a protocol ("ip4", "p2p-circuit").
std::string_view protocol_name(Protocol p);

struct MultiaddrComponent {
  Protocol protocol;
  std::vector<std::uint8_t> value;  // binary value as carried on the wire

  static MultiaddrComponent ip4(std::array<std::uint8_t, 4> addr) {
    return {Protocol::Ip4, {addr.begin(), addr.end()}};
  }
  static MultiaddrComponent ip6(std::array<std::uint8_t, 16> addr) {
    return {Protocol::Ip6, {addr.begin(), addr.end()}};
  }
  static MultiaddrComponent tcp(std::uint16_t port);
  static MultiaddrComponent p2p(const PeerId& peer) { return {Protocol::P2p, peer.bytes()}; }

  // The value in text form ("127.0.0.1", "4311", a base58 peer id); empty for p2p-circuit.
  std::string value_text() const;
  // Port of a tcp or udp component. Requires: protocol is Tcp or Udp.
  std::uint16_t port() const;

  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<MultiaddrComponent> components) : components_(std::move(components)) {}

  // Errors: an empty or relative text, an unknown protocol name, a missing or invalid value.
  static Result<Multiaddr> parse(std::string_view text);
  // Errors: an unknown code, a truncated or over-long value, trailing bytes.
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  Multiaddr& push(MultiaddrComponent c) {
    components_.push_back(std::move(c));
    return *this;
  }
  // A copy with /p2p/<peer> appended.
  Multiaddr with_p2p(const PeerId& peer) const;
  // The peer id of the last /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // A copy without its trailing /p2p component (the peer the address
  // names). Inner ones stay: a relayed address keeps its relay's
  // /p2p/<relay> before /p2p-circuit, without which it cannot be dialled.
  Multiaddr without_p2p() const;
  bool has(Protocol p) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace p2p
