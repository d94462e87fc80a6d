/*
 * Encodes and decodes the Bitswap protobuf message by hand, and builds its length-prefixed frames
 * and CID prefixes. The *_size helpers compute every length first, and Writer must write exactly
 * the bytes they count, since nested lengths and reserves depend on it. Decoding takes two passes:
 * Reader and the read_* functions fill Raw structs that still point into the input, then
 * decode_bitswap_message checks enum values and builds the BitswapMessage. BitswapFrame keeps
 * block data out of its head buffer and yields it as separate pieces.
 */
#include "p2p/protocols/bitswap/bitswap_message.hpp"

#include <string>

#include "p2p/multiformats/varint.hpp"

namespace p2p {

namespace {

using velquin::fail;
using velquin::Result;

// ---- protobuf wire format ----

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Field numbers here are at most 5, so each tag fits in one byte: tag(1, kLengthDelimited) is 10.
// That is why the size helpers count a tag as 1.
constexpr std::uint32_t tag(std::uint32_t field, WireType type) { return field << 3 | type; }

// Seven bits per byte: 127 takes 1 byte, 300 takes 2, and a full 64-bit value takes 10.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// int32 fields travel sign-extended: a negative value takes ten bytes.
std::uint64_t int32_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Empty bytes and zero numbers cost nothing, as Writer::bytes and Writer::number omit them; a
// nested message always costs its tag and length, even when empty.
std::size_t bytes_field_size(std::size_t len) { return len == 0 ? 0 : 1 + varint_size(len) + len; }
std::size_t varint_field_size(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
std::size_t message_field_size(std::size_t len) { return 1 + varint_size(len) + len; }

std::size_t entry_size(const WantlistEntry& e) {
  // A negative priority counts ten bytes: int32_wire(-1) is all 64 bits set.
  return bytes_field_size(e.cid.size()) + varint_field_size(int32_wire(e.priority)) + varint_field_size(e.cancel) +
         varint_field_size(static_cast<std::uint64_t>(e.want_type)) + varint_field_size(e.send_dont_have);
}

std::size_t wantlist_size(const BitswapMessage& m) {
  std::size_t n = varint_field_size(m.full);
  for (const auto& e : m.wantlist) n += message_field_size(entry_size(e));
  return n;
}

std::size_t block_size(const BitswapBlock& b) {
  return bytes_field_size(b.prefix.size()) + bytes_field_size(b.data.size());
}

std::size_t presence_size(const BlockPresence& p) {
  return bytes_field_size(p.cid.size()) + varint_field_size(static_cast<std::uint64_t>(p.type));
}

// full with no entries still needs a wantlist field to carry the flag.
bool has_wantlist(const BitswapMessage& m) { return !m.wantlist.empty() || m.full; }

std::size_t message_size(const BitswapMessage& m) {
  std::size_t n = has_wantlist(m) ? message_field_size(wantlist_size(m)) : 0;
  for (const auto& b : m.payload) n += message_field_size(block_size(b));
  for (const auto& p : m.block_presences) n += message_field_size(presence_size(p));
  return n + varint_field_size(int32_wire(m.pending_bytes));
}

// Writes the message in field order, as protobuf does. Block bytes are left
// out of `out` and recorded in `gaps` (with the offset they belong at) when
// `gaps` is given, written inline otherwise.
class Writer {
 public:
  Writer(std::vector<std::uint8_t>& out, std::vector<std::pair<std::size_t, BlockBytes>>* gaps)
      : out_(out), gaps_(gaps) {}

  void message(const BitswapMessage& m) {
    if (has_wantlist(m)) {
      // The wantlist length comes from the precomputed size, so any gap between entry_size and the
      // bytes written below would shift every later field.
      head(1, wantlist_size(m));
      for (const auto& e : m.wantlist) {
        head(1, entry_size(e));
        bytes(1, e.cid);
        number(2, int32_wire(e.priority));
        number(3, e.cancel);
        number(4, static_cast<std::uint64_t>(e.want_type));
        number(5, e.send_dont_have);
      }
      number(2, m.full);
    }
    for (const auto& b : m.payload) {
      head(3, block_size(b));
      bytes(1, b.prefix);
      // Empty data writes no field, matching bytes_field_size, and never becomes a gap.
      if (b.data.empty()) continue;
      varint(tag(2, kLengthDelimited));
      varint(b.data.size());
      // The recorded offset is where the data would start; nothing is inserted, so the following
      // bytes sit directly after this field's header.
      if (gaps_) gaps_->emplace_back(out_.size(), b.data);
      else out_.insert(out_.end(), b.data.begin(), b.data.end());
    }
    for (const auto& p : m.block_presences) {
      head(4, presence_size(p));
      bytes(1, p.cid);
      number(2, static_cast<std::uint64_t>(p.type));
    }
    number(5, int32_wire(m.pending_bytes));
  }

  // Low seven bits first, with the continuation bit on all but the last byte: 300 is written as
  // 0xAC 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

 private:
  void head(std::uint32_t field, std::size_t len) {
    varint(tag(field, kLengthDelimited));
    varint(len);
  }
  void bytes(std::uint32_t field, std::span<const std::uint8_t> b) {
    if (b.empty()) return;
    head(field, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void number(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    varint(tag(field, kVarint));
    varint(v);
  }

  std::vector<std::uint8_t>& out_;
  std::vector<std::pair<std::size_t, BlockBytes>>* gaps_;
};

// Reads the fields of one message (or of a group) from a byte range. The rules
// are protobuf's: unknown fields and known fields of an unexpected wire type
// are skipped, a repeated singular field keeps its last value, a repeated
// message field is merged.
class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool done() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }

  // Varints have at most ten bytes; bits past the 64th are dropped.
  bool varint(std::uint64_t& v) {
    // The tenth byte may add only bit 63, so no shift goes past 64 bits. A tenth byte with its
    // continuation bit set, or input that ends first, fails.
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      if (i < 9) v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      else v |= static_cast<std::uint64_t>(b & 0x01) << 63;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // A field's tag: a varint of at most five bytes, kept to its low 32 bits;
  // field number 0 is invalid.
  bool next(std::uint32_t& field, std::uint32_t& type) {
    // A tag longer than five bytes or one cut off fails; five bytes carry 35 bits, of which only
    // the low 32 are kept.
    std::uint64_t t = 0;
    for (int i = 0;; ++i) {
      if (i == 5 || p_ == end_) return false;
      const std::uint8_t b = *p_++;
      t |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    const auto tag32 = static_cast<std::uint32_t>(t);
    field = tag32 >> 3;
    type = tag32 & 7;
    return field != 0;
  }

  bool length(Reader& inner) {
    std::uint64_t n;
    // The length must fit in int32 and in what remains: with 3 bytes left, a length of 4 fails.
    // The inner reader covers the field and the outer one moves past it.
    if (!varint(n) || n > static_cast<std::uint64_t>(INT32_MAX) || n > static_cast<std::uint64_t>(end_ - p_))
      return false;
    inner = Reader(p_, p_ + n);
    p_ += n;
    return true;
  }

  bool skip(std::uint32_t field, std::uint32_t type, int depth) {
    std::uint64_t v;
    Reader inner(nullptr, nullptr);
    switch (type) {
      case kVarint: return varint(v);
      case kFixed64: return advance(8);
      case kFixed32: return advance(4);
      case kLengthDelimited: return length(inner);
      // A group is skipped field by field up to an end-group tag with the same field number. Each
      // nesting adds one to depth, and reaching kMaxDepth fails, which bounds the recursion.
      case kStartGroup:
        if (depth >= kMaxDepth) return false;
        for (;;) {
          std::uint32_t f, t;
          if (!next(f, t)) return false;
          if (t == kEndGroup) return f == field;
          if (!skip(f, t, depth + 1)) return false;
        }
      default: return false;  // an end-group without its start, or wire types 6 and 7
    }
  }

  static constexpr int kMaxDepth = 64;

 private:
  bool advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct RawEntry {
  RawEntry() { entry.priority = 0; }  // protobuf's default, not ours
  WantlistEntry entry;
  std::int32_t want_type = 0;
};
struct RawBlock {
  std::vector<std::uint8_t> prefix;
  // Points into the input being decoded, with no copy, and is valid only while that input is.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
struct RawPresence {
  std::vector<std::uint8_t> cid;
  std::int32_t type = 0;
};
struct RawMessage {
  std::vector<RawEntry> wantlist;
  bool full = false;
  std::vector<RawBlock> payload;
  std::vector<RawPresence> presences;
  std::int32_t pending_bytes = 0;
};

bool read_bytes(Reader& r, std::vector<std::uint8_t>& out) {
  Reader inner(nullptr, nullptr);
  if (!r.length(inner)) return false;
  // After length(), inner.pos() is the field's start and r.pos() its end, so out gets exactly the
  // field's bytes.
  out.assign(inner.pos(), r.pos());
  return true;
}

// Reads every field of `r`: `known(r, field, type)` reads the fields it
// knows and says so (true), with `ok` false when one was malformed; every
// other field is skipped.
template <class Known>
bool read_fields(Reader r, int depth, Known known) {
  // `known` sees each field first; when it returns false the field is skipped, so an unknown
  // number or a known one with an unexpected wire type is passed over. A malformed field fails the
  // whole range.
  for (std::uint32_t field, type; !r.done();) {
    if (!r.next(field, type)) return false;
    bool ok = true;
    if (!known(r, field, type, ok)) ok = r.skip(field, type, depth);
    if (!ok) return false;
  }
  return true;
}

bool read_entry(Reader r, RawEntry& e) {
  return read_fields(r, 1, [&](Reader& r, std::uint32_t field, std::uint32_t type, bool& ok) {
    std::uint64_t v = 0;
    if (field == 1 && type == kLengthDelimited) {
      ok = read_bytes(r, e.entry.cid);
    } else if (field >= 2 && field <= 5 && type == kVarint) {
      ok = r.varint(v);
      // Narrowing reverses int32_wire: a ten-byte -1 reads back as -1. want_type stays raw here
      // and is checked in decode_bitswap_message.
      if (field == 2) e.entry.priority = static_cast<std::int32_t>(v);
      else if (field == 3) e.entry.cancel = v != 0;
      else if (field == 4) e.want_type = static_cast<std::int32_t>(v);
      else e.entry.send_dont_have = v != 0;
    } else {
      return false;
    }
    return true;
  });
}

bool read_wantlist(Reader r, RawMessage& m) {
  return read_fields(r, 1, [&](Reader& r, std::uint32_t field, std::uint32_t type, bool& ok) {
    Reader inner(nullptr, nullptr);
    std::uint64_t v = 0;
    if (field == 1 && type == kLengthDelimited) {
      // A second wantlist field appends its entries to the same list and overwrites full, which is
      // protobuf's merge.
      ok = r.length(inner) && read_entry(inner, m.wantlist.emplace_back());
    } else if (field == 2 && type == kVarint) {
      ok = r.varint(v);
      m.full = v != 0;
    } else {
      return false;
    }
    return true;
  });
}

bool read_block(Reader r, RawBlock& b) {
  return read_fields(r, 1, [&](Reader& r, std::uint32_t field, std::uint32_t type, bool& ok) {
    Reader inner(nullptr, nullptr);
    if (field == 1 && type == kLengthDelimited) {
      ok = read_bytes(r, b.prefix);
    } else if (field == 2 && type == kLengthDelimited) {
      ok = r.length(inner);
      // Only a pointer into the input and a length are recorded; a repeated data field keeps the
      // last one.
      b.data = inner.pos();
      b.size = static_cast<std::size_t>(r.pos() - inner.pos());
    } else {
      return false;
    }
    return true;
  });
}

bool read_presence(Reader r, RawPresence& p) {
  return read_fields(r, 1, [&](Reader& r, std::uint32_t field, std::uint32_t type, bool& ok) {
    std::uint64_t v = 0;
    if (field == 1 && type == kLengthDelimited) {
      ok = read_bytes(r, p.cid);
    } else if (field == 2 && type == kVarint) {
      ok = r.varint(v);
      p.type = static_cast<std::int32_t>(v);
    } else {
      return false;
    }
    return true;
  });
}

bool read_message(Reader r, RawMessage& m) {
  // The top level reads at depth 0 and each nested message at depth 1, and group skipping counts
  // from there.
  return read_fields(r, 0, [&](Reader& r, std::uint32_t field, std::uint32_t type, bool& ok) {
    Reader inner(nullptr, nullptr);
    std::uint64_t v = 0;
    if (field == 1 && type == kLengthDelimited) {
      ok = r.length(inner) && read_wantlist(inner, m);
    } else if (field == 3 && type == kLengthDelimited) {
      ok = r.length(inner) && read_block(inner, m.payload.emplace_back());
    } else if (field == 4 && type == kLengthDelimited) {
      ok = r.length(inner) && read_presence(inner, m.presences.emplace_back());
    } else if (field == 5 && type == kVarint) {
      ok = r.varint(v);
      m.pending_bytes = static_cast<std::int32_t>(v);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

std::vector<std::uint8_t> encode_bitswap_message(const BitswapMessage& msg) {
  std::vector<std::uint8_t> out;
  out.reserve(message_size(msg));
  Writer(out, nullptr).message(msg);
  return out;
}

Result<BitswapMessage> decode_bitswap_message(std::span<const std::uint8_t> in, std::shared_ptr<const void> owner) {
  RawMessage raw;
  // Any malformed field, bad length or unterminated group rejects the whole message with one fixed
  // error.
  if (!read_message(Reader(in.data(), in.data() + in.size()), raw)) return fail("invalid bitswap message");
  BitswapMessage msg;
  msg.full = raw.full;
  msg.wantlist.reserve(raw.wantlist.size());
  for (auto& e : raw.wantlist) {
    // A want type other than 0 or 1 fails the whole message; the entry is not merely dropped.
    if (e.want_type != 0 && e.want_type != 1) return fail("unknown want type " + std::to_string(e.want_type));
    e.entry.want_type = static_cast<WantType>(e.want_type);
    msg.wantlist.push_back(std::move(e.entry));
  }
  msg.payload.reserve(raw.payload.size());
  for (auto& b : raw.payload) {
    BlockBytes data;
    // A shared block keeps the owner's whole buffer alive, so only a block of at least half the
    // input shares it. For a 100-byte input, a 60-byte block (120 >= 100) shares and a 40-byte
    // block (80 < 100) is copied. Without an owner, every block is copied out of `in`.
    if (owner && b.size > 0 && b.size * 2 >= in.size()) {
      data = BlockBytes(owner, std::span(b.data, b.size));
    } else {
      data = BlockBytes(std::vector<std::uint8_t>(b.data, b.data + b.size));
    }
    msg.payload.push_back(BitswapBlock{std::move(b.prefix), std::move(data)});
  }
  msg.block_presences.reserve(raw.presences.size());
  for (auto& p : raw.presences) {
    if (p.type != 0 && p.type != 1) return fail("unknown block presence type " + std::to_string(p.type));
    msg.block_presences.push_back(BlockPresence{std::move(p.cid), static_cast<BlockPresenceType>(p.type)});
  }
  msg.pending_bytes = raw.pending_bytes;
  return msg;
}

std::vector<std::uint8_t> frame_bitswap_message(const BitswapMessage& msg) {
  const std::size_t body = message_size(msg);
  std::vector<std::uint8_t> out;
  // The length prefix is a varint of at most ten bytes.
  out.reserve(body + 10);
  Writer w(out, nullptr);
  w.varint(body);
  w.message(msg);
  return out;
}

BitswapFrame::BitswapFrame(const BitswapMessage& msg) {
  const std::size_t body = message_size(msg);
  std::size_t inline_bytes = body;
  // The block data stays out of head_, so head_ needs only the rest of the body plus the prefix.
  for (const auto& b : msg.payload) inline_bytes -= b.data.size();
  head_.reserve(inline_bytes + 10);
  Writer w(head_, &gaps_);
  w.varint(body);
  w.message(msg);
}

std::vector<std::span<const std::uint8_t>> BitswapFrame::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t at = 0;
  // Gap offsets index head_, which lacks the data, so `at` moves to the offset and not past the
  // data. A 50-byte head with gaps at 20 and 35 gives head[0,20), data, head[20,35), data,
  // head[35,50).
  for (const auto& [offset, data] : gaps_) {
    // Two gaps at one offset produce no empty span between them.
    if (offset > at) out.emplace_back(head_.data() + at, offset - at);
    out.push_back(data.span());
    at = offset;
  }
  if (head_.size() > at) out.emplace_back(head_.data() + at, head_.size() - at);
  return out;
}

std::vector<std::pair<std::span<const std::uint8_t>, std::shared_ptr<const void>>> BitswapFrame::owned_pieces() const {
  std::vector<std::pair<std::span<const std::uint8_t>, std::shared_ptr<const void>>> out;
  std::size_t at = 0;
  for (const auto& [offset, data] : gaps_) {
    // Head pieces carry a null owner because they point into head_, so the frame must outlive
    // them; data pieces carry their block's owner.
    if (offset > at) out.emplace_back(std::span<const std::uint8_t>(head_.data() + at, offset - at), nullptr);
    out.emplace_back(data.span(), data.owner());
    at = offset;
  }
  if (head_.size() > at) out.emplace_back(std::span<const std::uint8_t>(head_.data() + at, head_.size() - at), nullptr);
  return out;
}

std::size_t BitswapFrame::size() const {
  std::size_t n = head_.size();
  for (const auto& g : gaps_) n += g.second.size();
  return n;
}

std::vector<std::optional<Cid>> rebuild_block_cids(const BitswapMessage& msg) {
  std::vector<std::optional<Cid>> out;
  out.reserve(msg.payload.size());
  for (const auto& b : msg.payload) {
    // A prefix that fails gives nullopt at that index, keeping one slot per payload block in
    // order, as on_message requires.
    auto cid = cid_from_prefix(b.prefix, b.data);
    out.push_back(cid ? std::optional<Cid>(std::move(*cid)) : std::nullopt);
  }
  return out;
}

std::vector<std::uint8_t> cid_prefix(const Cid& cid) {
  std::vector<std::uint8_t> out;
  // Version 1, then codec, multihash code and digest length, each as a varint; the digest is left
  // out and is rebuilt by hashing.
  varint_append(out, 1);
  varint_append(out, cid.codec);
  varint_append(out, cid.hash.code);
  varint_append(out, cid.hash.digest.size());
  return out;
}

Result<Cid> cid_from_prefix(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data) {
  std::uint64_t fields[4];
  // Exactly four varints must parse, and no bytes may follow them.
  for (auto& f : fields) {
    auto v = varint_decode(prefix);
    if (!v) return fail("invalid cid prefix");
    f = v->value;
    prefix = prefix.subspan(v->length);
  }
  if (!prefix.empty()) return fail("invalid cid prefix");
  const auto [version, codec, code, length] = fields;
  if (version != 1) return fail("unsupported cid version " + std::to_string(version));
  Cid cid;
  cid.codec = codec;
  switch (static_cast<MultihashCode>(code)) {
    case MultihashCode::Sha2_256:
      if (length != 32) return fail("invalid digest length " + std::to_string(length));
      // The digest is computed from data, so this CID equals a wanted one only when the bytes hash
      // to it.
      cid.hash = Multihash::sha2_256(data);
      return cid;
    case MultihashCode::Identity:
      // An identity digest is the data itself, so the declared length must equal the data size and
      // stay within kBitswapMaxDigestBytes.
      if (length != data.size() || length > kBitswapMaxDigestBytes) {
        return fail("invalid digest length " + std::to_string(length));
      }
      cid.hash = Multihash::identity(data);
      return cid;
  }
  return fail("unsupported multihash code " + std::to_string(code));
}

}  // namespace p2p
