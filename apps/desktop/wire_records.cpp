/*
 * Converts the desktop's control-interface records to and from JSON. Writers fill an ordered JSON
 * object one member at a time, so members come out in the order they are assigned; the only writer
 * that can fail converts its path first with path_to_json. Readers open a RecordReader with the
 * record's name and its field list, then read each field by its index in that list, and VQ_TRY
 * hands back the first error. DownloadTaskResponse is read from the same value twice: once for
 * missing_chunks, then as a whole DownloadTaskDetails.
 */
#include "apps/desktop/wire_records.hpp"

#include "core/download/download_json.hpp"
#include "core/records/record_json.hpp"

namespace velquin::desktop {

using Json = nlohmann::ordered_json;

Json to_json(const CreateShareRequestProxy& r) {
  Json j = Json::object();
  j["path"] = r.path;
  return j;
}

Json to_json(const StartDownloadRequestProxy& r) {
  Json j = Json::object();
  j["cid"] = r.cid;
  j["password"] = r.password;
  return j;
}

Json to_json(const ShareActionRequest& r) {
  Json j = Json::object();
  j["action"] = r.action;
  return j;
}

// The tests check presence, not value, so enable_relay holding false is still written: {theme
// "dark", enable_relay false} gives {"theme":"dark","enable_relay":false}.
Json to_json(const UpdateSettingsProxy& r) {
  Json j = Json::object();
  if (r.language) j["language"] = *r.language;
  if (r.theme) j["theme"] = *r.theme;
  if (r.enable_relay) j["enable_relay"] = *r.enable_relay;
  return j;
}

Json to_json(const SettingsProxy& r) {
  Json j = Json::object();
  j["language"] = r.language;
  j["theme"] = r.theme;
  j["enable_relay"] = r.enable_relay;
  return j;
}

Json to_json(const DaemonStatusResponse& r) {
  Json j = Json::object();
  j["peer_id"] = r.peer_id;
  j["role"] = r.role;
  j["listen_addr"] = r.listen_addr;
  j["api_addr"] = r.api_addr;
  j["bootstrap_retry_secs"] = r.bootstrap_retry_secs;
  j["version"] = r.version;
  return j;
}

// The path is converted before the object is built, so a path that fails conversion returns its
// error and no object.
Result<Json> to_json(const StartDownloadResponseProxy& r) {
  auto path = path_to_json(r.final_file_path);
  if (!path) return std::unexpected(std::move(path.error()));
  Json j = Json::object();
  j["task_id"] = r.task_id;
  j["cid"] = r.cid;
  j["status"] = r.status;
  j["final_file_path"] = std::move(*path);
  return j;
}

// Each read_into index is the field's position in kFields; reordering that list without reordering
// the reads would put values into the wrong members.
Result<ShareDownloader> read_share_downloader(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"peer_id", "download_count", "first_seen_unix", "last_seen_unix"};
  auto r = RecordReader::open(v, "struct ShareDownloader", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareDownloader d;
  VQ_TRY(read_into(*r, 0, d.peer_id));
  VQ_TRY(read_into(*r, 1, d.download_count));
  VQ_TRY(read_into(*r, 2, d.first_seen_unix));
  VQ_TRY(read_into(*r, 3, d.last_seen_unix));
  return d;
}

}  // namespace velquin::desktop

namespace velquin {

using namespace velquin::desktop;

// Each flag is optional, so a response may carry any subset of the three.
Result<ShareActionResponse> JsonTraits<ShareActionResponse>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"revoked", "deleted", "reactivated"};
  auto r = RecordReader::open(v, "struct ShareActionResponse", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareActionResponse out;
  VQ_TRY(read_optional_into(*r, 0, out.revoked));
  VQ_TRY(read_optional_into(*r, 1, out.deleted));
  VQ_TRY(read_optional_into(*r, 2, out.reactivated));
  return out;
}

Result<SettingsProxy> JsonTraits<SettingsProxy>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"language", "theme", "enable_relay"};
  auto r = RecordReader::open(v, "struct SettingsProxy", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  SettingsProxy out;
  VQ_TRY(read_into(*r, 0, out.language));
  VQ_TRY(read_into(*r, 1, out.theme));
  VQ_TRY(read_into(*r, 2, out.enable_relay));
  return out;
}

Result<StartDownloadResponseProxy> JsonTraits<StartDownloadResponseProxy>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"task_id", "cid", "status", "final_file_path"};
  auto r = RecordReader::open(v, "struct StartDownloadResponseProxy", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  StartDownloadResponseProxy out;
  // The path is read as a string and only then moved into the filesystem::path member.
  std::string path;
  VQ_TRY(read_into(*r, 0, out.task_id));
  VQ_TRY(read_into(*r, 1, out.cid));
  VQ_TRY(read_into(*r, 2, out.status));
  VQ_TRY(read_into(*r, 3, path));
  out.final_file_path = std::move(path);
  return out;
}

Result<DaemonStatusResponse> JsonTraits<DaemonStatusResponse>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"peer_id",  "role",    "listen_addr", "api_addr",
                                                 "bootstrap_retry_secs", "version"};
  auto r = RecordReader::open(v, "struct DaemonStatusResponse", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  DaemonStatusResponse out;
  VQ_TRY(read_into(*r, 0, out.peer_id));
  VQ_TRY(read_into(*r, 1, out.role));
  VQ_TRY(read_into(*r, 2, out.listen_addr));
  VQ_TRY(read_into(*r, 3, out.api_addr));
  VQ_TRY(read_into(*r, 4, out.bootstrap_retry_secs));
  VQ_TRY(read_into(*r, 5, out.version));
  return out;
}

Result<DeleteDownloadResponseProxy> JsonTraits<DeleteDownloadResponseProxy>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"task_id", "deleted"};
  auto r = RecordReader::open(v, "struct DeleteDownloadResponseProxy", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  DeleteDownloadResponseProxy out;
  VQ_TRY(read_into(*r, 0, out.task_id));
  VQ_TRY(read_into(*r, 1, out.deleted));
  return out;
}

Result<DownloadTaskResponse> JsonTraits<DownloadTaskResponse>::get(const JsonValue& v) {
  // Opening the object refuses a key given twice on either level.
  auto obj = JsonObjectReader::open(v, "struct DownloadTaskResponse");
  if (!obj) return std::unexpected(std::move(obj.error()));
  DownloadTaskResponse out;
  // missing_chunks is read through the object reader; the details are then read from the same
  // value, where that extra key counts as unknown and is skipped.
  auto missing = obj->get<std::vector<std::uint64_t>>("missing_chunks");
  if (!missing) return std::unexpected(std::move(missing.error()));
  out.missing_chunks = std::move(*missing);
  auto details = json_get<DownloadTaskDetails>(v);
  if (!details) return std::unexpected(std::move(details.error()));
  out.details = std::move(*details);
  return out;
}

}  // namespace velquin
