// Download tasks on a real runtime: preparation, passwords, chunk writing,
// completion, verification, deletion, and a share → download round trip.
//
// Argon2id (64 MiB, 3 passes) is the slow step under the sanitizers: the
// suite wraps one file key once and reuses it for every hand-built manifest,
// and only password submissions pay a derivation each.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include "core/app/app.hpp"
#include "core/blockstore/blockstore.hpp"
#include "core/crypto/blake3.hpp"
#include "core/crypto/crypto.hpp"
#include "core/download/download.hpp"
#include "core/download/download_json.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/records/manifest.hpp"
#include "core/share/share_pipeline.hpp"
#include "p2p/multiformats/cid.hpp"
#include "tests/support/test_home.hpp"
#include "tests/support/prerequisite.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::TempHome;

// The password the suite's one file key is wrapped under; every hand-built manifest carries that
// wrapping, so submitting this text unlocks any share from make_share, and the password tests vary
// it to get refusals.
constexpr const char* kPassword = "c2VxhzH6MNZdw4F1k4DlCO";

// A share built by hand: manifest, cid and encrypted chunks.
struct TestShare {
  // The manifest as a peer would send it; every field set in make_share feeds the cid, so changing
  // one afterwards needs a new cid, as the refused-manifest check does.
  ShareManifest manifest;
  // BLAKE3 hex of the encoded manifest. The manifest holds a fresh share_id each call, so two
  // shares of the same text still get different cids and therefore different tasks.
  std::string cid;
  // The plaintext after any scaling in make_share, i.e. the bytes a completed download must hold.
  std::string plain;
  // Ciphertext of each chunk in index order, the exact bytes handed to write_chunk_to_task;
  // chunks[i] is only valid for i below chunk_count.
  std::vector<Bytes> chunks;
};

// Each test gets its own TempHome, hence a fresh runtime, database and folders; only the key and
// its wrapping are shared across the suite, so nothing a test leaves behind reaches the next.
class DownloadTaskTest : public ::testing::Test {
 protected:
  // One key, wrapped once: the slow password derivation is paid here and by each password
  // submission, not by each make_share.
  static void SetUpTestSuite() {
    key_ = new FileKey(generate_file_key());
    auto w = wrap_file_key(kPassword, key_->view());
    ASSERT_TRUE(w) << w.error().full();
    wrapped_ = new WrappedFileKey(*w);
  }
  // Both objects were made with new in SetUpTestSuite and live for the whole suite.
  static void TearDownTestSuite() {
    delete key_;
    delete wrapped_;
  }

  // The tests describe files as short texts cut into small chunks ("abcdefghij"
  // in 4-byte chunks: three chunks, the last one short). A peer's manifest
  // must have chunks of at least kMinManifestChunkSize, so a chunk size under
  // it is scaled up to it and every character of the text stands for as many
  // bytes: the file keeps its shape (chunk count, a short last chunk, which
  // chunk holds which text) at a size a peer may send.
  static TestShare make_share(std::string plain, std::uint32_t chunk_size, const std::string& name) {
    // Example: chunk_size 4 gives factor = kMinManifestChunkSize / 4; each character is repeated
    // factor times and the chunk size becomes 4 * factor, so "abcdefghij" still makes three
    // chunks, the last one half full.
    if (chunk_size < kMinManifestChunkSize) {
      const std::size_t factor = kMinManifestChunkSize / chunk_size;
      std::string scaled;
      scaled.reserve(plain.size() * factor);
      for (char c : plain) scaled.append(factor, c);
      plain = std::move(scaled);
      chunk_size = static_cast<std::uint32_t>(chunk_size * factor);
    }
    TestShare s;
    ShareManifest& m = s.manifest;
    m.version = 1;
    m.share_id = uuid_v4();
    m.content_type = "single_file";
    m.chunk_size = chunk_size;
    m.file_size = plain.size();
    // Ceiling division: 10 units in chunks of 4 gives (10 + 3) / 4 = 3; an empty text gives 0
    // chunks, which EmptyFileCompletes relies on.
    m.chunk_count = (plain.size() + chunk_size - 1) / chunk_size;
    m.cipher = "AES-256-GCM";
    m.kdf = "Argon2id";
    // Salt and wrapped key come from the shared wrapping, which is what lets kPassword and key_
    // serve every manifest.
    m.kdf_salt = wrapped_->kdf_salt;
    m.wrapped_file_key = wrapped_->wrapped_file_key;
    // A fresh seed per share, handed with each chunk index to encrypt_chunk below.
    m.content_nonce_seed = random_token(16);
    // The name is stored encrypted; the task learns it only after a password is accepted, then
    // keeps its last component behind an eight-character cid prefix.
    auto enc_name = encrypt_file_name(key_->view(), name);
    EXPECT_TRUE(enc_name);
    m.encrypted_file_name = *enc_name;
    m.file_hash = blake3_hex(as_bytes(plain));
    // A fixed creation time; the cid still differs between calls because of share_id and the nonce
    // seed.
    m.created_at_unix = 1700000000;
    m.share_mode = "online_sender_only";
    for (std::uint64_t i = 0; i < m.chunk_count; ++i) {
      // substr stops at the end of the text, so the last piece is short when the size is not a
      // multiple of the chunk size.
      const std::string_view piece = std::string_view(plain).substr(i * chunk_size, chunk_size);
      auto c = encrypt_chunk(key_->view(), m.content_nonce_seed, i, as_bytes(piece));
      EXPECT_TRUE(c);
      // The chunk's address is the SHA-256 raw CID of its ciphertext, the form a block store
      // serves it under.
      m.chunk_cids.push_back(p2p::Cid::raw_sha256(*c).to_string());
      s.chunks.push_back(std::move(*c));
    }
    // Computed last, over the finished manifest including chunk_cids.
    s.cid = blake3_hex(encode_manifest(m));
    s.plain = std::move(plain);
    return s;
  }

  // On failure the error is recorded and an empty PreparedDownload returned, so the test goes on
  // and reports its other checks too.
  PreparedDownload prepare(const TestShare& s, std::optional<fs::path> target = std::nullopt) {
    auto p = prepare_download_from_manifest(rt(), s.cid, s.manifest, target);
    EXPECT_TRUE(p) << p.error().full();
    return p ? *p : PreparedDownload{};
  }
  // Prepared and password accepted ("paused").
  std::int64_t ready(const TestShare& s, std::optional<fs::path> target = std::nullopt) {
    // Leaves the task in the "paused" state with its key row stored; tests that need "downloading"
    // write a chunk or set the state themselves.
    const auto p = prepare(s, target);
    auto r = submit_download_password(rt(), p.task_id, kPassword);
    EXPECT_TRUE(r && r->accepted) << (r ? r->message : r.error().full());
    return p.task_id;
  }
  // Writes the share's own ciphertext for chunk i through the full locked-unlocked-locked path of
  // write_chunk_to_task.
  Result<ChunkWriteResult> write(std::int64_t id, const TestShare& s, std::uint64_t i) {
    return write_chunk_to_task(rt(), id, i, s.chunks[i]);
  }
  // Returns empty details on failure, with the error reported, so callers keep running.
  DownloadTaskDetails details(std::int64_t id) {
    auto d = rt().get_download_task_details(id);
    EXPECT_TRUE(d) << d.error().full();
    return d ? *d : DownloadTaskDetails{};
  }
  // Runs a COUNT query with one task-id parameter; the query must return a row, since the step and
  // column results are dereferenced.
  std::int64_t count(const std::string& sql, std::int64_t id) {
    auto st = rt().database.connection.prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(id));
    EXPECT_TRUE(*st->step());
    return *st->get_int(0);
  }
  // Counts chunk rows whether completed or not, unlike completed_chunks in the details.
  std::int64_t chunk_rows(std::int64_t id) {
    return count("SELECT COUNT(*) FROM download_chunks WHERE task_id = ?1", id);
  }
  // One row exists once a password has been accepted; the tests check it survives resets and goes
  // only with the task.
  std::int64_t key_rows(std::int64_t id) {
    return count("SELECT COUNT(*) FROM download_secrets WHERE task_id = ?1", id);
  }

  AppRuntime& rt() { return home_.rt(); }

  TempHome home_;
  static FileKey* key_;
  static WrappedFileKey* wrapped_;
};

// The same, once with the runtime looking at every manifest file it uses
// (its default) and once with the kernel's watch on the manifest folder (the
// node service's): what a listing shows must not depend on which.
class ManifestFilesTest : public DownloadTaskTest, public ::testing::WithParamInterface<bool> {
 protected:
  // With the parameter set the watch starts before any task or manifest exists, so every manifest
  // file the test touches falls under it.
  void SetUp() override {
    if (GetParam()) {
      ASSERT_TRUE(rt().watch_manifest_files()) << "no inotify instance for the test";
    }
  }
};
// Each parameterised test runs twice, named Checked (files compared by version) and Watched
// (inotify).
INSTANTIATE_TEST_SUITE_P(Reads, ManifestFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Watched" : "Checked"; });

// Null until SetUpTestSuite runs; make_share dereferences both, so it cannot run outside this
// suite.
FileKey* DownloadTaskTest::key_ = nullptr;
WrappedFileKey* DownloadTaskTest::wrapped_ = nullptr;

// Creation makes one row and no files; a second start of the same unfinished share returns that
// row unchanged.
TEST_F(DownloadTaskTest, PrepareCreatesOnceAndReusesUnfinishedTask) {
  const TestShare s = make_share("0123456789", 4, "a.txt");
  TempDir other;
  const auto first = prepare(s);
  EXPECT_EQ(first.status, DownloadState::WaitingPassword);
  // No folder asked for, so commit_download_from_manifest falls back to the layout's final
  // downloads folder.
  EXPECT_EQ(first.target_directory, rt().layout.downloads_final_dir);
  const std::string temp = first.temp_file_path.filename().string();
  const std::string placeholder = first.final_file_path.filename().string();
  // The temp name is cid + "-" + uuid + ".part"; a hex cid has no ':', so the ':'-to-'_'
  // replacement leaves it as it is.
  ASSERT_TRUE(temp.starts_with(s.cid + "-") && temp.ends_with(".part")) << temp;
  ASSERT_TRUE(placeholder.ends_with(".bin")) << placeholder;
  // Dropping ".part" (5 characters) and ".bin" (4) leaves the same cid-uuid stem on both names.
  EXPECT_EQ(temp.substr(0, temp.size() - 5), placeholder.substr(0, placeholder.size() - 4)) << "same suffix";
  // 64 hex digits of cid, a dash, 32 hex digits of the uuid with its dashes erased, and ".part":
  // 102 characters.
  EXPECT_EQ(temp.size(), 64 + 1 + 32 + 5);
  EXPECT_EQ(first.temp_file_path.parent_path(), rt().layout.downloads_tmp_dir);
  EXPECT_FALSE(fs::exists(first.temp_file_path)) << "files are made by the first chunk";

  // The lookup finds the newest row that is not completed; with no folder given nothing is
  // retargeted and the stored paths come back.
  const auto again = prepare(s);
  EXPECT_EQ(again, first) << "reused with its stored paths when no directory is asked for";

  // A peer manifest that does not add up makes no task.
  ShareManifest bad = s.manifest;
  // Three chunks' worth of file size against a claimed 7 chunks; the bad manifest gets its own
  // cid, so the refusal comes from the manifest check and not from a cid mismatch.
  bad.chunk_count = 7;
  auto refused = prepare_download_from_manifest(rt(), blake3_hex(encode_manifest(bad)), bad, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("invalid manifest: chunk_count 7")) << refused.error().what();
  // check_download_cid refuses each: '/' in the first two, ".." by name, and the empty string,
  // each with "invalid CID " followed by the text.
  for (const char* cid : {"../x", "a/b", "..", ""}) {
    auto r = prepare_download_from_manifest(rt(), cid, s.manifest, std::nullopt);
    ASSERT_FALSE(r) << cid;
    EXPECT_EQ(r.error().what(), std::string("invalid CID ") + cid);
  }
  // The manifest cache takes only real share identifiers (64 hex digits).
  auto colon = prepare_download_from_manifest(rt(), "ab:cd", s.manifest, other.path());
  ASSERT_FALSE(colon);
  auto list = rt().list_download_tasks();
  ASSERT_TRUE(list);
  // Only the first task's row exists: none of the refused starts inserted one.
  EXPECT_EQ(list->size(), 1u) << "refused manifests make no task";
}

// A start that names another folder for the task it reuses: a task that has
// written nothing goes there (the same task, key and state, its final name
// kept); one with anything written, in a chunk row or a temporary file, stays
// where its download began.
TEST_F(DownloadTaskTest, ANewFolderIsTakenOnlyByATaskThatHasWrittenNothing) {
  const TestShare s = make_share("abcdefghij", 4, "f.txt");
  // How far the task gets before the second start: nothing, password accepted, one chunk recorded,
  // or only a temp file on disk.
  enum class Step { None, Password, Chunk, TempFile };
  const struct {
    const char* why;
    Step step;
    bool moves;
  } kCases[] = {
      {"waiting for its password (a start refused for space, say)", Step::None, true},
      {"password accepted, final name known, no chunk yet", Step::Password, true},
      {"a chunk written", Step::Chunk, false},
      {"a temporary file but no chunk recorded (a stop mid-write)", Step::TempFile, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    TempDir old_dir, new_dir;
    // Starting in old_dir makes the stored folder explicit, so the second start, which names
    // another folder, reaches the retarget branch.
    const auto first = prepare(s, old_dir.path());
    if (c.step != Step::None) {
      ASSERT_TRUE(submit_download_password(rt(), first.task_id, kPassword));
    }
    if (c.step == Step::Chunk) {
      ASSERT_TRUE(write(first.task_id, s, 1));
    }
    // A temp file with no chunk row, as a stop in the middle of a write leaves it; path_exists on
    // the temp path alone keeps the task where it is.
    if (c.step == Step::TempFile) spit(first.temp_file_path, "partial");
    const auto before = details(first.task_id);

    // A folder that does not exist yet: only a task that moves has it created by
    // ready_target_directory.
    const fs::path asked = new_dir.path() / "inbox";
    const auto again = prepare(s, asked);
    EXPECT_EQ(again.task_id, first.task_id) << "the task is reused either way";
    EXPECT_EQ(again.temp_file_path, first.temp_file_path);
    // Retargeting rewrites only the folder, the final path and the update time; state and key stay
    // as they were.
    EXPECT_EQ(again.status, before.status);
    const auto after = details(first.task_id);
    // The returned paths match the stored row, so the database was updated and not only the reply.
    EXPECT_EQ(after.final_file_path, again.final_file_path);
    if (c.moves) {
      EXPECT_EQ(again.target_directory, asked);
      // The file name is kept and only its folder changes: the placeholder before a password, the
      // decrypted name after one.
      EXPECT_EQ(again.final_file_path, asked / before.final_file_path.filename());
      EXPECT_TRUE(fs::is_directory(asked)) << "the new folder is made ready";
    } else {
      EXPECT_EQ(again.target_directory, old_dir.path());
      EXPECT_EQ(again.final_file_path, before.final_file_path);
      // When the task stays, only its stored folder is made ready, so the asked folder is never
      // created.
      EXPECT_FALSE(fs::exists(asked)) << "nothing made in a folder not taken";
    }
    EXPECT_EQ(key_rows(first.task_id), c.step == Step::None ? 0 : 1) << "the key stays";
    if (c.step == Step::Password) {
      // The moved task goes on where it is now.
      for (std::uint64_t i = 0; i < s.chunks.size(); ++i) ASSERT_TRUE(write(first.task_id, s, i));
      // The finished file lands in the new folder under the cid prefix and the decrypted name.
      EXPECT_EQ(slurp(asked / (s.cid.substr(0, 8) + "-f.txt")), s.plain);
      EXPECT_TRUE(fs::is_empty(old_dir.path()));
    }
    // Deleting matters: otherwise the next case's start would find this unfinished row and reuse
    // it.
    ASSERT_TRUE(delete_download_task(rt(), first.task_id));
  }
  // The same folder written another way is no change.
  TempDir dir;
  // Trailing separator and "./" both normalise to the same folder in same_folder_text, so neither
  // counts as a change of folder.
  const auto first = prepare(s, dir.path() / "in");
  EXPECT_EQ(prepare(s, dir.path() / "in/"), first);
  EXPECT_EQ(prepare(s, dir.path() / "./in"), first);
}

TEST_F(DownloadTaskTest, PasswordTable) {
  // A name with parent steps: the accepted-password check below expects only "y.txt" to survive.
  const TestShare s = make_share("hello world!", 4, "../../x/y.txt");
  const struct {
    const char* why;
    bool accept_first;                       // task already "paused" by the right password
    std::optional<DownloadState> set_state;  // then moved to this state with last_error "earlier"
    std::string password;
    bool accepted;
    const char* message;
    DownloadState status;
    std::optional<std::string> last_error;
    int key_rows;
  } kCases[] = {
      {"right password",
       false,
       {},
       kPassword,
       true,
       "password accepted; download is ready for chunk transfer",
       DownloadState::Paused,
       std::nullopt,
       1},
      {"wrong password",
       false,
       {},
       "wrong",
       false,
       "password rejected",
       DownloadState::WaitingPassword,
       "password rejected",
       0},
      {"trailing space",
       false,
       {},
       std::string(kPassword) + " ",
       false,
       "password rejected",
       DownloadState::WaitingPassword,
       "password rejected",
       0},
      {"resumed task",
       true,
       {},
       kPassword,
       true,
       "password verified (resumed download)",
       DownloadState::Paused,
       std::nullopt,
       1},
      {"wrong password for a running task", true, DownloadState::Downloading, "wrong", false, "password rejected",
       DownloadState::Downloading, "earlier", 1},
  };
  // Each case starts a fresh task, because the previous one is deleted at the end of the loop.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto p = prepare(s);
    if (c.accept_first) {
      ASSERT_TRUE(submit_download_password(rt(), p.task_id, kPassword));
    }
    if (c.set_state) {
      // A later state set by hand; the last case checks a wrong password leaves both this state
      // and its error in place.
      ASSERT_TRUE(rt().update_download_task_state(p.task_id, *c.set_state, "earlier"));
    }
    auto r = submit_download_password(rt(), p.task_id, c.password);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->accepted, c.accepted);
    // Wrong passwords leave the state as it was: waiting_password stays, and a running task keeps
    // "downloading".
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->task_id, p.task_id);
    const auto d = details(p.task_id);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.last_error, c.last_error);
    EXPECT_EQ(key_rows(p.task_id), c.key_rows);
    if (c.accepted) {
      // The final name is the first eight cid characters, a dash and the last component of the
      // decrypted name, in the default folder.
      EXPECT_EQ(d.final_file_path, rt().layout.downloads_final_dir / (s.cid.substr(0, 8) + "-y.txt"))
          << "only the last component of the decrypted name";
    }
    ASSERT_TRUE(delete_download_task(rt(), p.task_id));
  }
  // No row: the error names the task id.
  auto missing = submit_download_password(rt(), 999, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "download task 999 not found");
}

// "abcdefghij" in 4-unit chunks makes three chunks; writing them out of order, once twice, must
// finish the file exactly once.
TEST_F(DownloadTaskTest, ChunksInAnyOrderCompleteTheFileOnce) {
  const TestShare s = make_share("abcdefghij", 4, "f.txt");
  const auto id = ready(s);
  const struct {
    std::uint64_t index;
    DownloadState status;
    std::uint64_t completed;
    const char* progress;
  } kSteps[] = {
      {2, DownloadState::Downloading, 1, "33.333336"},
      {2, DownloadState::Downloading, 1, "33.333336"},  // again: one row, same count
      {0, DownloadState::Downloading, 2, "66.66667"},
      {1, DownloadState::Completed, 3, "100.0"},
  };
  for (const auto& step : kSteps) {
    auto r = write(id, s, step.index);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, step.status);
    // The plaintext length of that chunk: a full chunk for indexes 0 and 1, half of one for index
    // 2.
    EXPECT_EQ(r->bytes_written, expected_chunk_length(s.plain.size(), s.manifest.chunk_size, step.index));
    EXPECT_EQ(details(id).completed_chunks, step.completed);
    auto list = rt().list_download_tasks();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // The listing's percentage is completed / chunk_count * 100 as a float: 1/3 dumps as
    // "33.333336", 2/3 as "66.66667".
    EXPECT_EQ(float32_to_json(list->front().progress_percent).dump(), step.progress);
    EXPECT_EQ(list->front().file_size, s.plain.size());
  }
  // The repeated chunk 2 added no row: one row per index.
  EXPECT_EQ(chunk_rows(id), 3);
  const auto d = details(id);
  EXPECT_EQ(slurp(d.final_file_path), s.plain);
  EXPECT_FALSE(fs::exists(d.temp_file_path));
  struct stat st {};
  ::stat(d.final_file_path.c_str(), &st);
  // The delivered file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A late block changes nothing: no new temporary file, no second move.
  auto late = write(id, s, 0);
  ASSERT_TRUE(late) << late.error().full();
  EXPECT_EQ(late->status, DownloadState::Completed);
  // Nothing is written for a late chunk, and no temp file is recreated beside the delivered file.
  EXPECT_EQ(late->bytes_written, 0u);
  EXPECT_FALSE(fs::exists(d.temp_file_path));
  EXPECT_EQ(details(id).final_file_path, d.final_file_path);
  // The final folder holds exactly one entry: the delivered file, with no copy or temp beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.final_file_path.parent_path()), fs::directory_iterator{}), 1);
  // Back to "verifying" with the temp file gone: final_file_is_own treats the final file as the
  // task's own in just this state.
  ASSERT_TRUE(rt().update_download_task_state(id, DownloadState::Verifying, std::nullopt));
  auto while_verifying = write(id, s, 1);
  ASSERT_TRUE(while_verifying);
  EXPECT_EQ(while_verifying->status, DownloadState::Verifying);
  EXPECT_FALSE(fs::exists(d.temp_file_path));

  // With the file already in place, verification checks it and ends in "completed" without any
  // move.
  auto v = verify_download_task(rt(), id);
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->status, DownloadState::Completed) << "an intact file in place is completed";
  EXPECT_EQ(details(id).status, DownloadState::Completed);
}

TEST_F(DownloadTaskTest, BadChunksWriteNothing) {
  const TestShare s = make_share("abcdefghij", 4, "f.txt");
  const auto no_key = prepare(s);
  // With no key row the chunk is refused before any file is made or row written.
  auto r = write(no_key.task_id, s, 0);
  ASSERT_FALSE(r) << "no password accepted yet";
  EXPECT_EQ(chunk_rows(no_key.task_id), 0);
  EXPECT_FALSE(fs::exists(no_key.temp_file_path));
  ASSERT_TRUE(submit_download_password(rt(), no_key.task_id, kPassword));
  const auto id = no_key.task_id;
  ASSERT_TRUE(write(id, s, 0));
  // The temp file after one good chunk; every bad write below must leave these bytes exactly as
  // they are.
  const std::string before = slurp(no_key.temp_file_path);

  Bytes corrupted = s.chunks[1];
  // One flipped bit in the ciphertext makes authenticated decryption fail.
  corrupted[2] ^= 0x01;
  Bytes truncated(s.chunks[1].begin(), s.chunks[1].end() - 1);
  const struct {
    const char* why;
    std::uint64_t index;
    Bytes data;
    const char* want;
  } kCases[] = {
      {"corrupted", 1, corrupted, "failed to decrypt chunk 1"},
      {"another chunk's bytes", 1, s.chunks[0], "failed to decrypt chunk 1"},
      {"index past the end", 3, s.chunks[1], "chunk index 3 is out of range for download task"},
      {"huge index", ~std::uint64_t{0}, s.chunks[1], "chunk index 18446744073709551615 is out of range"},
      {"short", 1, truncated, "chunk 1 of download task"},
      {"last chunk with a full chunk's length", 2, s.chunks[0], "chunk 2 of download task"},
      {"empty", 1, Bytes{}, "chunk 1 of download task"},
  };
  for (const auto& c : kCases) {
    auto w = write_chunk_to_task(rt(), id, c.index, c.data);
    ASSERT_FALSE(w) << c.why;
    EXPECT_TRUE(w.error().what().starts_with(c.want)) << c.why << ": " << w.error().what();
    EXPECT_EQ(chunk_rows(id), 1) << c.why;
    EXPECT_EQ(slurp(no_key.temp_file_path), before) << c.why;
    // The one good chunk moved the task from "paused" to "downloading", and no bad write changed
    // that.
    EXPECT_EQ(details(id).status, DownloadState::Downloading) << c.why;
  }
  auto unknown = write_chunk_to_task(rt(), 4242, 0, s.chunks[0]);
  // An unknown task id is an error, not a silent no-op.
  EXPECT_FALSE(unknown);
}

TEST_F(DownloadTaskTest, ChangesThatFailHalfWayLeaveTheRowsAsBefore) {
  const TestShare s = make_share("abcdefghij", 4, "t.txt");
  const auto id = ready(s);
  const auto& db = rt().database.connection;
  // The chunk row goes in, then the state change fails: both or neither.
  ASSERT_TRUE(
      db.exec("CREATE TRIGGER refuse_state BEFORE UPDATE OF status ON download_tasks "
              "BEGIN SELECT RAISE(ABORT, 'state change refused'); END"));
  auto w = write(id, s, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "state change refused");
  // The chunk row is gone again: row and state change commit together or not at all.
  EXPECT_EQ(chunk_rows(id), 0);
  EXPECT_EQ(details(id).status, DownloadState::Paused);
  // Autocommit back on means the failed write's transaction was closed, not left open.
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << "no transaction left open";

  ASSERT_TRUE(db.exec("DROP TRIGGER refuse_state"));
  auto again = write(id, s, 0);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(chunk_rows(id), 1);
  EXPECT_EQ(details(id).status, DownloadState::Downloading);

  // A deletion whose last row cannot go keeps the task whole: its chunks and its key.
  ASSERT_TRUE(
      db.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON download_tasks "
              "BEGIN SELECT RAISE(ABORT, 'delete refused'); END"));
  auto gone = delete_download_task(rt(), id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "delete refused");
  EXPECT_EQ(chunk_rows(id), 1);
  EXPECT_EQ(key_rows(id), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << "no transaction left open";
}

TEST_F(DownloadTaskTest, EmptyFileCompletes) {
  const TestShare s = make_share("", 4, "empty.txt");
  // make_share gives zero chunks for an empty text, by its ceiling division.
  ASSERT_EQ(s.manifest.chunk_count, 0u);
  const auto id = ready(s);
  ASSERT_TRUE(rt().update_download_task_state(id, DownloadState::Downloading, std::nullopt));
  // With neither file present list_missing_chunks clears the chunk rows and lists indexes 0 to
  // chunk_count - 1, which here is none.
  auto missing = rt().list_missing_chunks(id);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // With zero chunks nothing is missing, so verification produces a zero-byte file whose hash
  // matches.
  auto v = verify_download_task(rt(), id);
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->status, DownloadState::Completed);
  EXPECT_TRUE(v->file_exists);
  EXPECT_TRUE(v->file_size_matches);
  EXPECT_EQ(v->file_hash_matches, std::optional<bool>(true));
  EXPECT_EQ(v->actual_file_size, std::optional<std::uint64_t>(0));
  const auto d = details(id);
  EXPECT_EQ(d.status, DownloadState::Completed);
  EXPECT_EQ(d.final_file_path.filename().string(), s.cid.substr(0, 8) + "-empty.txt");
  EXPECT_EQ(fs::file_size(d.final_file_path), 0u);
  EXPECT_FALSE(fs::exists(d.temp_file_path));

  // Without an accepted password there is nothing to complete or reset.
  const TestShare other = make_share("", 4, "e2.txt");
  const auto waiting = prepare(other);
  // A task still waiting for its password is reported as it is, with no error recorded.
  auto w = verify_download_task(rt(), waiting.task_id);
  ASSERT_TRUE(w) << w.error().full();
  EXPECT_EQ(w->status, DownloadState::WaitingPassword);
  EXPECT_EQ(details(waiting.task_id).last_error, std::nullopt);
}

TEST_F(DownloadTaskTest, TakenNamesAreNumberedAndOnlyOwnFilesDeleted) {
  const TestShare s = make_share("abcdefgh", 4, "same.txt");
  TempDir dir;
  // The name this task would choose; a stranger's file holds it before the password is given.
  const fs::path wanted = dir / (s.cid.substr(0, 8) + "-same.txt");
  spit(wanted, "not ours");

  // A name taken before the password: numbered at once.
  const auto first = ready(s, dir.path());
  // The taken name is numbered before the extension when the password fixes the final name.
  EXPECT_EQ(details(first).final_file_path, dir / (s.cid.substr(0, 8) + "-same (1).txt"));
  // A name taken between password and move: numbered at the move.
  const fs::path claimed = details(first).final_file_path;
  spit(claimed, "also not ours");
  // Chunk 1 first, then chunk 0 completes the file; the move finds "(1)" taken too and takes
  // "(2)".
  ASSERT_TRUE(write(first, s, 1));
  ASSERT_TRUE(write(first, s, 0));
  const fs::path delivered = details(first).final_file_path;
  EXPECT_EQ(delivered, dir / (s.cid.substr(0, 8) + "-same (2).txt"));
  EXPECT_EQ(slurp(delivered), s.plain);
  EXPECT_EQ(slurp(wanted), "not ours");
  EXPECT_EQ(slurp(claimed), "also not ours");

  // The next download of the same share gets its own name.
  const auto second = ready(s, dir.path());
  ASSERT_NE(second, first);
  const fs::path second_path = details(second).final_file_path;
  EXPECT_EQ(second_path, dir / (s.cid.substr(0, 8) + "-same (3).txt"));
  // One of two chunks: the task is unfinished, so its final path is not its own yet.
  ASSERT_TRUE(write(second, s, 0));

  // Deleting the unfinished task leaves a stranger's file at its final path.
  spit(second_path, "planted");
  auto gone = delete_download_task(rt(), second);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(slurp(second_path), "planted");
  // Deleting again finds no task and returns false rather than an error.
  auto again = delete_download_task(rt(), second);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Deleting the completed task removes its delivered file and nothing else.
  ASSERT_TRUE(*delete_download_task(rt(), first));
  EXPECT_FALSE(fs::exists(delivered));
  EXPECT_EQ(slurp(wanted), "not ours");
  EXPECT_EQ(slurp(claimed), "also not ours");
  EXPECT_FALSE(*delete_download_task(rt(), 123456));
}

TEST_F(DownloadTaskTest, FailedMoveKeepsTheOnlyCopyAndVerifyFinishesIt) {
  const TestShare s = make_share("abcdefgh", 4, "m.txt");
  TempDir dir;
  const fs::path target = dir / "target";
  const auto id = ready(s, target);
  ASSERT_TRUE(write(id, s, 0));
  // The target directory's place is taken by a file: the move cannot happen.
  fs::remove_all(target);
  spit(target, "blocker");
  auto last = write(id, s, 1);
  ASSERT_FALSE(last);
  const auto d = details(id);
  // The state went to "verifying" before the move was tried, and it stays there when the move
  // fails.
  EXPECT_EQ(d.status, DownloadState::Verifying);
  EXPECT_EQ(d.completed_chunks, 2u);
  // The temp file still holds the whole plaintext: the only copy, which nothing removed.
  EXPECT_EQ(slurp(d.temp_file_path), s.plain);

  // As the background task would record it.
  ASSERT_TRUE(rt().update_download_task_state(id, DownloadState::Paused, "download failed: " + last.error().what()));
  auto v = verify_download_task(rt(), id);
  // The failed move is retried and fails again with the system's "Not a directory"; chunk rows and
  // temp file stay.
  ASSERT_FALSE(v) << "the move fails again; nothing is reset";
  EXPECT_NE(v.error().full().find("Not a directory"), std::string::npos) << v.error().full();
  EXPECT_EQ(slurp(d.temp_file_path), s.plain);
  EXPECT_EQ(chunk_rows(id), 2);

  // With the blocker gone the next verification makes the folder, moves the file and checks its
  // hash.
  fs::remove(target);
  v = verify_download_task(rt(), id);
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->status, DownloadState::Completed);
  EXPECT_EQ(v->file_hash_matches, std::optional<bool>(true));
  EXPECT_EQ(slurp(details(id).final_file_path), s.plain);
  EXPECT_FALSE(fs::exists(d.temp_file_path));
}

TEST_F(DownloadTaskTest, CompletionAcrossFileSystems) {
  struct stat a {
  }, b{};
  // A second file system is needed: /dev/shm must exist and sit on another device than the temp
  // folder.
  if (::stat("/dev/shm", &b) != 0 || ::stat(rt().layout.downloads_tmp_dir.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    VELQUIN_MISSING_PREREQUISITE(
        "no second file system at /dev/shm (needs a tmpfs there, apart from the temporary directory: mount -t tmpfs "
        "tmpfs /dev/shm)");
  }
  const fs::path target = "/dev/shm/velquin-download-test-" + uuid_v4();
  const TestShare s = make_share(std::string(100000, 'z') + "end", 4096, "x.bin");
  const auto id = ready(s, target);
  // The chunks are written from last to first (i-- > 0 stops after index 0), so the move, a copy
  // across devices, comes with chunk 0.
  for (std::uint64_t i = s.manifest.chunk_count; i-- > 0;) ASSERT_TRUE(write(id, s, i));
  const auto d = details(id);
  EXPECT_EQ(d.status, DownloadState::Completed);
  EXPECT_EQ(slurp(d.final_file_path), s.plain);
  EXPECT_FALSE(fs::exists(d.temp_file_path));
  // The target is outside the test home, so it is removed here.
  fs::remove_all(target);
}

// Across file systems the copy is staged without the lock and nothing shows
// in the final directory until the last step names it; a staged copy that is
// never named leaves nothing behind.
TEST_F(DownloadTaskTest, CrossFileSystemMoveIsStagedOutsideTheLock) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(rt().layout.downloads_tmp_dir.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    // Without a second device there is no copy to stage, so the test is skipped.
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path target = "/dev/shm/velquin-staged-move-test-" + uuid_v4();
  const TestShare s = make_share(testing::pattern_text(10000, 5), 4096, "staged.bin");
  // Counts what the final folder holds, to show a staged copy is invisible there and leaves
  // nothing behind.
  const auto count_entries = [&] { return std::distance(fs::directory_iterator(target), {}); };
  // First a deletion during the staged copy, then a normal finish; each round starts a new task,
  // since the one before was deleted or completed.
  for (const bool deleted : {true, false}) {
    const auto id = ready(s, target);
    for (std::uint64_t i = 0; i < s.manifest.chunk_count; ++i) {
      // The three steps one by one: a locked begin, an unlocked write, a locked record; recording
      // the last chunk only marks the move as due.
      auto t = rt().begin_chunk_write(id, i, s.chunks[i].size());
      ASSERT_TRUE(t);
      auto n = write_chunk_data(*t, s.chunks[i]);
      ASSERT_TRUE(n);
      auto r = rt().record_chunk_write(*t, *n);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->move_due, i + 1 == s.manifest.chunk_count);
    }
    auto move = rt().begin_download_move(id);
    ASSERT_TRUE(move) << move.error().full();
    // The temp folder and target are on different devices, so the move must copy rather than
    // rename.
    EXPECT_TRUE(move->needs_copy);
    const auto before = count_entries();
    {
      auto staged = stage_download_move(*move);
      ASSERT_TRUE(staged) << staged.error().full();
      ASSERT_TRUE(staged->has_value());
      if (deleted) {
        ASSERT_TRUE(delete_download_task(rt(), id));
        // The task no longer exists, so the finish refuses to name the staged copy.
        EXPECT_FALSE(rt().finish_download_move(*move, std::move(*staged)));
      } else {
        auto done = rt().finish_download_move(*move, std::move(*staged));
        ASSERT_TRUE(done) << done.error().full();
        EXPECT_EQ(done->status, DownloadState::Completed);
      }
    }
    if (deleted) {
      EXPECT_EQ(count_entries(), before) << "the unused copy is gone";
    } else {
      EXPECT_EQ(details(id).status, DownloadState::Completed);
      EXPECT_EQ(slurp(details(id).final_file_path), s.plain);
      EXPECT_FALSE(fs::exists(move->temp_file_path));
      // Exactly one new entry in the final folder: the delivered file.
      EXPECT_EQ(count_entries(), before + 1);
    }
  }
  fs::remove_all(target);
}

TEST_F(DownloadTaskTest, VerificationTable) {
  // Sixteen units in chunks of 4: four chunks, which complete() writes in order.
  const TestShare s = make_share("0123456789abcdef", 4, "v.txt");
  const auto complete = [&](std::int64_t id) {
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(write(id, s, i));
  };
  const struct {
    const char* why;
    // Runs on the completed task, changing its delivered file before verification.
    std::function<void(std::int64_t, const DownloadTaskDetails&)> setup;  // on a completed task
    DownloadState status;
    bool exists, size_matches;
    std::optional<bool> hash;
    std::optional<std::string> last_error;
    std::int64_t rows_after;
  } kCases[] = {
      {"intact", [](std::int64_t, const DownloadTaskDetails&) {}, DownloadState::Completed, true, true, true,
       std::nullopt, 4},
      {"final file deleted", [](std::int64_t, const DownloadTaskDetails& d) { fs::remove(d.final_file_path); },
       DownloadState::Paused, false, false, std::nullopt, "download content missing or inconsistent; progress reset",
       0},
      {"changed, same length",
       [&](std::int64_t, const DownloadTaskDetails& d) { spit(d.final_file_path, s.plain.substr(1) + "X"); },
       DownloadState::Paused, true, true, false, "download content missing or inconsistent; progress reset", 0},
      {"truncated",
       [&](std::int64_t, const DownloadTaskDetails& d) {
         // Only the first chunk's bytes remain, so size and hash both fail.
         spit(d.final_file_path, s.plain.substr(0, s.manifest.chunk_size));
       },
       DownloadState::Paused, true, false, false, "download content missing or inconsistent; progress reset", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto id = ready(s);
    complete(id);
    const auto d = details(id);
    c.setup(id, d);
    auto v = verify_download_task(rt(), id);
    ASSERT_TRUE(v) << v.error().full();
    EXPECT_EQ(v->status, c.status);
    EXPECT_EQ(v->file_exists, c.exists);
    EXPECT_EQ(v->file_size_matches, c.size_matches);
    EXPECT_EQ(v->file_hash_matches, c.hash);
    EXPECT_EQ(v->expected_file_size, s.plain.size());
    // The counts reported are those before any reset; the chunk rows are cleared afterwards in the
    // failing cases.
    EXPECT_EQ(v->completed_chunks, 4u);
    EXPECT_EQ(v->expected_chunks, 4u);
    const auto after = details(id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.last_error, c.last_error);
    EXPECT_EQ(chunk_rows(id), c.rows_after);
    if (c.status == DownloadState::Paused) {
      // Only a file the task delivered itself is removed when it is found wrong.
      EXPECT_FALSE(fs::exists(d.final_file_path)) << "the task's own wrong file is removed";
      auto missing = rt().list_missing_chunks(id);
      ASSERT_TRUE(missing);
      // Temp and final files are both gone, so every chunk is listed as missing again.
      EXPECT_EQ(missing->size(), 4u);
      EXPECT_EQ(key_rows(id), 1) << "the key stays for a restart";
    }
    // Deleted so that the next case's start makes a new task.
    ASSERT_TRUE(delete_download_task(rt(), id));
  }

  // No chunk yet: unchanged. Some chunks: "paused" without error.
  const auto waiting = prepare(s);
  auto w = verify_download_task(rt(), waiting.task_id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, DownloadState::WaitingPassword);
  // No password, no chunks: nothing on disk, and no file size is reported.
  EXPECT_FALSE(w->file_exists);
  EXPECT_EQ(w->actual_file_size, std::nullopt);
  ASSERT_TRUE(submit_download_password(rt(), waiting.task_id, kPassword));
  ASSERT_TRUE(write(waiting.task_id, s, 1));
  // A state and error set by hand, so the next check shows verification clears the error.
  ASSERT_TRUE(rt().update_download_task_state(waiting.task_id, DownloadState::Downloading, "old"));
  auto partial = verify_download_task(rt(), waiting.task_id);
  ASSERT_TRUE(partial);
  // Partial progress verifies to "paused" with no error: nothing is wrong, only unfinished.
  EXPECT_EQ(partial->status, DownloadState::Paused);
  EXPECT_EQ(details(waiting.task_id).last_error, std::nullopt);
  // The next chunk takes it back to "downloading".
  auto next = write(waiting.task_id, s, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, DownloadState::Downloading);
}

TEST_F(DownloadTaskTest, UnreadableFinalFileIsAnErrorAndKeepsEverything) {
  const TestShare s = make_share("0123456789", 4, "r.txt");
  const auto id = ready(s);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(write(id, s, i));
  const auto d = details(id);
  // Something that exists at the final path but cannot be read as a file.
  fs::rename(d.final_file_path, d.final_file_path.string() + ".saved");
  fs::create_directory(d.final_file_path);
  spit(d.final_file_path / "inside", "keep me");
  auto v = verify_download_task(rt(), id);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().what().starts_with("failed to read downloaded file ")) << v.error().full();
  // A read failure is an error and resets nothing: the folder and its content stay, the task stays
  // completed, its rows stay.
  EXPECT_EQ(slurp(d.final_file_path / "inside"), "keep me");
  EXPECT_EQ(details(id).status, DownloadState::Completed);
  EXPECT_EQ(chunk_rows(id), 3);
}

TEST_F(DownloadTaskTest, ResumeAfterTheTemporaryFileWasDeleted) {
  // Forty-four units in chunks of 8: six chunks, the last one half full.
  const TestShare s = make_share(std::string(40, 'r') + "tail", 8, "resume.txt");
  const auto id = ready(s);
  ASSERT_TRUE(rt().update_download_task_state(id, DownloadState::Downloading, std::nullopt));
  for (std::uint64_t i : {0, 3, 4}) ASSERT_TRUE(write(id, s, i));
  auto missing = rt().list_missing_chunks(id);
  ASSERT_TRUE(missing);
  // Chunks 0, 3 and 4 are recorded, so 1, 2 and 5 are missing.
  EXPECT_EQ(*missing, (std::vector<std::uint64_t>{1, 2, 5}));

  // Without its temp file (and with no final file yet) list_missing_chunks clears the task's chunk
  // rows and lists every index again.
  fs::remove(details(id).temp_file_path);
  missing = rt().list_missing_chunks(id);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(chunk_rows(id), 0);
  EXPECT_EQ(details(id).completed_chunks, 0u);

  // Writing every listed chunk again completes the file as before.
  for (std::uint64_t i : *missing) ASSERT_TRUE(write(id, s, i));
  const auto d = details(id);
  EXPECT_EQ(d.status, DownloadState::Completed);
  EXPECT_EQ(slurp(d.final_file_path), s.plain);
}

TEST_F(DownloadTaskTest, ListingOrderAndLookups) {
  // One chunk for "aaaa", two for "bbbbbbbb".
  const TestShare a = make_share("aaaa", 4, "a");
  const TestShare b = make_share("bbbbbbbb", 4, "b");
  const auto pa = prepare(a);
  const auto pb = prepare(b);
  auto list = rt().list_download_tasks();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // pb has the higher id and an update time no earlier than pa's, so it leads under
  // updated_at_unix DESC, id DESC.
  EXPECT_EQ(list->at(0).task_id, pb.task_id) << "same update time: higher id first";
  EXPECT_EQ(list->at(1).task_id, pa.task_id);
  // Five seconds later than its stored time puts pa first.
  ASSERT_TRUE(
      rt().database.connection.execute("UPDATE download_tasks SET updated_at_unix = updated_at_unix + 5 "
                                       "WHERE id = ?1",
                                       pa.task_id));
  list = rt().list_download_tasks();
  EXPECT_EQ(list->at(0).task_id, pa.task_id);
  EXPECT_EQ(list->at(0).status, DownloadState::WaitingPassword);
  EXPECT_EQ(list->at(0).chunk_count, 1u);
  EXPECT_EQ(list->at(0).source_peer_id, "");
  // Setting the peer also sets pb's update time to now, which stays behind pa's bumped time, so pb
  // stays second.
  ASSERT_TRUE(rt().update_download_source_peer(pb.task_id, "12D3KooWpeer"));
  list = rt().list_download_tasks();
  EXPECT_EQ(list->at(1).task_id, pb.task_id);
  EXPECT_EQ(list->at(1).source_peer_id, "12D3KooWpeer");

  auto by_cid = rt().get_download_task_details_by_cid(b.cid);
  ASSERT_TRUE(by_cid);
  EXPECT_EQ(by_cid->task_id, pb.task_id);
  // No row for the cid: a not-found error carrying only the outer context text.
  auto none = rt().get_download_task_details_by_cid("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "no active download task for cid nope");
  auto unknown = rt().get_download_task_details(777);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "download task 777 not found");

  // A task whose cached manifest was removed outside the node stays listed.
  fs::remove(rt().layout.shares_dir / ("cached-" + a.cid + ".manifest.cbor"));
  list = rt().list_download_tasks();
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  const auto& broken = list->at(1).task_id == pa.task_id ? list->at(1) : list->at(0);
  EXPECT_EQ(broken.file_size, 0u);
  EXPECT_EQ(broken.cid, a.cid);
  auto del = delete_download_task(rt(), pa.task_id);
  ASSERT_TRUE(del);
  // delete_download_task first reads the task's details, which need the manifest; that read fails,
  // so it returns false and the row stays.
  EXPECT_FALSE(*del) << "a task that cannot be read is not deleted";
}

// A task whose cached manifest was removed outside the node: what is left
// of it is unknown, so it is not shown as done; the listing says why and how
// the manifest comes back. A finished download stays what it was.
TEST_F(DownloadTaskTest, ATaskWithoutItsManifestIsNotListedAsDone) {
  const TestShare s = make_share("abcdefghij", 4, "f.txt");
  const auto running = ready(s);
  ASSERT_TRUE(write(running, s, 0));
  const TestShare t = make_share("klmnopqr", 4, "g.txt");
  const auto done = ready(t);
  for (std::uint64_t i = 0; i < t.chunks.size(); ++i) ASSERT_TRUE(write(done, t, i));
  // Both cached manifest files go away outside the node: one task running, one completed.
  for (const auto* share : {&s, &t}) fs::remove(rt().layout.shares_dir / ("cached-" + share->cid + ".manifest.cbor"));

  auto list = rt().list_download_tasks();
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  const auto of = [&](std::int64_t id) {
    // Assumes the id is in the list; both tasks are.
    return *std::find_if(list->begin(), list->end(), [&](const auto& x) { return x.task_id == id; });
  };
  const struct {
    const char* why;
    std::int64_t task_id;
    std::uint64_t completed;
    float progress;
    bool says_why;
  } kCases[] = {
      {"one chunk of an unknown number written", running, 1, 0.0f, true},
      {"a finished download", done, 2, 100.0f, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto task = of(c.task_id);
    EXPECT_EQ(task.chunk_count, 0u);
    EXPECT_EQ(task.file_size, 0u);
    EXPECT_EQ(task.completed_chunks, c.completed);
    EXPECT_EQ(task.progress_percent, c.progress);
    if (c.says_why) {
      ASSERT_TRUE(task.last_error);
      EXPECT_TRUE(task.last_error->starts_with("the download's manifest cannot be read (")) << *task.last_error;
      EXPECT_TRUE(task.last_error->ends_with("); start the download again to fetch it")) << *task.last_error;
    } else {
      EXPECT_EQ(task.last_error, std::nullopt);
    }
  }
}

// The shared list is handed out again only while nothing it shows could
// have changed: each step below changes what the list must say, by another
// road, and the list must follow.
TEST_P(ManifestFilesTest, SharedListFollowsEveryChange) {
  const TestShare a = make_share("aaaa", 4, "a");
  const TestShare b = make_share("bbbbbbbbbbbb", 4, "b");
  const auto pa = prepare(a);
  const auto pb = ready(b);
  // The default access may read files, so a miss in the memo always rebuilds.
  auto shared = [&] {
    auto l = rt().shared_download_task_list();
    EXPECT_TRUE(l) << l.error().full();
    return l ? *l : nullptr;
  };
  // Compares the handed-out list entry by entry with a list built fresh, as JSON.
  auto same_as_fresh = [&](const std::vector<DownloadTaskSummary>& got) {
    auto fresh = rt().list_download_tasks();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(got.size(), fresh->size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(to_json(got[i])->dump(), to_json(fresh->at(i))->dump()) << i;
    }
  };
  auto of = [](const std::vector<DownloadTaskSummary>& l, std::int64_t id) {
    return *std::find_if(l.begin(), l.end(), [&](const auto& t) { return t.task_id == id; });
  };

  auto first = shared();
  ASSERT_TRUE(first);
  // Nothing changed: the memo matched on change count, data version, manifest generation and file
  // versions, so the same shared pointer comes back.
  EXPECT_EQ(shared(), first) << "nothing changed: the same list";
  same_as_fresh(*first);

  // A chunk lands (this connection).
  ASSERT_TRUE(write(pb, b, 1));
  auto after_chunk = shared();
  EXPECT_NE(after_chunk, first);
  EXPECT_EQ(of(*after_chunk, pb).completed_chunks, 1u);
  same_as_fresh(*after_chunk);

  // Another connection changes a row.
  {
    auto other = SqliteConnection::open(rt().layout.db_path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other) << other.error().full();
    ASSERT_TRUE(other->execute("UPDATE download_tasks SET last_error = 'elsewhere' WHERE id = ?1", pa.task_id));
  }
  auto after_other = shared();
  EXPECT_NE(after_other, after_chunk);
  EXPECT_EQ(of(*after_other, pa.task_id).last_error, "elsewhere");
  // Once rebuilt with nothing changed since, the memo holds again.
  EXPECT_EQ(shared(), after_other);

  // The manifest file goes away outside the node, then comes back.
  const fs::path cached = rt().layout.shares_dir / ("cached-" + a.cid + ".manifest.cbor");
  const std::string bytes = slurp(cached);
  // Either the watch bumps the manifest generation or the file's version no longer matches; an
  // unreadable manifest also keeps the list from being memoised.
  fs::remove(cached);
  auto without = shared();
  EXPECT_EQ(of(*without, pa.task_id).file_size, 0u);
  same_as_fresh(*without);
  { std::ofstream(cached, std::ios::binary) << bytes; }
  auto back = shared();
  EXPECT_EQ(of(*back, pa.task_id).file_size, a.manifest.file_size);
  EXPECT_EQ(of(*back, pa.task_id).chunk_count, a.manifest.chunk_count);
  EXPECT_EQ(shared(), back);

  // The file rewritten in place (same inode) with another manifest.
  {
    // Same file rewritten with b's manifest: the listing must show b's chunk count under a's task.
    std::ofstream(cached, std::ios::binary | std::ios::trunc)
        << slurp(rt().layout.shares_dir / ("cached-" + b.cid + ".manifest.cbor"));
  }
  auto rewritten = shared();
  EXPECT_EQ(of(*rewritten, pa.task_id).chunk_count, b.manifest.chunk_count);
  same_as_fresh(*rewritten);

  // The event loop's form, which reads no file: with the watch it answers
  // while no manifest file changed, and asks for a read once one did.
  auto from_memory = rt().shared_download_task_list(FileAccess::None);
  ASSERT_TRUE(from_memory) << from_memory.error().full();
  if (GetParam()) {
    EXPECT_EQ(*from_memory, rewritten);
    { std::ofstream(cached, std::ios::binary | std::ios::trunc) << bytes; }
    auto changed = rt().shared_download_task_list(FileAccess::None);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, nullptr) << "a changed manifest file must be read first";
    auto reread = shared();
    EXPECT_EQ(of(*reread, pa.task_id).chunk_count, a.manifest.chunk_count);
    // After a read with files, None answers from the memo again.
    EXPECT_EQ(*rt().shared_download_task_list(FileAccess::None), reread);
  } else {
    EXPECT_EQ(*from_memory, nullptr) << "without the watch only the file tells whether it changed";
  }
}

TEST_F(DownloadTaskTest, MissingChunksAreSizedOnlyByAValidManifest) {
  const TestShare s = make_share("abcdefghij", 4, "m.txt");
  const auto id = ready(s);
  auto missing = rt().list_missing_chunks(id);
  ASSERT_TRUE(missing) << missing.error().full();
  // Ten units in chunks of 4: chunks 0, 1 and 2, none written yet.
  EXPECT_EQ(*missing, (std::vector<std::uint64_t>{0, 1, 2}));

  // The cached manifest replaced by one that claims 2^62 bytes in 1-byte
  // chunks: one index per claimed byte would abort the process.
  ShareManifest claim = s.manifest;
  // 2^62 chunks of one byte; cache_manifest overwrites the cached copy under the same cid.
  claim.file_size = std::uint64_t{1} << 62;
  claim.chunk_size = 1;
  claim.chunk_count = claim.file_size;
  claim.chunk_cids.clear();
  ASSERT_TRUE(cache_manifest(rt(), s.cid, claim, ManifestOrigin::CachedRemote));
  missing = rt().list_missing_chunks(id);
  ASSERT_FALSE(missing);
  // get_download_task_details does not validate, so the refusal comes from
  // validate_download_manifest before any index is listed.
  EXPECT_TRUE(missing.error().what().starts_with("invalid manifest: chunk_size 1 ")) << missing.error().full();
}

TEST_F(DownloadTaskTest, SplitWriteRunsOutsideTheLockInParallel) {
  const std::string plain = testing::pattern_text(64 * 1024 + 5, 7);
  const TestShare s = make_share(plain, 1024, "par.bin");
  const auto id = ready(s);
  std::vector<ChunkWriteTicket> tickets;
  // All tickets come first, so the writes below run with no lock held.
  for (std::uint64_t i = 0; i < s.manifest.chunk_count; ++i) {
    auto t = rt().begin_chunk_write(id, i, s.chunks[i].size());
    ASSERT_TRUE(t) << t.error().full();
    tickets.push_back(std::move(*t));
  }
  std::vector<std::uint64_t> written(tickets.size());
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < 4; ++w) {
    // Thread w writes indexes w, w+4, w+8 and so on: each index belongs to one thread, and so does
    // each element of written.
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < tickets.size(); i += 4) {
        auto n = write_chunk_data(tickets[i], s.chunks[i]);
        // On failure the count is set to the largest value, so the finish below fails instead of
        // recording a chunk.
        written[i] = n ? *n : ~std::uint64_t{0};
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    // Finished in index order; only the last finish completes the file and moves it.
    auto r = finish_chunk_write(rt(), tickets[i], written[i]);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, i + 1 == tickets.size() ? DownloadState::Completed : DownloadState::Downloading);
  }
  EXPECT_TRUE(slurp(details(id).final_file_path) == s.plain) << "bytes differ";

  // A reset between the two locked steps (the temporary file removed, the
  // task's progress reset): the write finds the file gone and writes
  // nothing, and a write that had ended before the reset is not recorded.
  const TestShare t = make_share("abcdefgh", 4, "reset.bin");
  const auto tid = ready(t);
  ASSERT_TRUE(write(tid, t, 0));
  auto ticket = rt().begin_chunk_write(tid, 1, t.chunks[1].size());
  ASSERT_TRUE(ticket);
  const fs::path temp = details(tid).temp_file_path;
  // The temp file goes away after the ticket was issued; list_missing_chunks then finds neither
  // file, clears the chunk rows and forgets the task's context.
  fs::remove(temp);
  ASSERT_TRUE(rt().list_missing_chunks(tid));
  auto n = write_chunk_data(*ticket, t.chunks[1]);
  ASSERT_FALSE(n);
  // The write notices the file it would write through was replaced and writes nothing.
  EXPECT_TRUE(is_replaced_temp_file(n.error())) << n.error().full();
  EXPECT_FALSE(fs::exists(temp)) << "nothing written through the old file's descriptor";
  // A plaintext length (ciphertext minus the GCM tag) as a good write would have returned; the
  // reset task still refuses it.
  auto late = finish_chunk_write(rt(), *ticket, t.chunks[1].size() - kGcmTagLen);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().what().starts_with("download task ")) << late.error().what();
  EXPECT_EQ(chunk_rows(tid), 0);
}

// The heavy operations' last steps commit nothing for a task that was deleted
// or reset while their middle step ran without the lock.
TEST_F(DownloadTaskTest, ThreeStepOperationsCommitNothingForAChangedTask) {
  const TestShare s = make_share("0123456789abcdef", 4, "steps.txt");

  // Password: the task deleted during the derivation.
  {
    const auto p = prepare(s);
    // The password submission's three steps: a locked begin, the unlock (the slow derivation,
    // without the lock), a locked finish.
    auto check = rt().begin_password_submission(p.task_id);
    ASSERT_TRUE(check) << check.error().full();
    const PasswordUnwrap unwrapped = unwrap_download_password(*check, kPassword);
    ASSERT_TRUE(unwrapped.file_key);
    ASSERT_TRUE(delete_download_task(rt(), p.task_id));
    auto r = rt().finish_password_submission(unwrapped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "download task " + std::to_string(p.task_id) + " not found");
    // The deleted task gets no key row from the late finish.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_secrets WHERE task_id = ?1", p.task_id), 0);
  }
  // Password: two submissions overlapping; the second is judged as if made
  // after the first.
  {
    const auto p = prepare(s);
    auto check = rt().begin_password_submission(p.task_id);
    ASSERT_TRUE(check);
    const PasswordUnwrap unwrapped = unwrap_download_password(*check, kPassword);
    auto first = rt().finish_password_submission(unwrapped);
    // The same unlock finished twice: the second sees the key the first stored, as a resubmission
    // does.
    auto second = rt().finish_password_submission(unwrapped);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message, "password accepted; download is ready for chunk transfer");
    EXPECT_EQ(second->message, "password verified (resumed download)");
    EXPECT_EQ(second->status, DownloadState::Paused);
    ASSERT_TRUE(delete_download_task(rt(), p.task_id));
  }
  // Verification: the task reset while its file was read.
  {
    const auto id = ready(s);
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(write(id, s, i));
    auto ticket = rt().begin_verify_download(id);
    ASSERT_TRUE(ticket) << ticket.error().full();
    // The task is already completed with its file in place, so no move is due.
    EXPECT_FALSE(ticket->move_due);
    auto facts = examine_download_file(*ticket);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->hash_matches, std::optional<bool>(true));
    // A change of state during the unlocked examination; the finish must notice it and commit
    // nothing.
    ASSERT_TRUE(rt().update_download_task_state(id, DownloadState::Paused, std::nullopt));
    auto r = rt().finish_verify_download(*ticket, *facts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "download task " + std::to_string(id) + " changed while it was being verified");
    EXPECT_EQ(details(id).status, DownloadState::Paused);
    EXPECT_EQ(chunk_rows(id), 4);
    ASSERT_TRUE(delete_download_task(rt(), id));
  }
  // Move: the last chunk recorded without the move, the task deleted while
  // the file was staged.
  {
    const auto id = ready(s);
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(write(id, s, i));
    auto t = rt().begin_chunk_write(id, 3, s.chunks[3].size());
    ASSERT_TRUE(t);
    auto n = write_chunk_data(*t, s.chunks[3]);
    ASSERT_TRUE(n);
    auto recorded = rt().record_chunk_write(*t, *n);
    ASSERT_TRUE(recorded) << recorded.error().full();
    // Recording the last chunk only reports the move as due, leaving it to the next steps.
    EXPECT_TRUE(recorded->move_due);
    auto move = rt().begin_download_move(id);
    ASSERT_TRUE(move) << move.error().full();
    // Beginning the move sets "verifying", which marks the final file as the task's own from then
    // on.
    EXPECT_EQ(details(id).status, DownloadState::Verifying);
    auto staged = stage_download_move(*move);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(delete_download_task(rt(), id));
    auto r = rt().finish_download_move(*move, std::move(*staged));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "download task " + std::to_string(id) + " was deleted or reset while its file was being moved");
    // The staged copy was never named at the final path.
    EXPECT_FALSE(fs::exists(move->final_file_path));
  }
  // Move: two moves of the same file (a verification beside the last chunk);
  // the one that ends second finds the work done.
  {
    const auto id = ready(s);
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(write(id, s, i));
    auto t = rt().begin_chunk_write(id, 3, s.chunks[3].size());
    ASSERT_TRUE(t);
    auto n = write_chunk_data(*t, s.chunks[3]);
    ASSERT_TRUE(n && rt().record_chunk_write(*t, *n));
    auto first = rt().begin_download_move(id);
    auto second = rt().begin_download_move(id);
    ASSERT_TRUE(first && second);
    // No staged copy: temp and final folders share a device, so the finish moves the file itself.
    auto a = rt().finish_download_move(*first, std::nullopt);
    auto b = rt().finish_download_move(*second, std::nullopt);
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_TRUE(b) << b.error().full();
    // The second finish finds the file already moved and reports the task completed.
    EXPECT_EQ(b->status, DownloadState::Completed);
    EXPECT_EQ(slurp(details(id).final_file_path), s.plain);
  }
}

// A listing reads each manifest file once per version: a cached manifest
// replaced on disk is read again, never served from memory.
TEST_P(ManifestFilesTest, ManifestChangedOnDiskIsReadAgain) {
  const TestShare s = make_share("abcdefgh", 4, "m.txt");
  const auto p = prepare(s);
  auto listed = rt().list_download_tasks();
  ASSERT_TRUE(listed && listed->size() == 1);
  // Eight units in chunks of 4: two chunks.
  EXPECT_EQ(listed->front().chunk_count, 2u);
  auto retrieved = rt().get_manifest_by_cid(s.cid);
  ASSERT_TRUE(retrieved);
  const fs::path file = retrieved->manifest_path;
  const std::string good = slurp(file);
  fs::remove(file);
  // A new file of a different size in place of the cached manifest, undecodable since it is cut in
  // half.
  spit(file, good.substr(0, good.size() / 2));  // a new file of another size
  auto broken = rt().get_manifest_by_cid(s.cid);
  EXPECT_FALSE(broken) << "a decoded manifest must not outlive its file";
  listed = rt().list_download_tasks();
  ASSERT_TRUE(listed && listed->size() == 1);
  // The unreadable manifest lists as chunk count 0 instead of any earlier decoded copy.
  EXPECT_EQ(listed->front().chunk_count, 0u) << "a manifest that cannot be read lists as unknown";
  fs::remove(file);
  spit(file, good);
  listed = rt().list_download_tasks();
  ASSERT_TRUE(listed);
  // The good bytes restored are read again, not taken from a memory of the broken read.
  EXPECT_EQ(listed->front().chunk_count, 2u);
  EXPECT_EQ(listed->front().task_id, p.task_id);
}

TEST_F(DownloadTaskTest, TooLittleFreeSpaceRefusesEveryChunk) {
  // A 12 MiB file system under downloads/tmp, in a mount namespace of this
  // test process alone.
  const fs::path tmp_dir = rt().layout.downloads_tmp_dir;
  // A private mount namespace, with / made private recursively, keeps the 12 MiB tmpfs over the
  // temp folder out of sight of other processes.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", tmp_dir.c_str(), "tmpfs", 0, "size=12m") != 0) {
    VELQUIN_MISSING_PREREQUISITE("cannot mount a small file system here (run the tests as root or with CAP_SYS_ADMIN)");
  }
  // Two chunks: one of 4 MiB and one of 3 bytes.
  const TestShare s = make_share(std::string(4194304 + 3, 's'), 4194304, "big.bin");
  const auto id = ready(s);
  for (std::uint64_t i : {0, 1}) {
    auto w = write(id, s, i);
    ASSERT_FALSE(w) << i;
    // Each chunk needs its size plus the 10 MiB margin, 14 MiB for the 4 MiB chunk against 12
    // free; the message's "MB" figures are MiB.
    EXPECT_EQ(w.error().what(), "insufficient disk space: 12.0 MB available, need at least 14.0 MB");
  }
  EXPECT_EQ(chunk_rows(id), 0);
  // The refused writes left neither a chunk row nor a temp file.
  EXPECT_FALSE(fs::exists(details(id).temp_file_path));
  auto whole = check_download_disk_space(tmp_dir, s.manifest.file_size);
  ASSERT_FALSE(whole);
  // The whole-file check asks for the file size plus the same 10 MiB buffer.
  EXPECT_EQ(whole.error().what(),
            "insufficient disk space: 12.0 MB available but 14.0 MB needed (file size 4.0 MB + 10.0 MB buffer)");
  ::umount2(tmp_dir.c_str(), MNT_DETACH);
}

// Chunks of one task written side by side (the pool decrypts them in
// parallel) on a disk with room for only some of them: each measures the room
// with the others' writes counted, so the margin stays free. Measured before
// any of them wrote, eight chunks all saw the whole room and all went in,
// leaving less than the margin; on a disk the size of a few chunks the same
// race filled it to the last byte, and the database could then no longer
// record why the download stopped.
TEST_F(DownloadTaskTest, ChunksWrittenSideBySideLeaveTheMarginFree) {
  const fs::path tmp_dir = rt().layout.downloads_tmp_dir;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", tmp_dir.c_str(), "tmpfs", 0, "size=12m") != 0) {
    VELQUIN_MISSING_PREREQUISITE("cannot mount a small file system here (run the tests as root or with CAP_SYS_ADMIN)");
  }
  constexpr std::size_t kChunks = 8;
  constexpr std::uint32_t kChunk = 1048576;
  // Eight 1 MiB chunks, enough to fill the 12 MiB file system many times over beside the margin.
  const TestShare s = make_share(std::string(kChunks * kChunk, 'w'), kChunk, "side.bin");
  const auto id = ready(s);
  // The tickets first, one by one, as the runtime's lock hands them out.
  std::vector<ChunkWriteTicket> tickets;
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    auto t = rt().begin_chunk_write(id, i, s.chunks[i].size());
    // Each ticket must carry the task's context, which the writers use.
    ASSERT_TRUE(t && t->context) << i;
    tickets.push_back(std::move(*t));
  }
  // The latch releases all eight writers at once, so their space checks overlap.
  std::latch go(kChunks);
  std::vector<Result<std::uint64_t>> written(kChunks, fail("not run"));
  {
    // jthreads join as this block ends, so every result is in before it is read.
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < kChunks; ++i) {
      writers.emplace_back([&, i] {
        go.arrive_and_wait();
        written[i] = write_chunk_data(tickets[i], ByteView(s.chunks[i]));
      });
    }
  }
  // 12 MiB free, 1 MiB chunks and the 10 MiB margin: the first two find 12
  // and 11 MiB, room for a chunk beside the margin; the others find 10.
  std::size_t ok = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (written[i]) {
      ++ok;
      continue;
    }
    EXPECT_EQ(written[i].error().what(), "insufficient disk space: 10.0 MB available, need at least 11.0 MB") << i;
  }
  // Exactly two writes fit: the third finds only the 10 MiB margin free.
  EXPECT_EQ(ok, 2u);
  const auto left = available_disk_space(tmp_dir);
  ASSERT_TRUE(left);
  EXPECT_GE(*left, kDownloadSpaceMargin);
  // The tickets are released before the file system under them is detached.
  tickets.clear();
  ::umount2(tmp_dir.c_str(), MNT_DETACH);
}

TEST_F(DownloadTaskTest, StartUpKeepsTasksWithoutAnyChunkYet) {
  const TestShare s = make_share("abcdefgh", 4, "s.txt");
  // Another text and a new share_id give another cid, so this is a second task rather than the
  // first one reused.
  const TestShare s2 = make_share("abcdefgX", 4, "s2.txt");
  const auto waiting = prepare(s);
  const auto paused = ready(s2);
  // Start-up checks leave tasks with no chunks in their states: one waiting for a password, one
  // paused.
  ASSERT_TRUE(rt().validate_files_on_startup());
  EXPECT_EQ(details(waiting.task_id).status, DownloadState::WaitingPassword);
  EXPECT_EQ(details(paused).status, DownloadState::Paused);
}

// ---- a real share, downloaded without a network ------------------------------

class ShareToDownloadTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ShareToDownloadTest, ChunksFromTheBlockStoreInShuffledOrder) {
  const std::uint64_t size = GetParam();
  TempHome sharer, downloader;
  TempDir files;
  // The size also seeds the pattern, so each run's content differs.
  const std::string plain = testing::pattern_text(size, static_cast<std::uint32_t>(size));
  // The space in the name survives into the delivered file's name.
  const fs::path source = files / "source file.dat";
  spit(source, plain);

  auto prepared = prepare_share(sharer.rt(), source.string());
  ASSERT_TRUE(prepared) << prepared.error().full();
  // Two workers finish the share; the block store then serves its chunks by their CIDs.
  SharePool pool({.workers = 2});
  auto finalized = finalize_share_blocking(std::move(*prepared), pool);
  ASSERT_TRUE(finalized) << finalized.error().full();
  auto created = activate_share(sharer.rt(), std::move(*finalized));
  ASSERT_TRUE(created) << created.error().full();
  auto retrieved = sharer.rt().get_manifest_by_cid(created->cid);
  ASSERT_TRUE(retrieved) << retrieved.error().full();
  const ShareManifest& m = retrieved->manifest;
  ASSERT_TRUE(verify_manifest_cid(m, created->cid));
  auto chunks_dir = sharer.rt().get_share_chunks_dir(created->share_id);
  ASSERT_TRUE(chunks_dir);
  VelquinBlockstore store;
  ASSERT_TRUE(store.register_share(created->cid, m.chunk_cids, *chunks_dir));

  AppRuntime& rt = downloader.rt();
  // A second home stands for the downloading side; only the manifest, cid and blocks pass between
  // the two.
  auto task = prepare_download_from_manifest(rt, created->cid, m, files / "out");
  ASSERT_TRUE(task) << task.error().full();
  ASSERT_TRUE(check_download_disk_space(task->target_directory, m.file_size));
  auto pw = submit_download_password(rt, task->task_id, created->access_password);
  ASSERT_TRUE(pw && pw->accepted);
  ASSERT_TRUE(rt.update_download_task_state(task->task_id, DownloadState::Downloading, std::nullopt));
  auto missing = rt.list_missing_chunks(task->task_id);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), m.chunk_count);
  // The shuffle is seeded by the size, so each size writes its chunks in a fixed, reproducible
  // order.
  std::shuffle(missing->begin(), missing->end(), std::mt19937(size));
  for (std::uint64_t i : *missing) {
    auto block = store.get_block(*p2p::Cid::parse(m.chunk_cids[i]));
    // The outer check is the lookup's result, the inner one that the block was found.
    ASSERT_TRUE(block && *block) << i;
    auto r = write_chunk_to_task(rt, task->task_id, i, (*block)->span());
    ASSERT_TRUE(r) << r.error().full();
  }
  auto v = verify_download_task(rt, task->task_id);
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->status, DownloadState::Completed);
  EXPECT_EQ(v->file_hash_matches, std::optional<bool>(true));
  auto d = rt.get_download_task_details(task->task_id);
  ASSERT_TRUE(d);
  // The delivered name is the eight-character cid prefix, a dash and the source file's name, in
  // the asked folder.
  EXPECT_EQ(d->final_file_path, files / "out" / (created->cid.substr(0, 8) + "-source file.dat"));
  EXPECT_TRUE(slurp(d->final_file_path) == plain) << "bytes differ";
}

// Zero bytes, one byte, one byte under, exactly and one byte over 4194304, and three times
// 4194304.
INSTANTIATE_TEST_SUITE_P(Sizes, ShareToDownloadTest,
                         ::testing::Values(0, 1, 4194304 - 1, 4194304, 4194304 + 1, 3 * 4194304));

}  // namespace
}  // namespace velquin
