// The desktop's records of the node service's control interface: the request
// bodies it sends, the success bodies it reads back, and the values it hands
// to the web interface. Each carries the JSON of one node record under a name
// of the desktop's own; shares, download lists and created shares use the
// core records and their JSON forms (core/share, core/download).
//
// Writers produce compact objects with members in declaration order.
// Readers (JsonTraits) follow the strict rules of core/records: unknown keys
// skipped, a key given twice refused, a missing required member refused,
// values of the wrong JSON type or range refused, an absent or null optional
// member read as none. Each reader names itself "struct <Name>" in its errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/download/download_records.hpp"
#include "core/records/json_reader.hpp"
#include "core/share/share.hpp"

namespace velquin::desktop {

// ---- request records ---------------------------------------------------------

struct CreateShareRequestProxy {
  std::string path;
};

// No target directory is ever sent: the node saves into its default directory.
struct StartDownloadRequestProxy {
  std::string cid;
  std::string password;
};

struct ShareActionRequest {
  std::string action;  // "revoke", "delete" or "reactivate"
};

// A member without a value is left out, never written as null: with none
// given the body is {}.
struct UpdateSettingsProxy {
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<bool> enable_relay;
};

nlohmann::ordered_json to_json(const CreateShareRequestProxy& r);
nlohmann::ordered_json to_json(const StartDownloadRequestProxy& r);
nlohmann::ordered_json to_json(const ShareActionRequest& r);
nlohmann::ordered_json to_json(const UpdateSettingsProxy& r);

// ---- response records --------------------------------------------------------

// Only the outcome flags are read; the node's share_id and action are not.
struct ShareActionResponse {
  std::optional<bool> revoked;
  std::optional<bool> deleted;
  std::optional<bool> reactivated;
};

struct SettingsProxy {
  std::string language;
  std::string theme;
  bool enable_relay = false;
};

struct StartDownloadResponseProxy {
  std::int64_t task_id = 0;
  std::string cid;
  std::string status;  // as received: "downloading" or "already_downloading"
  std::filesystem::path final_file_path;
};

struct DaemonStatusResponse {
  std::string peer_id;
  std::string role;
  std::string listen_addr;
  std::string api_addr;
  std::uint64_t bootstrap_retry_secs = 0;
  std::string version;
};

struct DeleteDownloadResponseProxy {
  std::int64_t task_id = 0;
  bool deleted = false;
};

// The task's details stand flat in the same object as missing_chunks;
// progress_percent is not read. Object form only.
struct DownloadTaskResponse {
  DownloadTaskDetails details;
  std::vector<std::uint64_t> missing_chunks;
};

// Writers of the records handed to the web interface. The two holding a path
// fail with "path contains invalid UTF-8 characters".
nlohmann::ordered_json to_json(const SettingsProxy& r);
nlohmann::ordered_json to_json(const DaemonStatusResponse& r);
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const StartDownloadResponseProxy& r);

// The reader of one element of a share's downloaders list: an object (or a
// four-element array) with peer_id and the three signed counters, all required.
[[nodiscard]] Result<ShareDownloader> read_share_downloader(const JsonValue& v);

}  // namespace velquin::desktop

namespace velquin {

template <>
struct JsonTraits<desktop::ShareActionResponse> {
  static Result<desktop::ShareActionResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<desktop::SettingsProxy> {
  static Result<desktop::SettingsProxy> get(const JsonValue& v);
};
template <>
struct JsonTraits<desktop::StartDownloadResponseProxy> {
  static Result<desktop::StartDownloadResponseProxy> get(const JsonValue& v);
};
template <>
struct JsonTraits<desktop::DaemonStatusResponse> {
  static Result<desktop::DaemonStatusResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<desktop::DeleteDownloadResponseProxy> {
  static Result<desktop::DeleteDownloadResponseProxy> get(const JsonValue& v);
};
template <>
struct JsonTraits<desktop::DownloadTaskResponse> {
  static Result<desktop::DownloadTaskResponse> get(const JsonValue& v);
};

}  // namespace velquin
