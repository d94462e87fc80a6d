// Manifests a node holds: its own shares' manifests (shares/{share_id}.manifest.cbor)
// and manifests fetched from peers, cached as shares/cached-{cid}.manifest.cbor
// with one cached_manifests row each. A manifest is cached in two steps:
// write_cached_manifest without the lock, then ManifestStore::record_cached_manifest
// (core/share/manifest_store.hpp); ManifestStore::get_manifest_by_cid resolves
// a cid, own active share first.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/manifest.hpp"
#include "core/store/storage.hpp"

namespace velquin {

// Where a cached manifest came from; the node caches only "cached_remote".
enum class ManifestOrigin { LocalShare, CachedRemote };
std::string_view to_string(ManifestOrigin origin);

struct RetrievedManifest {
  std::string cid;       // the identifier asked for
  std::string share_id;  // the sharing node's share id
  ShareManifest manifest;
  std::filesystem::path manifest_path;  // the file that was read
};

// Writes shares/cached-{cid}.manifest.cbor atomically (synced, then renamed
// into place) and returns its path; the row is ManifestStore::record_cached_manifest's.
// Errors: "invalid cid {}" unless `cid` is 64 lower-case hexadecimal digits
// (only such a text names a cache file), "failed to write manifest {}".
// Thread: any; needs no runtime lock. Heavy (two syncs): never on the event loop.
[[nodiscard]] Result<std::filesystem::path> write_cached_manifest(const HomeLayout& layout, const std::string& cid,
                                                                  const ShareManifest& manifest);

// Keys "cid", "share_id", "manifest", "manifest_path"; the path must be valid
// UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const RetrievedManifest& m);

// Object (all four keys required) or four-element array.
template <>
struct JsonTraits<RetrievedManifest> {
  static Result<RetrievedManifest> get(const JsonValue& v);
};

}  // namespace velquin
