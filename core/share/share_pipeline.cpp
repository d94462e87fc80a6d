/*
 * Turns one local file into an encrypted, content-addressed share in stages, each taking the
 * previous stage's struct by move. draft_share checks and measures the file and picks the id and
 * chunk layout. seal_share_draft adds the password, the file key, the wrapped key, the encrypted
 * name and the nonce seed. ShareStore::commit_prepared_share stores the row as preparing, with its
 * key, in one transaction. finalize_share_blocking chunks the file, writes the manifest and takes
 * the cid from its bytes. ShareStore::activate_share flips the row to active only if it is still
 * preparing; the chunk counter created at commit is shared with the pass until then.
 */
#include "base/path_text.hpp"
#include "core/share/share_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/share/share_store.hpp"
#include "core/crypto/blake3.hpp"
#include "core/records/record_json.hpp"
#include "core/share/share.hpp"
#include "base/fd.hpp"
#include "base/utils.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace fs = std::filesystem;

Result<ShareDraft> draft_share(const HomeLayout& layout, const std::string& path) {
  // The text check runs before any file-system call, so a path refused here never reaches
  // canonical.
  VQ_TRY(check_path_text("path", path));
  std::error_code ec;
  // canonical resolves symlinks and fails when the path does not exist; the error_code overload
  // turns that into a Result instead of an exception. A symlink therefore yields its target's
  // path.
  const fs::path canonical = fs::canonical(path, ec);
  // The path is the request's: a file that is not there to share is its fault.
  const auto refused = [](ContextError e) {
    // All three refusals below are tagged InvalidArgument; an error from share_chunks_path further
    // down keeps its own kind.
    return std::unexpected(std::move(e).with_kind(ErrorKind::InvalidArgument));
  };
  if (ec) return refused(os_error(ec).context("failed to canonicalize source path " + path));
  struct stat st {};
  // stat runs on the already resolved path, and errno is read right after the failing call, before
  // anything else can overwrite it.
  if (::stat(canonical.c_str(), &st) != 0) {
    return refused(os_error(errno).context("failed to read metadata for " + canonical.string()));
  }
  // Directories and other non-regular files are refused with the canonical path in the message.
  if (!S_ISREG(st.st_mode)) return refused(ContextError("source path is not a file: " + canonical.string()));

  ShareDraft d;
  d.share_id = uuid_v4();
  d.created_at_unix = now_unix();
  d.source_path = canonical;
  // The size is measured once here; the chunk pass later checks that the file still has exactly
  // this many bytes.
  d.file_size = static_cast<std::uint64_t>(st.st_size);
  // Every share is cut into 4 MiB chunks. The configured chunk size is not
  // read: loading clamps it to 4..10 MiB, so the smaller of it and 4 MiB is
  // always 4 MiB.
  d.chunk_size = kShareChunkSize;
  // Worked values from the tests: 0 bytes gives 0 chunks, 4 MiB gives 1 chunk, and 4 MiB + 1 gives
  // 2 chunks.
  d.chunk_count = chunk_count_for(d.file_size, d.chunk_size);
  // Only the path is computed; the directory itself is created later by the chunk pass.
  auto chunks = share_chunks_path(layout, d.share_id);
  if (!chunks) return std::unexpected(chunks.error());
  d.share_chunks_dir = std::move(*chunks);
  d.shares_dir = layout.shares_dir;
  return d;
}

Result<PreparedShare> seal_share_draft(ShareDraft d) {
  PreparedShare p;
  p.share_id = std::move(d.share_id);
  p.created_at_unix = d.created_at_unix;
  p.source_path = std::move(d.source_path);
  p.file_size = d.file_size;
  p.chunk_size = d.chunk_size;
  p.chunk_count = d.chunk_count;
  p.cipher = kCipherAes256Gcm;
  p.kdf = kKdfArgon2id;

  // The password and file key are fresh random values. Wrapping runs the KDF, which is why this
  // step stays off the event loop.
  p.password = generate_share_password();
  p.file_key = generate_file_key();
  // If wrapping fails, nothing else is produced. The salt and wrapped key go into the manifest so
  // that a holder of the password can recover the key.
  auto wrapped = wrap_file_key(p.password, p.file_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  p.kdf_salt = std::move(wrapped->kdf_salt);
  p.wrapped_file_key = std::move(wrapped->wrapped_file_key);

  const std::string name = p.source_path.filename().string();
  // The name comes from the canonical path, so a shared symlink is encrypted under its target's
  // name. A name that is not UTF-8 is replaced by the fixed "shared-file"; source_path keeps its
  // raw bytes.
  auto encrypted_name = encrypt_file_name(p.file_key, is_valid_utf8(name) ? name : std::string("shared-file"));
  if (!encrypted_name) return std::unexpected(encrypted_name.error());
  p.encrypted_file_name = std::move(*encrypted_name);
  // The seed is mixed with each chunk index when chunks are encrypted and decrypted; the tests see
  // it as a 22-character token.
  p.content_nonce_seed = random_token(16);
  p.share_chunks_dir = std::move(d.share_chunks_dir);
  p.shares_dir = std::move(d.shares_dir);
  return p;
}

Result<PreparedShare> ShareStore::commit_prepared_share(PreparedShare p) {
  // Only this hash of the password is stored (the tests check that it equals the password's
  // BLAKE3). The plain password leaves only in the returned struct.
  const std::string auth_tag = compute_password_hash(p.password);
  // The counter starts at 0. The chunk pass increments it, and share_progress_ holds the same
  // object so list_shares can show progress while the row is preparing.
  p.chunks_written = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto& db = database.connection;
  // The share and its key commit together (one sync of the log): a share
  // without its key could never be served.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The real cid is unknown until the manifest exists, so the row gets the placeholder
  // "preparing-{share_id}", which is unique per share. source_path goes through utf8_lossy, so
  // non-UTF-8 bytes are stored in lossy form.
  VQ_TRY(
      db.execute("INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, source_path, "
                 "created_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 p.share_id, std::string(kPreparingCidPrefix) + p.share_id, to_string(ShareState::Preparing),
                 p.file_size, p.chunk_size, 1, utf8_lossy(p.source_path.native()), p.created_at_unix));
  VQ_TRY(db.execute("INSERT INTO share_secrets (share_id, file_key, auth_tag, created_at_unix) VALUES (?1, ?2, ?3, ?4)",
                    p.share_id, p.file_key.view(), auth_tag, p.created_at_unix));
  VQ_TRY(tx->commit());
  // The counter is registered only after the commit succeeds, so a failed insert leaves no
  // progress entry.
  share_progress_[p.share_id] = p.chunks_written;
  return p;
}

Result<FinalizedShare> finalize_share_blocking(PreparedShare p, SharePool& pool, std::stop_token stop) {
  // The pass gets a raw pointer to the counter; p owns the shared_ptr until this function returns,
  // which keeps the counter alive for the whole pass.
  auto chunks =
      compute_and_persist_chunks(p.source_path, p.chunk_size, p.file_key, p.content_nonce_seed, p.share_chunks_dir,
                                 p.file_size, pool, std::move(stop), p.chunks_written.get());
  // A failed or stopped pass returns here, before any manifest is built or written.
  if (!chunks) return std::unexpected(chunks.error());

  ShareManifest m;
  m.version = kManifestVersion;
  m.share_id = p.share_id;
  m.content_type = kContentTypeSingleFile;
  // The narrowing is lossless because chunk_size is always the 4 MiB constant set in draft_share.
  m.chunk_size = static_cast<std::uint32_t>(p.chunk_size);
  // Size and chunk count are the ones the pass actually read, not the values measured at
  // preparation.
  m.file_size = chunks->file_size;
  m.chunk_count = chunks->chunk_cids.size();
  m.cipher = p.cipher;
  m.kdf = p.kdf;
  m.kdf_salt = p.kdf_salt;
  m.wrapped_file_key = p.wrapped_file_key;
  m.content_nonce_seed = p.content_nonce_seed;
  m.encrypted_file_name = p.encrypted_file_name;
  m.chunk_cids = std::move(chunks->chunk_cids);
  m.file_hash = std::move(chunks->file_hash);
  m.created_at_unix = p.created_at_unix;
  m.share_mode = kShareModeOnlineSenderOnly;

  const Bytes encoded = encode_manifest(m);
  // The cid is BLAKE3 of exactly the bytes written below, so hashing the manifest file on disk
  // gives the same cid.
  const std::string cid = blake3_hex(encoded);
  const fs::path manifest_path = p.shares_dir / (p.share_id + ".manifest.cbor");
  if (auto w = write_file_atomic(manifest_path, encoded); !w) {
    return std::unexpected(std::move(w.error()).context("failed to write manifest " + manifest_path.string()));
  }
  return FinalizedShare{std::move(p.share_id),    cid,           std::move(p.password),
                        std::move(p.source_path), manifest_path, std::move(m)};
}

Result<CreatedShare> ShareStore::activate_share(FinalizedShare f, std::vector<FileRemoval>& orphaned) {
  // The progress entry is dropped first, whatever the outcome: after this call the share is never
  // "preparing" on this pass's behalf.
  share_progress_.erase(f.share_id);
  // The status guard makes the update a compare-and-set; execute yields the number of rows
  // changed.
  auto changed =
      database.connection.execute("UPDATE shares SET cid = ?1, status = ?2 WHERE share_id = ?3 AND status = ?4", f.cid,
                                  to_string(ShareState::Active), f.share_id, to_string(ShareState::Preparing));
  if (!changed) return std::unexpected(changed.error());
  // Zero rows means the share is no longer preparing. A row still present in any state other than
  // revoked matches neither update below and is left as it is.
  if (*changed == 0) {
    // Revoked or deleted while its files were being made: it must not come back.
    auto st = database.connection.prepare("SELECT status FROM shares WHERE share_id = ?1");
    if (!st) return std::unexpected(st.error());
    VQ_TRY(st->bind_all(f.share_id));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A row exists, so the share was revoked rather than deleted.
    if (*row) {
      // A revoked share keeps its complete files; its real cid makes a later reactivation whole.
      VQ_TRY(database.connection.execute("UPDATE shares SET cid = ?1 WHERE share_id = ?2 AND status = ?3", f.cid,
                                         f.share_id, to_string(ShareState::Revoked)));
    } else {
      // Deleted: the files just written belong to nothing.
      if (auto dir = share_chunks_path(layout, f.share_id)) orphaned.push_back(FileRemoval{*dir, true, {}});
      if (auto manifest = share_manifest_path(layout, f.share_id)) {
        orphaned.push_back(FileRemoval{*manifest, false, {}});
      }
    }
    // Both branches fail, including the revoked one whose cid was just stored.
    return fail("share " + f.share_id + " was revoked or deleted while being prepared");
  }
  return CreatedShare{std::move(f.share_id),    std::move(f.cid),           std::move(f.password),
                      std::move(f.source_path), std::move(f.manifest_path), std::move(f.manifest)};
}

Result<nlohmann::ordered_json> to_json(const CreatedShare& s) {
  // path_to_json refuses paths that are not valid UTF-8, so a share with such a path cannot be
  // written as JSON.
  auto source = path_to_json(s.source_path);
  if (!source) return std::unexpected(source.error());
  auto manifest_path = path_to_json(s.manifest_path);
  if (!manifest_path) return std::unexpected(manifest_path.error());
  // ordered_json keeps insertion order, so the keys come out in the struct's field order.
  nlohmann::ordered_json j;
  j["share_id"] = s.share_id;
  j["cid"] = s.cid;
  j["access_password"] = s.access_password;
  j["source_path"] = std::move(*source);
  j["manifest_path"] = std::move(*manifest_path);
  to_json(j["manifest"], s.manifest);
  return j;
}

Result<CreatedShare> JsonTraits<CreatedShare>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {"share_id",    "cid",           "access_password",
                                                 "source_path", "manifest_path", "manifest"};
  // Field positions in kFields are the indices passed to get and find below. open accepts either
  // an object with these keys or an array in this order.
  auto r = RecordReader::open(v, "struct CreatedShare", kFields);
  if (!r) return std::unexpected(r.error());
  auto share_id = r->get<std::string>(0);
  if (!share_id) return std::unexpected(share_id.error());
  auto cid = r->get<std::string>(1);
  if (!cid) return std::unexpected(cid.error());
  auto password = r->get<std::string>(2);
  if (!password) return std::unexpected(password.error());
  auto source = r->get<std::string>(3);
  if (!source) return std::unexpected(source.error());
  auto manifest_path = r->get<std::string>(4);
  if (!manifest_path) return std::unexpected(manifest_path.error());
  // The manifest is not a plain value; it is fetched raw and decoded by manifest_from_json.
  // missing(5) builds the error that names the absent field.
  const JsonValue* manifest_value = r->find(5);
  if (!manifest_value) return std::unexpected(r->missing(5));
  auto manifest = manifest_from_json(*manifest_value);
  if (!manifest) return std::unexpected(manifest.error());
  return CreatedShare{std::move(*share_id),
                      std::move(*cid),
                      std::move(*password),
                      fs::path(std::move(*source)),
                      fs::path(std::move(*manifest_path)),
                      std::move(*manifest)};
}

}  // namespace velquin
