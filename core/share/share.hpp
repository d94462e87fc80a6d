// Shares as the node lists and manages them: their states, the listed summary
// and the per-peer downloader record, with their JSON forms.
//
// The operations on shares are the ShareStore's (core/share/share_store.hpp);
// the creation pipeline's records are in core/share/share_pipeline.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "core/store/storage.hpp"

namespace velquin {

// Stored in shares.status and written to JSON as its text.
enum class ShareState { Preparing, Active, Revoked, Error };

std::string_view to_string(ShareState state);
// Errors: "unknown share state {}".
[[nodiscard]] Result<ShareState> parse_share_state(std::string_view text);

// A share's chunk size: every share is cut into 4 MiB chunks.
inline constexpr std::uint64_t kShareChunkSize = 4194304;
// The `cid` of a share that is still being prepared.
inline constexpr std::string_view kPreparingCidPrefix = "preparing-";

struct ShareSummary {
  std::string share_id;
  std::string cid;
  ShareState status = ShareState::Preparing;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t processed_chunks = 0;
  std::filesystem::path source_path;
  std::optional<std::string> last_error;
  std::uint64_t download_count = 0;
  std::uint64_t created_at_unix = 0;

  friend bool operator==(const ShareSummary&, const ShareSummary&) = default;
};

struct ShareDownloader {
  std::string peer_id;
  std::int64_t download_count = 0;
  std::int64_t first_seen_unix = 0;
  std::int64_t last_seen_unix = 0;

  friend bool operator==(const ShareDownloader&, const ShareDownloader&) = default;
};

// What deleting a share did: its cid (nothing when there was no such share),
// and each of its files that could not be removed ("{path}: {system error}").
struct ShareDeletion {
  std::optional<std::string> cid;
  std::vector<std::string> not_removed;

  friend bool operator==(const ShareDeletion&, const ShareDeletion&) = default;
};

// A path as a JSON string. Errors: "path contains invalid UTF-8 characters".
[[nodiscard]] Result<nlohmann::ordered_json> path_to_json(const std::filesystem::path& path);

nlohmann::ordered_json to_json(ShareState state);
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const ShareSummary& s);
nlohmann::ordered_json to_json(const ShareDownloader& d);

// ShareState reads from its text or from {"<text>": null}; other names fail with
// "unknown variant `x`, expected one of `preparing`, `active`, `revoked`, `error`".
template <>
struct JsonTraits<ShareState> {
  static Result<ShareState> get(const JsonValue& v);
};
// Object or ten-element array; every key required except "last_error".
template <>
struct JsonTraits<ShareSummary> {
  static Result<ShareSummary> get(const JsonValue& v);
};

// Paths built from a share id. Both refuse anything but a canonical UUID
// ("invalid share id {}"), so an empty or foreign id never names a file.
[[nodiscard]] Result<std::filesystem::path> share_chunks_path(const HomeLayout& layout, std::string_view share_id);
// shares_dir / "{share_id}.manifest.cbor"
[[nodiscard]] Result<std::filesystem::path> share_manifest_path(const HomeLayout& layout, std::string_view share_id);
// Removes what a share's unfinished or failed pass left: its chunk directory,
// its manifest and any temporary manifest file of an interrupted write. The
// rows stay. Errors: "failed to remove chunks dir {}", "failed to remove
// manifest {}". Thread: any; file-system calls (never on the event loop).
[[nodiscard]] Result<void> remove_partial_share_files(const HomeLayout& layout, const std::string& share_id);
// 0 for an empty file, else file_size / chunk_size rounded up (0 when chunk_size is 0).
std::uint64_t chunk_count_for(std::uint64_t file_size, std::uint64_t chunk_size);

}  // namespace velquin
