// JSON forms of the download records: writers (nlohmann::ordered_json, keys
// in field order) and strict readers (JsonTraits).
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/download/download_records.hpp"
#include "core/records/json_reader.hpp"

namespace velquin {

// A single-precision value as a JSON number written in its shortest form that
// reads back to the same float (33.333336, 100.0); null when not finite.
nlohmann::ordered_json float32_to_json(float value);

nlohmann::ordered_json to_json(DownloadState state);
// Errors: "path contains invalid UTF-8 characters".
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const DownloadTaskSummary& s);
nlohmann::ordered_json to_json(const DownloadVerificationResult& r);
// The details have no object of their own: their eight members go first into
// an enclosing object (the HTTP layer's task response).
[[nodiscard]] Result<void> append_json_members(const DownloadTaskDetails& d, nlohmann::ordered_json& out);

// DownloadState reads from its text; another text fails with
// "unknown variant `x`, expected one of `waiting_manifest`, …, `failed`".
template <>
struct JsonTraits<DownloadState> {
  static Result<DownloadState> get(const JsonValue& v);
};
// Object or twelve-element array; every key required except "last_error".
template <>
struct JsonTraits<DownloadTaskSummary> {
  static Result<DownloadTaskSummary> get(const JsonValue& v);
};
// Object or ten-element array; "file_hash_matches" and "actual_file_size" may be absent or null.
template <>
struct JsonTraits<DownloadVerificationResult> {
  static Result<DownloadVerificationResult> get(const JsonValue& v);
};
// Object only: the eight detail keys, every one required except "last_error";
// other keys are left to the enclosing record.
template <>
struct JsonTraits<DownloadTaskDetails> {
  static Result<DownloadTaskDetails> get(const JsonValue& v);
};

}  // namespace velquin
