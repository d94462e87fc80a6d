/*
 * Encodes and decodes the relay protocol's data: varint-length-framed protobuf hop and stop
 * messages, signed envelopes, and the reservation vouchers sealed in them. It also provides
 * per-key token buckets for rate limits. Reading goes read_relay_frame, then decode, then a typed
 * message, and kRelayMaxMessageBytes bounds both steps. Sealing and opening both sign the bytes
 * built by envelope_signing_input, so they must be given the same domain. try_take creates a full
 * bucket on first use, refill adds whole tokens per elapsed period up to burst, and prune drops
 * buckets that are full again.
 */
#include "p2p/protocols/relay/relay_message.hpp"

#include "p2p/multiformats/varint.hpp"

namespace p2p {

namespace {

// A view over the string's bytes with no copy; valid only while the string lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signed bytes of an envelope: each part with its varint length.
std::vector<std::uint8_t> envelope_signing_input(std::string_view domain, std::span<const std::uint8_t> type,
                                                 std::span<const std::uint8_t> payload) {
  // Example: domain "ab", type {1} and an empty payload give 02 'a' 'b' 01 01 00. The length
  // prefixes fix the part boundaries, so bytes cannot move from one part to another without
  // changing the signed input.
  std::vector<std::uint8_t> out;
  varint_append(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  varint_append(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  varint_append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::string relay_status_name(int status) {
  switch (status) {
    case circuit_pb::UNUSED: return "UNUSED";
    case circuit_pb::OK: return "OK";
    case circuit_pb::RESERVATION_REFUSED: return "RESERVATION_REFUSED";
    case circuit_pb::RESOURCE_LIMIT_EXCEEDED: return "RESOURCE_LIMIT_EXCEEDED";
    case circuit_pb::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case circuit_pb::CONNECTION_FAILED: return "CONNECTION_FAILED";
    case circuit_pb::NO_RESERVATION: return "NO_RESERVATION";
    case circuit_pb::MALFORMED_MESSAGE: return "MALFORMED_MESSAGE";
    case circuit_pb::UNEXPECTED_MESSAGE: return "UNEXPECTED_MESSAGE";
  }
  // Values outside the switch print with their number, e.g. 42 gives "UNKNOWN(42)".
  return "UNKNOWN(" + std::to_string(status) + ")";
}

Result<circuit_pb::HopMessage> decode_hop_message(std::span<const std::uint8_t> body) {
  circuit_pb::HopMessage m;
  // The size is checked before parsing, which also keeps the int cast in range.
  if (body.size() > kRelayMaxMessageBytes || !m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return std::unexpected(ContextError("malformed hop message"));
  return m;
}

Result<circuit_pb::StopMessage> decode_stop_message(std::span<const std::uint8_t> body) {
  circuit_pb::StopMessage m;
  if (body.size() > kRelayMaxMessageBytes || !m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return std::unexpected(ContextError("malformed stop message"));
  return m;
}

std::vector<std::uint8_t> frame_relay_message(const google::protobuf::MessageLite& m) {
  const std::string body = m.SerializeAsString();
  std::vector<std::uint8_t> out;
  // A varint of the body size, then the body; read_relay_frame reverses this.
  varint_append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

awaitable<NetResult<std::vector<std::uint8_t>>> read_relay_frame(Stream& s) {
  // The prefix byte by byte (Stream reads come from its buffer), so that no
  // byte behind the frame is taken.
  std::vector<std::uint8_t> prefix;
  for (;;) {
    std::array<std::uint8_t, 1> b{};
    auto n = co_await s.read_some(b);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return net_fail(Errc::ProtocolViolation, "relay stream ended before a message");
    prefix.push_back(b[0]);
    // A clear high bit ends the varint.
    if ((b[0] & 0x80) == 0) break;
    // Three 7-bit groups at most; a third byte that still has its continuation bit set is refused
    // before any decoding.
    if (prefix.size() >= 3) co_return net_fail(Errc::ProtocolViolation, "relay message length prefix too long");
  }
  auto len = varint_decode(prefix);
  // The decoded varint must use exactly the bytes read, no more and no fewer.
  if (!len || len->length != prefix.size())
    co_return net_fail(Errc::ProtocolViolation, "invalid relay message length prefix");
  // The limit is checked before the body buffer is allocated.
  if (len->value > kRelayMaxMessageBytes)
    co_return net_fail(Errc::ProtocolViolation, "relay message of " + std::to_string(len->value) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(kRelayMaxMessageBytes) + " bytes");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len->value));
  // read_exact fails if the stream ends before the whole body arrives.
  if (auto r = co_await s.read_exact(body); !r) co_return std::unexpected(std::move(r.error()));
  co_return body;
}

awaitable<NetResult<circuit_pb::HopMessage>> read_hop_message(Stream& s) {
  auto f = co_await read_relay_frame(s);
  if (!f) co_return std::unexpected(std::move(f.error()));
  auto m = decode_hop_message(*f);
  // Decode failures become ProtocolViolation, the code serve_stop answers with MALFORMED_MESSAGE.
  if (!m) co_return net_fail(Errc::ProtocolViolation, m.error().what());
  co_return std::move(*m);
}

awaitable<NetResult<circuit_pb::StopMessage>> read_stop_message(Stream& s) {
  auto f = co_await read_relay_frame(s);
  if (!f) co_return std::unexpected(std::move(f.error()));
  auto m = decode_stop_message(*f);
  if (!m) co_return net_fail(Errc::ProtocolViolation, m.error().what());
  co_return std::move(*m);
}

// ---- envelopes

std::vector<std::uint8_t> seal_envelope(const Ed25519Keypair& key, std::string_view domain,
                                        std::span<const std::uint8_t> payload_type,
                                        std::span<const std::uint8_t> payload) {
  // The domain is signed but not stored in the envelope; whoever opens it must supply the same
  // domain.
  const auto sig = key.sign(envelope_signing_input(domain, payload_type, payload));
  circuit_pb::Envelope e;
  const auto pk = key.public_key().to_protobuf();
  e.set_public_key(std::string(pk.begin(), pk.end()));
  e.set_payload_type(std::string(payload_type.begin(), payload_type.end()));
  e.set_payload(std::string(payload.begin(), payload.end()));
  e.set_signature(std::string(sig.begin(), sig.end()));
  const std::string out = e.SerializeAsString();
  return {out.begin(), out.end()};
}

Result<OpenedEnvelope> open_envelope(std::span<const std::uint8_t> envelope, std::string_view domain) {
  circuit_pb::Envelope e;
  // A public key and a signature are required; an absent payload type or payload reads as empty.
  if (!e.ParseFromArray(envelope.data(), static_cast<int>(envelope.size())) || !e.has_public_key() ||
      !e.has_signature())
    return std::unexpected(ContextError("malformed envelope"));
  auto key = PublicKey::from_protobuf(bytes_of(e.public_key()));
  if (!key) return std::unexpected(ContextError("malformed envelope"));
  const auto input = envelope_signing_input(domain, bytes_of(e.payload_type()), bytes_of(e.payload()));
  // The signing input is rebuilt with the caller's domain, so an envelope sealed under another
  // domain fails here.
  if (!key->verify(input, bytes_of(e.signature())))
    return std::unexpected(ContextError("envelope signature does not verify"));
  const auto type = bytes_of(e.payload_type());
  const auto payload = bytes_of(e.payload());
  return OpenedEnvelope{std::move(*key), {type.begin(), type.end()}, {payload.begin(), payload.end()}};
}

std::vector<std::uint8_t> sign_reservation_voucher(const Ed25519Keypair& relay_key, const ReservationVoucher& v) {
  circuit_pb::ReservationVoucher m;
  m.set_relay(std::string(v.relay.bytes().begin(), v.relay.bytes().end()));
  m.set_peer(std::string(v.peer.bytes().begin(), v.peer.bytes().end()));
  m.set_expiration(v.expiration);
  // The serialized voucher is the envelope's payload, under the voucher domain and payload type.
  const std::string payload = m.SerializeAsString();
  return seal_envelope(relay_key, kRelayVoucherDomain, kRelayVoucherPayloadType, bytes_of(payload));
}

Result<ReservationVoucher> open_reservation_voucher(std::span<const std::uint8_t> envelope) {
  auto opened = open_envelope(envelope, kRelayVoucherDomain);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::vector<std::uint8_t> plain(kRelayVoucherPayloadType.begin(), kRelayVoucherPayloadType.end());
  // Either the constant payload type or the varint encoding of 0x0302 is accepted.
  if (opened->payload_type != plain && opened->payload_type != varint_encode(0x0302))
    return std::unexpected(ContextError("voucher has the wrong payload type"));
  circuit_pb::ReservationVoucher m;
  if (!m.ParseFromArray(opened->payload.data(), static_cast<int>(opened->payload.size())))
    return std::unexpected(ContextError("malformed voucher"));
  auto relay = PeerId::from_bytes(bytes_of(m.relay()));
  auto peer = PeerId::from_bytes(bytes_of(m.peer()));
  if (!relay || !peer) return std::unexpected(ContextError("malformed voucher"));
  // The signer's peer id must be the relay named inside the voucher. The expiry is not checked
  // here; check_reservation compares it with the reservation.
  if (opened->signer.peer_id() != *relay) return std::unexpected(ContextError("voucher is not signed by its relay"));
  return ReservationVoucher{std::move(*relay), std::move(*peer), m.expiration()};
}

// ---- token buckets

void TokenBuckets::refill(Bucket& b, TimePoint now) const {
  // Only whole periods count. last advances by exactly the periods used, so the remainder carries
  // over. Example: refill 100 ms, 250 ms elapsed, burst 5: with 3 tokens, total 5 reaches burst,
  // so tokens become 5 and last becomes now. With 1 token, tokens become 3 and last moves 200 ms,
  // keeping 50 ms toward the next token. A non-positive period disables refill.
  if (now <= b.last || limit_.refill.count() <= 0) return;
  const auto gained = (now - b.last) / limit_.refill;
  if (gained <= 0) return;
  const auto total = static_cast<std::uint64_t>(b.tokens) + static_cast<std::uint64_t>(gained);
  if (total >= limit_.burst) {
    b.tokens = limit_.burst;
    b.last = now;
  } else {
    b.tokens = static_cast<std::uint32_t>(total);
    b.last += gained * limit_.refill;
  }
}

bool TokenBuckets::try_take(const std::string& key, TimePoint now) {
  // A new key starts full at burst, is not refilled on this call, and has one token taken at once.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{limit_.burst, now});
  if (!fresh) refill(it->second, now);
  if (it->second.tokens == 0) return false;
  --it->second.tokens;
  return true;
}

void TokenBuckets::prune(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // A bucket full again is erased, since try_take would recreate it in that same full state.
    refill(it->second, now);
    if (it->second.tokens >= limit_.burst) it = buckets_.erase(it);
    else ++it;
  }
}

}  // namespace p2p
