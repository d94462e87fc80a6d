/*
 * Runs the Noise XX handshake and the encrypted channel it yields, using OpenSSL for X25519,
 * ChaCha20-Poly1305 and SHA-256, and protobuf for the identity payload. NoiseHandshake feeds
 * framed bytes to State, which keeps the handshake hash h and chaining key ck and picks the read
 * or write for the next message by role and step. Each mix_key rekeys State's NoiseCipher. After
 * the last message, split derives two ciphers and hands them to a NoiseTransport. The transport
 * frames each message as a big-endian u16 length and then the bytes, and decrypts either as a
 * stream or in batches whose nonces are reserved when the batch is planned.
 */
#include "p2p/security/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/openssl.hpp"
#include "p2p/proto/noise.pb.h"

namespace p2p {

namespace {

using velquin::EvpCipherCtx;
using velquin::EvpPkey;
using velquin::EvpPkeyCtx;

using Hash = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;

// Exactly 32 characters long, so the State constructor copies it into h as it is instead of
// hashing it.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

// OpenSSL failing on in-memory keys of the right size means memory exhaustion.
[[noreturn]] void crypto_abort() { std::abort(); }

// An X25519 key pair owned through EvpPkey, with its raw 32-byte public key kept in pub so it can
// be copied into messages.
struct X25519Key {
  EvpPkey key;
  Key32 pub{};

  // Any OpenSSL failure aborts. The length check makes sure pub is fully written.
  static X25519Key generate() {
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) crypto_abort();
    X25519Key k;
    k.key.reset(raw);
    std::size_t len = k.pub.size();
    if (EVP_PKEY_get_raw_public_key(raw, k.pub.data(), &len) != 1 || len != 32) crypto_abort();
    return k;
  }
};

// DH(ours, their public key). nullopt for a low-order peer key (an all-zero result).
std::optional<Key32> dh(const X25519Key& ours, std::span<const std::uint8_t> theirs) {
  // OpenSSL rejects a raw public key of the wrong length, and that becomes nullopt here.
  EvpPkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), theirs.size()));
  if (!peer) return std::nullopt;
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(ours.key.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  // A low-order peer point yields an all-zero shared secret, so it is refused instead of being
  // mixed into the key schedule.
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return out;
}

// HMAC-SHA256 over a||b. The two parts are joined into one buffer because hkdf2 needs HMAC(temp,
// out1 || 0x02).
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::vector<std::uint8_t> data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  Hash out{};
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len)) {
    crypto_abort();
  }
  // The joined buffer can hold derived secrets such as out1, so it is wiped before it is freed.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

// Noise's HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm) {
  // temp = HMAC(ck, ikm). out1 = HMAC(temp, 0x01) becomes the new chaining key, and out2 =
  // HMAC(temp, out1 || 0x02) becomes the cipher key or the second transport key.
  Hash temp = hmac(ck, ikm);
  const std::uint8_t one = 1;
  Hash out1 = hmac(temp, std::span(&one, 1));
  const std::uint8_t two = 2;
  Hash out2 = hmac(temp, out1, std::span(&two, 1));
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

// Writes the low 16 bits of n, high byte first. For example, 300 becomes 0x01 0x2C.
void put_u16(std::vector<std::uint8_t>& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

// ---- payload ----

std::vector<std::uint8_t> NoiseHandshakePayload::encode() const {
  noise_pb::NoiseHandshakePayload m;
  m.set_identity_key(identity_key.data(), identity_key.size());
  m.set_identity_sig(identity_sig.data(), identity_sig.size());
  for (const auto& muxer : stream_muxers) m.mutable_extensions()->add_stream_muxers(muxer);
  // Identity key and signature are always set, even when they are empty. Muxers go under
  // extensions, field 2.
  const std::string wire = m.SerializeAsString();
  return std::vector<std::uint8_t>(wire.begin(), wire.end());
}

Result<NoiseHandshakePayload> NoiseHandshakePayload::decode(std::span<const std::uint8_t> in) {
  noise_pb::NoiseHandshakePayload m;
  // ParseFromArray takes an int length, so inputs longer than INT_MAX are refused before the cast.
  if (in.size() > static_cast<std::size_t>(INT_MAX) || !m.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
    return velquin::fail("invalid noise handshake payload: malformed message");
  }
  // Protobuf keeps a known field of another wire type among the unknown
  // fields; here that is a malformed payload, not one without the field.
  const auto& unknown = m.unknown_fields();
  // Field numbers 1, 2 and 4 are identity_key, identity_sig and extensions. Any other unknown
  // field is skipped.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const int field = unknown.field(i).number();
    if (field == 1 || field == 2 || field == 4) {
      return velquin::fail("invalid noise handshake payload: wrong wire type for field " + std::to_string(field));
    }
  }
  NoiseHandshakePayload p;
  p.identity_key.assign(m.identity_key().begin(), m.identity_key().end());
  p.identity_sig.assign(m.identity_sig().begin(), m.identity_sig().end());
  p.stream_muxers.assign(m.extensions().stream_muxers().begin(), m.extensions().stream_muxers().end());
  return p;
}

// ---- cipher ----

namespace {

// The ChaCha20-Poly1305 implementation, fetched once for the process.
const EVP_CIPHER* chachapoly() {
  // A function-local static is initialised once even with concurrent callers, so every NoiseAead
  // shares one fetched cipher.
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) crypto_abort();
    return c;
  }();
  return cipher;
}

// The Noise nonce as a 96-bit IV: four zero bytes, then the 64-bit counter little-endian. For
// example, n = 1 gives iv[4] = 1 and every other byte 0.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

// One keyed context; each use supplies the message's nonce. A context serves
// one thread at a time, so parallel work makes one per job.
class NoiseAead {
 public:
  // The key is set once here. seal and open supply only a new IV for each message, which restarts
  // the cipher state without rekeying.
  NoiseAead(std::span<const std::uint8_t, 32> key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), chachapoly(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      crypto_abort();
    }
  }

  // Writes ciphertext||tag (plain.size() + 16 bytes) to `out`, which may be plain.data().
  void seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
            std::uint8_t* out) {
    auto* c = ctx_.get();
    const auto iv = nonce_bytes(nonce);
    int len = 0;
    // Passing a null output makes EncryptUpdate take ad as associated data. Final emits no bytes
    // for this stream cipher, and the tag is then read into the 16 bytes after the ciphertext.
    if (!encrypt_ || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
        EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c, out + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out + plain.size()) != 1) {
      crypto_abort();
    }
  }

  // Decrypts ciphertext||tag in place: the plaintext ends up in msg.first(msg.size() - 16).
  // False for a bad tag or a message shorter than a tag.
  bool open(std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> msg) {
    // A context built for encryption refuses to open, and a message of fewer than 16 bytes has no
    // tag to check.
    if (encrypt_ || msg.size() < kNoiseTagSize) return false;
    auto* c = ctx_.get();
    const auto iv = nonce_bytes(nonce);
    const std::size_t n = msg.size() - kNoiseTagSize;
    std::array<std::uint8_t, kNoiseTagSize> tag;
    // The tag is copied out of msg's last 16 bytes so it can be handed to SET_TAG while the bytes
    // before it are decrypted in place.
    std::memcpy(tag.data(), msg.data() + n, kNoiseTagSize);
    int len = 0;
    // DecryptFinal_ex is where the tag is compared. A mismatch makes it fail, and then
    // msg.first(n) holds unauthenticated bytes that the caller must discard.
    return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1 &&
           (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
           EVP_DecryptUpdate(c, msg.data(), &len, msg.data(), static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(c, msg.data() + n, &len) == 1;
  }

 private:
  EvpCipherCtx ctx_;
  bool encrypt_;
};

// Keeps its own copy of the key so NoiseTransport can build a fresh NoiseAead for each seal or
// open call without sharing the lazily made contexts.
struct NoiseCipher::Ctx {
  Key32 key{};
  std::optional<NoiseAead> enc;  // made on first use
  std::optional<NoiseAead> dec;
  ~Ctx() { OPENSSL_cleanse(key.data(), key.size()); }
};

NoiseCipher::NoiseCipher() : ctx_(std::make_unique<Ctx>()) {}
NoiseCipher::~NoiseCipher() = default;
NoiseCipher::NoiseCipher(NoiseCipher&&) noexcept = default;
NoiseCipher& NoiseCipher::operator=(NoiseCipher&&) noexcept = default;

// Dropping both contexts forces them to be rebuilt with the new key. The nonce restarts at 0, as
// Noise requires after each rekey.
void NoiseCipher::set_key(std::span<const std::uint8_t, 32> key) {
  std::copy(key.begin(), key.end(), ctx_->key.begin());
  ctx_->enc.reset();
  ctx_->dec.reset();
  nonce_ = 0;
  has_key_ = true;
}

void NoiseCipher::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                          std::vector<std::uint8_t>& out) {
  // The context is only built here, after set_key, so it always carries the current key.
  if (!ctx_->enc) ctx_->enc.emplace(ctx_->key, true);
  const std::size_t start = out.size();
  out.resize(start + plain.size() + kNoiseTagSize);
  // The nonce advances with each sealed message, so two messages never share a nonce under one
  // key.
  ctx_->enc->seal(nonce_++, ad, plain, out.data() + start);
}

bool NoiseCipher::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                          std::vector<std::uint8_t>& out) {
  // Checked before anything is appended, so a short input leaves both out and the nonce untouched.
  if (cipher.size() < kNoiseTagSize) return false;
  if (!ctx_->dec) ctx_->dec.emplace(ctx_->key, false);
  const std::size_t start = out.size();
  // The ciphertext is copied into out and decrypted there in place, which avoids a second buffer.
  out.insert(out.end(), cipher.begin(), cipher.end());
  if (!ctx_->dec->open(nonce_, ad, std::span(out).subspan(start))) {
    // On failure out goes back to its old size and the nonce does not advance.
    out.resize(start);
    return false;
  }
  // Drops the trailing tag, leaving only the plaintext appended.
  out.resize(out.size() - kNoiseTagSize);
  ++nonce_;
  return true;
}

// Advances nonce_ past n nonces, so later encrypt or decrypt calls continue after the reserved
// range. For example, with nonce_ = 5 and n = 3, it returns 5 and leaves nonce_ at 8.
std::uint64_t NoiseCipher::reserve_nonces(std::uint64_t n) {
  const std::uint64_t first = nonce_;
  nonce_ += n;
  return first;
}

// ---- transport ----

std::size_t NoiseSealBatch::plain_offset(std::size_t i) const { return i * kNoiseSendPlaintext; }
// Every frame but the last is full. With plain_size 100000, frame 1 holds min(65408, 100000 −
// 65408) = 34592 bytes.
std::size_t NoiseSealBatch::plain_length(std::size_t i) const {
  return std::min(kNoiseSendPlaintext, plain_size - plain_offset(i));
}
// Frames before i are all full, so each takes 2 + 65408 + 16 = 65426 bytes. Frame 1 therefore
// starts at 65426.
std::size_t NoiseSealBatch::wire_offset(std::size_t i) const { return i * (2 + kNoiseSendPlaintext + kNoiseTagSize); }

std::span<std::uint8_t> NoiseOpenBatch::plaintext(std::size_t i, std::span<std::uint8_t> buf) const {
  const std::size_t at = starts[i];
  // The prefix counts ciphertext plus tag, so the plaintext is 16 bytes shorter and starts right
  // after the 2 prefix bytes.
  const std::size_t len = static_cast<std::size_t>(buf[at]) << 8 | buf[at + 1];
  return buf.subspan(at + 2, len - kNoiseTagSize);
}

NoiseSealBatch NoiseTransport::plan_seal(std::size_t plain_size) {
  NoiseSealBatch b;
  b.plain_size = plain_size;
  // Rounds up. For example, 100000 bytes need 2 frames, and 0 bytes still need one frame carrying
  // only a tag.
  b.frames = plain_size == 0 ? 1 : (plain_size + kNoiseSendPlaintext - 1) / kNoiseSendPlaintext;
  // Each frame adds a 2-byte prefix and a 16-byte tag. 100000 bytes become 100000 + 2 × 18 =
  // 100036, and 0 bytes become 18.
  b.wire_size = plain_size + b.frames * (2 + kNoiseTagSize);
  // Nonces are taken here, in order, so frames sealed later on any thread still use first_nonce +
  // i.
  b.first_nonce = send_.reserve_nonces(b.frames);
  return b;
}

namespace {
// Seals frames [first, last) of `b` into `wire`: each frame's length prefix,
// then its sealed bytes. `plain_of(i, len, out)` gives frame i's plaintext,
// where `out` is where its sealed bytes go.
template <class PlainOf>
void seal_frames(NoiseAead& aead, const NoiseSealBatch& b, std::size_t first, std::size_t last,
                 std::span<std::uint8_t> wire, PlainOf plain_of) {
  // The prefix is len + 16, big-endian. For a full frame that is 65424, written as 0xFF 0x90.
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t len = b.plain_length(i);
    std::uint8_t* out = wire.data() + b.wire_offset(i);
    out[0] = static_cast<std::uint8_t>((len + kNoiseTagSize) >> 8);
    out[1] = static_cast<std::uint8_t>(len + kNoiseTagSize);
    // NoiseAead::seal allows the output to be the plaintext's own address, which is what makes the
    // in-place variant work.
    aead.seal(b.first_nonce + i, {}, plain_of(i, len, out + 2), out + 2);
  }
}
}  // namespace

void NoiseTransport::seal(const NoiseSealBatch& b, std::size_t first, std::size_t last,
                          std::span<const std::uint8_t> plain, std::span<std::uint8_t> wire) const {
  // A local NoiseAead keeps this const call off the cipher's shared contexts, so ranges can run on
  // several threads at once.
  NoiseAead aead(send_.ctx_->key, true);
  seal_frames(aead, b, first, last, wire, [&](std::size_t i, std::size_t len, const std::uint8_t*) {
    return plain.subspan(b.plain_offset(i), len);
  });
}

void NoiseTransport::seal_in_place(const NoiseSealBatch& b, std::size_t first, std::size_t last,
                                   std::span<std::uint8_t> wire) const {
  NoiseAead aead(send_.ctx_->key, true);
  // The plaintext is taken from the spot where its ciphertext will go, so each frame is encrypted
  // over itself.
  seal_frames(aead, b, first, last, wire, [](std::size_t, std::size_t len, const std::uint8_t* at) {
    return std::span<const std::uint8_t>(at, len);
  });
}

NoiseOpenBatch NoiseTransport::plan_open(std::span<const std::uint8_t> in) {
  NoiseOpenBatch b;
  std::size_t at = 0;
  // Walks length prefixes from the start. A frame counts only if all of its bytes are present.
  while (in.size() - at >= 2) {
    const std::size_t len = static_cast<std::size_t>(in[at]) << 8 | in[at + 1];
    // Stops at the first incomplete frame. Its bytes start at end and must be kept for the next
    // input.
    if (in.size() - at - 2 < len) break;
    b.starts.push_back(static_cast<std::uint32_t>(at));
    at += 2 + len;
  }
  b.end = at;
  // Reserves one receive nonce per complete frame, in order. Frames left incomplete get theirs in
  // a later call.
  b.first_nonce = recv_.reserve_nonces(b.starts.size());
  return b;
}

bool NoiseTransport::open(const NoiseOpenBatch& b, std::size_t first, std::size_t last,
                          std::span<std::uint8_t> buf) const {
  // A fresh decrypting context per call, so concurrent ranges of one batch share no OpenSSL state.
  NoiseAead aead(recv_.ctx_->key, false);
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t at = b.starts[i];
    const std::size_t len = static_cast<std::size_t>(buf[at]) << 8 | buf[at + 1];
    // Stops at the first failure. Frames before it in the range are already decrypted in buf.
    if (!aead.open(b.first_nonce + i, {}, buf.subspan(at + 2, len))) return false;
  }
  return true;
}

void NoiseTransport::encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  // Seals the whole batch at once with nonces reserved by plan_seal. For example, plain of 70000
  // bytes becomes two frames, 65408 and 4592 plaintext bytes.
  const auto b = plan_seal(plain.size());
  const std::size_t start = out.size();
  out.resize(start + b.wire_size);
  seal(b, 0, b.frames, plain, std::span(out).subspan(start));
}

NetResult<void> NoiseTransport::decrypt(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // Complete the pending message first, then decrypt whole messages from `in`.
  auto take_into_pending = [&](std::size_t want) {
    const std::size_t n = std::min(want, in.size());
    if (n == 0) return;
    const std::size_t old = pending_.size();
    pending_.resize(old + n);
    std::memcpy(pending_.data() + old, in.data(), n);
    in = in.subspan(n);
  };
  // A frame left over from the last call must be finished first, so its nonce comes before those
  // of the frames in in.
  if (!pending_.empty()) {
    if (pending_.size() < 2) {
      take_into_pending(2 - pending_.size());
      if (pending_.size() < 2) return {};
    }
    // Only known once both prefix bytes are in. For example, a prefix of 0x00 0x20 needs 34 bytes
    // in total.
    const std::size_t need = 2 + (static_cast<std::size_t>(pending_[0]) << 8 | pending_[1]);
    take_into_pending(need - pending_.size());
    // When returning here, all of in has already gone into pending_, so nothing is lost.
    if (pending_.size() < need) return {};
    // Skips the 2-byte prefix. On failure, out keeps the plaintext of frames already decrypted.
    if (!recv_.decrypt({}, std::span(pending_).subspan(2), out)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt a message");
    }
    pending_.clear();
  }
  // Whole frames are decrypted straight from in, in order, without copying into pending_.
  while (in.size() >= 2) {
    const std::size_t len = static_cast<std::size_t>(in[0]) << 8 | in[1];
    if (in.size() < 2 + len) break;
    if (!recv_.decrypt({}, in.subspan(2, len), out)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt a message");
    }
    in = in.subspan(2 + len);
  }
  // Whatever is left is a partial frame (possibly empty), kept for the next call or for
  // take_partial.
  pending_.assign(in.begin(), in.end());
  return {};
}

// Empties pending_. A driver switching to plan_open must place these bytes in front of the next
// input.
std::vector<std::uint8_t> NoiseTransport::take_partial() { return std::exchange(pending_, {}); }

// ---- handshake ----

struct NoiseHandshake::State {
  // s is the static key that the payload signs. e is the ephemeral key. re and rs are the remote's
  // keys once they have been read.
  Role role;
  const Ed25519Keypair identity;
  std::optional<PeerId> expected;
  X25519Key s = X25519Key::generate();
  X25519Key e = X25519Key::generate();
  Key32 re{};
  Key32 rs{};
  Hash h{};
  Hash ck{};
  NoiseCipher cipher;
  int step = 0;  // messages processed (sent or received)
  // out holds framed messages waiting for take_outbound. in holds received bytes not yet forming a
  // whole frame.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> in;
  std::optional<NoiseOutcome> outcome;

  State(Role r, const Ed25519Keypair& id, std::optional<PeerId> exp) : role(r), identity(id), expected(std::move(exp)) {
    std::copy(kProtocolName.begin(), kProtocolName.end(), h.begin());  // exactly 32 bytes: no hashing
    ck = h;
    mix_hash({});  // empty prologue
  }
  ~State() { OPENSSL_cleanse(ck.data(), ck.size()); }

  // h = SHA-256(h || data).
  void mix_hash(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> buf(h.begin(), h.end());
    buf.insert(buf.end(), data.begin(), data.end());
    SHA256(buf.data(), buf.size(), h.data());
  }
  // The first output becomes the new chaining key, and the second rekeys cipher and restarts its
  // nonce at 0.
  void mix_key(std::span<const std::uint8_t> ikm) {
    auto [ck2, k] = hkdf2(ck, ikm);
    ck = ck2;
    cipher.set_key(k);
    OPENSSL_cleanse(k.data(), k.size());
  }
  // A rejected remote key, such as a low-order point, leaves ck and the cipher unchanged.
  bool mix_dh(const X25519Key& ours, const Key32& theirs) {
    auto shared = dh(ours, theirs);
    if (!shared) return false;
    mix_key(*shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    return true;
  }
  // Before the first mix_key, plain goes out in clear. Either way, h absorbs the bytes as sent,
  // and h is the associated data for encryption.
  void encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& msg) {
    const std::size_t start = msg.size();
    if (cipher.has_key()) {
      cipher.encrypt(h, plain, msg);
    } else {
      msg.insert(msg.end(), plain.begin(), plain.end());
    }
    mix_hash(std::span(msg).subspan(start));
  }
  // h absorbs the received ciphertext, not the plaintext, matching encrypt_and_hash on the sending
  // side. After a failed decrypt, h is not updated.
  bool decrypt_and_hash(std::span<const std::uint8_t> c, std::vector<std::uint8_t>& plain) {
    if (cipher.has_key()) {
      if (!cipher.decrypt(h, c, plain)) return false;
    } else {
      plain.assign(c.begin(), c.end());
    }
    mix_hash(c);
    return true;
  }

  // The signature covers the prefix plus this handshake's static public key, tying the Noise
  // session to the identity key.
  std::vector<std::uint8_t> my_payload() const {
    std::vector<std::uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    msg.insert(msg.end(), s.pub.begin(), s.pub.end());
    const auto sig = identity.sign(msg);
    NoiseHandshakePayload p;
    p.identity_key = identity.public_key().to_protobuf();
    p.identity_sig.assign(sig.begin(), sig.end());
    return p.encode();
  }

  // Appends one frame to out, ready for take_outbound.
  void send_frame(const std::vector<std::uint8_t>& msg) {
    put_u16(out, msg.size());
    out.insert(out.end(), msg.begin(), msg.end());
  }

  // Checks the remote payload against the remote static key and the expected peer.
  NetResult<std::pair<PeerId, NoiseHandshakePayload>> verify(std::span<const std::uint8_t> payload_bytes,
                                                             PublicKey& key_out) {
    auto payload = NoiseHandshakePayload::decode(payload_bytes);
    if (!payload) return std::unexpected(NetError(Errc::ProtocolViolation, std::move(payload.error())));
    auto key = PublicKey::from_protobuf(payload->identity_key);
    if (!key) {
      return std::unexpected(
          NetError(Errc::ProtocolViolation, std::move(key.error()).context("noise: invalid identity key")));
    }
    // The signature is checked over rs, the static key taken from the handshake itself, so a
    // payload signed for another session's key fails.
    std::vector<std::uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    msg.insert(msg.end(), rs.begin(), rs.end());
    if (!key->verify(msg, payload->identity_sig)) {
      return net_fail(Errc::ProtocolViolation, "noise: invalid identity signature (or unsupported key type)");
    }
    PeerId peer = key->peer_id();
    if (expected && *expected != peer) {
      return net_fail(Errc::PeerIdMismatch,
                      "remote peer id " + peer.to_base58() + " is not the expected " + expected->to_base58());
    }
    key_out = std::move(*key);
    return std::pair{std::move(peer), std::move(*payload)};
  }

  // hkdf2 over an empty input yields two keys. The first carries initiator-to-responder traffic
  // and the second responder-to-initiator traffic.
  void split(PeerId peer, PublicKey key, std::vector<std::string> muxers) {
    auto [k1, k2] = hkdf2(ck, {});
    NoiseCipher c1, c2;
    c1.set_key(k1);
    c2.set_key(k2);
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    NoiseOutcome o;
    o.remote_peer = std::move(peer);
    o.remote_key = std::move(key);
    o.remote_stream_muxers = std::move(muxers);
    // NoiseTransport takes (send, recv), so the responder gets the two ciphers swapped.
    o.transport = role == Role::Initiator ? std::make_unique<NoiseTransport>(std::move(c1), std::move(c2))
                                          : std::make_unique<NoiseTransport>(std::move(c2), std::move(c1));
    outcome = std::move(o);
  }

  // Initiator message 1: e.
  void write_msg1() {
    // The ephemeral key goes in clear, 32 bytes.
    std::vector<std::uint8_t> msg(e.pub.begin(), e.pub.end());
    mix_hash(e.pub);
    // No key has been mixed yet, so this adds no bytes but still hashes the empty payload into h.
    encrypt_and_hash({}, msg);
    send_frame(msg);
  }

  // Responder message 2: e, ee, s, es, payload.
  void write_msg2() {
    // The message is 32 bytes of e, then 48 bytes of encrypted s (32 plus a tag), then the payload
    // with its own 16-byte tag.
    std::vector<std::uint8_t> msg(e.pub.begin(), e.pub.end());
    mix_hash(e.pub);
    // ee cannot fail here: re was checked when message 1 was read.
    mix_dh(e, re);
    encrypt_and_hash(s.pub, msg);
    // es on the responder side is DH(s, re). The initiator computes the same value as DH(e, rs).
    mix_dh(s, re);
    encrypt_and_hash(my_payload(), msg);
    send_frame(msg);
  }

  // Any bytes after the first 32 are an unencrypted payload. No key exists yet, so
  // decrypt_and_hash cannot fail here.
  NetResult<void> read_msg1(std::span<const std::uint8_t> m) {
    if (m.size() < 32) return net_fail(Errc::ProtocolViolation, "noise: handshake message 1 too short");
    std::copy(m.begin(), m.begin() + 32, re.begin());
    mix_hash(re);
    std::vector<std::uint8_t> payload;
    decrypt_and_hash(m.subspan(32), payload);
    // Only tests re without mixing it in, so a bad ephemeral key is refused before message 2 is
    // written.
    if (!dh(e, re)) return net_fail(Errc::ProtocolViolation, "noise: invalid ephemeral key");
    return {};
  }

  NetResult<void> read_msg2(std::span<const std::uint8_t> m) {
    // The minimum is 32 bytes of e plus 48 bytes of encrypted s. A payload shorter than its
    // 16-byte tag then fails to decrypt.
    if (m.size() < 32 + 48) return net_fail(Errc::ProtocolViolation, "noise: handshake message 2 too short");
    std::copy(m.begin(), m.begin() + 32, re.begin());
    mix_hash(re);
    if (!mix_dh(e, re)) return net_fail(Errc::ProtocolViolation, "noise: invalid ephemeral key");
    std::vector<std::uint8_t> rs_plain;
    if (!decrypt_and_hash(m.subspan(32, 48), rs_plain)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt the remote static key");
    }
    std::copy(rs_plain.begin(), rs_plain.end(), rs.begin());
    // es: DH(e, rs) here matches the responder's DH(s, re).
    if (!mix_dh(e, rs)) return net_fail(Errc::ProtocolViolation, "noise: invalid static key");
    std::vector<std::uint8_t> payload;
    // The encrypted payload follows from byte 80 to the end.
    if (!decrypt_and_hash(m.subspan(80), payload)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt the handshake payload");
    }
    PublicKey key;
    auto v = verify(payload, key);
    if (!v) return std::unexpected(std::move(v.error()));
    // Message 3: s, se, payload.
    std::vector<std::uint8_t> msg;
    // Message 3 is 48 bytes of encrypted s plus the encrypted payload, written only after the
    // responder's identity checks out.
    encrypt_and_hash(s.pub, msg);
    // se on the initiator side is DH(s, re). The responder computes the same value as DH(e, rs).
    mix_dh(s, re);
    encrypt_and_hash(my_payload(), msg);
    send_frame(msg);
    split(std::move(v->first), std::move(key), std::move(v->second.stream_muxers));
    return {};
  }

  NetResult<void> read_msg3(std::span<const std::uint8_t> m) {
    // At least the 48 bytes of encrypted s are required.
    if (m.size() < 48) return net_fail(Errc::ProtocolViolation, "noise: handshake message 3 too short");
    std::vector<std::uint8_t> rs_plain;
    if (!decrypt_and_hash(m.first(48), rs_plain)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt the remote static key");
    }
    std::copy(rs_plain.begin(), rs_plain.end(), rs.begin());
    // se: DH(e, rs) here matches the initiator's DH(s, re).
    if (!mix_dh(e, rs)) return net_fail(Errc::ProtocolViolation, "noise: invalid static key");
    std::vector<std::uint8_t> payload;
    if (!decrypt_and_hash(m.subspan(48), payload)) {
      return net_fail(Errc::ProtocolViolation, "noise: failed to decrypt the handshake payload");
    }
    PublicKey key;
    auto v = verify(payload, key);
    if (!v) return std::unexpected(std::move(v.error()));
    split(std::move(v->first), std::move(key), std::move(v->second.stream_muxers));
    return {};
  }
};

NoiseHandshake::NoiseHandshake(Role role, const Ed25519Keypair& identity, std::optional<PeerId> expected_remote)
    : st_(std::make_unique<State>(role, identity, std::move(expected_remote))) {
  // The initiator's first message is queued immediately, so take_outbound yields it before any
  // bytes arrive.
  if (role == Role::Initiator) {
    st_->write_msg1();
    st_->step = 1;
  }
}

NoiseHandshake::~NoiseHandshake() = default;

std::vector<std::uint8_t> NoiseHandshake::take_outbound() { return std::exchange(st_->out, {}); }

bool NoiseHandshake::done() const { return st_->outcome.has_value(); }

NetResult<void> NoiseHandshake::on_bytes(std::span<const std::uint8_t> in) {
  auto& s = *st_;
  // Once the handshake is done, further bytes are transport data and are kept for the owner in
  // rest.
  if (s.outcome) {
    s.outcome->rest.insert(s.outcome->rest.end(), in.begin(), in.end());
    return {};
  }
  s.in.insert(s.in.end(), in.begin(), in.end());
  // Frames are taken one at a time. The loop stops once outcome is set, so bytes after the final
  // handshake message stay unread.
  while (!s.outcome && s.in.size() >= 2) {
    const std::size_t len = static_cast<std::size_t>(s.in[0]) << 8 | s.in[1];
    if (s.in.size() < 2 + len) break;
    // The frame is copied out before erasing it from in, because the read functions take a span of
    // it.
    std::vector<std::uint8_t> msg(s.in.begin() + 2, s.in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    s.in.erase(s.in.begin(), s.in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    NetResult<void> r;
    // Responder step 0 reads message 1 and answers with message 2. Initiator step 1 reads message
    // 2, and read_msg2 itself queues message 3 and splits. Responder step 2 reads message 3.
    if (s.role == Role::Responder && s.step == 0) {
      r = s.read_msg1(msg);
      if (r) {
        s.write_msg2();
        s.step = 2;
      }
    } else if (s.role == Role::Initiator && s.step == 1) {
      r = s.read_msg2(msg);
      s.step = 3;
    } else if (s.role == Role::Responder && s.step == 2) {
      r = s.read_msg3(msg);
      s.step = 3;
    }
    if (!r) return std::unexpected(std::move(r.error()).context("noise handshake failed"));
  }
  // Bytes received after the last handshake frame in the same call move to rest, because they are
  // transport data.
  if (s.outcome) s.outcome->rest = std::exchange(s.in, {});
  return {};
}

// Requires done(). The outcome is moved out, so it can only be taken once.
NoiseOutcome NoiseHandshake::finish() { return std::move(*st_->outcome); }

}  // namespace p2p
