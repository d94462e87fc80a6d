// The control interface's own records as the command-line client writes and
// reads them: the bodies of the requests it sends and the replies it reads
// that are not core records (shares, manifests and download tasks travel as
// the core writes them; see core/share and core/download).
//
// Writing: compact JSON, members in declaration order. Reading: one JSON
// object; keys matched exactly, unknown keys skipped, a key given twice, a
// missing required member or a member of the wrong type refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/download/download_json.hpp"
#include "core/records/json_reader.hpp"

namespace velquin::daemon::cli {

struct StatusResponse {
  std::string peer_id;
  std::string role;
  std::string listen_addr;
  std::string api_addr;
  std::uint64_t bootstrap_retry_secs = 0;
  std::string version;
};

// Exactly one of the three outcome flags is set by the node: the one of the action it performed.
struct ShareActionResponse {
  std::string share_id;
  std::string action;
  std::optional<bool> revoked;
  std::optional<bool> deleted;
  std::optional<bool> reactivated;
};

struct StartDownloadResponse {
  std::int64_t task_id = 0;
  std::string cid;
  std::string status;  // "downloading" or "already_downloading"
  std::filesystem::path final_file_path;
};

// A task's details (written flat into the same object) with its progress and missing chunks.
struct DownloadTaskResponse {
  DownloadTaskDetails details;
  float progress_percent = 0;
  std::vector<std::uint64_t> missing_chunks;
};

// Request bodies, as compact JSON text.
std::string create_share_request_json(const std::string& path);
std::string share_action_request_json(const std::string& action);
std::string start_download_request_json(const std::string& cid, const std::string& password,
                                        const std::optional<std::string>& target_dir);

}  // namespace velquin::daemon::cli

namespace velquin {

template <>
struct JsonTraits<daemon::cli::StatusResponse> {
  static Result<daemon::cli::StatusResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<daemon::cli::ShareActionResponse> {
  static Result<daemon::cli::ShareActionResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<daemon::cli::StartDownloadResponse> {
  static Result<daemon::cli::StartDownloadResponse> get(const JsonValue& v);
};
template <>
struct JsonTraits<daemon::cli::DownloadTaskResponse> {
  static Result<daemon::cli::DownloadTaskResponse> get(const JsonValue& v);
};

}  // namespace velquin
