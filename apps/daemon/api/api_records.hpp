// The control interface's own JSON records: the request bodies the node reads
// and the replies it writes, with the forms both ends use (the command-line
// client writes the requests and reads the replies with these same functions).
//
// Writing: one compact object, members in declaration order. Only
// ShareActionResponse leaves members out (the outcome flags not set);
// DownloadTaskResponse writes `last_error` as null and StartDownloadRequest
// `target_dir` as null when absent.
//
// Reading a request (read_request<T>): an object (keys matched exactly,
// unknown keys skipped, a key given twice refused, required members present,
// types strict) or an array of the members in order (one element for
// CreateShareRequest, ShareActionRequest and DisconnectPeerRequest; exactly
// three for UpdateSettingsRequest; two or three for StartDownloadRequest). An
// absent or null optional member is not given. A refusal names the member's
// path and the reason: "`cid`: invalid type: integer `5`, expected a string at
// line 1 column 8". Replies are read from objects only.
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

namespace velquin::daemon {

// The program version reported by GET /v1/status.
inline constexpr std::string_view kApiVersion = "1.1.0";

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
  std::string action;
};

struct ShareActionResponse {
  std::string share_id;
  std::string action;
  std::optional<bool> revoked;
  std::optional<bool> deleted;
  std::optional<bool> reactivated;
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
nlohmann::ordered_json to_json(const StartDownloadRequest& r);

// ---- readers ---------------------------------------------------------------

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

// Reply records from their bodies (objects only).
[[nodiscard]] Result<StatusResponse> read_status_response(std::string_view body);
[[nodiscard]] Result<ShareActionResponse> read_share_action_response(std::string_view body);
[[nodiscard]] Result<StartDownloadResponse> read_start_download_response(std::string_view body);
// Takes `progress_percent` and `missing_chunks` itself and the eight detail
// members from the rest; other members are ignored.
[[nodiscard]] Result<DownloadTaskResponse> read_download_task_response(std::string_view body);

}  // namespace velquin::daemon
