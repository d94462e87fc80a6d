// libFuzzer: hole punch messages as a peer sends them. The input is read
// twice: as one HolePunch body, and as the bytes of a "/libp2p/dcutr" stream
// fed to both sides' exchanges.
//   * A decoded message re-encodes to a message of the same type whose
//     addresses, all readable, are a prefix of the decoded ones (the encoder
//     stops at the size the peer accepts).
//   * The address filter keeps at most kHolePunchMaxAddrs distinct TCP
//     addresses, never a relayed one or one with /p2p, only global IPs
//     unless local ones are allowed, and it is idempotent.
//   * An exchange fed the stream in two pieces (split where the first byte
//     says) ends the same as one fed it at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/dcutr/dcutr_message.hpp"
#include "p2p/transport/tcp.hpp"

namespace {

using p2p::Multiaddr;

void check_candidates(const std::vector<Multiaddr>& addrs, bool allow_local) {
  const auto c = p2p::hole_punch_candidates(addrs, allow_local);
  if (c.size() > p2p::kHolePunchMaxAddrs) std::abort();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].has(p2p::Protocol::P2pCircuit) || c[i].peer_id()) std::abort();
    const auto ep = p2p::tcp_endpoint(c[i]);
    if (!ep || ep->port() == 0) std::abort();
    if (!allow_local && !p2p::is_global_ip(ep->address())) std::abort();
    if (std::find(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(i), c[i]) !=
        c.begin() + static_cast<std::ptrdiff_t>(i))
      std::abort();
  }
  if (p2p::hole_punch_candidates(c, allow_local) != c) std::abort();
}

// The first frame of `framed` (a varint length, then the body).
std::span<const std::uint8_t> body_of(const std::vector<std::uint8_t>& framed) {
  std::size_t len = 0, shift = 0, i = 0;
  while (i < framed.size()) {
    const auto b = framed[i++];
    len |= static_cast<std::size_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  if (i + len != framed.size()) std::abort();
  return std::span<const std::uint8_t>(framed).subspan(i);
}

void check_decode(std::span<const std::uint8_t> in) {
  auto m = p2p::decode_hole_punch(in);
  if (!m) return;
  const auto framed = p2p::encode_hole_punch(m->type, m->addrs);
  auto again = p2p::decode_hole_punch(body_of(framed));
  if (!again || again->type != m->type || again->unreadable_addrs != 0) std::abort();
  if (again->addrs.size() > m->addrs.size() || !std::equal(again->addrs.begin(), again->addrs.end(), m->addrs.begin()))
    std::abort();
  check_candidates(m->addrs, false);
  check_candidates(m->addrs, true);
}

// What a responder made of the stream: failed or not, its reply, the dial.
struct ResponderOutcome {
  bool ok = true;
  std::vector<std::uint8_t> reply;
  bool dial = false;
  std::vector<Multiaddr> dial_addrs;
  bool operator==(const ResponderOutcome&) const = default;
};

ResponderOutcome respond(std::span<const std::uint8_t> in, std::size_t split) {
  const std::vector<Multiaddr> own{*Multiaddr::parse("/ip4/5.6.7.8/tcp/4001")};
  p2p::HolePunchResponder r(own);
  ResponderOutcome out;
  for (auto part : {in.first(split), in.subspan(split)}) {
    auto step = r.on_bytes(part);
    if (!step) return ResponderOutcome{false, {}, false, {}};
    out.reply.insert(out.reply.end(), step->reply.begin(), step->reply.end());
    if (step->dial) {
      out.dial = true;
      out.dial_addrs = step->dial_addrs;
    }
  }
  return out;
}

struct InitiatorOutcome {
  bool ok = true;
  bool punch = false;
  std::vector<Multiaddr> addrs;
  bool operator==(const InitiatorOutcome&) const = default;
};

InitiatorOutcome initiate(std::span<const std::uint8_t> in, std::size_t split) {
  p2p::HolePunchInitiator ini({});
  const auto t0 = p2p::Clock::now();
  (void)ini.start(t0);
  InitiatorOutcome out;
  for (auto part : {in.first(split), in.subspan(split)}) {
    auto r = ini.on_bytes(part, t0);
    if (!r) return InitiatorOutcome{false, false, {}};
    if (*r) {
      out.punch = true;
      out.addrs = (*r)->addrs;
      if ((*r)->dial_at != t0) std::abort();  // no time passed: no half round trip to wait
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_decode(in);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const auto whole = respond(in, size);
  if (whole != respond(in, split)) std::abort();
  if (whole.dial && whole.reply.empty()) std::abort();  // the SYNC comes after our CONNECT
  if (whole.ok && whole.dial) {
    check_candidates(whole.dial_addrs, false);
    check_candidates(whole.dial_addrs, true);
  }
  if (initiate(in, size) != initiate(in, split)) std::abort();
  return 0;
}
