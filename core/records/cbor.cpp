/*
 * Encodes and decodes CBOR items. The writer emits each item's head with the shortest argument
 * form, followed by any string payload. The reader walks a byte buffer with a cursor: each typed
 * read first skips tags, then decodes a head, then checks its major type. Errors name the byte
 * offset where they occur, and type errors also name the item found. skip() passes over whole
 * items, including nested and indefinite-length ones, and stops at kMaxDepth nesting.
 */
#include "core/records/cbor.hpp"
#include "base/utf8.hpp"

namespace velquin {

// ---- writer -----------------------------------------------------------------

void CborWriter::head(CborMajor major, std::uint64_t value) {
  // The major type fills the top three bits of the initial byte. The low five bits hold either the
  // value itself or a size code.
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  auto be = [&](int bytes) {
    // Appends the low `bytes` bytes of value, most significant first.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // A string of length 300 is above 0xff, so it takes the two-byte form: m|25, then 0x01 and 0x2C.
  if (value < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | value));
  } else if (value <= 0xff) {
    out_.push_back(m | 24);
    be(1);
  } else if (value <= 0xffff) {
    out_.push_back(m | 25);
    be(2);
  } else if (value <= 0xffffffff) {
    out_.push_back(m | 26);
    be(4);
  } else {
    out_.push_back(m | 27);
    be(8);
  }
}

void CborWriter::text(std::string_view s) {
  head(CborMajor::Text, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void CborWriter::bytes(ByteView b) {
  head(CborMajor::Bytes, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// ---- reader -----------------------------------------------------------------

namespace {

// Gives human-readable names for type errors. Under the Simple major, info tells apart booleans,
// null, undefined and floats, and an indefinite Simple head is the break code.
std::string describe(CborMajor major, std::uint8_t info, bool indefinite) {
  switch (major) {
    case CborMajor::Unsigned: return "unsigned integer";
    case CborMajor::Negative: return "negative integer";
    case CborMajor::Bytes: return "byte string";
    case CborMajor::Text: return "text string";
    case CborMajor::Array: return "array";
    case CborMajor::Map: return "map";
    case CborMajor::Tag: return "tag";
    case CborMajor::Simple:
      if (indefinite) return "break code";
      switch (info) {
        case 20:
        case 21: return "boolean";
        case 22: return "null";
        case 23: return "undefined";
        case 25:
        case 26:
        case 27: return "floating point";
        default: return "simple value";
      }
  }
  return "item";
}

}  // namespace

ContextError CborReader::error_at(std::size_t offset, std::string_view what) const {
  return ContextError(std::string(what) + " at offset " + std::to_string(offset));
}

// The reported offset is where the item's head starts, not the cursor position.
ContextError CborReader::type_error(const Head& h, std::string_view expected) const {
  return error_at(h.offset,
                  "invalid type: " + describe(h.major, h.info, h.indefinite) + ", expected " + std::string(expected));
}

Result<std::uint8_t> CborReader::peek_byte() {
  if (pos_ >= data_.size()) return std::unexpected(error_at(pos_, "unexpected end of input"));
  return data_[pos_];
}

// Decodes one head and advances past it. Info below 24 is the argument itself. Info 24 to 27 is
// followed by a big-endian argument of 1, 2, 4 or 8 bytes. Info 31 marks indefinite length, or the
// break code. Info 28 to 30 is rejected.
Result<CborReader::Head> CborReader::read_head() {
  const std::size_t start = pos_;
  auto first = peek_byte();
  if (!first) return std::unexpected(first.error());
  ++pos_;
  Head h{static_cast<CborMajor>(*first >> 5), static_cast<std::uint8_t>(*first & 0x1f), 0, false, start};
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  // Integers and tags have no indefinite form. For Simple, info 31 is the break code.
  if (h.info == 31) {
    const bool ok = h.major == CborMajor::Bytes || h.major == CborMajor::Text || h.major == CborMajor::Array ||
                    h.major == CborMajor::Map || h.major == CborMajor::Simple;
    if (!ok) return std::unexpected(error_at(start, "invalid CBOR head byte " + std::to_string(*first)));
    h.indefinite = true;
    return h;
  }
  if (h.info > 27) return std::unexpected(error_at(start, "invalid CBOR head byte " + std::to_string(*first)));
  // The size code maps to a byte count: 24 gives 1, 25 gives 2, 26 gives 4 and 27 gives 8.
  const std::size_t n = std::size_t{1} << (h.info - 24);
  // This is checked before the argument is read. The error points just past the initial byte.
  if (remaining() < n) return std::unexpected(error_at(pos_, "unexpected end of input"));
  for (std::size_t i = 0; i < n; ++i) h.arg = h.arg << 8 | data_[pos_ + i];
  pos_ += n;
  return h;
}

// Consumes any number of tag heads and discards their tag numbers. It stops at the first byte that
// is not a tag without consuming it.
Result<void> CborReader::skip_tags() {
  for (;;) {
    auto b = peek_byte();
    if (!b) return std::unexpected(b.error());
    if ((*b >> 5) != static_cast<std::uint8_t>(CborMajor::Tag)) return {};
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
  }
}

Result<bool> CborReader::next_is_null() {
  VQ_TRY(skip_tags());
  // skip_tags succeeds only after peeking a byte, so this index is in range. The item is left
  // unread.
  return data_[pos_] == 0xf6;
}

Result<void> CborReader::read_null() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Simple || h->info != 22) return std::unexpected(type_error(*h, "null"));
  return {};
}

Result<std::uint64_t> CborReader::read_unsigned() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Unsigned) return std::unexpected(type_error(*h, "an unsigned integer"));
  return h->arg;
}

// A null out skips the string but still checks its length and UTF-8. An indefinite string gathers
// its definite chunks in order.
Result<void> CborReader::string_body(const Head& h, std::string* out) {
  auto take = [&](std::uint64_t len, std::size_t at) -> Result<void> {
    // The 64-bit length is compared before it is narrowed, so a huge length cannot wrap into a
    // small one.
    if (len > remaining())
      return std::unexpected(error_at(at, "string length " + std::to_string(len) + " exceeds the remaining input"));
    const auto* p = reinterpret_cast<const char*>(data_.data() + pos_);
    const std::string_view piece(p, static_cast<std::size_t>(len));
    // Each chunk must be valid UTF-8 on its own, so a character split across two chunks fails.
    if (h.major == CborMajor::Text && !is_valid_utf8(piece)) {
      return std::unexpected(error_at(at, "text string is not valid UTF-8"));
    }
    if (out) out->append(piece);
    pos_ += static_cast<std::size_t>(len);
    return {};
  };
  if (!h.indefinite) return take(h.arg, h.offset);
  // Indefinite: definite chunks of the same major type up to the break code.
  for (;;) {
    auto chunk = read_head();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->major == CborMajor::Simple && chunk->indefinite) return {};
    // Chunks must have the string's own major type and be definite, so nested indefinite chunks
    // are refused.
    if (chunk->major != h.major || chunk->indefinite) {
      return std::unexpected(error_at(chunk->offset, "invalid chunk in an indefinite-length string"));
    }
    VQ_TRY(take(chunk->arg, chunk->offset));
  }
}

Result<std::string> CborReader::read_text() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Text) return std::unexpected(type_error(*h, "a text string"));
  std::string out;
  VQ_TRY(string_body(*h, &out));
  return out;
}

Result<Bytes> CborReader::read_bytes() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Bytes) return std::unexpected(type_error(*h, "a byte string"));
  std::string out;
  VQ_TRY(string_body(*h, &out));
  return Bytes(out.begin(), out.end());
}

// With allow_bytes set, a byte-string key is also accepted and returned in a std::string.
Result<std::string> CborReader::read_key(bool allow_bytes) {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Text && !(allow_bytes && h->major == CborMajor::Bytes)) {
    return std::unexpected(type_error(*h, allow_bytes ? "a text or byte string key" : "a text string key"));
  }
  std::string out;
  VQ_TRY(string_body(*h, &out));
  return out;
}

// An empty count means indefinite length. The caller then reads entries until at_break() returns
// true.
Result<std::optional<std::uint64_t>> CborReader::read_map_header() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Map) return std::unexpected(type_error(*h, "a map"));
  if (h->indefinite) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(h->arg);
}

Result<std::optional<std::uint64_t>> CborReader::read_array_header() {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != CborMajor::Array) return std::unexpected(type_error(*h, "an array"));
  if (h->indefinite) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(h->arg);
}

// Consumes the byte only when it is the break code 0xff. Any other byte stays for the next read.
Result<bool> CborReader::at_break() {
  auto b = peek_byte();
  if (!b) return std::unexpected(b.error());
  if (*b != 0xff) return false;
  ++pos_;
  return true;
}

// Rejects nesting deeper than kMaxDepth for readers that descend into containers themselves.
Result<void> CborReader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++depth_;
  return {};
}

// Starts from the current depth_, so the limit also counts the nesting that callers have already
// entered.
Result<void> CborReader::skip() { return skip_item(depth_); }

Result<void> CborReader::skip_item(std::size_t depth) {
  VQ_TRY(skip_tags());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  switch (h->major) {
    case CborMajor::Unsigned:
    case CborMajor::Negative:
    case CborMajor::Tag:  // not reached: tags were skipped
      return {};
    case CborMajor::Bytes:
    case CborMajor::Text: return string_body(*h, nullptr);
    case CborMajor::Array:
    case CborMajor::Map: {
      // Checked before descending, so nesting deeper than kMaxDepth fails without further
      // recursion.
      if (depth >= kMaxDepth) return std::unexpected(error_at(h->offset, "recursion limit exceeded"));
      // A map entry is a key followed by a value, so it takes two items.
      const std::uint64_t per_entry = h->major == CborMajor::Map ? 2 : 1;
      if (h->indefinite) {
        for (;;) {
          auto end = at_break();
          if (!end) return std::unexpected(end.error());
          if (*end) return {};
          for (std::uint64_t k = 0; k < per_entry; ++k) VQ_TRY(skip_item(depth + 1));
        }
      }
      // Every item takes at least one byte, so a huge count ends at the end of input.
      for (std::uint64_t i = 0; i < h->arg; ++i) {
        for (std::uint64_t k = 0; k < per_entry; ++k) VQ_TRY(skip_item(depth + 1));
      }
      return {};
    }
    case CborMajor::Simple:
      // A break code is only valid inside an indefinite container, where the loop above consumes
      // it through at_break. Reaching one here means it stands alone.
      if (h->indefinite) return std::unexpected(error_at(h->offset, "unexpected break code"));
      // Floats and other simple values carry their payload in the head's argument, which read_head
      // has already consumed.
      return {};
  }
  return {};
}

}  // namespace velquin
