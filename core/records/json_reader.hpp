// A strict JSON reader for records.
//
// `json_parse` reads one JSON document into a tree that keeps every object
// member in order (duplicates included) and the line and column where each
// value starts, refusing malformed JSON, invalid UTF-8, nesting deeper than
// 128 levels and anything but white space after the value.
//
// `JsonObjectReader` reads a record out of an object: keys in any order,
// unknown keys skipped, a key present twice refused ("duplicate field `x`"),
// a required key missing refused ("missing field `x`"), and values converted
// strictly by `json_get<T>`: integer widths and signs enforced, no conversion
// between types ("invalid type: string \"5\", expected u64"). Every error text
// ends with " at line L column C".
//
//   auto obj = JsonObjectReader::open(doc, "struct NetworkConfig");
//   if (!obj) return std::unexpected(obj.error());
//   auto port = obj->get_or<std::uint64_t>("bootstrap_retry_secs", 120);
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velquin {

struct JsonValue {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };
  // Declared, so that clang (the fuzz build) can tell the type is default
  // constructible without instantiating `members` while JsonValue is incomplete.
  JsonValue() = default;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Integer/Float: the literal as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
  std::size_t line = 1, column = 0;          // where the value starts
  std::size_t end_line = 1, end_column = 0;  // where the value ends (objects and arrays)

  // "string \"abc\"", "integer `-1`", "map", ... as used in error texts.
  std::string describe() const;
};

[[nodiscard]] Result<JsonValue> json_parse(std::string_view text);

std::string json_position(std::size_t line, std::size_t column);  // " at line L column C"

template <class T>
struct JsonTraits;  // specialised for each supported type below

template <class T>
[[nodiscard]] Result<T> json_get(const JsonValue& v) {
  return JsonTraits<T>::get(v);
}

class JsonObjectReader {
 public:
  // Errors: `v` not an object ("invalid type: X, expected <expected>"), a duplicate key.
  [[nodiscard]] static Result<JsonObjectReader> open(const JsonValue& v, std::string_view expected);

  // nullptr when the key is absent.
  const JsonValue* find(std::string_view key) const;

  template <class T>
  [[nodiscard]] Result<T> get(std::string_view key) const {
    const JsonValue* v = find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`" + json_position(obj_->end_line, obj_->end_column));
    return json_get<T>(*v);
  }
  template <class T>
  [[nodiscard]] Result<T> get_or(std::string_view key, T fallback) const {
    const JsonValue* v = find(key);
    if (!v) return fallback;
    return json_get<T>(*v);
  }
  // Absent or null → nullopt.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> get_optional(std::string_view key) const {
    const JsonValue* v = find(key);
    if (!v) return std::optional<T>{};
    return json_get<std::optional<T>>(*v);
  }

  const JsonValue& value() const { return *obj_; }

 private:
  explicit JsonObjectReader(const JsonValue* obj) : obj_(obj) {}
  const JsonValue* obj_;
};

// ---- conversions -------------------------------------------------------------

[[nodiscard]] ContextError json_type_error(const JsonValue& v, std::string_view expected);

namespace detail {
Result<std::uint64_t> json_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> json_signed(const JsonValue& v, std::int64_t min, std::int64_t max, std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <std::integral T>
requires(!std::is_same_v<T, bool>) struct JsonTraits<T> {
  static Result<T> get(const JsonValue& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::json_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r =
          detail::json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

template <>
struct JsonTraits<bool> {
  static Result<bool> get(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Bool) return std::unexpected(json_type_error(v, "a boolean"));
    return v.boolean;
  }
};

template <>
struct JsonTraits<double> {
  static Result<double> get(const JsonValue& v);
};
template <>
struct JsonTraits<float> {
  static Result<float> get(const JsonValue& v);
};

template <>
struct JsonTraits<std::string> {
  static Result<std::string> get(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::String) return std::unexpected(json_type_error(v, "a string"));
    return v.text;
  }
};

template <class T>
struct JsonTraits<std::optional<T>> {
  static Result<std::optional<T>> get(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::Null) return std::optional<T>{};
    auto r = json_get<T>(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonTraits<std::vector<T>> {
  static Result<std::vector<T>> get(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Array) return std::unexpected(json_type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto r = json_get<T>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

}  // namespace velquin
