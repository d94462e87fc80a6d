#include "core/share/manifest_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/crypto/blake3.hpp"
#include "core/records/record_json.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "base/utils.hpp"

namespace velquin {

namespace fs = std::filesystem;

std::string_view to_string(ManifestOrigin origin) {
  return origin == ManifestOrigin::LocalShare ? "local_share" : "cached_remote";
}

namespace {

// A share identifier: 64 lower-case hexadecimal digits. Only such a text names a cache file.
bool is_share_cid(std::string_view cid) {
  return cid.size() == 64 &&
         std::all_of(cid.begin(), cid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<AppRuntime::FileVersion> AppRuntime::file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

Result<RetrievedManifest> AppRuntime::read_manifest_file(const std::string& cid, std::string share_id,
                                                         const fs::path& path, std::optional<FileVersion>* seen) {
  // Decoded once per version of the file. The version is taken before the
  // file is read, so that a change during the read is seen on the next call.
  const std::optional<FileVersion> version = file_version(path);
  if (seen) *seen = version;
  if (version) {
    const auto it = decoded_manifests_.find(path.native());
    if (it != decoded_manifests_.end() && it->second.version == *version) {
      return RetrievedManifest{cid, std::move(share_id), *it->second.manifest, path};
    }
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("failed to read manifest " + path.string()));
  auto manifest = decode_manifest(as_bytes(*bytes));
  if (!manifest) return std::unexpected(manifest.error());
  if (version) {
    if (decoded_manifests_.size() >= kDecodedManifestLimit) decoded_manifests_.clear();
    decoded_manifests_[path.native()] =
        DecodedManifestFile{*version, std::make_shared<const ShareManifest>(*manifest)};
  }
  return RetrievedManifest{cid, std::move(share_id), std::move(*manifest), path};
}

Result<fs::path> AppRuntime::cache_manifest(const std::string& cid, const ShareManifest& manifest,
                                            ManifestOrigin origin) {
  const Bytes encoded = encode_manifest(manifest);
  const std::string digest = blake3_hex(encoded);
  if (!is_share_cid(cid)) return fail("invalid cid " + cid);
  const fs::path path = layout.shares_dir / ("cached-" + cid + ".manifest.cbor");
  if (auto w = write_file_atomic(path, encoded); !w) {
    return std::unexpected(std::move(w.error()).context("failed to write manifest " + path.string()));
  }
  VQ_TRY(database.connection.execute(
      "INSERT INTO cached_manifests (cid, share_id, manifest_digest, manifest_path, source, updated_at_unix) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(cid) DO UPDATE SET share_id = excluded.share_id, manifest_digest = excluded.manifest_digest, "
      "manifest_path = excluded.manifest_path, source = excluded.source, updated_at_unix = excluded.updated_at_unix",
      cid, manifest.share_id, digest, utf8_lossy(path.native()), to_string(origin), now_unix()));
  return path;
}

Result<RetrievedManifest> AppRuntime::get_manifest_by_cid(const std::string& cid) {
  return find_manifest(cid, nullptr);
}

Result<RetrievedManifest> AppRuntime::find_manifest(const std::string& cid, std::optional<FileVersion>* seen) {
  {
    auto st = database.connection.prepare("SELECT share_id FROM shares WHERE cid = ?1 AND status = ?2");
    if (!st) return std::unexpected(st.error());
    VQ_TRY(st->bind_all(cid, to_string(ShareState::Active)));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto share_id = st->get_text(0);
      if (!share_id) return std::unexpected(share_id.error());
      auto path = share_manifest_path(layout, *share_id);
      if (!path) return std::unexpected(path.error());
      return read_manifest_file(cid, std::move(*share_id), *path, seen);
    }
  }
  auto st = database.connection.prepare("SELECT share_id, manifest_path FROM cached_manifests WHERE cid = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(cid));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no manifest found for cid " + cid);
  auto share_id = st->get_text(0);
  if (!share_id) return std::unexpected(share_id.error());
  auto path = st->get_text(1);
  if (!path) return std::unexpected(path.error());
  return read_manifest_file(cid, std::move(*share_id), fs::path(*path), seen);
}

Result<nlohmann::ordered_json> to_json(const RetrievedManifest& m) {
  auto path = path_to_json(m.manifest_path);
  if (!path) return std::unexpected(path.error());
  nlohmann::ordered_json j;
  j["cid"] = m.cid;
  j["share_id"] = m.share_id;
  to_json(j["manifest"], m.manifest);
  j["manifest_path"] = std::move(*path);
  return j;
}

Result<RetrievedManifest> JsonTraits<RetrievedManifest>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"cid", "share_id", "manifest", "manifest_path"};
  auto r = RecordReader::open(v, "struct RetrievedManifest", kFields);
  if (!r) return std::unexpected(r.error());
  auto cid = r->get<std::string>(0);
  if (!cid) return std::unexpected(cid.error());
  auto share_id = r->get<std::string>(1);
  if (!share_id) return std::unexpected(share_id.error());
  const JsonValue* manifest_value = r->find(2);
  if (!manifest_value) return std::unexpected(r->missing(2));
  auto manifest = manifest_from_json(*manifest_value);
  if (!manifest) return std::unexpected(manifest.error());
  auto path = r->get<std::string>(3);
  if (!path) return std::unexpected(path.error());
  return RetrievedManifest{std::move(*cid), std::move(*share_id), std::move(*manifest), fs::path(std::move(*path))};
}

}  // namespace velquin
