/*
 * Builds and parses a share manifest's canonical CBOR, its JSON form and the two manifest protocol
 * bodies, and renders readable debug text. All CBOR writing goes through write_manifest, which
 * emits one definite map in kFields order; encode_manifest's bytes feed the BLAKE3 identifier, and
 * encode_manifest_response embeds the same bytes. All CBOR reading goes through read_map, which
 * walks a definite or indefinite map as one nesting level and passes each key to a callback that
 * must consume the value. read_manifest records seen fields by their kFields index to refuse
 * repeats and to report missing required fields. The protocol decoders check the body size before
 * parsing anything.
 */
#include "core/records/manifest.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/crypto/blake3.hpp"
#include "core/records/cbor.hpp"

namespace velquin {

namespace {

// Field names in encoding order; the indexes name the fields below.
constexpr std::array<std::string_view, 16> kFields = {
    "version",    "share_id",  "content_type",    "chunk_size",       "file_size",          "chunk_count",
    "cipher",     "kdf",       "kdf_salt",        "wrapped_file_key", "content_nonce_seed", "encrypted_file_name",
    "chunk_cids", "file_hash", "created_at_unix", "share_mode",
};
// Positions in kFields of the two optional fields: write_manifest leaves them out when empty, and
// read_manifest does not require them.
constexpr std::size_t kChunkCids = 12;
constexpr std::size_t kFileHash = 13;

// Linear search over the 16 names; nullopt marks a key the reader skips along with its value.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  return std::nullopt;
}

ContextError missing_field(std::string_view name) { return ContextError("missing field `" + std::string(name) + "`"); }
ContextError duplicate_field(std::string_view name) {
  return ContextError("duplicate field `" + std::string(name) + "`");
}

// ---- canonical writer -------------------------------------------------------

void write_manifest(CborWriter& w, const ShareManifest& m) {
  // The map count must equal the number of entries written below, since the map is definite: both
  // optional fields present gives 16 (head 0xB0), neither gives 14 (head 0xAE).
  const bool has_cids = !m.chunk_cids.empty();
  const bool has_hash = !m.file_hash.empty();
  w.map(14 + (has_cids ? 1 : 0) + (has_hash ? 1 : 0));
  // Keys come from kFields, so writer and reader always agree on the spelling.
  auto text = [&](std::size_t field, std::string_view value) {
    w.text(kFields[field]);
    w.text(value);
  };
  auto number = [&](std::size_t field, std::uint64_t value) {
    w.text(kFields[field]);
    w.unsigned_int(value);
  };
  // The call order is the byte order, and so part of every share identifier; the numbers passed
  // are kFields positions and must stay in step with that table.
  number(0, m.version);
  text(1, m.share_id);
  text(2, m.content_type);
  number(3, m.chunk_size);
  number(4, m.file_size);
  number(5, m.chunk_count);
  text(6, m.cipher);
  text(7, m.kdf);
  text(8, m.kdf_salt);
  text(9, m.wrapped_file_key);
  text(10, m.content_nonce_seed);
  text(11, m.encrypted_file_name);
  // An empty list is left out instead of written as an empty array, so that decoding (absent reads
  // as empty) and encoding again gives the same bytes.
  if (has_cids) {
    w.text(kFields[kChunkCids]);
    w.array(m.chunk_cids.size());
    for (const auto& cid : m.chunk_cids) w.text(cid);
  }
  if (has_hash) text(kFileHash, m.file_hash);
  number(14, m.created_at_unix);
  text(15, m.share_mode);
}

// Only a capacity guess for reserve: 320 covers the keys and the heads of the fixed fields, and
// each chunk identifier adds its length plus up to 9 bytes of text head. A low guess only costs a
// reallocation.
std::size_t encoded_size_hint(const ShareManifest& m) {
  std::size_t n = 320 + m.share_id.size() + m.content_type.size() + m.cipher.size() + m.kdf.size() + m.kdf_salt.size() +
                  m.wrapped_file_key.size() + m.content_nonce_seed.size() + m.encrypted_file_name.size() +
                  m.file_hash.size() + m.share_mode.size();
  for (const auto& cid : m.chunk_cids) n += cid.size() + 9;
  return n;
}

// ---- strict CBOR reader -----------------------------------------------------

template <class T>
Result<T> read_width(CborReader& r, std::string_view type) {
  // The offset is taken before reading so a range error points at the integer's head, for example
  // "expected u8 at offset 9" for `version` encoded as 0x19 0x01 0x00.
  const std::size_t at = r.offset();
  auto v = r.read_unsigned();
  if (!v) return std::unexpected(v.error());
  // For u64 this never fires; it narrows `version` to u8 (256 is refused) and `chunk_size` to u32.
  if (*v > std::numeric_limits<T>::max()) {
    return std::unexpected(
        r.error_at(at, "invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(type)));
  }
  return static_cast<T>(*v);
}

Result<std::vector<std::string>> read_text_array(CborReader& r) {
  auto count = r.read_array_header();
  if (!count) return std::unexpected(count.error());
  // enter and leave bracket the array as one nesting level, which counts toward the reader's depth
  // limit.
  VQ_TRY(r.enter());
  std::vector<std::string> out;
  // Each element takes at least one byte: the count cannot make us reserve more than the input.
  if (*count) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(**count, r.remaining())));
  // A present count means a definite array and stops after that many items; nullopt means
  // indefinite, and the loop stops at the break byte.
  for (std::uint64_t i = 0;; ++i) {
    if (*count) {
      if (i == **count) break;
    } else {
      auto end = r.at_break();
      if (!end) return std::unexpected(end.error());
      if (*end) break;
    }
    auto item = r.read_text();
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  r.leave();
  return out;
}

// Called only with an index returned by field_index; each case reads exactly one CBOR item into
// the matching member, with the member's integer width checked.
Result<void> read_manifest_field(CborReader& r, std::size_t field, ShareManifest& m) {
  auto text = [&](std::string& out) -> Result<void> {
    auto v = r.read_text();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto u64 = [&](std::uint64_t& out) -> Result<void> {
    auto v = read_width<std::uint64_t>(r, "u64");
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  // Case numbers are kFields positions; a new field needs kFields, this switch, write_manifest and
  // its map count changed together.
  switch (field) {
    case 0: {
      auto v = read_width<std::uint8_t>(r, "u8");
      if (!v) return std::unexpected(v.error());
      m.version = *v;
      return {};
    }
    case 1: return text(m.share_id);
    case 2: return text(m.content_type);
    case 3: {
      auto v = read_width<std::uint32_t>(r, "u32");
      if (!v) return std::unexpected(v.error());
      m.chunk_size = *v;
      return {};
    }
    case 4: return u64(m.file_size);
    case 5: return u64(m.chunk_count);
    case 6: return text(m.cipher);
    case 7: return text(m.kdf);
    case 8: return text(m.kdf_salt);
    case 9: return text(m.wrapped_file_key);
    case 10: return text(m.content_nonce_seed);
    case 11: return text(m.encrypted_file_name);
    case 12: {
      auto v = read_text_array(r);
      if (!v) return std::unexpected(v.error());
      m.chunk_cids = std::move(*v);
      return {};
    }
    case 13: return text(m.file_hash);
    case 14: return u64(m.created_at_unix);
    case 15: return text(m.share_mode);
  }
  return {};
}

// Iterates the entries of a map (definite or indefinite) as one nesting
// level, calling `entry(key)` for each; `entry` reads or skips the value.
template <class Entry>
Result<void> read_map(CborReader& r, bool allow_byte_keys, Entry entry) {
  auto count = r.read_map_header();
  if (!count) return std::unexpected(count.error());
  VQ_TRY(r.enter());
  for (std::uint64_t i = 0;; ++i) {
    if (*count) {
      if (i == **count) break;
    } else {
      auto end = r.at_break();
      if (!end) return std::unexpected(end.error());
      if (*end) break;
    }
    auto key = r.read_key(allow_byte_keys);
    if (!key) return std::unexpected(key.error());
    // The callback must consume the key's value, or the next key would be read from the middle of
    // it.
    VQ_TRY(entry(*key));
  }
  r.leave();
  return {};
}

Result<ShareManifest> read_manifest(CborReader& r, bool allow_byte_keys) {
  ShareManifest m;
  // One flag per kFields entry, indexed the same way as the switch in read_manifest_field.
  std::array<bool, kFields.size()> seen{};
  VQ_TRY(read_map(r, allow_byte_keys, [&](const std::string& key) -> Result<void> {
    const auto field = field_index(key);
    if (!field) return r.skip();
    // A repeat is refused before its value is read, even when it carries the same value as the
    // first occurrence.
    if (seen[*field]) return std::unexpected(duplicate_field(kFields[*field]));
    seen[*field] = true;
    return read_manifest_field(r, *field, m);
  }));
  // Required fields are checked in kFields order, so an empty map reports `version` first.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i] && i != kChunkCids && i != kFileHash) return std::unexpected(missing_field(kFields[i]));
  }
  return m;
}

// ---- debugging text ---------------------------------------------------------

void debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other C0 controls and DEL take the code point escape; bytes from 0x80 up are copied
        // unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          append_code_point_escape(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// ---- canonical encoding and hashes ------------------------------------------

Bytes encode_manifest(const ShareManifest& manifest) {
  CborWriter w;
  // Writing cannot fail, so encoding always returns bytes.
  w.reserve(encoded_size_hint(manifest));
  write_manifest(w, manifest);
  return w.take();
}

// Hashes the re-encoded bytes, not the received ones: any wire form that decodes to equal values
// yields the same identifier.
std::string compute_manifest_cid(const ShareManifest& manifest) { return blake3_hex(encode_manifest(manifest)); }

Result<void> verify_manifest_cid(const ShareManifest& manifest, std::string_view expected) {
  const std::string computed = compute_manifest_cid(manifest);
  // Plain string comparison: an upper-case or space-padded expected value fails.
  if (computed != expected) {
    return fail(ErrorKind::Unavailable,
                "manifest integrity check failed: expected CID " + std::string(expected) + ", got " + computed);
  }
  return {};
}

std::string compute_password_hash(std::string_view password) { return blake3_hex(as_bytes(password)); }

Result<ShareManifest> decode_manifest(ByteView bytes) {
  CborReader r(bytes);
  // Manifest files may use byte-string keys; no size limit applies here, and bytes after the map
  // are not checked.
  return read_manifest(r, true);
}

// ---- JSON -------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ShareManifest& m) {
  // ordered_json keeps insertion order, so the keys come out in field order; the assignment also
  // drops whatever `j` held before.
  j = nlohmann::ordered_json::object();
  j["version"] = m.version;
  j["share_id"] = m.share_id;
  j["content_type"] = m.content_type;
  j["chunk_size"] = m.chunk_size;
  j["file_size"] = m.file_size;
  j["chunk_count"] = m.chunk_count;
  j["cipher"] = m.cipher;
  j["kdf"] = m.kdf;
  j["kdf_salt"] = m.kdf_salt;
  j["wrapped_file_key"] = m.wrapped_file_key;
  j["content_nonce_seed"] = m.content_nonce_seed;
  j["encrypted_file_name"] = m.encrypted_file_name;
  if (!m.chunk_cids.empty()) j["chunk_cids"] = m.chunk_cids;
  if (!m.file_hash.empty()) j["file_hash"] = m.file_hash;
  j["created_at_unix"] = m.created_at_unix;
  j["share_mode"] = m.share_mode;
}

Result<ShareManifest> manifest_from_json(const JsonValue& value) {
  auto obj = JsonObjectReader::open(value, "struct ShareManifest");
  if (!obj) return std::unexpected(obj.error());
  ShareManifest m;
  // Each required key goes through the object reader, which supplies the missing-key, type and
  // width errors.
  auto req = [&]<class T>(std::string_view key, T& out) -> Result<void> {
    auto v = obj->get<T>(key);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  VQ_TRY(req("version", m.version));
  VQ_TRY(req("share_id", m.share_id));
  VQ_TRY(req("content_type", m.content_type));
  VQ_TRY(req("chunk_size", m.chunk_size));
  VQ_TRY(req("file_size", m.file_size));
  VQ_TRY(req("chunk_count", m.chunk_count));
  VQ_TRY(req("cipher", m.cipher));
  VQ_TRY(req("kdf", m.kdf));
  VQ_TRY(req("kdf_salt", m.kdf_salt));
  VQ_TRY(req("wrapped_file_key", m.wrapped_file_key));
  VQ_TRY(req("content_nonce_seed", m.content_nonce_seed));
  VQ_TRY(req("encrypted_file_name", m.encrypted_file_name));
  // The optional fields default to empty when absent, matching the CBOR reader.
  auto cids = obj->get_or<std::vector<std::string>>("chunk_cids", {});
  if (!cids) return std::unexpected(cids.error());
  m.chunk_cids = std::move(*cids);
  auto hash = obj->get_or<std::string>("file_hash", {});
  if (!hash) return std::unexpected(hash.error());
  m.file_hash = std::move(*hash);
  VQ_TRY(req("created_at_unix", m.created_at_unix));
  VQ_TRY(req("share_mode", m.share_mode));
  return m;
}

// ---- manifest protocol bodies -----------------------------------------------

Bytes encode_get_manifest(const GetManifest& request) {
  CborWriter w;
  w.reserve(32 + request.cid.size() + request.password_hash.size());
  // Always two entries: an empty password hash is still written, as a zero-length text.
  w.map(2);
  w.text("cid");
  w.text(request.cid);
  w.text("password_hash");
  w.text(request.password_hash);
  return w.take();
}

Result<GetManifest> decode_get_manifest(ByteView body) {
  // The limit counts the whole body, including any bytes after the map.
  if (body.size() > kMaxManifestRequestBytes) {
    return fail("manifest request body exceeds " + std::to_string(kMaxManifestRequestBytes) + " bytes");
  }
  CborReader r(body);
  GetManifest out;
  bool has_cid = false, has_hash = false;
  // Protocol bodies accept only text keys.
  VQ_TRY(read_map(r, false, [&](const std::string& key) -> Result<void> {
    if (key == "cid" || key == "password_hash") {
      bool& seen = key == "cid" ? has_cid : has_hash;
      if (seen) return std::unexpected(duplicate_field(key));
      seen = true;
      auto v = r.read_text();
      if (!v) return std::unexpected(v.error());
      (key == "cid" ? out.cid : out.password_hash) = std::move(*v);
      return {};
    }
    return r.skip();
  }));
  // `password_hash` may be absent and then stays empty.
  if (!has_cid) return std::unexpected(missing_field("cid"));
  return out;
}

Bytes encode_manifest_response(const ManifestResponse& response) {
  CborWriter w;
  w.reserve(64 + response.cid.size() + (response.manifest ? encoded_size_hint(*response.manifest) : 0) +
            (response.error ? response.error->size() : 0));
  // Always three entries; an absent manifest or error is written as CBOR null.
  w.map(3);
  w.text("cid");
  w.text(response.cid);
  w.text("manifest");
  if (response.manifest) {
    write_manifest(w, *response.manifest);
  } else {
    w.null();
  }
  w.text("error");
  if (response.error) {
    w.text(*response.error);
  } else {
    w.null();
  }
  return w.take();
}

Result<ManifestResponse> decode_manifest_response(ByteView body) {
  if (body.size() > kMaxManifestResponseBytes) {
    return fail("manifest response body exceeds " + std::to_string(kMaxManifestResponseBytes) + " bytes");
  }
  CborReader r(body);
  ManifestResponse out;
  bool has_cid = false, has_manifest = false, has_error = false;
  VQ_TRY(read_map(r, false, [&](const std::string& key) -> Result<void> {
    if (key == "cid") {
      if (has_cid) return std::unexpected(duplicate_field(key));
      has_cid = true;
      auto v = r.read_text();
      if (!v) return std::unexpected(v.error());
      out.cid = std::move(*v);
      return {};
    }
    if (key == "manifest" || key == "error") {
      bool& seen = key == "manifest" ? has_manifest : has_error;
      if (seen) return std::unexpected(duplicate_field(key));
      seen = true;
      // A null value counts as present for duplicate detection but leaves the optional empty, the
      // same as an absent key.
      auto null = r.next_is_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return r.read_null();
      if (key == "error") {
        auto v = r.read_text();
        if (!v) return std::unexpected(v.error());
        out.error = std::move(*v);
        return {};
      }
      // The nested manifest shares this reader, so its levels add to the depth already used, and
      // its keys must be text.
      auto m = read_manifest(r, false);
      if (!m) return std::unexpected(m.error());
      out.manifest = std::move(*m);
      return {};
    }
    return r.skip();
  }));
  if (!has_cid) return std::unexpected(missing_field("cid"));
  return out;
}

// ---- debugging text ---------------------------------------------------------

std::string debug_text(const ShareManifest& m) {
  // Unlike the encodings, always prints `chunk_cids` and `file_hash`, even when empty.
  std::string out = "ShareManifest { ";
  auto text = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    debug_string(out, value);
    out += ", ";
  };
  auto number = [&](std::string_view name, std::uint64_t value) {
    out.append(name).append(": ").append(std::to_string(value)).append(", ");
  };
  number("version", m.version);
  text("share_id", m.share_id);
  text("content_type", m.content_type);
  number("chunk_size", m.chunk_size);
  number("file_size", m.file_size);
  number("chunk_count", m.chunk_count);
  text("cipher", m.cipher);
  text("kdf", m.kdf);
  text("kdf_salt", m.kdf_salt);
  text("wrapped_file_key", m.wrapped_file_key);
  text("content_nonce_seed", m.content_nonce_seed);
  text("encrypted_file_name", m.encrypted_file_name);
  out += "chunk_cids: [";
  for (std::size_t i = 0; i < m.chunk_cids.size(); ++i) {
    if (i) out += ", ";
    debug_string(out, m.chunk_cids[i]);
  }
  out += "], ";
  text("file_hash", m.file_hash);
  number("created_at_unix", m.created_at_unix);
  // The last field is written by hand because it has no trailing comma.
  out += "share_mode: ";
  debug_string(out, m.share_mode);
  out += " }";
  return out;
}

std::string debug_text(const ManifestResponse& response) {
  std::string out = "ManifestResponse { cid: ";
  debug_string(out, response.cid);
  out += ", manifest: ";
  out += response.manifest ? "Some(" + debug_text(*response.manifest) + ")" : "None";
  out += ", error: ";
  if (response.error) {
    out += "Some(";
    debug_string(out, *response.error);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace velquin
