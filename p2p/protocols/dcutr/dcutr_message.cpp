/*
 * Turns hole punch messages to and from length-prefixed protobuf frames, picks the addresses worth
 * offering or dialling, and drives each side's exchange without any I/O. encode_hole_punch and
 * decode_hole_punch carry both CONNECT and SYNC. next_message feeds a LengthPrefixedReader once
 * per on_bytes call and pulls decoded frames out of it. HolePunchInitiator times the round trip
 * from start() to the peer's CONNECT, then hands back the SYNC and the moment to dial.
 * HolePunchResponder answers the first CONNECT with its own and asks for a dial once the SYNC
 * follows. Each side keeps its first error and returns it for all later input.
 */
#include "p2p/protocols/dcutr/dcutr_message.hpp"

#include <algorithm>

#include "p2p/proto/holepunch.pb.h"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p {

namespace pb = holepunch_pb;

std::vector<std::uint8_t> encode_hole_punch(HolePunchType type, const std::vector<Multiaddr>& addrs) {
  pb::HolePunch m;
  m.set_type(type == HolePunchType::Connect ? pb::HolePunch::CONNECT : pb::HolePunch::SYNC);
  std::size_t size = 0;
  for (const auto& a : addrs) {
    const auto b = a.to_bytes();
    // Each address is charged its bytes plus 4 against a budget of kHolePunchMaxMessage minus 8,
    // so the body stays within the limit that decode_hole_punch enforces. The first address that
    // would cross the budget ends the list, and shorter ones after it are not tried.
    if (size + b.size() + 4 > kHolePunchMaxMessage - 8) break;  // stay within what the peer accepts
    size += b.size() + 4;
    m.add_obsaddrs(std::string(b.begin(), b.end()));
  }
  const std::string body = m.SerializeAsString();
  std::vector<std::uint8_t> out;
  // Adds the varint length prefix that the receiving LengthPrefixedReader needs in order to find
  // the end of the body.
  append_length_prefixed(out, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

NetResult<HolePunchMessage> decode_hole_punch(std::span<const std::uint8_t> body) {
  // Checked here as well as in the reader, because decode_hole_punch can be called directly on a
  // body that never passed through a reader's limit.
  if (body.size() > kHolePunchMaxMessage) {
    return net_fail(Errc::ProtocolViolation, "hole punch message of " + std::to_string(body.size()) +
                                                 " bytes exceeds the limit of " + std::to_string(kHolePunchMaxMessage) +
                                                 " bytes");
  }
  pb::HolePunch m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return net_fail(Errc::ProtocolViolation, "invalid hole punch message");
  }
  HolePunchMessage out;
  // Maps the wire type to HolePunchType; a type other than CONNECT or SYNC that survives parsing
  // is refused.
  if (m.type() == pb::HolePunch::CONNECT) out.type = HolePunchType::Connect;
  else if (m.type() == pb::HolePunch::SYNC) out.type = HolePunchType::Sync;
  else return net_fail(Errc::ProtocolViolation, "unknown hole punch message type");
  // An entry that is not a valid multiaddr is only counted, so one bad entry does not throw away
  // the peer's other addresses.
  for (const auto& b : m.obsaddrs()) {
    auto a = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (a) out.addrs.push_back(std::move(*a));
    else ++out.unreadable_addrs;
  }
  return out;
}

std::vector<Multiaddr> hole_punch_candidates(const std::vector<Multiaddr>& addrs, bool allow_local) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    // The cap counts kept addresses, not input entries, so skipped entries do not use up the
    // kHolePunchMaxAddrs slots.
    if (out.size() == kHolePunchMaxAddrs) break;
    if (a.has(Protocol::P2pCircuit)) continue;
    auto bare = a.without_p2p();
    const auto ep = tcp_endpoint(bare);
    // tcp_endpoint gives nothing for non-TCP or DNS addresses. Port 0, unspecified and multicast
    // hosts cannot be dialled.
    if (!ep || ep->port() == 0 || ep->address().is_unspecified() || ep->address().is_multicast()) continue;
    if (!allow_local && !is_global_ip(ep->address())) continue;
    // Keeps the first occurrence in its original position; later repeats are dropped.
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

namespace {

// The next complete message of `reader`, if any, decoded.
NetResult<std::optional<HolePunchMessage>> next_message(LengthPrefixedReader& reader, std::span<const std::uint8_t> in,
                                                        bool& fed) {
  // `fed` puts the input into the reader only on the first call within one on_bytes call. The
  // responder's loop can then call again to drain further frames without feeding the same bytes
  // twice.
  if (!fed) {
    fed = true;
    if (auto r = reader.on_bytes(in); !r) return net_fail(Errc::ProtocolViolation, r.error().what());
  }
  auto f = reader.next_frame();
  // An incomplete frame is not an error: the empty optional means "wait for more bytes".
  if (!f) return std::optional<HolePunchMessage>{};
  auto m = decode_hole_punch(*f);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<HolePunchMessage>(std::move(*m));
}

}  // namespace

std::vector<std::uint8_t> HolePunchInitiator::start(TimePoint now) {
  // sent_ both starts the round-trip clock and marks the CONNECT as sent, which on_bytes requires
  // before it accepts any input.
  sent_ = now;
  return encode_hole_punch(HolePunchType::Connect, own_);
}

NetResult<std::optional<HolePunchInitiator::Punch>> HolePunchInitiator::on_bytes(std::span<const std::uint8_t> in,
                                                                                 TimePoint now) {
  if (error_) return std::unexpected(*error_);
  auto fail = [&](NetError e) -> NetResult<std::optional<Punch>> {
    error_ = e;
    return std::unexpected(std::move(e));
  };
  // Empty input is checked before the order checks, so an empty read never fails the exchange, not
  // even before start() or after the CONNECT.
  if (in.empty()) return std::optional<Punch>{};
  if (!sent_) return fail(NetError(Errc::ProtocolViolation, "hole punch bytes before our CONNECT"));
  if (done_) return fail(NetError(Errc::ProtocolViolation, "hole punch bytes after the peer's CONNECT"));
  bool fed = false;
  auto m = next_message(reader_, in, fed);
  if (!m) return fail(std::move(m.error()));
  if (!*m) return std::optional<Punch>{};
  if ((*m)->type != HolePunchType::Connect)
    return fail(NetError(Errc::ProtocolViolation, "expected a CONNECT, got a SYNC"));
  // The CONNECT must be the last thing received. A CONNECT followed by a SYNC in the same bytes,
  // or any partial frame behind it, fails here.
  if (reader_.next_frame() || !reader_.at_frame_boundary()) {
    return fail(NetError(Errc::ProtocolViolation, "hole punch bytes after the peer's CONNECT"));
  }
  done_ = true;
  Punch p;
  p.sync = encode_hole_punch(HolePunchType::Sync, {});
  p.addrs = std::move((*m)->addrs);
  // Clamped at zero in case `now` precedes the start time. Example: start at t0 and CONNECT at
  // t0+80ms give rtt 80ms and dial_at t0+120ms.
  p.rtt = std::max(std::chrono::nanoseconds{0}, std::chrono::duration_cast<std::chrono::nanoseconds>(now - *sent_));
  p.dial_at = now + p.rtt / 2;
  return std::optional<Punch>(std::move(p));
}

NetResult<HolePunchResponder::Step> HolePunchResponder::on_bytes(std::span<const std::uint8_t> in) {
  if (error_) return std::unexpected(*error_);
  auto fail = [&](NetError e) -> NetResult<Step> {
    error_ = e;
    return std::unexpected(std::move(e));
  };
  Step step;
  if (in.empty()) return step;
  if (done_) return fail(NetError(Errc::ProtocolViolation, "hole punch bytes after the SYNC"));
  bool fed = false;
  for (;;) {
    auto m = next_message(reader_, in, fed);
    if (!m) return fail(std::move(m.error()));
    if (!*m) return step;
    // peer_addrs_ doubles as the flag that the CONNECT has been seen, which decides whether the
    // next frame must be a CONNECT or a SYNC.
    if (!peer_addrs_) {
      if ((*m)->type != HolePunchType::Connect)
        return fail(NetError(Errc::ProtocolViolation, "expected a CONNECT, got a SYNC"));
      peer_addrs_ = std::move((*m)->addrs);
      step.reply = encode_hole_punch(HolePunchType::Connect, own_);
      // Loops so that a CONNECT and a SYNC arriving in the same bytes are both handled in one
      // call. The Step then carries both the reply and the dial.
      continue;
    }
    if ((*m)->type != HolePunchType::Sync)
      return fail(NetError(Errc::ProtocolViolation, "expected a SYNC, got a second CONNECT"));
    done_ = true;
    // Nothing may follow the SYNC, whether a whole frame or the start of one.
    if (reader_.next_frame() || !reader_.at_frame_boundary()) {
      return fail(NetError(Errc::ProtocolViolation, "hole punch bytes after the SYNC"));
    }
    step.dial = true;
    // Copied, so peer_addrs() still returns the peer's addresses afterwards.
    step.dial_addrs = *peer_addrs_;
    return step;
  }
}

}  // namespace p2p
