/*
 * Writes the command-line client's request bodies as JSON and reads four of the service's replies
 * into their records. The writers use ordered_json, so members appear in the order they are set.
 * Each reader opens the value as an object, with a struct name for its errors, then pulls members
 * through two macros that return the first failing member's error unchanged. DownloadTaskResponse
 * is read in two passes over the same value: its own two members, then the whole value again as
 * DownloadTaskDetails.
 */
#include "apps/daemon/cli/client_records.hpp"

#include <nlohmann/json.hpp>

namespace velquin::daemon::cli {

std::string create_share_request_json(const std::string& path) {
  nlohmann::ordered_json j;
  j["path"] = path;
  return j.dump();
}

std::string share_action_request_json(const std::string& action) {
  nlohmann::ordered_json j;
  j["action"] = action;
  return j.dump();
}

std::string start_download_request_json(const std::string& cid, const std::string& password,
                                        const std::optional<std::string>& target_dir) {
  nlohmann::ordered_json j;
  j["cid"] = cid;
  j["password"] = password;
  // A missing target directory is written as an explicit null, not left out, so the body always
  // has three members, e.g. {"cid":"c","password":"p","target_dir":null}.
  j["target_dir"] = target_dir ? nlohmann::ordered_json(*target_dir) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace velquin::daemon::cli

namespace velquin {

// Each reader pulls one member into `out`, returning the error of the first that fails.
#define VQ_READ_MEMBER(reader, out, type, key) \
  do {                                         \
    auto vq_m_ = (reader).get<type>(key);      \
    if (!vq_m_) return std::unexpected(std::move(vq_m_.error())); \
    out = std::move(*vq_m_);                   \
  } while (0)
// Used for the three action flags of ShareActionResponse, read through the reader's get_optional
// rather than get.
#define VQ_READ_OPTIONAL(reader, out, type, key)     \
  do {                                               \
    auto vq_m_ = (reader).get_optional<type>(key);   \
    if (!vq_m_) return std::unexpected(std::move(vq_m_.error())); \
    out = std::move(*vq_m_);                         \
  } while (0)

Result<daemon::cli::StatusResponse> JsonTraits<daemon::cli::StatusResponse>::get(const JsonValue& v) {
  auto r = JsonObjectReader::open(v, "struct StatusResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  daemon::cli::StatusResponse s;
  // The first member that is missing or mistyped returns at once with its error, so a body holding
  // only peer_id fails on role.
  VQ_READ_MEMBER(*r, s.peer_id, std::string, "peer_id");
  VQ_READ_MEMBER(*r, s.role, std::string, "role");
  VQ_READ_MEMBER(*r, s.listen_addr, std::string, "listen_addr");
  VQ_READ_MEMBER(*r, s.api_addr, std::string, "api_addr");
  VQ_READ_MEMBER(*r, s.bootstrap_retry_secs, std::uint64_t, "bootstrap_retry_secs");
  VQ_READ_MEMBER(*r, s.version, std::string, "version");
  return s;
}

Result<daemon::cli::ShareActionResponse> JsonTraits<daemon::cli::ShareActionResponse>::get(const JsonValue& v) {
  auto r = JsonObjectReader::open(v, "struct ShareActionResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  daemon::cli::ShareActionResponse s;
  VQ_READ_MEMBER(*r, s.share_id, std::string, "share_id");
  VQ_READ_MEMBER(*r, s.action, std::string, "action");
  VQ_READ_OPTIONAL(*r, s.revoked, bool, "revoked");
  VQ_READ_OPTIONAL(*r, s.deleted, bool, "deleted");
  VQ_READ_OPTIONAL(*r, s.reactivated, bool, "reactivated");
  return s;
}

Result<daemon::cli::StartDownloadResponse> JsonTraits<daemon::cli::StartDownloadResponse>::get(const JsonValue& v) {
  auto r = JsonObjectReader::open(v, "struct StartDownloadResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  daemon::cli::StartDownloadResponse s;
  VQ_READ_MEMBER(*r, s.task_id, std::int64_t, "task_id");
  VQ_READ_MEMBER(*r, s.cid, std::string, "cid");
  VQ_READ_MEMBER(*r, s.status, std::string, "status");
  // Read through a local string and then assigned to the record's member, so the key is required
  // in the reply.
  std::string path;
  VQ_READ_MEMBER(*r, path, std::string, "final_file_path");
  s.final_file_path = path;
  return s;
}

Result<daemon::cli::DownloadTaskResponse> JsonTraits<daemon::cli::DownloadTaskResponse>::get(const JsonValue& v) {
  auto r = JsonObjectReader::open(v, "struct DownloadTaskResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  daemon::cli::DownloadTaskResponse s;
  VQ_READ_MEMBER(*r, s.progress_percent, float, "progress_percent");
  VQ_READ_MEMBER(*r, s.missing_chunks, std::vector<std::uint64_t>, "missing_chunks");
  // The detail reader takes its eight keys and leaves the two above alone.
  auto details = json_get<DownloadTaskDetails>(v);
  // Errors from the details come back unchanged, with no context naming DownloadTaskResponse.
  if (!details) return std::unexpected(std::move(details.error()));
  s.details = std::move(*details);
  return s;
}

#undef VQ_READ_MEMBER
#undef VQ_READ_OPTIONAL

}  // namespace velquin
