// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) with the libp2p handshake payload.
//
// Wire: every handshake and transport message is <u16 big-endian length><bytes>,
// at most 65535 bytes, so a transport message carries at most 65519 bytes of
// plaintext (16 bytes are the Poly1305 tag). We send at most 65408 plaintext
// bytes per message (see kNoiseSendPlaintext) and accept any size.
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
// Both classes are sans-I/O and single-threaded. The transport's bulk path
// (plan_seal/seal, plan_open/open) lets the owner split a batch of messages
// by message boundaries and process the parts on several threads: every
// message's nonce is fixed when the batch is planned.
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
// Plaintext bytes per transport message we send: the largest multiple of 128
// that fits. OpenSSL 3.0's ChaCha20-Poly1305 on x86-64 runs about 40% faster
// on such lengths than on 65519 bytes (measured: 3.7 against 2.6 GB/s).
inline constexpr std::size_t kNoiseSendPlaintext = kNoiseMaxPlaintext / 128 * 128;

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
  // Hands out the next `n` nonces (for messages processed elsewhere); returns the first.
  std::uint64_t reserve_nonces(std::uint64_t n);

 private:
  friend class NoiseTransport;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// A batch of outgoing messages: message i carries plaintext bytes
// [plain_offset(i), +plain_length(i)) and sits at wire_offset(i) of the
// batch's wire bytes, with nonce first_nonce + i.
struct NoiseSealBatch {
  std::uint64_t first_nonce = 0;
  std::size_t plain_size = 0;
  std::size_t frames = 0;
  std::size_t wire_size = 0;

  std::size_t plain_offset(std::size_t i) const;
  std::size_t plain_length(std::size_t i) const;
  std::size_t wire_offset(std::size_t i) const;
};

// The complete incoming messages at the start of a buffer: message i starts
// (with its length prefix) at starts[i] and has nonce first_nonce + i; `end`
// is the first byte after the last of them.
struct NoiseOpenBatch {
  std::uint64_t first_nonce = 0;
  std::vector<std::uint32_t> starts;
  std::size_t end = 0;

  // Message i's plaintext inside `buf` once open() has decrypted it.
  std::span<std::uint8_t> plaintext(std::size_t i, std::span<std::uint8_t> buf) const;
};

// The secure channel after the handshake: frames plaintext out, unframes and
// decrypts ciphertext in.
class NoiseTransport {
 public:
  NoiseTransport(NoiseCipher send, NoiseCipher recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  // Appends framed messages for `plain` to `out`, splitting at kNoiseSendPlaintext.
  void encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Consumes `in` (whole or partial frames) and appends every complete frame's plaintext to `out`.
  // Errors: ProtocolViolation on a frame that fails to decrypt (the connection must close).
  NetResult<void> decrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // The bytes of an incomplete message that decrypt() holds back; the
  // transport forgets them. For a driver that goes on with plan_open().
  std::vector<std::uint8_t> take_partial();

  // Bulk path. plan_* take the nonces of a whole batch in order; seal/open
  // then process any range [first, last) of its messages.
  // Thread: seal and open only read the keys, so ranges of planned batches
  // may run on several threads at once, concurrently with plan_* calls.

  // Plans `plain_size` bytes as messages of kNoiseSendPlaintext bytes, the
  // last one shorter (no bytes: one empty message).
  NoiseSealBatch plan_seal(std::size_t plain_size);
  // Writes messages [first, last) of `b` (length prefix, ciphertext, tag) to
  // `wire`. Requires: plain.size() == b.plain_size, wire.size() >= b.wire_size.
  void seal(const NoiseSealBatch& b, std::size_t first, std::size_t last, std::span<const std::uint8_t> plain,
            std::span<std::uint8_t> wire) const;
  // The same, for a batch whose plaintext already sits in `wire`: message i's
  // plain_length(i) bytes at wire_offset(i) + 2, encrypted in place.
  void seal_in_place(const NoiseSealBatch& b, std::size_t first, std::size_t last, std::span<std::uint8_t> wire) const;
  // Finds the complete messages at the start of `in` (after take_partial()'s
  // bytes, when any) and takes their nonces. Bytes from `end` on belong in
  // front of the next input.
  NoiseOpenBatch plan_open(std::span<const std::uint8_t> in);
  // Decrypts messages [first, last) of `b` in place. False when one fails
  // (bad tag, shorter than a tag); the connection must then close.
  bool open(const NoiseOpenBatch& b, std::size_t first, std::size_t last, std::span<std::uint8_t> buf) const;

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
