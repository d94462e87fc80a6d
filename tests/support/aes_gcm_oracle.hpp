// AES-256-GCM with a caller-chosen nonce and no associated data, straight from
// OpenSSL's EVP interface: the oracle the chunk and key-wrap tests check the
// product against, and the way they build inputs sealed under a given nonce.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velquin::testing {

// plain → ciphertext || 16-byte tag; empty when the key is not 32 bytes or the nonce not 12.
inline std::vector<std::uint8_t> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> plain) {
  if (key.size() != 32 || nonce.size() != 12) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(plain.size() + 16);
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1) {
    return {};
  }
  return out;
}

// ciphertext || tag → plain; nullopt-like empty-and-false when the tag does not verify.
inline bool gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
  plain.clear();
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t len = sealed.size() - 16;
  std::vector<std::uint8_t> out(len + 16);
  std::uint8_t tag[16];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(len), sealed.end(), tag);
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return false;
  }
  out.resize(len);
  plain = std::move(out);
  return true;
}

}  // namespace velquin::testing
