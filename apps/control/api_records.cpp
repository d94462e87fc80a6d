/*
 * Converts the control interface's request and reply records to and from JSON. Writers fill an
 * nlohmann ordered_json member by member, so members come out in the order they are assigned. The
 * writers for the records holding a path or the task details return a Result, because those
 * conversions can fail. Request readers go through RequestReader, which takes an object or a
 * positional array and puts the member's path in front of each error. Reply readers open one
 * object and copy members with take and take_optional, and VQ_TRY returns at the first failure;
 * both download task readers share read_download_task.
 */
#include "apps/control/api_records.hpp"

#include <span>

#include "core/download/download_json.hpp"
#include "core/records/record_json.hpp"

namespace velquin {

using Json = nlohmann::ordered_json;

namespace {

// A request record's members, found by name in an object or by position in
// an array of `min_items` to fields.size() elements.
class RequestReader {
 public:
  // An array is checked only for its length here, and each element is checked when it is read. For
  // example, with three fields and min_items 2, a four-element array fails with "invalid length 4,
  // expected struct StartDownloadRequest with 2 to 3 elements" plus the position. Any other value
  // must open as an object; the JsonObjectReader is dropped after that check, and find scans the
  // members itself.
  static Result<RequestReader> open(const JsonValue& v, std::string_view record,
                                    std::span<const std::string_view> fields, std::size_t min_items) {
    if (v.kind == JsonValue::Kind::Array) {
      if (v.items.size() < min_items || v.items.size() > fields.size()) {
        // When min_items equals the field count, the message reads "3 elements" rather than "3 to
        // 3 elements".
        std::string want = min_items == fields.size()
                               ? std::to_string(fields.size())
                               : std::to_string(min_items) + " to " + std::to_string(fields.size());
        return fail("invalid length " + std::to_string(v.items.size()) + ", expected struct " + std::string(record) +
                    " with " + want + " elements" + json_position(v.end_line, v.end_column));
      }
      // The reader keeps a pointer to `v` and a span over `fields`. Both must outlive it, which is
      // why every caller passes a static constexpr field table.
      return RequestReader(&v, fields);
    }
    auto obj = JsonObjectReader::open(v, "struct " + std::string(record));
    if (!obj) return std::unexpected(std::move(obj.error()));
    return RequestReader(&v, fields);
  }

  // A member that is absent fails with the field's name and the end position of the whole record.
  // In array form, open already enforced min_items, so only indexes at or past min_items can be
  // missing here.
  template <class T>
  Result<T> required(std::size_t i) const {
    const JsonValue* v = find(i);
    if (!v)
      return fail("missing field `" + std::string(fields_[i]) + "`" + json_position(v_->end_line, v_->end_column));
    return annotate(json_get<T>(*v), i);
  }
  // An absent member gives an empty optional without any error. A present one, null included, is
  // read as std::optional<T>.
  template <class T>
  Result<std::optional<T>> optional(std::size_t i) const {
    const JsonValue* v = find(i);
    if (!v) return std::optional<T>{};
    return annotate(json_get<std::optional<T>>(*v), i);
  }

 private:
  RequestReader(const JsonValue* v, std::span<const std::string_view> fields) : v_(v), fields_(fields) {}

  // An index is a position in array form and a field name in object form. The first key that
  // matches is returned. `i` must be below fields_.size(); callers pass constant indexes.
  const JsonValue* find(std::size_t i) const {
    if (v_->kind == JsonValue::Kind::Array) return i < v_->items.size() ? &v_->items[i] : nullptr;
    for (const auto& [key, value] : v_->members) {
      if (key == fields_[i]) return &value;
    }
    return nullptr;
  }
  // The member's path in front of the reason: `name` in an object, [i] in an array.
  template <class T>
  Result<T> annotate(Result<T> r, std::size_t i) const {
    // A success passes through unchanged.
    if (r) return r;
    const std::string path =
        v_->kind == JsonValue::Kind::Array ? "[" + std::to_string(i) + "]" : "`" + std::string(fields_[i]) + "`";
    // The result reads, for example, "`cid`: invalid type: ..." for an object or "[0]: invalid
    // type: ..." for an array.
    return fail(path + ": " + r.error().what());
  }

  const JsonValue* v_;
  std::span<const std::string_view> fields_;
};

// A default-constructed Json is null, so an absent text is written as null.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Reply readers: one object.
Result<JsonObjectReader> open_reply(const JsonValue& doc, std::string_view record) {
  return JsonObjectReader::open(doc, "struct " + std::string(record));
}

// On failure `out` is left as it was, and the error is passed on unchanged.
template <class T>
Result<void> take(const JsonObjectReader& r, std::string_view key, T& out) {
  auto v = r.get<T>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

template <class T>
Result<void> take_optional(const JsonObjectReader& r, std::string_view key, std::optional<T>& out) {
  auto v = r.get_optional<T>(key);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Chooses whether read_download_task reads `progress_percent`; NotRead leaves it at 0.
enum class TaskProgress : std::uint8_t { Read, NotRead };

// The record's own members first (opening the object refuses a key given
// twice on either level), then the eight detail members from the same object.
Result<DownloadTaskResponse> read_download_task(const JsonValue& v, TaskProgress progress) {
  auto r = open_reply(v, "DownloadTaskResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  DownloadTaskResponse out;
  if (progress == TaskProgress::Read) VQ_TRY(take(*r, "progress_percent", out.progress_percent));
  VQ_TRY(take(*r, "missing_chunks", out.missing_chunks));
  // The details are read a second time from the whole value `v`, so they come from the same object
  // that the record's own members were read from.
  auto details = json_get<DownloadTaskDetails>(v);
  if (!details) return std::unexpected(std::move(details.error()));
  out.details = std::move(*details);
  return out;
}

}  // namespace

// ---- writers -----------------------------------------------------------------

Json to_json(const ApiErrorBody& r) {
  Json j;
  j["error"] = r.error;
  return j;
}

Json to_json(const StatusResponse& r) {
  Json j;
  j["peer_id"] = r.peer_id;
  j["role"] = r.role;
  j["listen_addr"] = r.listen_addr;
  j["api_addr"] = r.api_addr;
  j["bootstrap_retry_secs"] = r.bootstrap_retry_secs;
  j["version"] = r.version;
  return j;
}

Json to_json(const SettingsResponse& r) {
  Json j;
  j["language"] = r.language;
  j["theme"] = r.theme;
  j["enable_relay"] = r.enable_relay;
  return j;
}

Json to_json(const ShutdownResponse& r) {
  Json j;
  j["shutting_down"] = r.shutting_down;
  return j;
}

Json to_json(const ShareActionResponse& r) {
  Json j;
  j["share_id"] = r.share_id;
  j["action"] = r.action;
  // Each outcome flag is written only when it is set.
  if (r.revoked) j["revoked"] = *r.revoked;
  if (r.deleted) j["deleted"] = *r.deleted;
  if (r.reactivated) j["reactivated"] = *r.reactivated;
  // An empty not_removed list is left out, just as an absent one is.
  if (r.not_removed && !r.not_removed->empty()) j["not_removed"] = *r.not_removed;
  return j;
}

Result<Json> to_json(const StartDownloadResponse& r) {
  // The path is converted first, so a path that fails conversion returns before any member is
  // written.
  auto path = path_to_json(r.final_file_path);
  if (!path) return std::unexpected(std::move(path.error()));
  Json j;
  j["task_id"] = r.task_id;
  j["cid"] = r.cid;
  j["status"] = r.status;
  j["final_file_path"] = std::move(*path);
  return j;
}

Result<Json> to_json(const DownloadTaskResponse& r) {
  // The value starts as an empty object, so append_json_members writes members into an object
  // rather than into a null value.
  Json j = Json::object();
  VQ_TRY(append_json_members(r.details, j));
  j["progress_percent"] = float32_to_json(r.progress_percent);
  j["missing_chunks"] = r.missing_chunks;
  return j;
}

Json to_json(const DeleteDownloadResponse& r) {
  Json j;
  j["task_id"] = r.task_id;
  j["deleted"] = r.deleted;
  // An empty not_removed list is left out, just as an absent one is.
  if (r.not_removed && !r.not_removed->empty()) j["not_removed"] = *r.not_removed;
  return j;
}

Json to_json(const DisconnectPeerResponse& r) {
  Json j;
  j["peer_id"] = r.peer_id;
  j["disconnected"] = r.disconnected;
  return j;
}

Json to_json(const CreateShareRequest& r) {
  Json j;
  j["path"] = r.path;
  return j;
}

Json to_json(const ShareActionRequest& r) {
  Json j;
  j["action"] = r.action;
  return j;
}

Json to_json(const UpdateSettingsRequest& r) {
  // A default Json would dump as null, so the explicit object makes a request with nothing given
  // write {}.
  Json j = Json::object();
  if (r.language) j["language"] = *r.language;
  if (r.theme) j["theme"] = *r.theme;
  if (r.enable_relay) j["enable_relay"] = *r.enable_relay;
  return j;
}

Json to_json(const StartDownloadRequest& r, AbsentMember absent) {
  Json j;
  j["cid"] = r.cid;
  j["password"] = r.password;
  // The default, Null, writes "target_dir": null when no directory is given. LeftOut omits the
  // member unless a directory is set.
  if (r.target_dir || absent == AbsentMember::Null) j["target_dir"] = optional_text(r.target_dir);
  return j;
}

// ---- request readers ---------------------------------------------------------

template <>
Result<UpdateSettingsRequest> read_request(const JsonValue& body) {
  static constexpr std::string_view kFields[] = {"language", "theme", "enable_relay"};
  // A minimum of 3 means the array form must have exactly three elements, though each of them may
  // be null.
  auto r = RequestReader::open(body, "UpdateSettingsRequest", kFields, 3);
  if (!r) return std::unexpected(std::move(r.error()));
  UpdateSettingsRequest out;
  auto language = r->optional<std::string>(0);
  if (!language) return std::unexpected(std::move(language.error()));
  auto theme = r->optional<std::string>(1);
  if (!theme) return std::unexpected(std::move(theme.error()));
  auto relay = r->optional<bool>(2);
  if (!relay) return std::unexpected(std::move(relay.error()));
  out.language = std::move(*language);
  out.theme = std::move(*theme);
  // Both the field and the value read are std::optional<bool>, so an absent or null member stays
  // unset.
  out.enable_relay = *relay;
  return out;
}

template <>
Result<CreateShareRequest> read_request(const JsonValue& body) {
  static constexpr std::string_view kFields[] = {"path"};
  // The array form must have exactly one element.
  auto r = RequestReader::open(body, "CreateShareRequest", kFields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  auto path = r->required<std::string>(0);
  if (!path) return std::unexpected(std::move(path.error()));
  return CreateShareRequest{std::move(*path)};
}

template <>
Result<ShareActionRequest> read_request(const JsonValue& body) {
  static constexpr std::string_view kFields[] = {"action"};
  auto r = RequestReader::open(body, "ShareActionRequest", kFields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  auto action = r->required<std::string>(0);
  if (!action) return std::unexpected(std::move(action.error()));
  return ShareActionRequest{std::move(*action)};
}

template <>
Result<StartDownloadRequest> read_request(const JsonValue& body) {
  static constexpr std::string_view kFields[] = {"cid", "password", "target_dir"};
  // A minimum of 2 allows an array of only cid and password, and target_dir then stays unset.
  auto r = RequestReader::open(body, "StartDownloadRequest", kFields, 2);
  if (!r) return std::unexpected(std::move(r.error()));
  auto cid = r->required<std::string>(0);
  if (!cid) return std::unexpected(std::move(cid.error()));
  auto password = r->required<std::string>(1);
  if (!password) return std::unexpected(std::move(password.error()));
  auto target = r->optional<std::string>(2);
  if (!target) return std::unexpected(std::move(target.error()));
  return StartDownloadRequest{std::move(*cid), std::move(*password), std::move(*target)};
}

template <>
Result<DisconnectPeerRequest> read_request(const JsonValue& body) {
  static constexpr std::string_view kFields[] = {"peer_id"};
  auto r = RequestReader::open(body, "DisconnectPeerRequest", kFields, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  auto peer = r->required<std::string>(0);
  if (!peer) return std::unexpected(std::move(peer.error()));
  return DisconnectPeerRequest{std::move(*peer)};
}

// ---- reply readers -----------------------------------------------------------

Result<StatusResponse> JsonTraits<StatusResponse>::get(const JsonValue& v) {
  // Members are taken in order, and the first one that is missing or has the wrong type ends the
  // read.
  auto r = open_reply(v, "StatusResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  StatusResponse out;
  VQ_TRY(take(*r, "peer_id", out.peer_id));
  VQ_TRY(take(*r, "role", out.role));
  VQ_TRY(take(*r, "listen_addr", out.listen_addr));
  VQ_TRY(take(*r, "api_addr", out.api_addr));
  VQ_TRY(take(*r, "bootstrap_retry_secs", out.bootstrap_retry_secs));
  VQ_TRY(take(*r, "version", out.version));
  return out;
}

Result<SettingsResponse> JsonTraits<SettingsResponse>::get(const JsonValue& v) {
  auto r = open_reply(v, "SettingsResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  SettingsResponse out;
  VQ_TRY(take(*r, "language", out.language));
  VQ_TRY(take(*r, "theme", out.theme));
  VQ_TRY(take(*r, "enable_relay", out.enable_relay));
  return out;
}

Result<ShareActionResponse> JsonTraits<ShareActionResponse>::get(const JsonValue& v) {
  auto r = open_reply(v, "ShareActionResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  ShareActionResponse out;
  VQ_TRY(take(*r, "share_id", out.share_id));
  VQ_TRY(take(*r, "action", out.action));
  // The outcome flags and not_removed may be absent; absence leaves them unset.
  VQ_TRY(take_optional(*r, "revoked", out.revoked));
  VQ_TRY(take_optional(*r, "deleted", out.deleted));
  VQ_TRY(take_optional(*r, "reactivated", out.reactivated));
  VQ_TRY(take_optional(*r, "not_removed", out.not_removed));
  return out;
}

Result<StartDownloadResponse> JsonTraits<StartDownloadResponse>::get(const JsonValue& v) {
  auto r = open_reply(v, "StartDownloadResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  StartDownloadResponse out;
  // The path is read as a string and then assigned, so final_file_path holds exactly the text the
  // reply sent.
  std::string path;
  VQ_TRY(take(*r, "task_id", out.task_id));
  VQ_TRY(take(*r, "cid", out.cid));
  VQ_TRY(take(*r, "status", out.status));
  VQ_TRY(take(*r, "final_file_path", path));
  out.final_file_path = std::move(path);
  return out;
}

Result<DownloadTaskResponse> JsonTraits<DownloadTaskResponse>::get(const JsonValue& v) {
  // This reader takes all three parts: progress, missing chunks and details.
  return read_download_task(v, TaskProgress::Read);
}

Result<DeleteDownloadResponse> JsonTraits<DeleteDownloadResponse>::get(const JsonValue& v) {
  auto r = open_reply(v, "DeleteDownloadResponse");
  if (!r) return std::unexpected(std::move(r.error()));
  DeleteDownloadResponse out;
  VQ_TRY(take(*r, "task_id", out.task_id));
  VQ_TRY(take(*r, "deleted", out.deleted));
  VQ_TRY(take_optional(*r, "not_removed", out.not_removed));
  return out;
}

// ---- what the desktop reads by rules of its own ---------------------------------

Result<ShareActionResponse> read_share_action_outcome(const JsonValue& v) {
  // Only these three members are read, by index into this table; share_id and action keep their
  // defaults.
  static constexpr std::string_view kFields[] = {"revoked", "deleted", "reactivated"};
  auto r = RecordReader::open(v, "struct ShareActionResponse", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  ShareActionResponse out;
  VQ_TRY(read_optional_into(*r, 0, out.revoked));
  VQ_TRY(read_optional_into(*r, 1, out.deleted));
  VQ_TRY(read_optional_into(*r, 2, out.reactivated));
  return out;
}

Result<DownloadTaskResponse> read_download_task_without_progress(const JsonValue& v) {
  // Same as the JsonTraits reader, except that progress_percent is never looked at.
  return read_download_task(v, TaskProgress::NotRead);
}

Result<std::vector<ShareDownloader>> read_share_downloaders(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"peer_id", "download_count", "first_seen_unix", "last_seen_unix"};
  // Anything other than an array fails with a type error naming "a sequence".
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(json_type_error(v, "a sequence"));
  std::vector<ShareDownloader> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = RecordReader::open(item, "struct ShareDownloader", kFields);
    if (!r) return std::unexpected(std::move(r.error()));
    // The element is added before its members are read. A failure returns the error and discards
    // the whole vector, so no partial list is ever returned.
    ShareDownloader& d = out.emplace_back();
    VQ_TRY(read_into(*r, 0, d.peer_id));
    VQ_TRY(read_into(*r, 1, d.download_count));
    VQ_TRY(read_into(*r, 2, d.first_seen_unix));
    VQ_TRY(read_into(*r, 3, d.last_seen_unix));
  }
  // An empty array gives an empty vector.
  return out;
}

}  // namespace velquin
