// The node's long-lived Ed25519 identity, kept in the local_identity table.
#pragma once

#include <string>

#include "base/error.hpp"
#include "core/store/storage.hpp"
#include "base/utils.hpp"
#include "p2p/crypto/keys.hpp"

namespace velquin {

struct LocalIdentity {
  std::string peer_id;  // base58 peer id text, as stored
  Bytes private_key;    // libp2p protobuf private key: type Ed25519, seed || public key (68 bytes)

  LocalIdentity() = default;
  LocalIdentity(std::string id, Bytes key) : peer_id(std::move(id)), private_key(std::move(key)) {}
  LocalIdentity(const LocalIdentity&) = default;
  LocalIdentity& operator=(const LocalIdentity&) = default;
  LocalIdentity(LocalIdentity&&) = default;
  LocalIdentity& operator=(LocalIdentity&&) = default;
  ~LocalIdentity() { wipe(private_key); }

  // The first stored row with a key (rowid order), or a new key pair stored as a new row.
  [[nodiscard]] static Result<LocalIdentity> load_or_create(const Database& db);
  // Decodes the key. Errors: a damaged encoding, a wrong length, a public half
  // that does not belong to the seed.
  [[nodiscard]] Result<p2p::Ed25519Keypair> keypair() const;
  LocalIdentity clone() const { return *this; }
};

}  // namespace velquin
