/*
 * Parses JSON text by recursive descent into a JsonValue tree, then converts tree values into C++
 * types with strict checks. The Parser validates UTF-8 over the whole text first, then moves
 * through it only by advance, which keeps the line and byte column of the last consumed character.
 * Every parse error is placed there, and each value stores where it began. Numbers keep their
 * literal text, so the conversions below decide range and width. A JsonObjectReader only points
 * into a tree, which must outlive it.
 */
#include "core/records/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utils.hpp"
#include "base/utf8.hpp"

namespace velquin {

std::string json_position(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Containers check the depth before consuming their bracket, and the top value is depth 0. So 128
// nested containers parse and the 129th fails, which bounds the parser's recursion.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // UTF-8 is checked once up front, so string() can copy raw bytes unchecked. After the value, one
  // advance past white space puts the error on the first trailing character: in `{...} {}` with
  // the closing brace at column 25, the error reads column 27.
  Result<JsonValue> document() {
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8 in JSON text");
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ < s_.size()) {
      advance();
      return error("trailing characters");
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  // col_ counts bytes consumed on the current line, so after advance it is the 1-based column of
  // the last consumed byte. A multibyte character spans several columns.
  std::size_t line_ = 1, col_ = 0;

  std::unexpected<ContextError> error(std::string_view what) const {
    return fail(std::string(what) + json_position(line_, col_));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  // Every move goes through here so that positions stay right. A carriage return counts as an
  // ordinary column.
  char advance() {
    const char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // On a mismatch, one more character is consumed so the error points at it: for `nulx` the error
  // lands on x. Nothing after the word is checked here, so `nullx` succeeds and the caller meets
  // the x.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end() || peek() != c) {
        if (!at_end()) advance();
        return false;
      }
      advance();
    }
    return true;
  }

  // col_ + 1 is the column of the value's first character, since col_ names the last one consumed.
  // An unknown lead character, such as the N of NaN, is consumed and then refused.
  Result<JsonValue> value(int depth) {
    if (at_end()) return error("EOF while parsing a value");
    JsonValue v;
    v.line = line_;
    v.column = col_ + 1;
    switch (peek()) {
      case 'n':
        if (!literal("null")) return error("expected ident");
        v.kind = JsonValue::Kind::Null;
        return v;
      case 't':
        if (!literal("true")) return error("expected ident");
        v.kind = JsonValue::Kind::Bool;
        v.boolean = true;
        return v;
      case 'f':
        if (!literal("false")) return error("expected ident");
        v.kind = JsonValue::Kind::Bool;
        return v;
      case '"': {
        v.kind = JsonValue::Kind::String;
        auto s = string();
        if (!s) return std::unexpected(s.error());
        v.text = std::move(*s);
        return v;
      }
      case '[': return array(std::move(v), depth);
      case '{': return object(std::move(v), depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(std::move(v));
        advance();
        return error("expected value");
    }
  }

  // Follows the JSON number grammar without converting: a leading 0 may not be followed by a
  // digit, and a fraction or an exponent each needs at least one digit. Any '.', 'e' or 'E' makes
  // the value Float, so 1e2 is Float though its value is whole, while -0 stays Integer.
  Result<JsonValue> number(JsonValue v) {
    const std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    v.kind = is_float ? JsonValue::Kind::Float : JsonValue::Kind::Integer;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Four hex digits accumulate a nibble at a time, most significant first: 00e9 gives 0xe9. A bad
  // character is consumed before the error.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = advance();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return error("invalid escape");
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Unescaped bytes are copied as they are, since their UTF-8 is already checked. Bytes at or
  // above 0x80 are compared as unsigned, so they are never mistaken for control characters below
  // 0x20.
  Result<std::string> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = advance();
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return error("EOF while parsing a string");
      switch (advance()) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xdc00 && code <= 0xdfff) return error("lone leading surrogate in hex escape");
          if (code >= 0xd800 && code <= 0xdbff) {
            if (!literal("\\u")) return error("unexpected end of hex escape");
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xdc00 || *low > 0xdfff) return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
          }
          append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // The depth check comes before the bracket is consumed, so that error points at the preceding
  // character. The closing bracket's position is stored for errors about the whole container. A
  // trailing comma reaches value, which refuses the bracket as not a value.
  Result<JsonValue> array(JsonValue v, int depth) {
    if (depth >= kMaxDepth) return error("recursion limit exceeded");
    v.kind = JsonValue::Kind::Array;
    advance();
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      v.end_line = line_;
      v.end_column = col_;
      return v;
    }
    for (;;) {
      skip_ws();
      auto item = value(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      const char c = advance();
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
    }
    v.end_line = line_;
    v.end_column = col_;
    return v;
  }

  // Members are appended in order with duplicates kept, and open refuses duplicates later. A
  // trailing comma fails with "key must be a string". end_column is the column of the closing
  // brace: for {"name": "x"} it is 13, which is where a missing-field error is placed.
  Result<JsonValue> object(JsonValue v, int depth) {
    if (depth >= kMaxDepth) return error("recursion limit exceeded");
    v.kind = JsonValue::Kind::Object;
    advance();
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      v.end_line = line_;
      v.end_column = col_;
      return v;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return error("key must be a string");
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (advance() != ':') return error("expected `:`");
      skip_ws();
      auto item = value(depth + 1);
      if (!item) return item;
      v.members.emplace_back(std::move(*key), std::move(*item));
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      const char c = advance();
      if (c == '}') break;
      if (c != ',') return error("expected `,` or `}`");
    }
    v.end_line = line_;
    v.end_column = col_;
    return v;
  }
};

}  // namespace

Result<JsonValue> json_parse(std::string_view text) { return Parser(text).document(); }

// Strings show their decoded text unescaped, and numbers show their literal, as in integer `-1`.
std::string JsonValue::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::Integer: return "integer `" + text + "`";
    case Kind::Float: return "floating point `" + text + "`";
    case Kind::String: return "string \"" + text + "\"";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

ContextError json_type_error(const JsonValue& v, std::string_view expected) {
  return ContextError("invalid type: " + v.describe() + ", expected " + std::string(expected) +
                      json_position(v.line, v.column));
}

// The error is placed at the value of the second occurrence: for a second line ` "name": "y"`,
// that value starts at column 10. The reader stores a pointer to v, not a copy.
Result<JsonObjectReader> JsonObjectReader::open(const JsonValue& v, std::string_view expected) {
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(json_type_error(v, expected));
  // Members are few in a record; a quadratic scan beats building a set.
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (v.members[i].first == v.members[j].first) {
        const JsonValue& dup = v.members[i].second;
        return fail("duplicate field `" + v.members[i].first + "`" + json_position(dup.line, dup.column));
      }
    }
  }
  return JsonObjectReader(&v);
}

// Returns the first match, since open has already ruled out a second one.
const JsonValue* JsonObjectReader::find(std::string_view key) const {
  for (const auto& [k, val] : obj_->members) {
    if (k == key) return &val;
  }
  return nullptr;
}

namespace detail {

// A leading minus is refused before from_chars runs, so both -1 and -0 give the invalid-value
// text. Overflow past 64 bits, or a result above max for the width, gives the same text:
// 4294967296 fails for u32 because it exceeds 0xffffffff.
Result<std::uint64_t> json_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name) {
  if (v.kind != JsonValue::Kind::Integer) return std::unexpected(json_type_error(v, name));
  const std::string pos = json_position(v.line, v.column);
  if (v.text.starts_with('-'))
    return fail("invalid value: integer `" + v.text + "`, expected " + std::string(name) + pos);
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size() || out > max) {
    return fail("invalid value: integer `" + v.text + "`, expected " + std::string(name) + pos);
  }
  return out;
}

// from_chars reads the sign itself. Range failures and results outside [min, max] share one text,
// for example -129 for i8, whose min is -128.
Result<std::int64_t> json_signed(const JsonValue& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.kind != JsonValue::Kind::Integer) return std::unexpected(json_type_error(v, name));
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size() || out < min || out > max) {
    return fail("invalid value: integer `" + v.text + "`, expected " + std::string(name) +
                json_position(v.line, v.column));
  }
  return out;
}

}  // namespace detail

// Integer literals are accepted as doubles too. A literal outside the double range makes
// from_chars report out of range, and it is refused at the value's position.
Result<double> JsonTraits<double>::get(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Integer && v.kind != JsonValue::Kind::Float) {
    return std::unexpected(json_type_error(v, "f64"));
  }
  double out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || !std::isfinite(out)) return fail("number out of range" + json_position(v.line, v.column));
  return out;
}

// Works as the double case but within float's narrower range, so 1e39 is refused.
Result<float> JsonTraits<float>::get(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Integer && v.kind != JsonValue::Kind::Float) {
    return std::unexpected(json_type_error(v, "f32"));
  }
  float out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || !std::isfinite(out)) return fail("number out of range" + json_position(v.line, v.column));
  return out;
}

}  // namespace velquin
