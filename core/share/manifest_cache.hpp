// Manifests a node holds: its own shares' manifests (shares/{share_id}.manifest.cbor)
// and manifests fetched from peers, cached as shares/cached-{cid}.manifest.cbor
// with one cached_manifests row each. AppRuntime::cache_manifest writes the
// cache; AppRuntime::get_manifest_by_cid resolves a cid, own active share first.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/manifest.hpp"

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

// Keys "cid", "share_id", "manifest", "manifest_path"; the path must be valid
// UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const RetrievedManifest& m);

// Object (all four keys required) or four-element array.
template <>
struct JsonTraits<RetrievedManifest> {
  static Result<RetrievedManifest> get(const JsonValue& v);
};

}  // namespace velquin
