#include "core/share/manifest_cache.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/share/manifest_store.hpp"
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
bool is_share_cid(std::string_view cid) { return is_lower_hex(cid, 64); }

}  // namespace

std::optional<ManifestStore::FileVersion> ManifestStore::file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool ManifestStore::watch_manifest_files() {
  manifest_watch_ = DirectoryWatch::open(layout.shares_dir);
  // What was read before the watch began may have changed unseen.
  decoded_manifests_.clear();
  ++manifest_generation_;
  return manifest_watch_.active();
}

bool ManifestStore::is_watched_manifest(const fs::path& path) const {
  return manifest_watch_.active() && path.has_filename() && path.parent_path() == layout.shares_dir;
}

void ManifestStore::take_manifest_changes() {
  const bool was_active = manifest_watch_.active();
  if (!was_active) return;
  auto changes = manifest_watch_.take();
  if (changes.everything || !manifest_watch_.active()) {
    std::erase_if(decoded_manifests_, [](const auto& kv) { return kv.second.watched; });
    ++manifest_generation_;
    return;
  }
  for (const auto& name : changes.names) {
    if (decoded_manifests_.erase((layout.shares_dir / name).native()) > 0) ++manifest_generation_;
  }
}

Result<RetrievedManifest> ManifestStore::read_manifest_file(const std::string& cid, std::string share_id,
                                                            const fs::path& path, ManifestSource* source,
                                                            FileAccess access) {
  // A failure kept from an earlier read lasts, as does a new one that `lasting` says so of.
  const auto answer = [&](const Result<std::shared_ptr<const ShareManifest>>& decoded,
                          bool lasting) -> Result<RetrievedManifest> {
    if (!decoded) {
      if (source) source->unusable = lasting;
      return std::unexpected(decoded.error());
    }
    return RetrievedManifest{cid, std::move(share_id), **decoded, path};
  };
  take_manifest_changes();
  const bool watched = is_watched_manifest(path);
  if (source) *source = ManifestSource{path, watched, std::nullopt};
  if (watched) {
    // Kept until the watch tells of a change: nothing to look at on disk.
    const auto it = decoded_manifests_.find(path.native());
    if (it != decoded_manifests_.end() && it->second.watched) return answer(it->second.decoded, true);
  }
  if (access == FileAccess::None) {
    return std::unexpected(ContextError("manifest " + path.string() + " must be read from its file",
                                        std::make_error_code(std::errc::operation_would_block)));
  }
  // Decoded once per version of the file. The version is taken before the
  // file is read, so that a change during the read is seen on the next call
  // (a watched file's change is still in the watch's queue then).
  std::optional<FileVersion> version;
  if (!watched) {
    version = file_version(path);
    if (source) source->version = version;
    if (version) {
      const auto it = decoded_manifests_.find(path.native());
      if (it != decoded_manifests_.end() && !it->second.watched && it->second.version == *version) {
        return answer(it->second.decoded, true);
      }
    }
  }
  Result<std::shared_ptr<const ShareManifest>> decoded = fail("");
  bool lasting = true;  // an outcome that stays until the file changes
  // A manifest that is gone or does not decode is not to be had: the thing
  // asked for is not there, as when no row names it.
  if (auto bytes = read_file(path); !bytes) {
    lasting = file_is_gone(bytes.error().code());
    // A read that fails just now (EMFILE, EIO) is the node's own fault.
    const ErrorKind kind = lasting ? ErrorKind::NotFound : ErrorKind::Internal;
    decoded =
        std::unexpected(std::move(bytes.error()).with_kind(kind).context("failed to read manifest " + path.string()));
  } else if (auto manifest = decode_manifest(as_bytes(*bytes)); !manifest) {
    decoded = std::unexpected(std::move(manifest.error()).with_kind(ErrorKind::NotFound));
  } else {
    decoded = std::make_shared<const ShareManifest>(std::move(*manifest));
  }
  // A watched file is kept with what its read gave, a missing or undecodable
  // file too (it is read again once it changes); an unwatched one only once
  // it decoded, and with its version.
  if ((watched && lasting) || (!watched && version && decoded)) {
    if (decoded_manifests_.size() >= kDecodedManifestLimit) decoded_manifests_.clear();
    decoded_manifests_[path.native()] = DecodedManifestFile{watched, version, decoded};
    ++manifest_generation_;
  }
  return answer(decoded, lasting);
}

Result<fs::path> write_cached_manifest(const HomeLayout& layout, const std::string& cid,
                                       const ShareManifest& manifest) {
  if (!is_share_cid(cid)) return fail(ErrorKind::InvalidArgument, "invalid cid " + cid);
  const fs::path path = layout.shares_dir / ("cached-" + cid + ".manifest.cbor");
  if (auto w = write_file_atomic(path, encode_manifest(manifest)); !w) {
    return std::unexpected(std::move(w.error()).context("failed to write manifest " + path.string()));
  }
  return path;
}

Result<void> ManifestStore::record_cached_manifest(const std::string& cid, const ShareManifest& manifest,
                                                   ManifestOrigin origin, const fs::path& path) {
  const std::string digest = blake3_hex(encode_manifest(manifest));
  VQ_TRY(database.connection.execute(
      "INSERT INTO cached_manifests (cid, share_id, manifest_digest, manifest_path, source, updated_at_unix) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(cid) DO UPDATE SET share_id = excluded.share_id, manifest_digest = excluded.manifest_digest, "
      "manifest_path = excluded.manifest_path, source = excluded.source, updated_at_unix = excluded.updated_at_unix",
      cid, manifest.share_id, digest, utf8_lossy(path.native()), to_string(origin), now_unix()));
  return {};
}

Result<RetrievedManifest> ManifestStore::get_manifest_by_cid(const std::string& cid) {
  return find_manifest(cid, nullptr, FileAccess::Allowed);
}

Result<RetrievedManifest> ManifestStore::find_manifest(const std::string& cid, ManifestSource* source,
                                                       FileAccess access) {
  if (source) *source = ManifestSource{};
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
      return read_manifest_file(cid, std::move(*share_id), *path, source, access);
    }
  }
  auto st = database.connection.prepare("SELECT share_id, manifest_path FROM cached_manifests WHERE cid = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(cid));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "no manifest found for cid " + cid);
  auto share_id = st->get_text(0);
  if (!share_id) return std::unexpected(share_id.error());
  auto path = st->get_text(1);
  if (!path) return std::unexpected(path.error());
  return read_manifest_file(cid, std::move(*share_id), fs::path(*path), source, access);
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
