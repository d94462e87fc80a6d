// The control interface's own JSON records, one definition for both of its
// ends: the node service reads the requests and writes the replies; velquin's
// command-line client and the desktop write the requests and read the
// replies; the desktop also hands the settings, status and start-download
// replies on to its web interface with the same writers.
//
// Writing: one compact object, members in declaration order. Only
// ShareActionResponse leaves members out (the outcome flags not set);
// DownloadTaskResponse writes `last_error` as null, StartDownloadRequest
// `target_dir` as null when absent (unless told to leave it out, as the
// desktop does), UpdateSettingsRequest leaves out every member not given.
//
// Reading a request (read_request<T>): an object (keys matched exactly,
// unknown keys skipped, a key given twice refused, required members present,
// types strict) or an array of the members in order (one element for
// CreateShareRequest, ShareActionRequest and DisconnectPeerRequest; exactly
// three for UpdateSettingsRequest; two or three for StartDownloadRequest). An
// absent or null optional member is not given. A refusal names the member's
// path and the reason: "`cid`: invalid type: integer `5`, expected a string at
// line 1 column 8".
//
// Reading a reply (JsonTraits, so json_get<T> and both clients' get<T>): one
// object, every member the record marks required present, the same rules
// otherwise; errors name the record ("invalid type: ..., expected struct
// StatusResponse"). The desktop reads two replies by rules of its own, which
// read less: read_share_action_outcome and read_download_task_without_progress.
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

namespace velquin {

struct ApiErrorBody {
  std::string error;
};

struct StatusResponse {
  std::string peer_id;
  std::string role;
  std::string listen_addr;
  std::string api_addr;
  std::uint64_t bootstrap_retry_secs = 0;
  std::string version;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct SettingsResponse {
  std::string language;
  std::string theme;
  bool enable_relay = false;
  friend bool operator==(const SettingsResponse&, const SettingsResponse&) = default;
};

struct UpdateSettingsRequest {
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<bool> enable_relay;
};

struct ShutdownResponse {
  bool shutting_down = true;
};

struct CreateShareRequest {
  std::string path;
};

struct ShareActionRequest {
  std::string action;  // "revoke", "delete" or "reactivate"
};

struct ShareActionResponse {
  std::string share_id;
  std::string action;
  std::optional<bool> revoked;
  std::optional<bool> deleted;
  std::optional<bool> reactivated;
  // A deletion's files that could not be removed ("{path}: {system error}"); left out when none.
  std::optional<std::vector<std::string>> not_removed;
  friend bool operator==(const ShareActionResponse&, const ShareActionResponse&) = default;
};

struct StartDownloadRequest {
  std::string cid;
  std::string password;
  std::optional<std::string> target_dir;
};

struct StartDownloadResponse {
  std::int64_t task_id = 0;
  std::string cid;
  std::string status;  // "downloading" or "already_downloading"
  std::filesystem::path final_file_path;
  friend bool operator==(const StartDownloadResponse&, const StartDownloadResponse&) = default;
};

// The task's details flat, then progress and the missing chunk indexes.
struct DownloadTaskResponse {
  DownloadTaskDetails details;
  float progress_percent = 0;
  std::vector<std::uint64_t> missing_chunks;
  friend bool operator==(const DownloadTaskResponse&, const DownloadTaskResponse&) = default;
};

struct DeleteDownloadResponse {
  std::int64_t task_id = 0;
  bool deleted = false;
  // Files of the task that stayed ("{path}: {system error}"); written only when there are any.
  std::optional<std::vector<std::string>> not_removed;
  friend bool operator==(const DeleteDownloadResponse&, const DeleteDownloadResponse&) = default;
};

struct DisconnectPeerRequest {
  std::string peer_id;
};

struct DisconnectPeerResponse {
  std::string peer_id;
  bool disconnected = true;
};

// ---- writers ---------------------------------------------------------------
// Records holding a path fail with "path contains invalid UTF-8 characters".

nlohmann::ordered_json to_json(const ApiErrorBody& r);
nlohmann::ordered_json to_json(const StatusResponse& r);
nlohmann::ordered_json to_json(const SettingsResponse& r);
nlohmann::ordered_json to_json(const ShutdownResponse& r);
nlohmann::ordered_json to_json(const ShareActionResponse& r);
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const StartDownloadResponse& r);
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const DownloadTaskResponse& r);
nlohmann::ordered_json to_json(const DeleteDownloadResponse& r);
nlohmann::ordered_json to_json(const DisconnectPeerResponse& r);
nlohmann::ordered_json to_json(const CreateShareRequest& r);
nlohmann::ordered_json to_json(const ShareActionRequest& r);
nlohmann::ordered_json to_json(const UpdateSettingsRequest& r);

// How a request writes a member that has no value.
enum class AbsentMember : std::uint8_t {
  Null,     // the member with the value null (velquin's client)
  LeftOut,  // no member at all (the desktop, which never names a target directory)
};
nlohmann::ordered_json to_json(const StartDownloadRequest& r, AbsentMember absent = AbsentMember::Null);

// ---- request readers -------------------------------------------------------

// A request record from its parsed body (object or array form).
template <class T>
[[nodiscard]] Result<T> read_request(const JsonValue& body);
template <>
Result<UpdateSettingsRequest> read_request(const JsonValue& body);
template <>
Result<CreateShareRequest> read_request(const JsonValue& body);
template <>
Result<ShareActionRequest> read_request(const JsonValue& body);
template <>
Result<StartDownloadRequest> read_request(const JsonValue& body);
template <>
Result<DisconnectPeerRequest> read_request(const JsonValue& body);

// ---- what the desktop reads by rules of its own ------------------------------

// A ShareActionResponse of which only the three outcome flags are read, none
// of them required; `share_id` and `action` stay empty.
[[nodiscard]] Result<ShareActionResponse> read_share_action_outcome(const JsonValue& v);
// A DownloadTaskResponse without `progress_percent` (not read; it stays 0):
// the details and `missing_chunks` are required, from an object only.
[[nodiscard]] Result<DownloadTaskResponse> read_download_task_without_progress(const JsonValue& v);
// The downloaders list of a share: an array of ShareDownloader, each an object
// (or a four-element array) with all four members.
[[nodiscard]] Result<std::vector<ShareDownloader>> read_share_downloaders(const JsonValue& v);

}  // namespace velquin

// ---- reply readers -------------------------------------------------------------

namespace velquin {

template <>
struct JsonTraits<StatusResponse> {
  static Result<StatusResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<SettingsResponse> {
  static Result<SettingsResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<ShareActionResponse> {
  static Result<ShareActionResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<StartDownloadResponse> {
  static Result<StartDownloadResponse> get(const JsonValue& v);
};
// Takes `progress_percent` and `missing_chunks` itself and the eight detail
// members from the rest; other members are ignored.
template <>
struct JsonTraits<DownloadTaskResponse> {
  static Result<DownloadTaskResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<DeleteDownloadResponse> {
  static Result<DeleteDownloadResponse> get(const JsonValue& v);
};

}  // namespace velquin
