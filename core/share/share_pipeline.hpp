// Share creation: one local file becomes an active encrypted share in three
// steps, of which the slow middle one runs without the runtime lock.
//
//   // the first step is itself three, its file checks and key derivation (Argon2id) without the lock:
//   auto draft = draft_share(layout, path);                      // no lock
//   auto sealed = seal_share_draft(std::move(*draft));           // no lock
//   auto prepared = shares.commit_prepared_share(std::move(*sealed));  // lock held: rows in "preparing"
//   auto finalized = finalize_share_blocking(std::move(*prepared), pool, stop);  // blocking pool, no lock
//   auto created = shares.activate_share(std::move(*finalized), orphaned);  // lock held: "active"
//   // or, when finalizing failed: shares.mark_share_error(share_id, error.what())
//
// Files: chunks/{share_id}/{index}.bin (encrypted chunks, plain length + 16
// bytes) and shares/{share_id}.manifest.cbor (exactly encode_manifest's bytes,
// written atomically), so BLAKE3 of the manifest file is the share's cid.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto/crypto.hpp"
#include "base/error.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/manifest.hpp"
#include "core/share/share_chunks.hpp"
#include "core/store/storage.hpp"

namespace velquin {

// A share about to be prepared: its source file checked and measured, its id
// and directories chosen; no key yet, nothing stored.
struct ShareDraft {
  std::string share_id;
  std::filesystem::path source_path;  // canonical
  std::filesystem::path share_chunks_dir;
  std::filesystem::path shares_dir;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t created_at_unix = 0;
};

struct PreparedShare {
  std::string share_id;
  std::string password;               // the plain access password
  std::filesystem::path source_path;  // canonical
  FileKey file_key;
  std::string kdf_salt;
  std::string wrapped_file_key;
  std::string content_nonce_seed;
  std::string encrypted_file_name;
  std::filesystem::path share_chunks_dir;
  std::filesystem::path shares_dir;
  std::string cipher;
  std::string kdf;
  std::uint64_t file_size = 0;  // as measured when prepared
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t created_at_unix = 0;
  // Chunk files written so far by the pass (finalize_share_blocking); set by
  // AppRuntime::commit_prepared_share, which reads it for list_shares.
  std::shared_ptr<std::atomic<std::uint64_t>> chunks_written;
};

struct FinalizedShare {
  std::string share_id;
  std::string cid;
  std::string password;
  std::filesystem::path source_path;
  std::filesystem::path manifest_path;
  ShareManifest manifest;
};

struct CreatedShare {
  std::string share_id;
  std::string cid;
  std::string access_password;
  std::filesystem::path source_path;
  std::filesystem::path manifest_path;
  ShareManifest manifest;
};

// The first step: checks the source file (canonical path, metadata, a
// regular file), measures it and picks the share id and directories; stores
// nothing. Errors: "failed to canonicalize source path {}", "failed to read
// metadata for {}", "source path is not a file: {}".
// Thread: any; needs no runtime lock. File-system calls: never on the event loop.
[[nodiscard]] Result<ShareDraft> draft_share(const HomeLayout& layout, const std::string& path);

// Makes the share's secrets: access password, file key, the key wrapped under
// the password (Argon2id), the encrypted file name and the nonce seed.
// Errors: the key wrap's and the name cipher's.
// Thread: any; needs no runtime lock. Heavy (Argon2id): never on the event loop.
[[nodiscard]] Result<PreparedShare> seal_share_draft(ShareDraft draft);

// Reads the file once (hash and chunks, on `pool`), builds and writes the
// manifest and computes the cid. The file must still have the size it had
// when prepared. A stop requested through `stop` (a service shutting down)
// ends the pass with "share cancelled" and writes no manifest; the caller
// marks the share failed as after any error (mark_share_error).
// Errors: those of compute_and_persist_chunks, the encoder's, "failed to write
// manifest {}". Chunk files written stay on disk after a failure.
// Thread: any; touches only the share's own chunk directory and manifest file.
[[nodiscard]] Result<FinalizedShare> finalize_share_blocking(PreparedShare prepared, SharePool& pool,
                                                             std::stop_token stop = {});

// Keys in field order; paths must be valid UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const CreatedShare& s);

// Object (all six keys required) or six-element array.
template <>
struct JsonTraits<CreatedShare> {
  static Result<CreatedShare> get(const JsonValue& v);
};

}  // namespace velquin
