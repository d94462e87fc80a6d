// Download task rows: creation from a manifest, reading, listing, missing
// chunks, deletion and state updates.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/download/download_store.hpp"
#include "core/crypto/blake3.hpp"
#include "core/download/download_manifest.hpp"
#include "core/download/download_records.hpp"
#include "core/download/download_internal.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share_pipeline.hpp"
#include "base/fd.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace fs = std::filesystem;

std::string path_to_db_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool final_file_is_own(DownloadState status, const fs::path& temp_file_path) {
  // The final file is the task's own once its move has happened: the state
  // says so, or (the last state update having failed) the temporary file is gone.
  return status == DownloadState::Completed || (status == DownloadState::Verifying && !path_exists(temp_file_path));
}

Result<void> check_download_cid(const std::string& cid) {
  // The identifier names files (the cached manifest, the task's files): it
  // must be one plain path component.
  bool cid_ok = !cid.empty() && cid.size() <= 128 && cid != "." && cid != "..";
  for (unsigned char c : cid) cid_ok = cid_ok && c >= 0x20 && c != 0x7F && c != '/';
  if (!cid_ok) return fail(ErrorKind::InvalidArgument, "invalid CID " + cid);
  return {};
}

ContextError target_dir_error(const fs::path& target, ContextError cause) {
  // The reply shows the outermost text alone: it names the field and the
  // folder, and carries the system's text too.
  std::string text = "target_dir " + path_text_for_message(target.native()) + ": " + cause.what();
  return std::move(cause).context(std::move(text));
}

Result<void> check_target_directory(const fs::path& target) {
  auto accepts = check_directory_accepts_files(target);
  if (!accepts) {
    ContextError cause = std::move(accepts.error());
    std::string text =
        "target_dir " + path_text_for_message(target.native()) + " does not accept new files: " + cause.what();
    return std::unexpected(std::move(cause).context(std::move(text)));
  }
  return {};
}

Result<void> ready_target_directory(const fs::path& target) {
  VQ_TRY(check_path_text("target_dir", target.native()));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(target_dir_error(target, os_error(ec)));
  // create_directories reports success when a file stands where the directory should be.
  if (!fs::is_directory(target, ec)) return std::unexpected(target_dir_error(target, os_error(ENOTDIR)));
  return check_target_directory(target);
}

namespace {

// Whether two folder texts name one folder as written: "a/b", "a/./b" and
// "a/b/" do; a link or another spelling of the same folder does not, which
// costs at most a change of folder to where the task already is.
bool same_folder_text(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
  };
  return plain(a) == plain(b);
}

}  // namespace

Result<std::optional<fs::path>> DownloadStore::retarget_unwritten_task(std::int64_t task_id, DownloadState state,
                                                                       const fs::path& temp_file_path,
                                                                       const fs::path& final_file_path,
                                                                       const fs::path& target_directory) {
  // A task on its final move (or past it) has a file in the old folder.
  if (state == DownloadState::Verifying || state == DownloadState::Completed) return std::nullopt;
  if (path_exists(temp_file_path)) return std::nullopt;
  auto written = count_completed_chunks(database.connection, task_id);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written > 0) return std::nullopt;
  VQ_TRY(ready_target_directory(target_directory));
  // The name stays (the placeholder, or the one taken from the file's name);
  // a file that meanwhile has it in the new folder gets " (n)" at the move.
  fs::path final_path = target_directory / final_file_path.filename();
  forget_download_context(task_id);
  VQ_TRY(database.connection.execute(
      "UPDATE download_tasks SET target_directory = ?1, final_file_path = ?2, updated_at_unix = ?3 WHERE id = ?4",
      path_to_db_text(target_directory), path_to_db_text(final_path), now_unix(), task_id));
  return final_path;
}

Result<PreparedDownload> DownloadStore::commit_download_from_manifest(const std::string& cid,
                                                                      const ShareManifest& manifest,
                                                                      const fs::path& cached_path,
                                                                      const std::optional<fs::path>& target_directory) {
  VQ_TRY(manifests.record_cached_manifest(cid, manifest, ManifestOrigin::CachedRemote, cached_path));

  const auto& db = database.connection;
  struct Unfinished {
    std::int64_t id;
    DownloadState state;
    fs::path target, temp, final_path;
  };
  std::optional<Unfinished> found;
  {
    auto st = db.prepare(
        "SELECT id, status, target_directory, temp_file_path, final_file_path FROM download_tasks "
        "WHERE cid = ?1 AND status != 'completed' ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    VQ_TRY(st->bind_all(cid));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto id = st->get_int(0);
      auto status = st->get_text(1);
      auto target = st->get_text(2);
      auto temp = st->get_text(3);
      auto final_path = st->get_text(4);
      if (!id || !status || !target || !temp || !final_path) {
        for (auto* e : {&status, &target, &temp, &final_path}) {
          if (!*e) return std::unexpected(e->error());
        }
        return std::unexpected(id.error());
      }
      auto state = parse_download_state(*status);
      if (!state) return std::unexpected(state.error());
      found = Unfinished{*id, *state, fs::path(*target), fs::path(*temp), fs::path(*final_path)};
    }
  }
  if (found) {
    bool moved = false;
    if (target_directory && !same_folder_text(*target_directory, found->target)) {
      auto final_path =
          retarget_unwritten_task(found->id, found->state, found->temp, found->final_path, *target_directory);
      if (!final_path) return std::unexpected(std::move(final_path.error()));
      if (*final_path) {
        moved = true;
        found->target = *target_directory;
        found->final_path = std::move(**final_path);
      }
    }
    // The stored folder may have gone or refuse files since the task was
    // made; better to know now than after the whole file has been fetched.
    if (!moved) VQ_TRY(ready_target_directory(found->target));
    return PreparedDownload{cid, found->target, found->temp, found->final_path, found->id, found->state};
  }

  const fs::path target = target_directory ? *target_directory : layout.downloads_final_dir;
  VQ_TRY(ready_target_directory(target));

  std::string uuid = uuid_v4();
  std::erase(uuid, '-');
  std::string safe_cid = cid;
  std::replace(safe_cid.begin(), safe_cid.end(), ':', '_');
  const fs::path temp = layout.downloads_tmp_dir / (safe_cid + "-" + uuid + ".part");
  const fs::path placeholder = target / (safe_cid + "-" + uuid + ".bin");

  const std::string digest = blake3_hex(encode_manifest(manifest));
  const std::uint64_t now = now_unix();
  auto ins = db.execute(
      "INSERT INTO download_tasks (cid, status, manifest_digest, target_directory, temp_file_path, "
      "final_file_path, last_error, created_at_unix, updated_at_unix) "
      "VALUES (?1, 'waiting_password', ?2, ?3, ?4, ?5, NULL, ?6, ?6)",
      cid, digest, path_to_db_text(target), path_to_db_text(temp), path_to_db_text(placeholder), now);
  if (!ins) return std::unexpected(ins.error());
  return PreparedDownload{cid, target, temp, placeholder, db.last_insert_rowid(), DownloadState::WaitingPassword};
}

Result<DownloadTaskRow> read_download_task_row(const SqliteConnection& db, std::int64_t task_id) {
  auto st = db.prepare(
      "SELECT id, cid, status, target_directory, temp_file_path, final_file_path, last_error "
      "FROM download_tasks WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(task_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "Query returned no rows");
  DownloadTaskRow r;
  auto id = st->get_int(0);
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  for (auto [col, out] : {std::pair{1, &r.cid}, std::pair{2, &r.status_text}, std::pair{3, &r.target_directory},
                          std::pair{4, &r.temp_file_path}, std::pair{5, &r.final_file_path}}) {
    auto v = st->get_text(col);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto err = st->get_text_opt(6);
  if (!err) return std::unexpected(err.error());
  r.last_error = std::move(*err);
  return r;
}

Result<std::uint64_t> count_completed_chunks(const SqliteConnection& db, std::int64_t task_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1 AND completed = 1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(task_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto n = st->get_int(0);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint64_t>(*n);
}

Result<DownloadTaskDetails> DownloadStore::get_download_task_details(std::int64_t task_id) {
  auto row = read_download_task_row(database.connection, task_id);
  if (!row) return fail_with(std::move(row), "download task " + std::to_string(task_id) + " not found");
  auto manifest = manifests.get_manifest_by_cid(row->cid);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto completed = count_completed_chunks(database.connection, task_id);
  if (!completed) return std::unexpected(std::move(completed.error()));
  auto state = parse_download_state(row->status_text);
  if (!state) return std::unexpected(std::move(state.error()));
  return DownloadTaskDetails{row->id,
                             row->cid,
                             *state,
                             manifest->manifest.chunk_count,
                             *completed,
                             fs::path(row->temp_file_path),
                             fs::path(row->final_file_path),
                             row->last_error};
}

Result<DownloadTaskDetails> DownloadStore::get_download_task_details_by_cid(const std::string& cid) {
  const std::string context = "no active download task for cid " + cid;
  auto st = database.connection.prepare(
      "SELECT id FROM download_tasks WHERE cid = ?1 AND status != 'completed' ORDER BY id DESC LIMIT 1");
  if (!st) return fail_with(std::move(st), context);
  if (auto b = st->bind_all(cid); !b) return fail_with(std::move(b), context);
  auto row = st->step();
  if (!row) return fail_with(std::move(row), context);
  if (!*row) return std::unexpected(ContextError(ErrorKind::NotFound, "Query returned no rows").context(context));
  auto id = st->get_int(0);
  if (!id) return fail_with(std::move(id), context);
  return get_download_task_details(*id);
}

Result<std::vector<DownloadTaskSummary>> DownloadStore::list_download_tasks() {
  return build_download_task_list(nullptr, nullptr, FileAccess::Allowed);
}

Result<std::int64_t> DownloadStore::database_data_version() {
  if (!data_version_query_) {
    auto st = database.connection.prepare("PRAGMA data_version");
    if (!st) return std::unexpected(st.error());
    data_version_query_.emplace(std::move(*st));
  }
  auto& st = *data_version_query_;
  auto row = st.step();
  Result<std::int64_t> version = fail("PRAGMA data_version returned no row");
  if (!row) version = std::unexpected(row.error());
  else if (*row) version = st.get_int(0);
  // Reset at once: a statement left stepped would keep its read transaction open.
  if (auto r = st.reset(); !r) return std::unexpected(r.error());
  return version;
}

Result<std::shared_ptr<const std::vector<DownloadTaskSummary>>> DownloadStore::shared_download_task_list(
    FileAccess access) {
  // The list is a function of the database's rows and the manifest files it
  // read: while neither changed, the last one still holds. Rows changed
  // through this connection show in its change count, rows changed by any
  // other connection in the data version, watched manifest files in the
  // manifest generation, and the others in their versions.
  sqlite3* db = database.connection.handle();
  const std::int64_t changes = sqlite3_total_changes64(db);
  auto data_version = database_data_version();
  if (!data_version) return std::unexpected(std::move(data_version.error()));
  manifests.take_manifest_changes();
  if (download_list_memo_ && download_list_memo_->changes == changes &&
      download_list_memo_->data_version == *data_version &&
      download_list_memo_->manifest_generation == manifests.generation()) {
    const auto& unwatched = download_list_memo_->unwatched;
    if (!unwatched.empty() && access == FileAccess::None) return nullptr;
    const bool files_same = std::all_of(unwatched.begin(), unwatched.end(), [](const auto& file) {
      return ManifestStore::file_version(file.first) == file.second;
    });
    if (files_same) return download_list_memo_->list;
  }
  download_list_memo_.reset();
  std::vector<std::pair<fs::path, FileVersion>> unwatched;
  bool memoisable = true;
  auto list = build_download_task_list(&unwatched, &memoisable, access);
  if (!list) {
    if (needs_files(list.error())) return nullptr;
    return std::unexpected(std::move(list.error()));
  }
  auto shared = std::make_shared<const std::vector<DownloadTaskSummary>>(std::move(*list));
  // Reading the list changes no row; a count that moved all the same means
  // the list may mix two moments, so it is not kept.
  // Rows read inside an open transaction may yet be rolled back (which no
  // count shows), so such a list is not kept either.
  if (memoisable && sqlite3_total_changes64(db) == changes && sqlite3_get_autocommit(db) != 0) {
    download_list_memo_ =
        DownloadListMemo{changes, *data_version, manifests.generation(), std::move(unwatched), shared};
  }
  return shared;
}

Result<std::vector<DownloadTaskSummary>> DownloadStore::build_download_task_list(
    std::vector<std::pair<fs::path, FileVersion>>* unwatched, bool* memoisable, FileAccess access) {
  std::vector<DownloadTaskSummary> out;
  auto st = database.connection.prepare(
      "SELECT t.id, t.cid, t.status, t.final_file_path, t.last_error, t.source_peer_id, t.created_at_unix, "
      "t.updated_at_unix, (SELECT COUNT(*) FROM download_chunks c WHERE c.task_id = t.id AND c.completed = 1) "
      "FROM download_tasks t ORDER BY t.updated_at_unix DESC, t.id DESC");
  if (!st) return std::unexpected(st.error());
  // One manifest lookup per cid for the whole listing (several tasks may share
  // one): its chunk count and file size, or why it cannot be read.
  struct Sizes {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    std::string unreadable;
  };
  std::unordered_map<std::string, Sizes> sizes;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = st->get_int(0);
    auto cid = st->get_text(1);
    auto status = st->get_text(2);
    auto final_path = st->get_text(3);
    auto last_error = st->get_text_opt(4);
    auto peer = st->get_text(5);
    auto created = st->get_int(6);
    auto updated = st->get_int(7);
    auto completed = st->get_int(8);
    if (!id) return std::unexpected(id.error());
    if (!cid) return std::unexpected(cid.error());
    if (!status) return std::unexpected(status.error());
    if (!final_path) return std::unexpected(final_path.error());
    if (!last_error) return std::unexpected(last_error.error());
    if (!peer) return std::unexpected(peer.error());
    if (!created) return std::unexpected(created.error());
    if (!updated) return std::unexpected(updated.error());
    if (!completed) return std::unexpected(completed.error());
    auto state = parse_download_state(*status);
    if (!state) return std::unexpected(std::move(state.error()));
    auto known = sizes.find(*cid);
    if (known == sizes.end()) {
      // A task whose manifest went missing outside the node stays listed
      // (size and chunk count unknown, shown as 0) so that it can be seen
      // and deleted.
      ManifestSource source;
      auto manifest = manifests.find_manifest(*cid, &source, access);
      if (!manifest && needs_files(manifest.error())) return std::unexpected(std::move(manifest.error()));
      Sizes v;
      if (manifest) v.counts.emplace(manifest->manifest.chunk_count, manifest->manifest.file_size);
      else v.unreadable = manifest.error().what();
      if (!source.path.empty() && !source.watched) {
        // Only a file identified before a successful read can be checked for changes later.
        if (memoisable && (!manifest || !source.version)) *memoisable = false;
        if (unwatched && manifest && source.version) unwatched->emplace_back(source.path, *source.version);
      }
      known = sizes.emplace(*cid, v).first;
    }
    DownloadTaskSummary s;
    s.task_id = *id;
    s.cid = std::move(*cid);
    s.status = *state;
    const auto& counts = known->second.counts;
    s.chunk_count = counts ? counts->first : 0;
    s.completed_chunks = static_cast<std::uint64_t>(*completed);
    s.progress_percent = download_progress_percent(s.completed_chunks, s.chunk_count);
    s.file_size = counts ? counts->second : 0;
    s.last_error = std::move(*last_error);
    if (!counts && *state != DownloadState::Completed) {
      // Nothing is known of how much is left: not "all of nothing" done.
      // The listing says why, and how the manifest comes back.
      s.progress_percent = 0.0f;
      s.last_error = "the download's manifest cannot be read (" + known->second.unreadable +
                     "); start the download again to fetch it";
    }
    s.final_file_path = fs::path(*final_path);
    s.source_peer_id = std::move(*peer);
    s.created_at_unix = static_cast<std::uint64_t>(*created);
    s.updated_at_unix = static_cast<std::uint64_t>(*updated);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::uint64_t>> DownloadStore::list_missing_chunks(std::int64_t task_id) {
  auto details = get_download_task_details(task_id);
  if (!details) return std::unexpected(std::move(details.error()));
  // The list has one entry per chunk: only a manifest that passes the peer
  // checks may size it (a cached manifest is a file that can change under us).
  auto manifest = manifests.get_manifest_by_cid(details->cid);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  VQ_TRY(validate_download_manifest(manifest->manifest));
  const std::uint64_t chunk_count = manifest->manifest.chunk_count;
  std::vector<std::uint64_t> missing;
  if (!path_exists(details->temp_file_path) && !path_exists(details->final_file_path)) {
    forget_download_context(task_id);
    auto del = database.connection.execute("DELETE FROM download_chunks WHERE task_id = ?1", task_id);
    if (!del) return std::unexpected(std::move(del.error()));
    missing.reserve(chunk_count);
    for (std::uint64_t i = 0; i < chunk_count; ++i) missing.push_back(i);
    return missing;
  }
  std::unordered_set<std::uint64_t> done;
  auto st = database.connection.prepare("SELECT chunk_index FROM download_chunks WHERE task_id = ?1 AND completed = 1");
  if (!st) return std::unexpected(st.error());
  VQ_TRY(st->bind_all(task_id));
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto idx = st->get_int(0);
    if (!idx) return std::unexpected(idx.error());
    done.insert(static_cast<std::uint64_t>(*idx));
  }
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    if (!done.contains(i)) missing.push_back(i);
  }
  return missing;
}

Result<bool> DownloadStore::delete_download_task(std::int64_t task_id, std::vector<FileRemoval>& orphaned) {
  auto details = get_download_task_details(task_id);
  if (!details) return false;
  forget_download_context(task_id);
  const bool own_final = final_file_is_own(details->status, details->temp_file_path);
  const auto& db = database.connection;
  // The rows go together: never a task left without its key or its chunks.
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  VQ_TRY(db.execute("DELETE FROM download_chunks WHERE task_id = ?1", task_id));
  VQ_TRY(db.execute("DELETE FROM download_secrets WHERE task_id = ?1", task_id));
  auto n = db.execute("DELETE FROM download_tasks WHERE id = ?1", task_id);
  if (!n) return std::unexpected(n.error());
  VQ_TRY(tx->commit());
  // The files belong to no task now (their names are the task's own), so
  // they may go at leisure. A file at the final path that this task did not
  // put there (a placeholder name or a name chosen before the move) belongs
  // to someone else and stays.
  orphaned.push_back(FileRemoval{details->temp_file_path, false, {}});
  if (own_final) orphaned.push_back(FileRemoval{details->final_file_path, false, {}});
  return *n > 0;
}

Result<void> DownloadStore::update_download_task_state(std::int64_t task_id, DownloadState state,
                                                       const std::optional<std::string>& last_error) {
  VQ_TRY(database.connection.execute(
      "UPDATE download_tasks SET status = ?1, last_error = ?2, updated_at_unix = ?3 WHERE id = ?4",
      std::string(to_string(state)), last_error, now_unix(), task_id));
  return {};
}

Result<void> DownloadStore::update_download_source_peer(std::int64_t task_id, const std::string& peer_id) {
  VQ_TRY(
      database.connection.execute("UPDATE download_tasks SET source_peer_id = ?1, updated_at_unix = ?2 WHERE id = ?3",
                                  peer_id, now_unix(), task_id));
  return {};
}

}  // namespace velquin
