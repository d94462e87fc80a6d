// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) with the libp2p handshake payload.
//
// Wire: every handshake and transport message is <u16 big-endian length><bytes>,
// at most 65535 bytes, so a transport message carries at most 65519 bytes of
// plaintext (16 bytes are the Poly1305 tag).
//
//   -> e                      (payload empty)
//   <- e, ee, s, es           (responder's payload)
//   -> s, se                  (initiator's payload)
//
// The payload (NoiseHandshakePayload protobuf: 1 identity_key, 2 identity_sig,
// 4 extensions) carries the sender's libp2p public key and its signature over
// "noise-libp2p-static-key:" || the sender's Noise static key, which binds the
// Noise session to the libp2p identity. The static key is fresh per handshake.
//
// Both classes are sans-I/O and single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/net_error.hpp"

namespace p2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

struct NoiseHandshakePayload {
  std::vector<std::uint8_t> identity_key;  // libp2p PublicKey protobuf
  std::vector<std::uint8_t> identity_sig;
  std::vector<std::string> stream_muxers;  // extensions.stream_muxers (field 2)

  std::vector<std::uint8_t> encode() const;
  // Strict protobuf decoding: known fields with their wire types, unknown fields skipped.
  // Errors: truncated or malformed input.
  static Result<NoiseHandshakePayload> decode(std::span<const std::uint8_t> in);
};

// One direction of ChaCha20-Poly1305 with the 64-bit little-endian Noise nonce.
class NoiseCipher {
 public:
  NoiseCipher();
  ~NoiseCipher();
  NoiseCipher(NoiseCipher&&) noexcept;
  NoiseCipher& operator=(NoiseCipher&&) noexcept;

  void set_key(std::span<const std::uint8_t, 32> key);
  bool has_key() const { return has_key_; }
  // Appends ciphertext||tag to `out`. Requires: has_key().
  void encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Appends the plaintext to `out`. Errors: a bad tag or a short input.
  bool decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher, std::vector<std::uint8_t>& out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// The secure channel after the handshake: frames plaintext out, unframes and
// decrypts ciphertext in.
class NoiseTransport {
 public:
  NoiseTransport(NoiseCipher send, NoiseCipher recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  // Appends framed messages for `plain` to `out`, splitting at kNoiseMaxPlaintext.
  void encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Consumes `in` (whole or partial frames) and appends every complete frame's plaintext to `out`.
  // Errors: ProtocolViolation on a frame that fails to decrypt (the connection must close).
  NetResult<void> decrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  NoiseCipher send_;
  NoiseCipher recv_;
  std::vector<std::uint8_t> pending_;  // an incomplete frame
};

struct NoiseOutcome {
  PeerId remote_peer;
  PublicKey remote_key;
  std::vector<std::string> remote_stream_muxers;
  std::unique_ptr<NoiseTransport> transport;
  std::vector<std::uint8_t> rest;  // bytes received after the last handshake message
};

class NoiseHandshake {
 public:
  enum class Role { Initiator, Responder };

  // `expected_remote`: when set, the handshake fails with PeerIdMismatch unless
  // the remote proves that identity.
  NoiseHandshake(Role role, const Ed25519Keypair& identity, std::optional<PeerId> expected_remote = std::nullopt);
  ~NoiseHandshake();
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // Framed handshake bytes to send now (possibly none).
  std::vector<std::uint8_t> take_outbound();
  // Consumes received bytes. Errors: ProtocolViolation (bad frame, failed
  // decryption, bad payload or signature), PeerIdMismatch.
  NetResult<void> on_bytes(std::span<const std::uint8_t> in);
  bool done() const;
  // Requires: done() and take_outbound() drained. Moves the result out.
  NoiseOutcome finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace p2p
