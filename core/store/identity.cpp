/*
 * Returns the node's identity from local_identity: the earliest row holding a private key, or else
 * a newly generated Ed25519 key pair, which is stored and then returned. keypair() decodes the
 * stored protobuf bytes on each call.
 */
#include "core/store/identity.hpp"

namespace velquin {

Result<LocalIdentity> LocalIdentity::load_or_create(const Database& db) {
  auto st = db.connection.prepare(
      "SELECT peer_id, private_key FROM local_identity WHERE private_key IS NOT NULL ORDER BY rowid LIMIT 1");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto id = st->get_text(0);
    if (!id) return std::unexpected(id.error());
    auto key = st->get_blob(1);
    if (!key) return std::unexpected(key.error());
    return LocalIdentity(std::move(*id), std::move(*key));
  }

  // Reached also when rows exist but each has a NULL private_key; such rows never supply the
  // identity.
  const auto kp = p2p::Ed25519Keypair::generate();
  LocalIdentity identity(kp.peer_id().to_base58(), kp.to_protobuf());
  auto ins = db.connection.execute(
      "INSERT OR REPLACE INTO local_identity (peer_id, created_at_unix, private_key) VALUES (?1, unixepoch(), ?2)",
      identity.peer_id, identity.private_key);
  if (!ins) return std::unexpected(ins.error());
  return identity;
}

Result<p2p::Ed25519Keypair> LocalIdentity::keypair() const { return p2p::Ed25519Keypair::from_protobuf(private_key); }

}  // namespace velquin
