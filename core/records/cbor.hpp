// CBOR (RFC 8949): a writer that appends items to one growing buffer, and a
// strict pull reader for records.
//
// The writer always uses the shortest head (a value below 24 in the initial
// byte, then 1, 2, 4 or 8 big-endian bytes), definite lengths and no tags:
// the caller decides the order of map entries, so the bytes are exactly the
// ones the caller asks for.
//
// The reader takes items one at a time from a byte span:
//   - tags in front of any item are skipped;
//   - heads may use any length form (not only the shortest), strings and
//     containers may be definite or indefinite;
//   - every text string (also inside skipped items) must be valid UTF-8;
//   - a string or container length is checked against the bytes that remain
//     before anything is allocated;
//   - containers nest at most `kMaxDepth` levels (`enter`/`leave` for the
//     caller's own containers, `skip` counts the ones inside skipped items).
// Errors are texts ending in " at offset N" (the byte offset of the item).
//
//   CborReader r(body);
//   auto n = r.read_map_header();            // nullopt: indefinite
//   while (...) { auto key = r.read_key(false); ... r.skip(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utils.hpp"

namespace velquin {

enum class CborMajor : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,  // false, true, null, undefined, floats, break
};

class CborWriter {
 public:
  void reserve(std::size_t n) { out_.reserve(n); }

  void head(CborMajor major, std::uint64_t value);
  void unsigned_int(std::uint64_t v) { head(CborMajor::Unsigned, v); }
  void text(std::string_view s);
  void bytes(ByteView b);
  void array(std::uint64_t count) { head(CborMajor::Array, count); }
  void map(std::uint64_t count) { head(CborMajor::Map, count); }
  void null() { out_.push_back(0xf6); }

  const Bytes& data() const { return out_; }
  [[nodiscard]] Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class CborReader {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  explicit CborReader(ByteView data) : data_(data) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // True when the next item (after its tags) is null; consumes only the tags.
  [[nodiscard]] Result<bool> next_is_null();
  // Consumes a null.
  [[nodiscard]] Result<void> read_null();

  // An unsigned integer (major type 0) in any head form.
  [[nodiscard]] Result<std::uint64_t> read_unsigned();
  // A text string, definite or indefinite, valid UTF-8.
  [[nodiscard]] Result<std::string> read_text();
  // A byte string, definite or indefinite.
  [[nodiscard]] Result<Bytes> read_bytes();
  // A map key: a text string, or also a byte string when `allow_bytes`; its
  // bytes unchanged.
  [[nodiscard]] Result<std::string> read_key(bool allow_bytes);

  // Container heads. nullopt: indefinite length, ended by a break code
  // (see `at_break`). Neither enters a nesting level: call `enter`.
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_map_header();
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_array_header();
  // Inside an indefinite container: true (and the break consumed) at its end.
  [[nodiscard]] Result<bool> at_break();

  // Nesting levels of the caller's own containers.
  [[nodiscard]] Result<void> enter();
  void leave() { --depth_; }

  // Skips one whole item with everything inside it.
  [[nodiscard]] Result<void> skip();

  // "invalid value: integer `300`, expected u8 at offset N" and the like.
  [[nodiscard]] ContextError error_at(std::size_t offset, std::string_view what) const;

 private:
  struct Head {
    CborMajor major;
    std::uint8_t info;
    std::uint64_t arg;  // the value, length or count; for floats the raw bits
    bool indefinite;    // info 31: indefinite string or container, or the break code
    std::size_t offset;
  };

  Result<Head> read_head();
  Result<void> skip_tags();
  Result<std::uint8_t> peek_byte();
  // Appends (or only checks, when `out` is null) the contents of a string
  // whose head was just read.
  Result<void> string_body(const Head& h, std::string* out);
  Result<void> skip_item(std::size_t depth);
  ContextError type_error(const Head& h, std::string_view expected) const;

  ByteView data_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace velquin
