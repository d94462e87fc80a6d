/*
 * Share bookkeeping: state names, the chunk directory and manifest file of a share, chunk counts,
 * JSON for summaries, states and downloaders, and the ShareStore methods over the shares,
 * share_secrets and share_downloads tables. ShareStore runs SQL on database.connection and finds
 * files through layout. Its share_progress_ map holds live chunk counters for preparing shares;
 * entries are erased when a share is marked failed or deleted. State changes are conditional
 * UPDATEs: a changed-row count of zero means nothing happened, and a change returns the share's
 * cid. Deletion removes the rows first, then the files, through a list of FileRemoval entries.
 */
#include "core/share/share.hpp"

#include <array>
#include <system_error>

#include "core/share/share_store.hpp"
#include "core/records/record_json.hpp"
#include "base/fd.hpp"
#include "base/utils.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace fs = std::filesystem;

namespace {
// The order must match the ShareState enumerators. to_string indexes this array by enumerator
// value, and parse_share_state casts the index of a match back to a ShareState.
constexpr std::array<std::string_view, 4> kStateNames = {"preparing", "active", "revoked", "error"};
}

std::string_view to_string(ShareState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// An exact, case-sensitive comparison, so "Active" is an unknown state.
Result<ShareState> parse_share_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<ShareState>(i);
  }
  return fail("unknown share state " + std::string(text));
}

// Only a canonical UUID yields a path. A share row with any other id gets an error here, not a
// directory name.
Result<fs::path> share_chunks_path(const HomeLayout& layout, std::string_view share_id) {
  if (!is_canonical_uuid(share_id))
    return fail(ErrorKind::InvalidArgument, "invalid share id " + std::string(share_id));
  return layout.chunks_dir / std::string(share_id);
}

Result<fs::path> share_manifest_path(const HomeLayout& layout, std::string_view share_id) {
  if (!is_canonical_uuid(share_id))
    return fail(ErrorKind::InvalidArgument, "invalid share id " + std::string(share_id));
  return layout.shares_dir / (std::string(share_id) + ".manifest.cbor");
}

// Rounds up. A 10485760-byte file in 4194304-byte chunks gives 2 full chunks plus 1 for the
// 2097152-byte remainder, so 3. A zero chunk size gives 0 instead of dividing by zero.
std::uint64_t chunk_count_for(std::uint64_t file_size, std::uint64_t chunk_size) {
  if (file_size == 0 || chunk_size == 0) return 0;
  return file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
}

// ---- JSON ---------------------------------------------------------------------

Result<nlohmann::ordered_json> path_to_json(const fs::path& path) {
  // The native path string is raw bytes. It is checked here, because nlohmann's dump would throw
  // on invalid UTF-8.
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  return nlohmann::ordered_json(text);
}

nlohmann::ordered_json to_json(ShareState state) { return std::string(to_string(state)); }

// The only failure is a source path that is not valid UTF-8. An absent last_error becomes JSON
// null.
Result<nlohmann::ordered_json> to_json(const ShareSummary& s) {
  auto source = path_to_json(s.source_path);
  if (!source) return std::unexpected(source.error());
  nlohmann::ordered_json j;
  j["share_id"] = s.share_id;
  j["cid"] = s.cid;
  j["status"] = to_json(s.status);
  j["file_size"] = s.file_size;
  j["chunk_count"] = s.chunk_count;
  j["processed_chunks"] = s.processed_chunks;
  j["source_path"] = std::move(*source);
  j["last_error"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json();
  j["download_count"] = s.download_count;
  j["created_at_unix"] = s.created_at_unix;
  return j;
}

nlohmann::ordered_json to_json(const ShareDownloader& d) {
  nlohmann::ordered_json j;
  j["peer_id"] = d.peer_id;
  j["download_count"] = d.download_count;
  j["first_seen_unix"] = d.first_seen_unix;
  j["last_seen_unix"] = d.last_seen_unix;
  return j;
}

// Accepts a plain string ("active") or a one-member object with a null value ({"active": null}).
// An unknown name is reported with its position in the input.
Result<ShareState> JsonTraits<ShareState>::get(const JsonValue& v) {
  const std::string* name = nullptr;
  if (v.kind == JsonValue::Kind::String) {
    name = &v.text;
  } else if (v.kind == JsonValue::Kind::Object && v.members.size() == 1 &&
             v.members[0].second.kind == JsonValue::Kind::Null) {
    name = &v.members[0].first;  // {"active": null}
  } else {
    return std::unexpected(json_type_error(v, "enum ShareState"));
  }
  auto state = parse_share_state(*name);
  if (!state) {
    return fail("unknown variant `" + *name + "`, expected one of `preparing`, `active`, `revoked`, `error`" +
                json_position(v.line, v.column));
  }
  return *state;
}

// The indices passed to get refer to positions in kFields. last_error is read with get_optional,
// so null is allowed there. The first field that fails ends the read with that field's error.
Result<ShareSummary> JsonTraits<ShareSummary>::get(const JsonValue& v) {
  static constexpr std::string_view kFields[] = {
      "share_id",         "cid",         "status",     "file_size",      "chunk_count",
      "processed_chunks", "source_path", "last_error", "download_count", "created_at_unix"};
  auto r = RecordReader::open(v, "struct ShareSummary", kFields);
  if (!r) return std::unexpected(r.error());
  ShareSummary s;
  auto share_id = r->get<std::string>(0);
  if (!share_id) return std::unexpected(share_id.error());
  auto cid = r->get<std::string>(1);
  if (!cid) return std::unexpected(cid.error());
  auto status = r->get<ShareState>(2);
  if (!status) return std::unexpected(status.error());
  auto file_size = r->get<std::uint64_t>(3);
  if (!file_size) return std::unexpected(file_size.error());
  auto chunk_count = r->get<std::uint64_t>(4);
  if (!chunk_count) return std::unexpected(chunk_count.error());
  auto processed = r->get<std::uint64_t>(5);
  if (!processed) return std::unexpected(processed.error());
  auto source = r->get<std::string>(6);
  if (!source) return std::unexpected(source.error());
  auto last_error = r->get_optional<std::string>(7);
  if (!last_error) return std::unexpected(last_error.error());
  auto downloads = r->get<std::uint64_t>(8);
  if (!downloads) return std::unexpected(downloads.error());
  auto created = r->get<std::uint64_t>(9);
  if (!created) return std::unexpected(created.error());
  return ShareSummary{
      std::move(*share_id),         std::move(*cid),        *status,    *file_size, *chunk_count, *processed,
      fs::path(std::move(*source)), std::move(*last_error), *downloads, *created};
}

// ---- management -----------------------------------------------------------------

namespace {

// Entries of a directory, 0 when it cannot be listed; unreadable entries count.
std::uint64_t count_entries(const fs::path& dir) {
  // Serves as progress for a preparing share that has no live counter. A directory that cannot be
  // opened gives 0, and an iteration error stops the count.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
    if (ec) break;
  }
  return n;
}

// Finds a share of any status. A missing row gives an empty optional, not an error.
Result<std::optional<std::string>> select_cid(const SqliteConnection& db, const std::string& share_id) {
  auto st = db.prepare("SELECT cid FROM shares WHERE share_id = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(share_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto cid = st->get_text(0);
  if (!cid) return std::unexpected(cid.error());
  return std::optional<std::string>(std::move(*cid));
}

// The cid of a row that an UPDATE has just changed; its absence is a database error.
Result<std::optional<std::string>> changed_cid(const SqliteConnection& db, const std::string& share_id) {
  // Called right after an UPDATE changed this share's row. If the row cannot be found again, that
  // is reported as an internal error.
  auto cid = select_cid(db, share_id);
  if (!cid) return std::unexpected(cid.error());
  if (!*cid) return fail(ErrorKind::Internal, "Query returned no rows");
  return cid;
}

// Uses symlink_status, so a symlink whose target is gone still counts as present. An error while
// looking counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Newest shares first; shares with the same creation time are ordered by id, highest first.
// chunk_count is worked out from the size columns, not stored.
Result<std::vector<ShareSummary>> ShareStore::list_shares(FileAccess access) {
  auto st = database.connection.prepare(
      "SELECT share_id, cid, status, file_size, chunk_size, source_path, last_error, created_at_unix "
      "FROM shares ORDER BY created_at_unix DESC, id DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<ShareSummary> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto share_id = st->get_text(0);
    if (!share_id) return std::unexpected(share_id.error());
    auto cid = st->get_text(1);
    if (!cid) return std::unexpected(cid.error());
    auto status_text = st->get_text(2);
    if (!status_text) return std::unexpected(status_text.error());
    auto file_size = st->get_int(3);
    if (!file_size) return std::unexpected(file_size.error());
    auto chunk_size = st->get_int(4);
    if (!chunk_size) return std::unexpected(chunk_size.error());
    auto source = st->get_text(5);
    if (!source) return std::unexpected(source.error());
    auto last_error = st->get_text_opt(6);
    if (!last_error) return std::unexpected(last_error.error());
    auto created = st->get_int(7);
    if (!created) return std::unexpected(created.error());
    auto status = parse_share_state(*status_text);
    if (!status) return std::unexpected(status.error());

    ShareSummary s;
    s.share_id = std::move(*share_id);
    s.cid = std::move(*cid);
    s.status = *status;
    s.file_size = static_cast<std::uint64_t>(*file_size);
    s.chunk_count = chunk_count_for(s.file_size, static_cast<std::uint64_t>(*chunk_size));
    // Only preparing shares have partial progress. A live counter is used when there is one.
    // Otherwise, with FileAccess::None, the call fails with operation_would_block rather than list
    // a directory; with file access the chunk files on disk are counted. Every other state reports
    // all chunks as processed.
    if (s.status == ShareState::Preparing) {
      if (const auto progress = share_progress_.find(s.share_id); progress != share_progress_.end()) {
        s.processed_chunks = progress->second->load(std::memory_order_relaxed);
      } else if (access == FileAccess::None) {
        return std::unexpected(ContextError("share " + s.share_id + " must be counted from its files",
                                            std::make_error_code(std::errc::operation_would_block)));
      } else {
        auto dir = share_chunks_path(layout, s.share_id);
        s.processed_chunks = dir ? count_entries(*dir) : 0;
      }
    } else {
      s.processed_chunks = s.chunk_count;
    }
    s.source_path = fs::path(std::move(*source));
    s.last_error = std::move(*last_error);
    // share_downloads holds one row per (share_id, peer_id), as its ON CONFLICT clause requires.
    // This count is therefore the number of distinct peers, and a failed count becomes 0.
    auto count = get_share_download_count(s.share_id);
    s.download_count = count ? static_cast<std::uint64_t>(*count) : 0;
    s.created_at_unix = static_cast<std::uint64_t>(*created);
    out.push_back(std::move(s));
  }
  return out;
}

// Sets the error whatever the current status. The progress counter is dropped before the UPDATE,
// so it is gone even if the UPDATE fails.
Result<void> ShareStore::mark_share_error(const std::string& share_id, const std::string& message) {
  share_progress_.erase(share_id);
  VQ_TRY(database.connection.execute("UPDATE shares SET status = ?1, last_error = ?2 WHERE share_id = ?3",
                                     to_string(ShareState::Error), message, share_id));
  return {};
}

// Changes only a preparing share and returns whether it did. The counter is erased after a
// successful UPDATE whether or not a row changed.
Result<bool> ShareStore::mark_preparing_share_error(const std::string& share_id, const std::string& message) {
  auto changed =
      database.connection.execute("UPDATE shares SET status = ?1, last_error = ?2 WHERE share_id = ?3 AND status = ?4",
                                  to_string(ShareState::Error), message, share_id, to_string(ShareState::Preparing));
  if (!changed) return std::unexpected(changed.error());
  share_progress_.erase(share_id);
  return *changed != 0;
}

// An already revoked or unknown share gives an empty optional and no error. Otherwise the result
// is the revoked share's cid.
Result<std::optional<std::string>> ShareStore::revoke_share(const std::string& share_id) {
  auto changed = database.connection.execute("UPDATE shares SET status = ?1 WHERE share_id = ?2 AND status != ?1",
                                             to_string(ShareState::Revoked), share_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<std::string>{};
  return changed_cid(database.connection, share_id);
}

// Both the manifest file and the chunk directory must still exist, so an id that is not a UUID
// fails here too. Only a revoked share moves back to active; any other status gives an empty
// optional.
Result<std::optional<std::string>> ShareStore::reactivate_share(const std::string& share_id) {
  auto manifest = share_manifest_path(layout, share_id);
  auto chunks = share_chunks_path(layout, share_id);
  if (!manifest || !chunks || !entry_exists(*manifest) || !entry_exists(*chunks)) {
    return fail(ErrorKind::NotFound, "cannot reactivate: share data has been deleted");
  }
  auto changed = database.connection.execute("UPDATE shares SET status = ?1 WHERE share_id = ?2 AND status = ?3",
                                             to_string(ShareState::Active), share_id, to_string(ShareState::Revoked));
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<std::string>{};
  return changed_cid(database.connection, share_id);
}

// Deletes the rows, then removes the share's files at once. A file that fails to be removed turns
// into the returned error, although the rows are already gone.
Result<std::optional<std::string>> ShareStore::delete_share(const std::string& share_id) {
  std::vector<FileRemoval> orphaned;
  auto cid = delete_share(share_id, orphaned);
  if (!cid) return cid;
  VQ_TRY(remove_files(orphaned));
  return cid;
}

// An unknown share deletes nothing and returns the empty optional. Secrets are deleted before the
// share row. The files are only queued in `orphaned`, the manifest as a single file and the chunks
// as a whole directory, and the caller removes them.
Result<std::optional<std::string>> ShareStore::delete_share(const std::string& share_id,
                                                            std::vector<FileRemoval>& orphaned) {
  auto cid = select_cid(database.connection, share_id);
  if (!cid) return std::unexpected(cid.error());
  if (!*cid) return cid;
  VQ_TRY(database.connection.execute("DELETE FROM share_secrets WHERE share_id = ?1", share_id));
  VQ_TRY(database.connection.execute("DELETE FROM shares WHERE share_id = ?1", share_id));
  share_progress_.erase(share_id);

  // A row whose id is not one this node made has no files of ours: nothing is removed.
  auto manifest = share_manifest_path(layout, share_id);
  auto chunks = share_chunks_path(layout, share_id);
  if (!manifest || !chunks) return cid;
  orphaned.push_back(
      FileRemoval{*manifest, false, "failed to remove manifest for deleted share " + manifest->string()});
  orphaned.push_back(FileRemoval{*chunks, true, "failed to remove chunks dir for deleted share " + chunks->string()});
  return cid;
}

// Only an active share that has a share_secrets row yields a tag, and an empty stored tag counts
// as no tag.
Result<std::optional<std::string>> ShareStore::get_share_auth_tag(const std::string& cid) {
  auto st = database.connection.prepare(
      "SELECT s.share_id, k.auth_tag FROM shares s JOIN share_secrets k ON k.share_id = s.share_id "
      "WHERE s.cid = ?1 AND s.status = ?2");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(cid, to_string(ShareState::Active)));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto tag = st->get_text(1);
  if (!tag) return std::unexpected(tag.error());
  if (tag->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*tag));
}

// Resolves a cid to a share only while that share is active; revoked, preparing and failed shares
// give an empty optional.
Result<std::optional<std::string>> ShareStore::get_share_id_by_cid(const std::string& cid) {
  auto st = database.connection.prepare("SELECT share_id FROM shares WHERE cid = ?1 AND status = ?2");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(cid, to_string(ShareState::Active)));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto id = st->get_text(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

// Removes the chunk directory, then the manifest file, then temporary files of interrupted atomic
// writes of this manifest. Files that are already missing are not errors. An id that is not a UUID
// removes nothing.
Result<void> remove_partial_share_files(const HomeLayout& layout, const std::string& share_id) {
  auto chunks = share_chunks_path(layout, share_id);
  auto manifest = share_manifest_path(layout, share_id);
  if (!chunks || !manifest) return {};
  std::error_code ec;
  fs::remove_all(*chunks, ec);
  if (ec) return std::unexpected(os_error(ec).context("failed to remove chunks dir " + chunks->string()));
  fs::remove(*manifest, ec);
  if (ec) return std::unexpected(os_error(ec).context("failed to remove manifest " + manifest->string()));
  std::string tmp_prefix = manifest->filename().string();  // ".{name}.tmp-", as write_file_atomic names it
  tmp_prefix.insert(0, 1, '.');
  tmp_prefix.append(".tmp-");
  // Errors while listing or removing temporary files end the loop silently. Only the first two
  // removals can fail the call.
  for (fs::directory_iterator it(layout.shares_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(tmp_prefix)) fs::remove(it->path(), ec);
  }
  return {};
}

Result<fs::path> ShareStore::get_share_chunks_dir(const std::string& share_id) const {
  return share_chunks_path(layout, share_id);
}

// The first download by a peer inserts a count of 1 with first and last seen both set to now. Each
// later one raises the count and moves only last_seen_unix.
Result<void> ShareStore::record_share_download(const std::string& share_id, const std::string& peer_id) {
  const auto now = static_cast<std::int64_t>(now_unix());
  VQ_TRY(database.connection.execute(
      "INSERT INTO share_downloads (share_id, peer_id, download_count, first_seen_unix, last_seen_unix) "
      "VALUES (?1, ?2, 1, ?3, ?3) "
      "ON CONFLICT(share_id, peer_id) DO UPDATE SET download_count = download_count + 1, last_seen_unix = ?3",
      share_id, peer_id, now));
  return {};
}

// The peers that last downloaded most recently come first; each row carries that peer's download
// count.
Result<std::vector<ShareDownloader>> ShareStore::list_share_downloaders(const std::string& share_id) {
  auto st = database.connection.prepare(
      "SELECT peer_id, download_count, first_seen_unix, last_seen_unix FROM share_downloads "
      "WHERE share_id = ?1 ORDER BY last_seen_unix DESC");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(share_id));
  std::vector<ShareDownloader> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto peer = st->get_text(0);
    if (!peer) return std::unexpected(peer.error());
    auto count = st->get_int(1);
    if (!count) return std::unexpected(count.error());
    auto first = st->get_int(2);
    if (!first) return std::unexpected(first.error());
    auto last = st->get_int(3);
    if (!last) return std::unexpected(last.error());
    out.push_back(ShareDownloader{std::move(*peer), *count, *first, *last});
  }
  return out;
}

// Counts rows, which is the number of distinct peers, not the sum of their download counts. An
// unknown share counts 0.
Result<std::int64_t> ShareStore::get_share_download_count(const std::string& share_id) {
  auto st = database.connection.prepare("SELECT COUNT(*) FROM share_downloads WHERE share_id = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(share_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return st->get_int(0);
}

}  // namespace velquin
