#include "core/app/app.hpp"

namespace velquin {

bool needs_files(const ContextError& error) { return error.code() == std::errc::operation_would_block; }

Result<AppRuntime> AppRuntime::bootstrap(AppConfig config) {
  HomeLayout layout = HomeLayout::make(config.home_dir);
  VQ_TRY(layout.ensure());
  auto db = Database::open(layout);
  if (!db) return std::unexpected(db.error());
  VQ_TRY(db->initialize_schema());
  auto identity = LocalIdentity::load_or_create(*db);
  if (!identity) return std::unexpected(identity.error());

  // A stored key that does not decode, or a peer id that is not the key's own,
  // would make the node announce one id and prove another.
  auto kp = identity->keypair();
  if (!kp) return std::unexpected(std::move(kp.error()).context("failed to decode node identity key"));
  if (kp->peer_id().to_base58() != identity->peer_id) {
    return fail("stored peer id " + identity->peer_id + " does not match the stored identity key (" +
                kp->peer_id().to_base58() + ")");
  }

  VQ_TRY(config.sync_identity(identity->peer_id));
  return AppRuntime(std::move(config), std::move(*identity), std::move(layout), std::move(*db));
}

}  // namespace velquin
