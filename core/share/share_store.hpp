// The share store: the node's shares over its database (the shares,
// share_secrets and share_downloads tables) and their chunk folders. Creation
// is in steps (core/share/share_pipeline.hpp): draft_share and
// seal_share_draft without the lock, commit_prepared_share, the pass
// (finalize_share_blocking) without the lock, then activate_share.
//
// Thread: no locks of its own; part of AppRuntime (core/app/app.hpp) and
// called under its lock. Each method is marked as AppRuntime's are (Loop,
// Files, Heavy; see there).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/file_remove.hpp"
#include "core/store/file_access.hpp"
#include "core/store/storage.hpp"

namespace velquin {

struct PreparedShare;
struct FinalizedShare;
struct CreatedShare;
struct ShareSummary;
struct ShareDownloader;

class ShareStore {
 public:
  ShareStore(Database& database, const HomeLayout& layout) : database(database), layout(layout) {}
  ShareStore(const ShareStore&) = delete;
  ShareStore& operator=(const ShareStore&) = delete;

  // ---- creation (share_pipeline.cpp) ---------------------------------------
  // Loop. The last step: inserts the share ("preparing") and its secret row
  // and starts counting its chunks as the pass writes them (list_shares);
  // nothing is stored when it fails.
  [[nodiscard]] Result<PreparedShare> commit_prepared_share(PreparedShare sealed);
  // (finalize_share_blocking, between commit_prepared_share and activate_share: Heavy.)
  // Stores the share's cid and makes it "active", but only while it is still
  // "preparing": a share revoked or deleted meanwhile is not brought back
  // (Errors: "share {} was revoked or deleted while being prepared"); the
  // files of a deleted share are appended to `orphaned` for their caller to
  // remove, a revoked one keeps them and its cid. Loop.
  [[nodiscard]] Result<CreatedShare> activate_share(FinalizedShare finalized, std::vector<FileRemoval>& orphaned);
  // Loop. Sets "error" with `message` as last_error.
  [[nodiscard]] Result<void> mark_share_error(const std::string& share_id, const std::string& message);
  // Loop. mark_share_error for a share that is still "preparing" (one whose
  // activation failed): a share revoked or deleted meanwhile stays as it is.
  // Whether it changed the share.
  [[nodiscard]] Result<bool> mark_preparing_share_error(const std::string& share_id, const std::string& message);

  // ---- management (share.cpp) ----------------------------------------------
  // Every share, newest first; a "preparing" share counts the chunk files
  // its pass has written so far: the pass's own count when this runtime
  // prepares it, else the entries of its chunk directory. Files; Loop with
  // FileAccess::None, which fails with "needs files" when a directory would
  // have to be counted.
  [[nodiscard]] Result<std::vector<ShareSummary>> list_shares(FileAccess access = FileAccess::Allowed);
  // Loop. The share's cid when it changed to "revoked"; nullopt when no row changed.
  [[nodiscard]] Result<std::optional<std::string>> revoke_share(const std::string& share_id);
  // Files. The cid when a "revoked" share became "active" again; nullopt when
  // it was not revoked. Errors: "cannot reactivate: share data has been deleted".
  [[nodiscard]] Result<std::optional<std::string>> reactivate_share(const std::string& share_id);
  // Deletes the rows, the manifest and the chunk directory; the deleted share's
  // cid, or nullopt when there is no such share. Errors: "failed to remove
  // manifest for deleted share {}", "failed to remove chunks dir for deleted
  // share {}" (the rows are gone by then). Heavy: one unlink per 4 MiB chunk.
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id);
  // Loop. delete_share's rows only; its manifest and chunk directory are
  // appended to `orphaned` (with the two failure texts above).
  [[nodiscard]] Result<std::optional<std::string>> delete_share(const std::string& share_id,
                                                                std::vector<FileRemoval>& orphaned);
  // Loop. Lookups by cid find "active" shares only (never a "preparing-" placeholder).
  [[nodiscard]] Result<std::optional<std::string>> get_share_auth_tag(const std::string& cid);
  [[nodiscard]] Result<std::optional<std::string>> get_share_id_by_cid(const std::string& cid);
  // chunks_dir / share_id. Errors: "invalid share id {}" unless the id is a
  // canonical UUID, so that no other text ever names a directory. Loop.
  [[nodiscard]] Result<std::filesystem::path> get_share_chunks_dir(const std::string& share_id) const;
  // Loop.
  [[nodiscard]] Result<void> record_share_download(const std::string& share_id, const std::string& peer_id);
  // Loop. Most recently seen first.
  [[nodiscard]] Result<std::vector<ShareDownloader>> list_share_downloaders(const std::string& share_id);
  [[nodiscard]] Result<std::int64_t> get_share_download_count(const std::string& share_id);

 private:
  Database& database;
  const HomeLayout& layout;

  // Chunk files written so far by the pass of each share this runtime is
  // preparing (finalize_share_blocking counts them); dropped when the share
  // leaves "preparing" through this store.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> share_progress_;
};

}  // namespace velquin
