// The cryptography of shares: random secrets, chunk encryption, file-key
// wrapping and file-name encryption. Stateless free functions; any thread may
// call any of them at the same time.
//
// AES-256-GCM is used one way everywhere: 256-bit key, 96-bit nonce, 16-byte
// tag placed after the ciphertext, empty associated data.
//
//   Chunk nonce      = BLAKE3(decode(content_nonce_seed) || index as u64 LE)[0..12]
//   Encrypted chunk  = ciphertext || tag                       (plain length + 16)
//   Wrapping key     = Argon2id v0x13, m=65536 KiB, t=3, p=1, 32 bytes,
//                      over the password's UTF-8 bytes and the decoded salt
//   Wrapped file key = base64(nonce(12) || ciphertext(32) || tag(16))  (80 characters)
//   Encrypted name   = base64(nonce(12) || ciphertext || tag(16))
//
// Byte strings travel as base64 text: standard alphabet, no "=" padding, and
// the decoder accepts nothing else (no white space, no URL-safe alphabet, a
// canonical last character).
//
// Secrets: every key buffer this module fills internally is wiped before it
// is released; a `FileKey` wipes itself when destroyed. Random bytes come from
// `fill_random`, which aborts rather than hand out an unfilled buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utils.hpp"

namespace velquin {

inline constexpr std::size_t kFileKeyLen = 32;
inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;

using ChunkNonce = std::array<std::uint8_t, kGcmNonceLen>;

// A 32-byte AES-256 key (the file key, or the wrapping key) that overwrites
// itself when destroyed. Converts implicitly to `ByteView`.
class FileKey {
 public:
  FileKey() = default;
  FileKey(const FileKey&) = default;
  FileKey& operator=(const FileKey&) = default;
  ~FileKey() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kFileKeyLen; }
  ByteView view() const { return bytes_; }
  operator ByteView() const { return bytes_; }  // NOLINT: a key is passed wherever bytes are

  friend bool operator==(const FileKey&, const FileKey&) = default;

 private:
  std::array<std::uint8_t, kFileKeyLen> bytes_{};
};

// ---- base64 (standard alphabet, no padding) ---------------------------------

std::string base64_encode(ByteView bytes);

// Strict decoding. Errors: "base64 decode failed: {}" with one of
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {len}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
[[nodiscard]] Result<Bytes> decode_bytes(std::string_view text);

// ---- random secrets (never fail) --------------------------------------------

// Base64 of `count` fresh random bytes (22 characters for 16; empty for 0).
std::string random_token(std::size_t count);
// The access password: base64 of 16 random bytes, 22 characters. Its UTF-8
// text, not the bytes it encodes, feeds Argon2id and the password hash.
std::string generate_share_password();
FileKey generate_file_key();

// ---- chunks -----------------------------------------------------------------

// Errors: "failed to decode content nonce seed" over the base64 error. The
// decoded seed may have any length, also zero.
[[nodiscard]] Result<ChunkNonce> derive_chunk_nonce(std::string_view nonce_seed, std::uint64_t index);

// Encrypts one chunk into `out`, which must be exactly `plain.size() + 16`
// bytes; `out` may start at `plain.data()` (in place) but must not overlap
// `plain` otherwise. Nothing is allocated.
// Errors, in this order: the nonce-seed error; "failed to initialize content
// cipher" (key not 32 bytes); "failed to encrypt chunk {index}" (the cipher
// refuses: more than 2^36 - 32 bytes). On failure `out` is zeroed.
[[nodiscard]] Result<void> encrypt_chunk_into(ByteView key, std::string_view nonce_seed, std::uint64_t index,
                                              ByteView plain, std::span<std::uint8_t> out);

// Decrypts ciphertext || tag into `out`, which must be exactly
// `encrypted.size() - 16` bytes (inputs under 16 bytes fail before `out` is
// looked at); in place allowed as above.
// Errors: the nonce-seed error; "failed to initialize content cipher";
// "failed to decrypt chunk {index}" (input under 16 bytes or a tag that does
// not verify). On failure `out` is zeroed: no unverified plain text remains.
[[nodiscard]] Result<void> decrypt_chunk_into(ByteView key, std::string_view nonce_seed, std::uint64_t index,
                                              ByteView encrypted, std::span<std::uint8_t> out);

// The same as the *_into forms, returning a fresh buffer (one allocation).
[[nodiscard]] Result<Bytes> encrypt_chunk(ByteView key, std::string_view nonce_seed, std::uint64_t index,
                                          ByteView plain);
[[nodiscard]] Result<Bytes> decrypt_chunk(ByteView key, std::string_view nonce_seed, std::uint64_t index,
                                          ByteView encrypted);

// ---- file key wrapping ------------------------------------------------------

// Argon2id over the password bytes exactly as given and the salt bytes.
// Errors: "failed to derive wrapping key: {}" with Argon2's text in lower case
// ("salt is too short" for a salt under 8 bytes).
[[nodiscard]] Result<FileKey> derive_wrap_key(ByteView password, ByteView salt);

struct WrappedFileKey {
  std::string kdf_salt;          // base64 of the 16-byte salt, 22 characters
  std::string wrapped_file_key;  // base64 of nonce || ciphertext || tag, 80 characters for a 32-byte key
};

// Draws a salt, derives the wrapping key and encrypts `file_key` under it.
// The key's length is not checked. Errors: the `derive_wrap_key` error;
// "failed to initialize wrapping cipher"; "failed to wrap file key".
[[nodiscard]] Result<WrappedFileKey> wrap_file_key(std::string_view password, ByteView file_key);

// Errors, first failing check wins:
//   "failed to decode key-wrap salt" over the base64 error;
//   "failed to decode wrapped file key" over the base64 error;
//   "wrapped file key payload is too short" (under 13 bytes);
//   the `derive_wrap_key` error;
//   "failed to initialize unwrap cipher";
//   "password rejected or wrapped file key is invalid" (tag does not verify);
//   "unwrapped file key has invalid length" (not 32 bytes).
[[nodiscard]] Result<FileKey> unwrap_file_key(std::string_view password, std::string_view kdf_salt,
                                              std::string_view wrapped_file_key);

// ---- file names -------------------------------------------------------------

// Errors: "failed to initialize file-name cipher" (key not 32 bytes);
// "failed to encrypt file name".
[[nodiscard]] Result<std::string> encrypt_file_name(ByteView key, std::string_view name);

// Errors, first failing check wins:
//   "failed to decode encrypted file name" over the base64 error;
//   "encrypted file name payload too short" (under 12 bytes);
//   "failed to initialize file-name cipher";
//   "failed to decrypt file name";
//   "decrypted file name is not valid UTF-8" over the UTF-8 error
//   ("invalid utf-8 sequence of {n} bytes from index {i}" or
//   "incomplete utf-8 byte sequence from index {i}").
// The name is returned unchanged: callers check it before it becomes a path.
[[nodiscard]] Result<std::string> decrypt_file_name(ByteView key, std::string_view encrypted_name);

}  // namespace velquin
