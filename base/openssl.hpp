// Owners of the OpenSSL objects the project uses.
//
//   EvpPkey key(EVP_PKEY_new_raw_private_key(...));
#pragma once

#include <openssl/evp.h>

#include "base/c_handle.hpp"

namespace velquin {

using EvpPkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpCipher = CHandle<EVP_CIPHER, EVP_CIPHER_free>;

}  // namespace velquin
