// The node's application state: configuration, identity, home layout and the
// database. Every share and download operation is a method on it.
//
// Thread: no locks of its own. In the node service it lives behind one
// asynchronous mutex and every method runs while the caller holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/storage.hpp"

namespace velquin {

struct ShareManifest;
struct PreparedShare;
struct FinalizedShare;
struct CreatedShare;
struct ShareSummary;
struct ShareDownloader;
struct RetrievedManifest;
enum class ManifestOrigin;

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

  // ---- share creation (core/share_pipeline.cpp) ----------------------------
  // Checks the source file and records the share as "preparing" under the
  // placeholder cid "preparing-{share_id}". Errors: "failed to canonicalize
  // source path {}", "failed to read metadata for {}", "source path is not a
  // file: {}", crypto and database errors.
  [[nodiscard]] Result<PreparedShare> prepare_share(const std::string& path);
  // Stores the share's cid and makes it "active", but only while it is still
  // "preparing": a share revoked or deleted meanwhile is not brought back
  // (Errors: "share {} was revoked or deleted while being prepared"); the
  // files of a deleted share are removed, a revoked one keeps them and its cid.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized);
  // Sets "error" with `message` as last_error.
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);

  // ---- share management (core/share.cpp) -----------------------------------
  // Every share, newest first.
  [[nodiscard]] Result<std::vector<ShareSummary>> list_shares();
  // The share's cid when it changed to "revoked"; nullopt when no row changed.
  [[nodiscard]] Result<std::optional<std::string>> revoke_share(const std::string& share_id);
  // The cid when a "revoked" share became "active" again; nullopt when it was
  // not revoked. Errors: "cannot reactivate: share data has been deleted".
  [[nodiscard]] Result<std::optional<std::string>> reactivate_share(const std::string& share_id);
  // Deletes the rows, the manifest and the chunk directory; the deleted share's
  // cid, or nullopt when there is no such share. Errors: "failed to remove
  // manifest for deleted share {}", "failed to remove chunks dir for deleted share {}".
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id);
  // Lookups by cid find "active" shares only (never a "preparing-" placeholder).
  [[nodiscard]] Result<std::optional<std::string>> get_share_auth_tag(const std::string& cid);
  [[nodiscard]] Result<std::optional<std::string>> get_share_id_by_cid(const std::string& cid);
  // chunks_dir / share_id. Errors: "invalid share id {}" unless the id is a
  // canonical UUID, so that no other text ever names a directory.
  [[nodiscard]] Result<std::filesystem::path> get_share_chunks_dir(const std::string& share_id) const;
  [[nodiscard]] Result<void> record_share_download(const std::string& share_id, const std::string& peer_id);
  // Most recently seen first.
  [[nodiscard]] Result<std::vector<ShareDownloader>> list_share_downloaders(const std::string& share_id);
  [[nodiscard]] Result<std::int64_t> get_share_download_count(const std::string& share_id);

  // ---- manifest cache (core/manifest_cache.cpp) -----------------------------
  // Writes shares/cached-{cid}.manifest.cbor atomically and upserts its row;
  // returns the file's path. Errors: "failed to write manifest {}".
  [[nodiscard]] Result<std::filesystem::path> cache_manifest(const std::string& cid, const ShareManifest& manifest,
                                                             ManifestOrigin origin);
  // The active own share's manifest, else the cached one. Errors: "no manifest
  // found for cid {}", "failed to read manifest {}", decoder errors.
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // ---- start-up validation (core/startup.cpp) -------------------------------
  // Brings the database back in line with the disk once per service start;
  // see core/startup.cpp for the rules.
  [[nodiscard]] Result<void> validate_files_on_startup();
  [[nodiscard]] Result<void> validate_shares_on_startup();
  [[nodiscard]] Result<void> validate_downloads_on_startup();

 private:
  AppRuntime(AppConfig c, LocalIdentity i, HomeLayout l, Database d)
      : config(std::move(c)), identity(std::move(i)), layout(std::move(l)), database(std::move(d)) {}
};

}  // namespace velquin
