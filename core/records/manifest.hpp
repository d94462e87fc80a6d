// The manifest record that describes a share, the two messages of the
// manifest protocol ("/velquin/manifest/1"), their encodings and the hashes
// built on them.
//
// Share identifier ("cid"): lower-case hex of the BLAKE3 digest of
// `encode_manifest`'s bytes (64 characters; not a multiformats CID).
// Password hash: lower-case hex of the BLAKE3 digest of the password's UTF-8
// bytes exactly as given.
//
// Canonical CBOR of a manifest: one definite map of 14, 15 or 16 entries
// (0xAE, 0xAF, 0xB0), keys as text strings in the field order below (not the
// sorted order), shortest-form heads, no tags, no floats, no indefinite
// lengths. `chunk_cids` and `file_hash` are left out when empty, in every
// encoding, and read back as empty when absent.
//
// Readers (CBOR file, CBOR message bodies, JSON) accept keys in any order,
// skip unknown keys with their values, refuse a repeated key ("duplicate field
// `x`") and a missing required key ("missing field `x`"), enforce the integer
// widths, and never check the fixed values (`version`, `content_type`,
// `cipher`, `kdf`, `share_mode`). Decoding and encoding again gives the same
// bytes. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "base/utils.hpp"

namespace velquin {

// The values the system writes into the fixed fields.
inline constexpr std::uint8_t kManifestVersion = 1;
inline constexpr std::string_view kContentTypeSingleFile = "single_file";
inline constexpr std::string_view kCipherAes256Gcm = "AES-256-GCM";
inline constexpr std::string_view kKdfArgon2id = "Argon2id";
inline constexpr std::string_view kShareModeOnlineSenderOnly = "online_sender_only";

inline constexpr std::string_view kManifestProtocol = "/velquin/manifest/1";
// Body limits of the manifest protocol's codec, in bytes.
inline constexpr std::size_t kMaxManifestRequestBytes = 1048576;    // 1 MiB
inline constexpr std::size_t kMaxManifestResponseBytes = 10485760;  // 10 MiB

// Fields in encoding order; the order is part of every encoding.
struct ShareManifest {
  std::uint8_t version = kManifestVersion;
  std::string share_id;          // UUID v4, hyphenated lower case
  std::string content_type;      // "single_file"
  std::uint32_t chunk_size = 0;  // bytes per chunk; the last chunk may be shorter
  std::uint64_t file_size = 0;   // plain file size in bytes
  std::uint64_t chunk_count = 0;
  std::string cipher;                   // "AES-256-GCM"
  std::string kdf;                      // "Argon2id"
  std::string kdf_salt;                 // base64, 16 bytes
  std::string wrapped_file_key;         // base64, nonce || encrypted key || tag
  std::string content_nonce_seed;       // base64, 16 bytes
  std::string encrypted_file_name;      // base64, nonce || encrypted name || tag
  std::vector<std::string> chunk_cids;  // optional: chunk identifiers in chunk order
  std::string file_hash;                // optional: BLAKE3 hex of the plain file
  std::uint64_t created_at_unix = 0;
  std::string share_mode;  // "online_sender_only"

  friend bool operator==(const ShareManifest&, const ShareManifest&) = default;
};

// The manifest request.
struct GetManifest {
  std::string cid;
  std::string password_hash;  // empty when absent

  friend bool operator==(const GetManifest&, const GetManifest&) = default;
};

// The manifest answer: the serving side fills exactly one of `manifest` and `error`.
struct ManifestResponse {
  std::string cid;
  std::optional<ShareManifest> manifest;
  std::optional<std::string> error;

  friend bool operator==(const ManifestResponse&, const ManifestResponse&) = default;
};

// ---- canonical encoding and hashes ------------------------------------------

// The canonical CBOR bytes; never fails.
[[nodiscard]] Bytes encode_manifest(const ShareManifest& manifest);
// The share identifier of `manifest`.
[[nodiscard]] std::string compute_manifest_cid(const ShareManifest& manifest);
// Errors: "manifest integrity check failed: expected CID {expected}, got {computed}"
// (byte-for-byte comparison: no trimming, no case folding), of kind
// Unavailable: whoever sent it cannot serve that share, another may.
[[nodiscard]] Result<void> verify_manifest_cid(const ShareManifest& manifest, std::string_view expected);
[[nodiscard]] std::string compute_password_hash(std::string_view password);

// ---- manifest files ---------------------------------------------------------

// Reads a manifest file: one map, definite or indefinite, tags in front
// skipped, text or byte-string keys; bytes after the map are not looked at.
[[nodiscard]] Result<ShareManifest> decode_manifest(ByteView bytes);

// ---- JSON -------------------------------------------------------------------

// Compact object, keys in field order, `chunk_cids`/`file_hash` left out when
// empty. Texts are written as they are: every text of a manifest read by this
// module is valid UTF-8.
void to_json(nlohmann::ordered_json& j, const ShareManifest& manifest);
// Errors: the JSON reader's texts ("missing field `x` at line L column C", ...).
[[nodiscard]] Result<ShareManifest> manifest_from_json(const JsonValue& value);

// ---- manifest protocol bodies -----------------------------------------------

// {"cid": text, "password_hash": text}, the hash written even when empty.
[[nodiscard]] Bytes encode_get_manifest(const GetManifest& request);
// Bytes after the body's one item are not looked at, as for manifest files.
// Errors: a body over kMaxManifestRequestBytes; malformed CBOR; "missing field `cid`".
[[nodiscard]] Result<GetManifest> decode_get_manifest(ByteView body);

// {"cid": text, "manifest": canonical manifest map or null, "error": text or null}.
[[nodiscard]] Bytes encode_manifest_response(const ManifestResponse& response);
// Errors: a body over kMaxManifestResponseBytes; malformed CBOR; "missing field
// `cid`"; inside `manifest` the keys must be text strings.
[[nodiscard]] Result<ManifestResponse> decode_manifest_response(ByteView body);

// ---- debugging text ---------------------------------------------------------

// `ShareManifest { version: 1, share_id: "…", …, chunk_cids: ["…"], … }`
std::string debug_text(const ShareManifest& manifest);
// `ManifestResponse { cid: "…", manifest: Some(ShareManifest { … }), error: None }`
std::string debug_text(const ManifestResponse& response);

}  // namespace velquin
