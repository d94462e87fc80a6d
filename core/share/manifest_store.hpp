// The manifest store: the manifests a node holds (its own shares' and those
// cached from peers, core/share/manifest_cache.hpp), looked up by cid over
// the node's database and decoded once per version of their file.
//
// Thread: no locks of its own; part of AppRuntime (core/app/app.hpp) and
// called under its lock. Each method is marked as AppRuntime's are (Loop,
// Files, Heavy; see there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/dir_watch.hpp"
#include "base/error.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/store/file_access.hpp"
#include "core/store/storage.hpp"

namespace velquin {

class ManifestStore {
 public:
  ManifestStore(Database& database, const HomeLayout& layout) : database(database), layout(layout) {}
  ManifestStore(const ManifestStore&) = delete;
  ManifestStore& operator=(const ManifestStore&) = delete;

  // Lets the kernel tell of changes to the manifest files in shares/
  // (DirectoryWatch): a manifest decoded from there is then used without
  // looking at its file again until the file changes, and the download list
  // can be answered from memory (FileAccess::None). Without the watch (or
  // when it cannot be set up: false) every use of a manifest checks its file.
  // The node service turns it on; one inotify instance per call. Files.
  bool watch_manifest_files();

  // Loop. Upserts the row of a cache file written by write_cached_manifest.
  [[nodiscard]] Result<void> record_cached_manifest(const std::string& cid, const ShareManifest& manifest,
                                                    ManifestOrigin origin, const std::filesystem::path& path);
  // Files. The active own share's manifest, else the cached one, decoded once
  // per version of its file. Errors: "no manifest found for cid {}", "failed
  // to read manifest {}", decoder errors.
  [[nodiscard]] Result<RetrievedManifest> get_manifest_by_cid(const std::string& cid);

  // The identity of one version of a file: a file replaced (a new inode) or
  // rewritten (size, modification time) has another.
  struct FileVersion {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileVersion&) const = default;
  };
  static std::optional<FileVersion> file_version(const std::filesystem::path& path);
  // The file a manifest lookup went to: its path (empty when no row named
  // one), whether the watch covers it, and an unwatched file's version taken
  // before the read (nullopt when it could not be identified).
  struct ManifestSource {
    std::filesystem::path path;
    bool watched = false;
    std::optional<FileVersion> version;
    // The lookup failed on the file itself, and lastingly: it is missing (or
    // a directory) or does not decode, and stays so until it changes. False
    // for a success and for a failure that may pass (the database, or a read
    // that failed just now: descriptors exhausted, an I/O error, access refused).
    bool unusable = false;
  };
  // get_manifest_by_cid; `source` (when given) receives the file it went to.
  // With FileAccess::None it answers "needs files" where a file would be read.
  [[nodiscard]] Result<RetrievedManifest> find_manifest(const std::string& cid, ManifestSource* source,
                                                        FileAccess access);
  // Applies the changes the watch reported: every file it names is forgotten.
  void take_manifest_changes();
  // Changes whenever a kept manifest file is forgotten or another is read:
  // what was built from the manifests of an earlier generation may be kept
  // while it stays the same (and no unwatched file changed).
  [[nodiscard]] std::uint64_t generation() const { return manifest_generation_; }

 private:
  Database& database;
  const HomeLayout& layout;

  // Manifest files read, by path. A file in the watched shares/ folder is
  // kept, with the outcome of its read (a missing or undecodable file too),
  // until the watch tells of a change to it; any other file is kept with
  // the version it was read at and checked against its file at every use.
  // Cleared whole past kDecodedManifestLimit.
  struct DecodedManifestFile {
    bool watched = false;
    std::optional<FileVersion> version;  // unwatched files only
    Result<std::shared_ptr<const ShareManifest>> decoded;
  };
  static constexpr std::size_t kDecodedManifestLimit = 1024;
  std::unordered_map<std::string, DecodedManifestFile> decoded_manifests_;
  DirectoryWatch manifest_watch_;
  std::uint64_t manifest_generation_ = 0;
  bool is_watched_manifest(const std::filesystem::path& path) const;
  [[nodiscard]] Result<RetrievedManifest> read_manifest_file(const std::string& cid, std::string share_id,
                                                             const std::filesystem::path& path, ManifestSource* source,
                                                             FileAccess access);
};

}  // namespace velquin
