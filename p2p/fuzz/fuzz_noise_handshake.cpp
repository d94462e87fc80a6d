// libFuzzer: the Noise handshake message decoders. The input is read as a
// handshake payload protobuf, then fed to a responder and to an initiator
// (after its first message) as if it came from the peer. Neither may crash,
// and random bytes must never complete a handshake.
#include <cstdint>
#include <cstdlib>

#include "p2p/security/noise.hpp"

namespace {
const p2p::Ed25519Keypair& key() {
  static const auto k = *p2p::Ed25519Keypair::from_seed(std::vector<std::uint8_t>(32, 7));
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)p2p::NoiseHandshakePayload::decode(in);

  p2p::NoiseHandshake responder(p2p::NoiseHandshake::Role::Responder, key());
  (void)responder.on_bytes(in);
  (void)responder.take_outbound();

  p2p::NoiseHandshake initiator(p2p::NoiseHandshake::Role::Initiator, key());
  (void)initiator.take_outbound();
  (void)initiator.on_bytes(in);
  if (initiator.done()) std::abort();  // message 2 needs the responder's keys
  return 0;
}
