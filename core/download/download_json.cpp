/*
 * Converts the download records to JSON and back. Each writer fills an nlohmann::ordered_json in
 * field order, so keys come out in that order. Each writer that holds paths converts them through
 * path_to_json before writing any member, and returns that error if a conversion fails. Each
 * reader opens the value with RecordReader over a table of key names whose positions are the
 * indices later passed to read_into, and VQ_TRY returns the first field's error without reading
 * the rest. An optional field is written as null when empty and read with read_optional_into.
 */
#include "core/download/download_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/records/record_json.hpp"
#include "core/share/share.hpp"

namespace velquin {

using Json = nlohmann::ordered_json;

namespace {

// An empty value is written as null rather than leaving the key out, so every key is always
// present in the output.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Reads field `i` as text and only then builds the path from it, so a failed read returns before
// `out` is touched.
Result<void> read_path_into(const RecordReader& r, std::size_t i, std::filesystem::path& out) {
  std::string text;
  VQ_TRY(read_into(r, i, text));
  out = std::filesystem::path(std::move(text));
  return {};
}

}  // namespace

// NaN and the infinities have no JSON number form, so they become null.
Json float32_to_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest decimal text that reads back as this float, read as a
  // double: the JSON writer's shortest form of that double is the same text.
  // Both conversions are locale-free (strtod would read "33.3" as 33 under a
  // locale whose decimal point is a comma).
  char buf[64];
  // to_chars with no format gives the shortest text that reads back to the same float. For
  // example, 100.0f/3 gives "33.333336"; widening the float straight to double would instead print
  // 33.33333587646484.
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  // The double parsed from that text prints back as the same short text in the JSON writer.
  if (std::from_chars(buf, written.ptr, d).ec != std::errc()) return nullptr;  // a finite float's own text reads back
  return d;
}

// Uses the same name table that parse_download_state searches, so what is written here reads back.
Json to_json(DownloadState state) { return std::string(to_string(state)); }

// The one path is converted before the object exists, so an invalid UTF-8 path returns only the
// error.
Result<Json> to_json(const DownloadTaskSummary& s) {
  auto final_path = path_to_json(s.final_file_path);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  Json j;
  j["task_id"] = s.task_id;
  j["cid"] = s.cid;
  j["status"] = to_json(s.status);
  j["chunk_count"] = s.chunk_count;
  j["completed_chunks"] = s.completed_chunks;
  // Goes through float32_to_json so the percentage prints in its short float form, e.g. 33.333336
  // for 1 of 3 chunks.
  j["progress_percent"] = float32_to_json(s.progress_percent);
  j["file_size"] = s.file_size;
  j["last_error"] = optional_text(s.last_error);
  j["final_file_path"] = std::move(*final_path);
  j["source_peer_id"] = s.source_peer_id;
  j["created_at_unix"] = s.created_at_unix;
  j["updated_at_unix"] = s.updated_at_unix;
  return j;
}

// Holds no paths, so unlike the summary this conversion cannot fail; the two optionals become null
// when empty.
Json to_json(const DownloadVerificationResult& r) {
  Json j;
  j["task_id"] = r.task_id;
  j["cid"] = r.cid;
  j["status"] = to_json(r.status);
  j["file_exists"] = r.file_exists;
  j["file_size_matches"] = r.file_size_matches;
  j["file_hash_matches"] = r.file_hash_matches ? Json(*r.file_hash_matches) : Json();
  j["expected_file_size"] = r.expected_file_size;
  j["actual_file_size"] = r.actual_file_size ? Json(*r.actual_file_size) : Json();
  j["completed_chunks"] = r.completed_chunks;
  j["expected_chunks"] = r.expected_chunks;
  return j;
}

// Both paths are converted first, so on error no member has been added to `out`. Keys already in
// `out` with these names are overwritten.
Result<void> append_json_members(const DownloadTaskDetails& d, Json& out) {
  auto temp = path_to_json(d.temp_file_path);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto final_path = path_to_json(d.final_file_path);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  out["task_id"] = d.task_id;
  out["cid"] = d.cid;
  out["status"] = to_json(d.status);
  out["chunk_count"] = d.chunk_count;
  out["completed_chunks"] = d.completed_chunks;
  out["temp_file_path"] = std::move(*temp);
  out["final_file_path"] = std::move(*final_path);
  out["last_error"] = optional_text(d.last_error);
  return {};
}

// Only a string is accepted. On an unknown name, the message lists the seven names and the value's
// line and column.
Result<DownloadState> JsonTraits<DownloadState>::get(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return std::unexpected(json_type_error(v, "enum DownloadState"));
  auto state = parse_download_state(v.text);
  if (!state) {
    return fail("unknown variant `" + v.text +
                "`, expected one of `waiting_manifest`, `waiting_password`, `downloading`, `paused`, `verifying`, "
                "`completed`, `failed`" +
                json_position(v.line, v.column));
  }
  return *state;
}

Result<DownloadTaskSummary> JsonTraits<DownloadTaskSummary>::get(const JsonValue& v) {
  // Each key's position here is the index read_into uses below; a new field needs both changed
  // together.
  static constexpr std::string_view kFields[] = {
      "task_id",   "cid",        "status",          "chunk_count",    "completed_chunks", "progress_percent",
      "file_size", "last_error", "final_file_path", "source_peer_id", "created_at_unix",  "updated_at_unix"};
  auto r = RecordReader::open(v, "struct DownloadTaskSummary", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  DownloadTaskSummary s;
  VQ_TRY(read_into(*r, 0, s.task_id));
  VQ_TRY(read_into(*r, 1, s.cid));
  VQ_TRY(read_into(*r, 2, s.status));
  VQ_TRY(read_into(*r, 3, s.chunk_count));
  VQ_TRY(read_into(*r, 4, s.completed_chunks));
  VQ_TRY(read_into(*r, 5, s.progress_percent));
  VQ_TRY(read_into(*r, 6, s.file_size));
  // Index 7, "last_error", is the only key read as optional.
  VQ_TRY(read_optional_into(*r, 7, s.last_error));
  VQ_TRY(read_path_into(*r, 8, s.final_file_path));
  VQ_TRY(read_into(*r, 9, s.source_peer_id));
  VQ_TRY(read_into(*r, 10, s.created_at_unix));
  VQ_TRY(read_into(*r, 11, s.updated_at_unix));
  return s;
}

Result<DownloadVerificationResult> JsonTraits<DownloadVerificationResult>::get(const JsonValue& v) {
  // Key positions match the read_into indices below; only "file_hash_matches" (5) and
  // "actual_file_size" (7) are read as optional.
  static constexpr std::string_view kFields[] = {"task_id",
                                                 "cid",
                                                 "status",
                                                 "file_exists",
                                                 "file_size_matches",
                                                 "file_hash_matches",
                                                 "expected_file_size",
                                                 "actual_file_size",
                                                 "completed_chunks",
                                                 "expected_chunks"};
  auto r = RecordReader::open(v, "struct DownloadVerificationResult", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  DownloadVerificationResult out;
  VQ_TRY(read_into(*r, 0, out.task_id));
  VQ_TRY(read_into(*r, 1, out.cid));
  VQ_TRY(read_into(*r, 2, out.status));
  VQ_TRY(read_into(*r, 3, out.file_exists));
  VQ_TRY(read_into(*r, 4, out.file_size_matches));
  VQ_TRY(read_optional_into(*r, 5, out.file_hash_matches));
  VQ_TRY(read_into(*r, 6, out.expected_file_size));
  VQ_TRY(read_optional_into(*r, 7, out.actual_file_size));
  VQ_TRY(read_into(*r, 8, out.completed_chunks));
  VQ_TRY(read_into(*r, 9, out.expected_chunks));
  return out;
}

Result<DownloadTaskDetails> JsonTraits<DownloadTaskDetails>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {
      "task_id", "cid", "status", "chunk_count", "completed_chunks", "temp_file_path", "final_file_path", "last_error"};
  // Checked before RecordReader::open so that an array is refused with this type's error. The
  // details exist only as members inside an enclosing object.
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(json_type_error(v, "struct DownloadTaskDetails"));
  auto r = RecordReader::open(v, "struct DownloadTaskDetails", kFields);
  if (!r) return std::unexpected(std::move(r.error()));
  DownloadTaskDetails d;
  VQ_TRY(read_into(*r, 0, d.task_id));
  VQ_TRY(read_into(*r, 1, d.cid));
  VQ_TRY(read_into(*r, 2, d.status));
  VQ_TRY(read_into(*r, 3, d.chunk_count));
  VQ_TRY(read_into(*r, 4, d.completed_chunks));
  VQ_TRY(read_path_into(*r, 5, d.temp_file_path));
  VQ_TRY(read_path_into(*r, 6, d.final_file_path));
  VQ_TRY(read_optional_into(*r, 7, d.last_error));
  return d;
}

}  // namespace velquin
