// Reading a record that travels as JSON either as an object (keys in any
// order, unknown keys skipped, duplicates refused) or as an array of its
// field values in declaration order.
//
//   static constexpr std::string_view kFields[] = {"peer_id", "download_count"};
//   auto r = RecordReader::open(doc, "struct ShareDownloader", kFields);
//   auto peer = r->get<std::string>(0);
//
// Errors: "missing field `x`", "duplicate field `x`", "invalid length N,
// expected struct X with M elements", and the value conversions of
// json_reader.hpp; each ends with " at line L column C".
#pragma once

#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/json_reader.hpp"

namespace velquin {

class RecordReader {
 public:
  [[nodiscard]] static Result<RecordReader> open(const JsonValue& v, std::string_view expected,
                                                 std::span<const std::string_view> fields);

  // The value of field i; nullptr when absent (object form only).
  const JsonValue* find(std::size_t i) const;

  template <class T>
  [[nodiscard]] Result<T> get(std::size_t i) const {
    const JsonValue* v = find(i);
    if (!v) return std::unexpected(missing(i));
    return json_get<T>(*v);
  }
  // Absent or null → nullopt.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> get_optional(std::size_t i) const {
    const JsonValue* v = find(i);
    if (!v) return std::optional<T>{};
    return json_get<std::optional<T>>(*v);
  }
  [[nodiscard]] ContextError missing(std::size_t i) const;

 private:
  RecordReader(const JsonValue* v, std::span<const std::string_view> fields) : v_(v), fields_(fields) {}
  const JsonValue* v_;
  std::span<const std::string_view> fields_;
};

// Reads field i into `out`, leaving it untouched on error; for readers that
// fill a record field by field.
template <class T>
[[nodiscard]] Result<void> read_into(const RecordReader& r, std::size_t i, T& out) {
  auto v = r.get<T>(i);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}
template <class T>
[[nodiscard]] Result<void> read_optional_into(const RecordReader& r, std::size_t i, std::optional<T>& out) {
  auto v = r.get_optional<T>(i);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace velquin
