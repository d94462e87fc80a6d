/*
 * Reads a JSON record given either as an array of field values in declaration order or as an
 * object keyed by field name. open checks the form once, find looks a field up by index, and
 * missing builds the error for an absent one. The reader keeps a pointer to the value, so the
 * value must outlive it.
 */
#include "core/records/record_json.hpp"

namespace velquin {

Result<RecordReader> RecordReader::open(const JsonValue& v, std::string_view expected,
                                        std::span<const std::string_view> fields) {
  if (v.kind == JsonValue::Kind::Array) {
    // The array must hold exactly one item per field (for example, 3 items against 2 fields
    // fails), which lets find index items without a bounds check.
    if (v.items.size() != fields.size()) {
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(expected) +
                  " with " + std::to_string(fields.size()) + " elements" + json_position(v.end_line, v.end_column));
    }
    return RecordReader(&v, fields);
  }
  // Refuses non-objects and duplicate keys.
  auto obj = JsonObjectReader::open(v, expected);
  if (!obj) return std::unexpected(obj.error());
  // The object reader serves only for its checks. find scans the members itself.
  return RecordReader(&v, fields);
}

const JsonValue* RecordReader::find(std::size_t i) const {
  if (v_->kind == JsonValue::Kind::Array) return &v_->items[i];
  for (const auto& [key, value] : v_->members) {
    // Keys not listed in fields never match, so they are skipped.
    if (key == fields_[i]) return &value;
  }
  return nullptr;
}

ContextError RecordReader::missing(std::size_t i) const {
  return ContextError("missing field `" + std::string(fields_[i]) + "`" + json_position(v_->end_line, v_->end_column));
}

}  // namespace velquin
