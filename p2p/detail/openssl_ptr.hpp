// unique_ptr owners for OpenSSL objects, freed with their library function.
//
//   EvpPkey key(EVP_PKEY_new_raw_private_key(...));
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace p2p::detail {

template <auto Fn>
struct OpenSslFree {
  void operator()(auto* p) const { Fn(p); }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using EvpCipher = std::unique_ptr<EVP_CIPHER, OpenSslFree<EVP_CIPHER_free>>;

}  // namespace p2p::detail
