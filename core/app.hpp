// The node's application state: configuration, identity, home layout and the
// database. Every share and download operation is a method on it.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex and every method runs while the caller holds it.
#pragma once

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/storage.hpp"

namespace velquin {

class AppRuntime {
 public:
  AppConfig config;
  LocalIdentity identity;
  HomeLayout layout;
  Database database;

  // Layout, directories, database, schema, identity, then the config's
  // identity.peer_id is synced (the file is rewritten only when it differs).
  // Also checks that the stored key decodes and that the stored peer id is the
  // key's own. The first failing step ends it; nothing is left open.
  [[nodiscard]] static Result<AppRuntime> bootstrap(AppConfig config);

 private:
  AppRuntime(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
      : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}
};

}  // namespace velquin
