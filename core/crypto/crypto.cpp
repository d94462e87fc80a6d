/*
 * Provides the content crypto: unpadded base64, random secrets, AES-256-GCM sealing of file
 * chunks, file names and file keys, and Argon2id password key derivation. Every GCM use goes
 * through gcm_context, gcm_seal and gcm_open, which return a GcmFault that each caller turns into
 * its own error text. Chunk nonces come from BLAKE3 over a base64 nonce seed and the chunk index.
 * File names and wrapped keys instead carry a random nonce ahead of ciphertext and tag,
 * base64-encoded. Wrapping derives a key from the password and a random 16-byte salt and seals the
 * file key under it; unwrapping reverses this and checks the key's length.
 */
#include "core/crypto/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "core/crypto/blake3.hpp"
#include "base/openssl.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace {

// ---- base64 -----------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 0xff lies outside the 0..63 range of a base64 digit, so it marks every byte not in kAlphabet,
// '=' included.
constexpr std::uint8_t kInvalid = 0xff;

// Built at compile time: every byte starts as kInvalid, then each alphabet character gets its
// index, e.g. 'A' maps to 0 and '/' to 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

ContextError base64_error(std::string detail) { return ContextError("base64 decode failed: " + detail); }

// ---- UTF-8 check with the position of the first fault ------------------------

// nullopt for valid text; otherwise "invalid utf-8 sequence of {n} bytes from
// index {i}" (n = length of the bad sequence, 1 to 3) or "incomplete utf-8
// byte sequence from index {i}" (the text ends inside a sequence).
std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = find_utf8_error(s);
  if (!fault) return std::nullopt;
  const std::string at = std::to_string(fault->valid_up_to);
  if (!fault->length) return "incomplete utf-8 byte sequence from index " + at;
  return "invalid utf-8 sequence of " + std::to_string(*fault->length) + " bytes from index " + at;
}

// ---- AES-256-GCM ------------------------------------------------------------

using CipherCtx = EvpCipherCtx;
using Cipher = EvpCipher;

// If the fetch fails the pointer stays null, and gcm_context then refuses every key, which callers
// report as an Init fault.
const EVP_CIPHER* aes_256_gcm() {
  // Fetched once: the implicit fetch behind EVP_aes_256_gcm() costs a lookup per call.
  static const Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// GCM may process at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t kGcmMaxPlain = (std::uint64_t{1} << 36) - 32;
// EVP update calls take an int length.
constexpr std::size_t kUpdateStep = std::size_t{1} << 30;

// Init means the context could not be set up (key or nonce length, or OpenSSL); Cipher covers the
// size limit, update, finalization and tag failures.
enum class GcmFault { Init, Cipher };

// A cipher context keyed for one message; null for a key that is not 32
// bytes or when OpenSSL cannot set the cipher up.
CipherCtx gcm_context(ByteView key, ByteView nonce, bool encrypt) {
  // Both lengths are checked here, so every GCM caller inherits the 32-byte key rule and the exact
  // nonce length.
  if (key.size() != kFileKeyLen || nonce.size() != kGcmNonceLen || aes_256_gcm() == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

// out: plain.size() + 16 bytes (ciphertext, then tag); may start at plain.data().
std::optional<GcmFault> gcm_seal(ByteView key, ByteView nonce, ByteView plain, std::uint8_t* out) {
  auto ctx = gcm_context(key, nonce, true);
  if (!ctx) return GcmFault::Init;
  // The size limit is checked after keying, so an oversized plaintext is a Cipher fault, not an
  // Init one.
  if (plain.size() > kGcmMaxPlain) return GcmFault::Cipher;
  std::size_t done = 0;
  while (done < plain.size()) {
    // Steps of at most 2^30 bytes keep each length within int; a 3 GiB input takes three updates.
    const std::size_t step = std::min(kUpdateStep, plain.size() - done);
    int n = 0;
    // GCM is a stream mode, so each update must emit exactly as many bytes as it took; anything
    // else is treated as a fault.
    if (EVP_EncryptUpdate(ctx.get(), out + done, &n, plain.data() + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(n) != step) {
      return GcmFault::Cipher;
    }
    done += step;
  }
  int n = 0;
  // Finalizing GCM encryption emits no bytes, so the tag is written right after the ciphertext at
  // out + done.
  if (EVP_EncryptFinal_ex(ctx.get(), out + done, &n) != 1 || n != 0) return GcmFault::Cipher;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), out + done) != 1) {
    return GcmFault::Cipher;
  }
  return std::nullopt;
}

// sealed: ciphertext || tag, at least 16 bytes; out: sealed.size() - 16 bytes,
// may start at sealed.data(). The tag check (OpenSSL's) runs in constant time.
// On a fault `out` is zeroed.
std::optional<GcmFault> gcm_open(ByteView key, ByteView nonce, ByteView sealed, std::uint8_t* out) {
  auto ctx = gcm_context(key, nonce, false);
  if (!ctx) return GcmFault::Init;
  // Too short to hold a tag; out is not touched in this case.
  if (sealed.size() < kGcmTagLen) return GcmFault::Cipher;
  const std::size_t len = sealed.size() - kGcmTagLen;
  std::uint8_t spare[1];
  if (out == nullptr) out = spare;  // an empty vector's data(); nothing is written for len 0
  std::uint8_t tag[kGcmTagLen];
  std::memcpy(tag, sealed.data() + len, kGcmTagLen);  // before an in-place decryption reaches it
  // Every failure from here on wipes any partial plaintext already written, so unauthenticated
  // bytes do not stay in out.
  auto fault = [&] {
    if (len > 0) OPENSSL_cleanse(out, len);
    return GcmFault::Cipher;
  };
  if (len > kGcmMaxPlain) return fault();
  std::size_t done = 0;
  while (done < len) {
    const std::size_t step = std::min(kUpdateStep, len - done);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &n, sealed.data() + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(n) != step) {
      return fault();
    }
    done += step;
  }
  // OpenSSL needs the expected tag before DecryptFinal_ex.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag) != 1) return fault();
  int n = 0;
  // The tag comparison happens here; a wrong key, a wrong nonce or any altered byte fails and out
  // is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &n) != 1) return fault();
  return std::nullopt;
}

// ---- Argon2id ---------------------------------------------------------------

constexpr std::uint32_t kArgonTimeCost = 3;
constexpr std::uint32_t kArgonMemoryKib = 65536;
constexpr std::uint32_t kArgonLanes = 1;

// Lowers only an ASCII first letter, so libargon2's message reads as a continuation after a colon;
// empty text passes unchanged.
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// ---- base64 -----------------------------------------------------------------

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Unpadded output length is ceil(4n/3), computed as (4n + 2) / 3: 1 byte gives 2 characters, 16
  // bytes give 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each whole 3-byte group becomes a 24-bit value, split into four 6-bit indices, most
    // significant first.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // No '=' padding is written: one leftover byte yields two characters and two yield three, e.g.
  // the byte 0x41 gives "QQ".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Accepts only unpadded standard base64, the form base64_encode writes. Every symbol is validated
// first, then the length and trailing bits, and only then is anything decoded.
Result<Bytes> decode_bytes(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (kDecode[s[i]] != kInvalid) continue;
    // A run of '=' to the end is reported as padding, since padded input is refused; an '='
    // followed by anything else is an invalid symbol at its offset.
    if (s[i] == '=' && std::all_of(s + i, s + n, [](unsigned char c) { return c == '='; })) {
      return std::unexpected(base64_error("Invalid padding"));
    }
    return std::unexpected(
        base64_error("Invalid symbol " + std::to_string(s[i]) + ", offset " + std::to_string(i) + "."));
  }
  // A length of 4k+1 leaves a lone 6-bit symbol, too few bits for a byte.
  if (n % 4 == 1) return std::unexpected(base64_error("Invalid input length: " + std::to_string(n)));
  // The last symbol of a partial group must not carry bits past the last whole byte.
  if (n % 4 == 2 && (kDecode[s[n - 1]] & 0x0f) != 0) {
    return std::unexpected(
        base64_error("Invalid last symbol " + std::to_string(s[n - 1]) + ", offset " + std::to_string(n - 1) + "."));
  }
  // A three-symbol tail carries two bytes in 18 bits, so the low 2 bits must be zero. A two-symbol
  // tail needs its low 4 bits zero, so "QQ" decodes to 0x41 while "QR" (R is 17) is refused.
  if (n % 4 == 3 && (kDecode[s[n - 1]] & 0x03) != 0) {
    return std::unexpected(
        base64_error("Invalid last symbol " + std::to_string(s[n - 1]) + ", offset " + std::to_string(n - 1) + "."));
  }
  Bytes out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits pile up six at a time, and whenever eight are present the top byte is emitted and masked
  // off. For "QQ": 16, then 16<<6|16 = 1040 with 12 bits, emitting 1040>>4 = 0x41 and leaving 0.
  for (std::size_t i = 0; i < n; ++i) {
    acc = acc << 6 | kDecode[s[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// ---- random secrets ---------------------------------------------------------

std::string random_token(std::size_t count) {
  // The raw random bytes are wiped after encoding, so the returned text is the only copy of the
  // secret.
  Bytes raw(count);
  fill_random(raw);
  std::string text = base64_encode(raw);
  wipe(raw);
  return text;
}

// 16 random bytes give a 22-character password.
std::string generate_share_password() { return random_token(16); }

FileKey generate_file_key() {
  FileKey key;
  // Filled in place, so no intermediate buffer holds the key.
  fill_random(std::span<std::uint8_t>(key.data(), key.size()));
  return key;
}

// ---- chunks -----------------------------------------------------------------

Result<ChunkNonce> derive_chunk_nonce(std::string_view nonce_seed, std::uint64_t index) {
  // The seed is base64 text; a bad one fails with this context before anything is hashed.
  auto seed = decode_bytes(nonce_seed);
  if (!seed) return fail_with(std::move(seed), "failed to decode content nonce seed");
  std::uint8_t le[8];
  // The index as 8 little-endian bytes, e.g. chunk 1 gives 01 then seven zeros, so each index
  // yields a different hash input under one seed.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(index >> (8 * i));
  Blake3Hasher h;
  h.update(*seed);
  h.update(le);
  const Blake3Digest digest = h.finalize();
  ChunkNonce nonce;
  // The nonce is the leading bytes of the 32-byte BLAKE3 digest of seed followed by index.
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  return nonce;
}

namespace {

// OPENSSL_cleanse keeps the wipe from being optimised away; empty spans are skipped.
void zero(std::span<std::uint8_t> buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

// Steps 2 and 3 of the chunk functions, after the nonce: `out` is already the right size.
Result<void> seal_chunk(ByteView key, const ChunkNonce& nonce, std::uint64_t index, ByteView plain,
                        std::span<std::uint8_t> out) {
  // gcm_seal does not clear out on failure, so any partial ciphertext is zeroed here before the
  // error is returned.
  if (auto f = gcm_seal(key, nonce, plain, out.data())) {
    zero(out);
    return fail(*f == GcmFault::Init ? "failed to initialize content cipher"
                                     : "failed to encrypt chunk " + std::to_string(index));
  }
  return {};
}

Result<void> open_chunk(ByteView key, const ChunkNonce& nonce, std::uint64_t index, ByteView encrypted,
                        std::span<std::uint8_t> out) {
  // No wipe here: gcm_open already cleanses out on a Cipher fault.
  if (auto f = gcm_open(key, nonce, encrypted, out.data())) {
    return fail(*f == GcmFault::Init ? "failed to initialize content cipher"
                                     : "failed to decrypt chunk " + std::to_string(index));
  }
  return {};
}

// The checks both chunk directions make before the cipher runs, in order: the
// nonce, the key length, the output size (`size_ok`, failing with
// `size_error`). `out` is wiped when one fails.
Result<ChunkNonce> checked_chunk_nonce(ByteView key, std::string_view nonce_seed, std::uint64_t index, bool size_ok,
                                       std::string_view size_error, std::span<std::uint8_t> out) {
  // Each check runs only if the earlier ones passed, so the first failure's text is the one
  // returned.
  Result<ChunkNonce> r = derive_chunk_nonce(nonce_seed, index);
  if (r && key.size() != kFileKeyLen) r = fail("failed to initialize content cipher");
  if (r && !size_ok) r = fail(std::string(size_error) + " " + std::to_string(index));
  if (!r) zero(out);
  return r;
}

}  // namespace

Result<void> encrypt_chunk_into(ByteView key, std::string_view nonce_seed, std::uint64_t index, ByteView plain,
                                std::span<std::uint8_t> out) {
  // out must be exactly plain plus the tag, e.g. a 7-byte chunk needs 23 bytes.
  auto nonce = checked_chunk_nonce(key, nonce_seed, index, out.size() == plain.size() + kGcmTagLen,
                                   "failed to encrypt chunk", out);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return seal_chunk(key, *nonce, index, plain, out);
}

Result<void> decrypt_chunk_into(ByteView key, std::string_view nonce_seed, std::uint64_t index, ByteView encrypted,
                                std::span<std::uint8_t> out) {
  // The first test keeps the subtraction from wrapping when encrypted is shorter than the tag.
  auto nonce = checked_chunk_nonce(key, nonce_seed, index,
                                   encrypted.size() >= kGcmTagLen && out.size() == encrypted.size() - kGcmTagLen,
                                   "failed to decrypt chunk", out);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return open_chunk(key, *nonce, index, encrypted, out);
}

Result<Bytes> encrypt_chunk(ByteView key, std::string_view nonce_seed, std::uint64_t index, ByteView plain) {
  auto nonce = derive_chunk_nonce(nonce_seed, index);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (key.size() != kFileKeyLen) return fail("failed to initialize content cipher");
  // This form allocates its own output, so the size limit is checked first and an oversized chunk
  // fails without allocating.
  if (plain.size() > kGcmMaxPlain) return fail("failed to encrypt chunk " + std::to_string(index));
  Bytes out(plain.size() + kGcmTagLen);
  VQ_TRY(seal_chunk(key, *nonce, index, plain, out));
  return out;
}

Result<Bytes> decrypt_chunk(ByteView key, std::string_view nonce_seed, std::uint64_t index, ByteView encrypted) {
  auto nonce = derive_chunk_nonce(nonce_seed, index);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (key.size() != kFileKeyLen) return fail("failed to initialize content cipher");
  // Both bounds are checked before allocating: a short input cannot hold a tag, and a huge one
  // exceeds GCM's limit.
  if (encrypted.size() < kGcmTagLen || encrypted.size() - kGcmTagLen > kGcmMaxPlain) {
    return fail("failed to decrypt chunk " + std::to_string(index));
  }
  Bytes out(encrypted.size() - kGcmTagLen);
  VQ_TRY(open_chunk(key, *nonce, index, encrypted, out));
  return out;
}

// ---- file key wrapping ------------------------------------------------------

// libsodium's Argon2id picks the processor's vector form at run time and
// derives the same key in about half the time of libargon2's portable build
// (0.24 s against 0.47 s here), which the receiver waits for before its first
// chunk. It takes 16-byte salts only, the size every manifest carries; any
// other salt, and a refusal (memory), go to libargon2, whose texts are the
// ones reported.
bool sodium_ready() {
  // A function-local static runs sodium_init once, even under concurrent first calls; a failure is
  // remembered and sends every derivation to libargon2.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<FileKey> derive_wrap_key(ByteView password, ByteView salt) {
  FileKey out;
  // Compile-time guard that the fixed time cost and key size meet libsodium's minimums.
  static_assert(kArgonTimeCost >= crypto_pwhash_argon2id_OPSLIMIT_MIN && sizeof(FileKey) >= crypto_pwhash_BYTES_MIN);
  // The same time cost and memory go to both libraries; libsodium takes memory in bytes, hence the
  // KiB-to-bytes conversion.
  if (salt.size() == crypto_pwhash_SALTBYTES && sodium_ready() &&
      crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), kArgonTimeCost, std::size_t{kArgonMemoryKib} * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) == 0) {
    return out;
  }
  const int rc =
      argon2_hash(kArgonTimeCost, kArgonMemoryKib, kArgonLanes, password.data(), password.size(), salt.data(),
                  salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return fail("failed to derive wrapping key: " + lower_first(argon2_error_message(rc)));
  }
  return out;
}

Result<WrappedFileKey> wrap_file_key(std::string_view password, ByteView file_key) {
  // A fresh random salt per wrap, of the 16-byte size that takes the libsodium path.
  std::uint8_t salt[16];
  fill_random(salt);
  auto wrap_key = derive_wrap_key(as_bytes(password), salt);
  if (!wrap_key) return std::unexpected(std::move(wrap_key.error()));
  // Payload layout is the random nonce, then the sealed key, then the tag; a 32-byte key gives
  // kGcmNonceLen + 48 bytes.
  Bytes payload(kGcmNonceLen + file_key.size() + kGcmTagLen);
  fill_random(std::span<std::uint8_t>(payload.data(), kGcmNonceLen));
  const ByteView nonce(payload.data(), kGcmNonceLen);
  // The ciphertext and tag are written right after the nonce, so one buffer holds the whole
  // record.
  if (auto f = gcm_seal(*wrap_key, nonce, file_key, payload.data() + kGcmNonceLen)) {
    return fail(*f == GcmFault::Init ? "failed to initialize wrapping cipher" : "failed to wrap file key");
  }
  // Salt and payload are returned separately as unpadded base64, the forms unwrap_file_key
  // decodes.
  return WrappedFileKey{base64_encode(salt), base64_encode(payload)};
}

Result<FileKey> unwrap_file_key(std::string_view password, std::string_view kdf_salt,
                                std::string_view wrapped_file_key) {
  // Both texts are decoded and the payload length is checked before the costly key derivation, so
  // malformed input fails early.
  auto salt = decode_bytes(kdf_salt);
  if (!salt) return fail_with(std::move(salt), "failed to decode key-wrap salt");
  auto payload = decode_bytes(wrapped_file_key);
  if (!payload) return fail_with(std::move(payload), "failed to decode wrapped file key");
  // The payload must be longer than a bare nonce; a sealed part too short for a tag is reported as
  // a rejection below.
  if (payload->size() < kGcmNonceLen + 1) return fail("wrapped file key payload is too short");
  auto wrap_key = derive_wrap_key(as_bytes(password), *salt);
  if (!wrap_key) return std::unexpected(std::move(wrap_key.error()));

  const ByteView nonce(payload->data(), kGcmNonceLen);
  const ByteView sealed(payload->data() + kGcmNonceLen, payload->size() - kGcmNonceLen);
  if (sealed.size() < kGcmTagLen) return fail("password rejected or wrapped file key is invalid");
  Bytes plain(sealed.size() - kGcmTagLen);
  // A wrong password and a tampered payload fail the same tag check and share one message.
  if (auto f = gcm_open(*wrap_key, nonce, sealed, plain.data())) {
    return fail(*f == GcmFault::Init ? "failed to initialize unwrap cipher"
                                     : "password rejected or wrapped file key is invalid");
  }
  // Length is checked only after authentication; a valid seal of the wrong size is still refused,
  // with its plaintext wiped.
  if (plain.size() != kFileKeyLen) {
    wipe(plain);
    return fail("unwrapped file key has invalid length");
  }
  FileKey key;
  std::copy(plain.begin(), plain.end(), key.data());
  wipe(plain);
  return key;
}

// ---- file names -------------------------------------------------------------

Result<std::string> encrypt_file_name(ByteView key, std::string_view name) {
  // Same record layout as a wrapped key; gcm_seal's key check turns a key of the wrong length into
  // an Init fault.
  Bytes payload(kGcmNonceLen + name.size() + kGcmTagLen);
  fill_random(std::span<std::uint8_t>(payload.data(), kGcmNonceLen));
  const ByteView nonce(payload.data(), kGcmNonceLen);
  if (auto f = gcm_seal(key, nonce, as_bytes(name), payload.data() + kGcmNonceLen)) {
    return fail(*f == GcmFault::Init ? "failed to initialize file-name cipher" : "failed to encrypt file name");
  }
  return base64_encode(payload);
}

Result<std::string> decrypt_file_name(ByteView key, std::string_view encrypted_name) {
  auto payload = decode_bytes(encrypted_name);
  if (!payload) return fail_with(std::move(payload), "failed to decode encrypted file name");
  // Shorter than a nonce is refused here; a payload with a nonce but no room for a tag fails below
  // as a decryption error.
  if (payload->size() < kGcmNonceLen) return fail("encrypted file name payload too short");
  // Checked explicitly so a bad key is reported before the tag-length check below.
  if (key.size() != kFileKeyLen) return fail("failed to initialize file-name cipher");
  const ByteView nonce(payload->data(), kGcmNonceLen);
  const ByteView sealed(payload->data() + kGcmNonceLen, payload->size() - kGcmNonceLen);
  if (sealed.size() < kGcmTagLen) return fail("failed to decrypt file name");
  std::string name(sealed.size() - kGcmTagLen, '\0');
  // Decrypts straight into the string's buffer, sized to the plaintext; on a Cipher fault gcm_open
  // wipes it.
  if (auto f = gcm_open(key, nonce, sealed, reinterpret_cast<std::uint8_t*>(name.data()))) {
    return fail(*f == GcmFault::Init ? "failed to initialize file-name cipher" : "failed to decrypt file name");
  }
  // UTF-8 is checked only after authentication; the position text becomes the cause under this
  // context.
  if (auto bad = utf8_error(name)) {
    return std::unexpected(ContextError(*bad).context("decrypted file name is not valid UTF-8"));
  }
  return name;
}

}  // namespace velquin
