// Share creation end to end on a real home: prepare, finalize, activate, with
// the results checked against b3sum, OpenSSL (through the CID) and decryption;
// the races with revoke/delete, and crashes left on disk.
#include "core/share/share_pipeline.hpp"

#include <gtest/gtest.h>

#include "tests/support/stopping_pipe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/app/app.hpp"
#include "base/log.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"
#include "tests/support/test_home.hpp"
#include "tests/support/test_oracles.hpp"
#include "p2p/multiformats/cid.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::status_of;
using testing::TempHome;
// Written out as a number rather than taken from kShareChunkSize, so the checks below pin the
// constant's value.
constexpr std::uint64_t kChunk = 4194304;

using testing::pattern;
using testing::read_bytes;
using testing::write_file;

// `b3sum` run on a file by path, as a user would check a manifest.
std::string b3sum_file(const fs::path& p) {
  // Runs the external b3sum at a fixed path, with the file path inside single quotes, and reads
  // its output through a pipe.
  FILE* f = ::popen(("/usr/bin/b3sum --no-names '" + p.string() + "'").c_str(), "r");
  // If popen fails, the empty string cannot equal any cid, so the comparison fails instead of the
  // test crashing.
  if (!f) return "";
  char buf[128] = {};
  // At most 127 bytes are read into a zeroed buffer, enough for a 64-character hex digest and its
  // newline.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string text_column(AppRuntime& rt, const char* sql, const std::string& share_id) {
  auto st = rt.database.connection.prepare(sql);
  EXPECT_TRUE(st && st->bind_all(share_id));
  auto row = st->step();
  if (!row || !*row) return "<none>";
  auto t = st->get_text_opt(0);
  return t && *t ? **t : "<null>";
}

// The three runtime-level steps in order, stopping at the first error and passing it on unchanged.
Result<CreatedShare> share_file(AppRuntime& rt, const fs::path& path, SharePool& pool) {
  auto prepared = prepare_share(rt, path.string());
  if (!prepared) return std::unexpected(prepared.error());
  auto finalized = finalize_share_blocking(std::move(*prepared), pool);
  if (!finalized) return std::unexpected(finalized.error());
  return activate_share(rt, std::move(*finalized));
}

TEST(SharePipeline, RoundTripTable) {
  TempHome home;
  SharePool pool({.workers = 2});
  auto& rt = home.rt();
  // The sizes straddle the chunk boundary: 4 MiB - 1 and exactly 4 MiB stay one chunk, and 4 MiB +
  // 1 needs two.
  const struct {
    std::string_view why;
    std::size_t size;
    std::size_t chunks;
    std::uint8_t first_byte;  // map of 15 (no chunk_cids) or 16 entries
  } kCases[] = {
      {"empty file", 0, 0, 0xAF},         {"one byte", 1, 1, 0xB0},           {"4 MiB - 1", kChunk - 1, 1, 0xB0},
      {"exactly 4 MiB", kChunk, 1, 0xB0}, {"4 MiB + 1", kChunk + 1, 2, 0xB0}, {"3 x 4 MiB", 3 * kChunk, 3, 0xB0},
  };
  for (const auto& c : kCases) {
    // The pattern's seed depends on the size, so each case shares different bytes.
    const Bytes plain = pattern(c.size, static_cast<std::uint32_t>(c.size) + 7);
    const fs::path src = home.root / ("src-" + std::to_string(c.size) + ".dat");
    write_file(src, plain);
    auto created = share_file(rt, src, pool);
    ASSERT_TRUE(created) << c.why << ": " << created.error().full();
    const ShareManifest& m = created->manifest;

    // Identifiers against outside tools.
    const fs::path manifest_path = rt.layout.shares_dir / (created->share_id + ".manifest.cbor");
    EXPECT_EQ(created->manifest_path, manifest_path) << c.why;
    const Bytes manifest_file = read_bytes(manifest_path);
    ASSERT_FALSE(manifest_file.empty()) << c.why;
    EXPECT_EQ(manifest_file[0], c.first_byte) << c.why;
    // The manifest file must be the encoder's output byte for byte; otherwise the b3sum check on
    // the next line could not match the cid.
    EXPECT_EQ(manifest_file, encode_manifest(m)) << c.why;
    EXPECT_EQ(created->cid, b3sum_file(manifest_path)) << c.why;
    EXPECT_EQ(m.file_hash, testing::b3sum(plain)) << c.why;

    // Manifest fields.
    EXPECT_EQ(m.share_id, created->share_id);
    EXPECT_EQ(m.file_size, c.size) << c.why;
    EXPECT_EQ(m.chunk_count, c.chunks) << c.why;
    EXPECT_EQ(m.chunk_size, kChunk);
    EXPECT_EQ(m.cipher, "AES-256-GCM");
    EXPECT_EQ(m.kdf, "Argon2id");
    EXPECT_EQ(m.content_type, "single_file");
    EXPECT_EQ(m.share_mode, "online_sender_only");
    ASSERT_EQ(m.chunk_cids.size(), c.chunks) << c.why;

    // The stored key is the one the password unwraps, and it opens every chunk.
    auto key_st = rt.database.connection.prepare("SELECT file_key, auth_tag FROM share_secrets WHERE share_id = ?1");
    ASSERT_TRUE(key_st && key_st->bind_all(created->share_id) && *key_st->step());
    const Bytes stored_key = *key_st->get_blob(0);
    // The stored auth tag is the password's BLAKE3, so the plain password itself is never in the
    // database.
    EXPECT_EQ(*key_st->get_text(1), testing::b3sum(as_bytes(created->access_password)));
    EXPECT_EQ(created->access_password.size(), 22u);
    if (c.size == 1) {  // one Argon2id run is enough to tie the password to the stored key
      auto unwrapped = unwrap_file_key(created->access_password, m.kdf_salt, m.wrapped_file_key);
      ASSERT_TRUE(unwrapped) << c.why;
      EXPECT_TRUE(std::equal(stored_key.begin(), stored_key.end(), unwrapped->data(), unwrapped->data() + 32));
    }
    EXPECT_EQ(*decrypt_file_name(stored_key, m.encrypted_file_name), src.filename().string());

    Bytes joined;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      const Bytes block = read_bytes(rt.layout.chunks_dir / created->share_id / (std::to_string(i) + ".bin"));
      // Each chunk file is its plain length plus 16 bytes. For 4 MiB + 1: chunk 0 is 4194304 + 16
      // and chunk 1 is 1 + 16 = 17.
      EXPECT_EQ(block.size(), std::min<std::size_t>(kChunk, c.size - i * kChunk) + 16) << c.why << " chunk " << i;
      EXPECT_TRUE(m.chunk_cids[i].starts_with("bafkrei")) << m.chunk_cids[i];
      // The chunk cid is a raw SHA-256 CID of the encrypted file bytes, checked both by its text
      // prefix and by recomputing it.
      EXPECT_EQ(m.chunk_cids[i], p2p::Cid::raw_sha256(block).to_string());
      // Decryption takes the chunk index, so the chunks only open in their own positions.
      auto opened = decrypt_chunk(stored_key, m.content_nonce_seed, i, block);
      ASSERT_TRUE(opened) << c.why << " chunk " << i;
      joined.insert(joined.end(), opened->begin(), opened->end());
    }
    EXPECT_TRUE(joined == plain) << c.why;

    // The row is active under the real cid and resolves to the same manifest.
    EXPECT_EQ(status_of(rt, created->share_id), "active") << c.why;
    // After activation, the real cid resolves to the share and to the same manifest.
    EXPECT_EQ(*rt.get_share_id_by_cid(created->cid), created->share_id);
    auto retrieved = rt.get_manifest_by_cid(created->cid);
    ASSERT_TRUE(retrieved) << retrieved.error().full();
    EXPECT_EQ(retrieved->manifest, m);
  }
}

TEST(SharePipeline, ChunkSizeIsFourMiBWhateverTheConfigurationHolds) {
  TempHome home;
  auto& rt = home.rt();
  const fs::path file = home.root / "f.bin";
  write_file(file, pattern(kChunk + 1, 3));
  const struct {
    const char* why;
    std::uint64_t configured;
  } kCases[] = {
      {"the clamp's lower edge (the default)", 4194304},
      {"the clamp's upper edge", 10485760},
      {"between the edges", 6000000},
      {"below the clamp, set in memory rather than loaded", 1},
  };
  for (const auto& c : kCases) {
    // The configuration is changed in memory before each prepare. The last case is below anything
    // loading would allow, yet the chunk size still does not follow it.
    rt.config.transfer.chunk_size_bytes = c.configured;
    auto p = prepare_share(rt, file.string());
    ASSERT_TRUE(p) << c.why << ": " << p.error().full();
    EXPECT_EQ(p->chunk_size, kShareChunkSize) << c.why;
    // kChunk + 1 bytes at a fixed 4 MiB chunk size is always 2 chunks.
    EXPECT_EQ(p->chunk_count, 2u) << c.why;
  }
}

TEST(SharePipeline, PrepareRecordsAPreparingShare) {
  TempHome home;
  auto& rt = home.rt();
  const fs::path dir = home.root / "files";
  fs::create_directories(dir);
  write_file(dir / "real name.txt", pattern(kChunk + 3, 1));
  // Sharing through the symlink must record the target's canonical path and the target's name.
  fs::create_symlink(dir / "real name.txt", dir / "link");

  auto p = prepare_share(rt, (dir / "link").string());
  ASSERT_TRUE(p) << p.error().full();
  const fs::path canonical = fs::canonical(dir / "real name.txt");
  EXPECT_EQ(p->source_path, canonical);
  EXPECT_EQ(p->file_size, kChunk + 3);
  EXPECT_EQ(p->chunk_count, 2u);
  EXPECT_EQ(p->chunk_size, kChunk);
  EXPECT_EQ(p->share_chunks_dir, rt.layout.chunks_dir / p->share_id);
  EXPECT_TRUE(is_canonical_uuid(p->share_id));
  EXPECT_EQ(p->content_nonce_seed.size(), 22u);
  EXPECT_EQ(*decrypt_file_name(p->file_key, p->encrypted_file_name), "real name.txt") << "the target's name";
  EXPECT_EQ(status_of(rt, p->share_id), "preparing");
  // Until activation the row carries the placeholder cid "preparing-{share_id}".
  EXPECT_EQ(text_column(rt, "SELECT cid FROM shares WHERE share_id = ?1", p->share_id), "preparing-" + p->share_id);
  EXPECT_EQ(text_column(rt, "SELECT source_path FROM shares WHERE share_id = ?1", p->share_id), canonical.string());
  EXPECT_FALSE(fs::exists(p->share_chunks_dir)) << "the chunk directory is made by the pass";

  auto list = rt.list_shares();
  ASSERT_TRUE(list && list->size() == 1);
  // Before the pass runs, the list shows 0 processed chunks out of 2.
  EXPECT_EQ(list->front().processed_chunks, 0u);
  EXPECT_EQ(list->front().chunk_count, 2u);
  // The pass counts the chunk files it writes, and the list shows that count
  // (without looking at the directory) while the share is "preparing".
  {
    SharePool pool({.workers = 1});
    const std::string id = p->share_id;
    auto finalized = finalize_share_blocking(std::move(*p), pool);
    ASSERT_TRUE(finalized) << finalized.error().full();
    // The pass has finished but nothing has been activated, so the row is still preparing and its
    // count comes from the shared counter.
    auto during = rt.list_shares(FileAccess::None);
    ASSERT_TRUE(during && during->size() == 1) << (during ? "" : during.error().full());
    EXPECT_EQ(during->front().share_id, id);
    EXPECT_EQ(during->front().status, ShareState::Preparing);
    EXPECT_EQ(during->front().processed_chunks, 2u);
  }

  // A name that is not UTF-8 is encrypted as "shared-file".
  const fs::path odd = dir / std::string("name-\xff.bin");
  write_file(odd, pattern(3, 2));
  auto q = prepare_share(rt, odd.string());
  ASSERT_TRUE(q) << q.error().full();
  EXPECT_EQ(*decrypt_file_name(q->file_key, q->encrypted_file_name), "shared-file");
  // The stored source_path is utf8_lossy's rendering of the name, not its raw bytes.
  EXPECT_EQ(text_column(rt, "SELECT source_path FROM shares WHERE share_id = ?1", q->share_id),
            (dir / "name-\xEF\xBF\xBD.bin").string());

  const struct {
    std::string path, error;
  } kErrors[] = {
      {(dir / "missing").string(), "failed to canonicalize source path " + (dir / "missing").string()},
      {dir.string(), "source path is not a file: " + fs::canonical(dir).string()},
  };
  for (const auto& e : kErrors) {
    auto r = prepare_share(rt, e.path);
    ASSERT_FALSE(r) << e.path;
    EXPECT_EQ(r.error().what(), e.error);
  }
  // Only p and q were stored; the two refused paths added no rows.
  EXPECT_EQ(rt.list_shares()->size(), 2u) << "a refused path stores nothing";
}

TEST(SharePipeline, RevokedOrDeletedWhilePreparingIsNotBroughtBack) {
  TempHome home;
  SharePool pool({.workers = 2});
  auto& rt = home.rt();
  write_file(home.root / "f", pattern(100, 5));

  // Revoked while its chunks were being made.
  auto p1 = prepare_share(rt, (home.root / "f").string());
  ASSERT_TRUE(p1);
  const std::string id1 = p1->share_id;
  auto f1 = finalize_share_blocking(std::move(*p1), pool);
  ASSERT_TRUE(f1);
  const std::string cid1 = f1->cid;
  // The revoke lands between the finished pass and activation, which is the window activate_share
  // guards.
  ASSERT_TRUE(*rt.revoke_share(id1));
  auto a1 = activate_share(rt, std::move(*f1));
  ASSERT_FALSE(a1);
  EXPECT_EQ(a1.error().what(), "share " + id1 + " was revoked or deleted while being prepared");
  EXPECT_EQ(status_of(rt, id1), "revoked");
  // A revoked share's cid resolves to no share id.
  EXPECT_FALSE(*rt.get_share_id_by_cid(cid1));
  // Its files are complete and its real cid is kept, so reactivating gives a whole share.
  auto back = rt.reactivate_share(id1);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, cid1);
  EXPECT_EQ(rt.get_manifest_by_cid(cid1)->share_id, id1);

  // Deleted while its chunks were being made.
  auto p2 = prepare_share(rt, (home.root / "f").string());
  ASSERT_TRUE(p2);
  const std::string id2 = p2->share_id;
  auto f2 = finalize_share_blocking(std::move(*p2), pool);
  ASSERT_TRUE(f2);
  const std::string cid2 = f2->cid;
  ASSERT_TRUE(*rt.delete_share(id2));
  auto a2 = activate_share(rt, std::move(*f2));
  ASSERT_FALSE(a2);
  // The deleted row stays gone: activation neither re-creates nor updates it.
  EXPECT_EQ(status_of(rt, id2), "<none>");
  // The chunk directory and manifest written by the pass are gone after the failed activation.
  EXPECT_FALSE(fs::exists(rt.layout.chunks_dir / id2)) << "the pass's files belong to nothing";
  EXPECT_FALSE(fs::exists(rt.layout.shares_dir / (id2 + ".manifest.cbor")));
  EXPECT_FALSE(rt.get_manifest_by_cid(cid2));
}

TEST(SharePipeline, FileChangedSizeAfterPreparationFailsTheShare) {
  TempHome home;
  SharePool pool({.workers = 2});
  auto& rt = home.rt();
  const fs::path src = home.root / "growing";
  write_file(src, pattern(kChunk, 1));
  auto p = prepare_share(rt, src.string());
  ASSERT_TRUE(p);
  const std::string id = p->share_id;
  // The file now holds 500 more bytes than the size recorded at preparation.
  write_file(src, pattern(kChunk + 500, 1));  // the user appends while the share waits for the pool

  auto f = finalize_share_blocking(std::move(*p), pool);
  ASSERT_FALSE(f);
  // The pass detects extra bytes beyond the recorded size and fails with a message naming the
  // expected size.
  EXPECT_EQ(f.error().what(), "source file " + src.string() + " changed size while being shared: expected " +
                                  std::to_string(kChunk) + " bytes, read more");
  EXPECT_FALSE(fs::exists(rt.layout.shares_dir / (id + ".manifest.cbor"))) << "no inconsistent manifest";
  // Marking the error is the caller's job; finalize_share_blocking does not touch the database.
  ASSERT_TRUE(rt.mark_share_error(id, f.error().what()));
  auto list = rt.list_shares();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().status, ShareState::Error);
  EXPECT_EQ(list->front().last_error, f.error().what());
  // A failed share keeps its placeholder cid, since no real one was ever stored.
  EXPECT_EQ(list->front().cid, "preparing-" + id);
}

TEST(SharePipeline, EmptyFileShareSurvivesRestart) {
  TempHome home;
  SharePool pool({.workers = 2});
  write_file(home.root / "empty", {});
  auto created = share_file(home.rt(), home.root / "empty", pool);
  ASSERT_TRUE(created) << created.error().full();
  // A zero-chunk share still gets its chunk directory, left empty.
  EXPECT_TRUE(fs::is_directory(home.layout().chunks_dir / created->share_id));
  EXPECT_TRUE(fs::is_empty(home.layout().chunks_dir / created->share_id));

  home.start();
  // Startup validation accepts an empty chunk directory for a share whose manifest lists no
  // chunks.
  ASSERT_TRUE(home.rt().validate_files_on_startup());
  EXPECT_EQ(status_of(home.rt(), created->share_id), "active");
  auto m = home.rt().get_manifest_by_cid(created->cid);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->manifest.chunk_count, 0u);
}

// A node killed while it was cutting a file into chunks: at the next start the
// share, which can never become active, is gone with its partial files.
TEST(SharePipeline, ACrashWhilePreparingLeavesNoShareAfterStartup) {
  TempHome home;
  const fs::path src = home.root / "big";
  // 16 chunks make the pass long enough for the kill to land while it runs, or soon after.
  write_file(src, pattern(16 * kChunk, 3));
  const fs::path home_dir = home.layout().root;
  const fs::path chunks_dir = home.layout().chunks_dir;
  home.app.reset();  // the child is the node now

  // The pipe carries the new share id from the child to the parent.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto config = AppConfig::load_or_create(home_dir);
    auto rt = config ? AppRuntime::bootstrap(std::move(*config)) : Result<AppRuntime>(fail("config"));
    // Distinct exit codes show which step of the child failed.
    if (!rt) ::_exit(2);
    auto p = prepare_share(*rt, src.string());
    if (!p) ::_exit(3);
    const std::string id = p->share_id;
    // The id is sent as its 36 characters, the canonical UUID length read on the other end.
    if (::write(ready[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
    SharePool pool({.workers = 1});
    (void)finalize_share_blocking(std::move(*p), pool);
    ::pause();  // never activated: the crash may come before or after the pass ends
    ::_exit(0);
  }
  ::close(ready[1]);
  std::string id(36, '\0');
  ASSERT_EQ(::read(ready[0], id.data(), id.size()), 36);
  ::close(ready[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The parent waits, for at most 60 seconds, until the first chunk file exists, so the kill lands
  // after the pass has written at least one chunk.
  while (!fs::exists(chunks_dir / id / "0.bin") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(chunks_dir / id / "0.bin")) << "the crash left chunk files behind";
  // The crash may come before or after the pass wrote the manifest.
  const bool manifest_written = fs::exists(home_dir / "shares" / (id + ".manifest.cbor"));
  // An interrupted manifest write leaves its temporary file.
  std::ofstream(home_dir / "shares" / ("." + id + ".manifest.cbor.tmp-0123456789ab")) << "\xb0\x67torn";

  home.start();
  auto& rt = home.rt();
  // After the restart and before validation, the dead share is still recorded as preparing.
  EXPECT_EQ(status_of(rt, id), "preparing");
  std::vector<std::string> lines;
  // Log lines are captured only around validation, so exactly its three messages are collected.
  log_set_filter("info");
  log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto v = rt.validate_files_on_startup();
  log_set_sink(nullptr);
  ASSERT_TRUE(v) << v.error().full();

  // A share whose pass died with its process can never become active: it
  // goes, rows and files, like a share whose files are gone.
  EXPECT_FALSE(fs::exists(chunks_dir / id));
  EXPECT_FALSE(fs::exists(home_dir / "shares" / (id + ".manifest.cbor")));
  EXPECT_FALSE(fs::exists(home_dir / "shares" / ("." + id + ".manifest.cbor.tmp-0123456789ab")));
  ASSERT_EQ(lines.size(), 3u);
  // Which warning comes first depends on whether the manifest was written before the kill.
  const std::string first = manifest_written ? "WARN velquin_core::app: share_preparation_interrupted share_id=" + id
                                             : "WARN velquin_core::app: share_data_missing_cleaning_up share_id=" + id +
                                                   " chunks_dir_exists=true manifest_exists=false";
  EXPECT_NE(lines[0].find(first), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO velquin_core::app: stale_share_deleted share_id=" + id), std::string::npos);
  EXPECT_NE(lines[2].find("INFO velquin_core::app: startup_stale_shares_cleaned count=1"), std::string::npos);
  auto list = rt.list_shares();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "the dead share is not listed";
  // The share's key row is removed along with the share.
  EXPECT_EQ(text_column(rt, "SELECT CAST(count(*) AS TEXT) FROM share_secrets WHERE share_id = ?1", id), "0");
}

// The file's bytes as they come out of the share's chunk files, opened with its stored key.
Bytes decrypted_chunks(AppRuntime& rt, const CreatedShare& created) {
  // Each chunk is checked against its manifest cid and opened with the stored key. Any chunk that
  // fails to open returns empty bytes, which cannot equal a non-empty file.
  auto st = rt.database.connection.prepare("SELECT file_key FROM share_secrets WHERE share_id = ?1");
  EXPECT_TRUE(st && st->bind_all(created.share_id) && *st->step());
  const Bytes key = *st->get_blob(0);
  Bytes joined;
  for (std::size_t i = 0; i < created.manifest.chunk_count; ++i) {
    const Bytes block = read_bytes(rt.layout.chunks_dir / created.share_id / (std::to_string(i) + ".bin"));
    EXPECT_EQ(created.manifest.chunk_cids[i], p2p::Cid::raw_sha256(block).to_string()) << "chunk " << i;
    auto opened = decrypt_chunk(key, created.manifest.content_nonce_seed, i, block);
    if (!opened) return {};
    joined.insert(joined.end(), opened->begin(), opened->end());
  }
  return joined;
}

TEST(SharePipeline, TwoSharesAtOnceOnAPoolOfTwoWorkersBothComplete) {
  TempHome home;
  auto& rt = home.rt();
  SharePool pool({.workers = 2});  // and its default of 5 buffers for both shares
  const Bytes plain_a = pattern(5 * kChunk + 123, 21);
  const Bytes plain_b = pattern(3 * kChunk, 22);
  write_file(home.root / "a", plain_a);
  write_file(home.root / "b", plain_b);
  auto pa = prepare_share(rt, (home.root / "a").string());
  auto pb = prepare_share(rt, (home.root / "b").string());
  ASSERT_TRUE(pa && pb);
  // Both passes run at the same time, each on its own caller thread, sharing the pool.
  std::optional<Result<FinalizedShare>> fa, fb;
  // Each thread moves out its own prepared share; the two passes meet only in the shared pool.
  std::thread ta([&] { fa = finalize_share_blocking(std::move(*pa), pool); });
  std::thread tb([&] { fb = finalize_share_blocking(std::move(*pb), pool); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*fa) << (*fa).error().full();
  ASSERT_TRUE(*fb) << (*fb).error().full();
  auto ca = activate_share(rt, std::move(**fa));
  auto cb = activate_share(rt, std::move(**fb));
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->manifest.file_hash, b3sum_file(home.root / "a"));
  EXPECT_EQ(cb->manifest.file_hash, b3sum_file(home.root / "b"));
  // 5 x 4 MiB + 123 bytes needs 6 chunks, the last holding 123 bytes; 3 x 4 MiB is exactly 3.
  EXPECT_EQ(ca->manifest.chunk_count, 6u);
  EXPECT_EQ(cb->manifest.chunk_count, 3u);
  EXPECT_TRUE(decrypted_chunks(rt, *ca) == plain_a) << "share a's chunks do not open to its file";
  EXPECT_TRUE(decrypted_chunks(rt, *cb) == plain_b) << "share b's chunks do not open to its file";
}

TEST(SharePipeline, AStoppedShareEndsCancelledAndIsMarkedFailed) {
  TempHome home;
  auto& rt = home.rt();
  SharePool pool({.workers = 2});
  constexpr std::size_t kTotal = 8;
  const Bytes plain = pattern(kTotal * kChunk, 23);
  const fs::path src = home.root / "big";
  write_file(src, plain);
  auto p = prepare_share(rt, src.string());
  ASSERT_TRUE(p);
  const std::string id = p->share_id;
  const fs::path chunks = p->share_chunks_dir;
  // The same bytes through a pipe at the same path: the pass stays in
  // progress until the test lets the rest of the file through.
  fs::remove(src);
  std::stop_source stop;
  // The writer feeds the file's bytes through the pipe and holds the stop source; the pass only
  // sees the stop through the token passed below.
  testing::StoppingPipe writer(src, plain, kChunk, 2, chunks, stop);
  ASSERT_TRUE(writer.made());
  auto f = finalize_share_blocking(std::move(*p), pool, stop.get_token());
  writer.join();
  ASSERT_FALSE(f) << "the share ran to its end: the stop was not seen";
  EXPECT_EQ(f.error().what(), "share cancelled");
  EXPECT_FALSE(fs::exists(rt.layout.shares_dir / (id + ".manifest.cbor"))) << "no manifest for a cancelled share";
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(chunks)) {
    ++files;
    // Every chunk file left behind is full size, so a stop never leaves a partly written chunk.
    EXPECT_EQ(fs::file_size(e.path()), kChunk + 16) << "a partial chunk file: " << e.path();
  }
  // Fewer than all 8 chunks exist, which shows the pass ended early.
  EXPECT_LT(files, kTotal);

  ASSERT_TRUE(rt.mark_share_error(id, f.error().what()));
  auto list = rt.list_shares();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().status, ShareState::Error);
  EXPECT_EQ(list->front().last_error, "share cancelled");
  EXPECT_EQ(list->front().cid, "preparing-" + id);
}

TEST(CreatedShareJson, WriterAndReader) {
  TempHome home;
  SharePool pool({.workers = 2});
  write_file(home.root / "f", pattern(10, 1));
  auto created = share_file(home.rt(), home.root / "f", pool);
  ASSERT_TRUE(created);
  auto j = to_json(*created);
  ASSERT_TRUE(j) << j.error().full();
  std::vector<std::string> keys;
  // Iterating the ordered JSON gives the keys in the order they were written.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"share_id", "cid", "access_password", "source_path", "manifest_path",
                                            "manifest"}));
  // Round trip through text: dump, parse, then read back as a CreatedShare.
  auto back = json_get<CreatedShare>(*json_parse(j->dump()));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->cid, created->cid);
  EXPECT_EQ(back->manifest, created->manifest);
  EXPECT_EQ(back->manifest_path, created->manifest_path);

  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // The same values in key order form the array form, which the reader also accepts.
  for (auto& [k, v] : j->items()) arr.push_back(v);
  EXPECT_TRUE(json_get<CreatedShare>(*json_parse(arr.dump())));
  // Dropping the sixth element must fail with a length error rather than a missing-field error.
  arr.erase(5);
  auto short_arr = json_get<CreatedShare>(*json_parse(arr.dump()));
  ASSERT_FALSE(short_arr);
  EXPECT_TRUE(short_arr.error().what().starts_with("invalid length 5, expected struct CreatedShare with 6 elements"));
  // In object form, each of the six keys is required.
  j->erase("access_password");
  auto missing = json_get<CreatedShare>(*json_parse(j->dump()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("missing field `access_password`"));

  CreatedShare bad = *created;
  // A path that is not valid UTF-8 is refused when writing JSON, not only when reading it.
  bad.source_path = std::string("/x/\xfe");
  auto refused = to_json(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace velquin
