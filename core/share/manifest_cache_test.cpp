// The manifest cache and retrieval by cid on a real home.
#include "core/share/manifest_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/app/app.hpp"
#include "core/share/share.hpp"
#include "tests/support/test_home.hpp"
#include "base/fd.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Builds a manifest whose chunk_count follows file_size: 0 bytes gives no chunks and no chunk
// cids, any other size one chunk of 4194304 bytes. The text fields hold fixed values that the
// tests only compare. A fresh share id from uuid_v4, or a different size, gives a different
// manifest and so a different cid, which keeps the retrieval cases below apart.
ShareManifest sample(std::string share_id, std::uint64_t file_size) {
  ShareManifest m;
  m.share_id = std::move(share_id);
  m.content_type = "single_file";
  m.chunk_size = 4194304;
  m.file_size = file_size;
  m.chunk_count = file_size == 0 ? 0 : 1;
  m.cipher = "AES-256-GCM";
  m.kdf = "Argon2id";
  m.kdf_salt = "AAAAAAAAAAAAAAAAAAAAAA";
  m.wrapped_file_key = "BBBB";
  m.content_nonce_seed = "CCCCCCCCCCCCCCCCCCCCCC";
  m.encrypted_file_name = "DDDD";
  if (file_size) m.chunk_cids = {"bafkreiabc"};
  m.file_hash = std::string(64, 'e');
  m.created_at_unix = 1700000000;
  m.share_mode = "online_sender_only";
  return m;
}

// Number of cached_manifests rows. It shows that rejected caching adds no row and that caching the
// same cid twice keeps one.
std::int64_t count_rows(AppRuntime& rt) {
  auto st = rt.database.connection.prepare("SELECT COUNT(*) FROM cached_manifests");
  EXPECT_TRUE(st && st->step());
  return *st->get_int(0);
}

// An own share with its manifest file on disk.
std::string insert_own_share(AppRuntime& rt, const ShareManifest& m, std::string_view status) {
  // The cid comes from the manifest itself, so a lookup by it finds this shares row. The row's
  // numeric columns are fixed values: the manifest a lookup returns comes from the file written
  // below, not from them (own has file_size 5 while its row says 1).
  const std::string cid = compute_manifest_cid(m);
  EXPECT_TRUE(rt.database.connection.execute(
      "INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, created_at_unix) "
      "VALUES (?1, ?2, ?3, 1, 4194304, 1, 1)",
      m.share_id, cid, status));
  // Written with a plain stream at shares/{share_id}.manifest.cbor, the path that retrieval of an
  // own share reports.
  const Bytes bytes = encode_manifest(m);
  std::ofstream(rt.layout.shares_dir / (m.share_id + ".manifest.cbor"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return cid;
}

// Caches two manifests under one cid. The second call must leave one row that describes the second
// manifest, with the same file path. The file must be replaced by a rename, checked through a hard
// link made before the second write.
TEST(ManifestCache, CachingTwiceReplacesRowAndFileWithoutTruncatingInPlace) {
  TempHome home;
  auto& rt = home.rt();
  const ShareManifest first = sample(uuid_v4(), 10);
  const std::string cid = compute_manifest_cid(first);
  auto path = cache_manifest(rt, cid, first, ManifestOrigin::CachedRemote);
  ASSERT_TRUE(path) << path.error().full();
  // The cache file is named after the cid and sits directly in shares/.
  EXPECT_EQ(*path, rt.layout.shares_dir / ("cached-" + cid + ".manifest.cbor"));
  // A reader holding the first file (here: a hard link to it) must never see it change under it.
  fs::create_hard_link(*path, home.root / "reader-view");

  // The empty manifest (file_size 0) differs from the first, so its bytes and digest differ too.
  const ShareManifest second = sample(uuid_v4(), 0);
  ASSERT_TRUE(cache_manifest(rt, cid, second, ManifestOrigin::LocalShare));
  EXPECT_EQ(count_rows(rt), 1);
  auto st = rt.database.connection.prepare(
      "SELECT share_id, manifest_digest, manifest_path, source FROM cached_manifests WHERE cid = ?1");
  ASSERT_TRUE(st && st->bind_all(cid) && *st->step());
  EXPECT_EQ(*st->get_text(0), second.share_id);
  // manifest_digest is the cid of the stored manifest. Here it is the second manifest's cid, while
  // the row's cid column stays the first one's.
  EXPECT_EQ(*st->get_text(1), compute_manifest_cid(second));
  EXPECT_EQ(*st->get_text(2), path->string());
  EXPECT_EQ(*st->get_text(3), "local_share");
  const Bytes second_bytes = encode_manifest(second), first_bytes = encode_manifest(first);
  EXPECT_EQ(*read_file(*path), std::string(second_bytes.begin(), second_bytes.end()));
  // The link still points at the old inode. Truncating the file and rewriting it in place would
  // show the second manifest's bytes here as well.
  EXPECT_EQ(*read_file(home.root / "reader-view"), std::string(first_bytes.begin(), first_bytes.end()))
      << "the file is replaced by a rename, not rewritten in place";
  // No temporary file is left beside it.
  std::size_t files = 0;
  // Counts every entry in shares/. Only the cache file may be there, so a temporary file left by
  // the atomic write would make the count 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(rt.layout.shares_dir)) ++files;
  EXPECT_EQ(files, 1u);
}

// Each rejected text fails with "invalid cid " followed by the text as given: a relative path, an
// empty string, 64 upper-case digits and 63 lower-case ones. No row is written and no file is
// created.
TEST(ManifestCache, OnlyAShareIdentifierNamesACacheFile) {
  TempHome home;
  auto& rt = home.rt();
  const ShareManifest m = sample(uuid_v4(), 1);
  for (std::string cid : {std::string("../escape"), std::string(), std::string(64, 'A'), std::string(63, 'a')}) {
    auto r = cache_manifest(rt, cid, m, ManifestOrigin::CachedRemote);
    ASSERT_FALSE(r) << cid;
    EXPECT_EQ(r.error().what(), "invalid cid " + cid);
  }
  EXPECT_EQ(count_rows(rt), 0);
  // "../escape" taken relative to shares/ would name a file in the home root. Its absence shows no
  // file was written there.
  EXPECT_FALSE(fs::exists(rt.layout.root / "escape.manifest.cbor"));
}

TEST(ManifestCache, RetrievalTable) {
  TempHome home;
  auto& rt = home.rt();

  // Sets up three own shares (active, revoked, preparing) and one remote manifest. The active and
  // revoked cids also get cache rows, so the order of resolution can be seen.
  const ShareManifest own = sample(uuid_v4(), 5);
  const std::string own_cid = insert_own_share(rt, own, "active");
  const ShareManifest remote_copy = sample(uuid_v4(), 6);  // cached under the own cid: must lose
  // The cached copy sits under the active share's cid. The lookup below must still return the own
  // manifest and its share id.
  ASSERT_TRUE(cache_manifest(rt, own_cid, remote_copy, ManifestOrigin::CachedRemote));

  const ShareManifest revoked = sample(uuid_v4(), 7);
  const std::string revoked_cid = insert_own_share(rt, revoked, "revoked");
  const ShareManifest revoked_cached = sample(uuid_v4(), 8);
  ASSERT_TRUE(cache_manifest(rt, revoked_cid, revoked_cached, ManifestOrigin::CachedRemote));

  const ShareManifest preparing = sample(uuid_v4(), 9);
  // The preparing share gets no cache row. A share that is not active is not answered from the
  // shares table, so this cid must not be found.
  const std::string preparing_cid = insert_own_share(rt, preparing, "preparing");

  const ShareManifest remote = sample(uuid_v4(), 11);
  const std::string remote_cid = compute_manifest_cid(remote);
  auto remote_path = cache_manifest(rt, remote_cid, remote, ManifestOrigin::CachedRemote);
  ASSERT_TRUE(remote_path);

  const struct {
    std::string_view why;
    std::string cid;
    const ShareManifest* want;
    std::string share_id;
  } kFound[] = {
      {"active own share wins over a cache row", own_cid, &own, own.share_id},
      {"revoked own share: the cache answers", revoked_cid, &revoked_cached, revoked_cached.share_id},
      {"cached remote manifest", remote_cid, &remote, remote.share_id},
  };
  for (const auto& c : kFound) {
    auto r = rt.get_manifest_by_cid(c.cid);
    ASSERT_TRUE(r) << c.why << ": " << r.error().full();
    EXPECT_EQ(r->cid, c.cid) << c.why;
    EXPECT_EQ(r->manifest, *c.want) << c.why;
    EXPECT_EQ(r->share_id, c.share_id) << c.why;
  }
  // For an own share the reported path is its shares/{share_id}.manifest.cbor file, not the cache
  // file under the same cid.
  EXPECT_EQ(rt.get_manifest_by_cid(own_cid)->manifest_path, rt.layout.shares_dir / (own.share_id + ".manifest.cbor"));

  // The cid is matched exactly. The error repeats it as given, which is why the blank case reads
  // with two spaces after "cid".
  const struct {
    std::string_view why;
    std::string cid, error;
  } kMissing[] = {
      {"preparing own share without cache row", preparing_cid, "no manifest found for cid " + preparing_cid},
      {"upper case is another identifier", std::string(remote_cid.size(), 'A'),
       "no manifest found for cid " + std::string(remote_cid.size(), 'A')},
      {"surrounding blanks are not trimmed", " " + remote_cid, "no manifest found for cid  " + remote_cid},
  };
  for (const auto& c : kMissing) {
    auto r = rt.get_manifest_by_cid(c.cid);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().what(), c.error) << c.why;
  }

  // Files gone: the error names the file; an own share never falls back to the cache.
  fs::remove(rt.layout.shares_dir / (own.share_id + ".manifest.cbor"));
  // Once the own file is gone, the lookup fails on that file. It does not fall back to the cache
  // row that still exists for this cid.
  auto own_gone = rt.get_manifest_by_cid(own_cid);
  ASSERT_FALSE(own_gone);
  EXPECT_EQ(own_gone.error().what(),
            "failed to read manifest " + (rt.layout.shares_dir / (own.share_id + ".manifest.cbor")).string());
  fs::remove(*remote_path);
  auto cached_gone = rt.get_manifest_by_cid(remote_cid);
  ASSERT_FALSE(cached_gone);
  EXPECT_EQ(cached_gone.error().what(), "failed to read manifest " + remote_path->string());
}

// Checks the key order of to_json and a round trip through both the object and the array form. It
// also checks that duplicate and missing keys are rejected and that a path that is not valid UTF-8
// cannot be written.
TEST(ManifestCache, RetrievedManifestJson) {
  const RetrievedManifest r{"c1", "s1", sample("s1", 3), "/h/shares/cached-c1.manifest.cbor"};
  auto j = to_json(r);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cid", "share_id", "manifest", "manifest_path"}));
  auto back = json_get<RetrievedManifest>(*json_parse(j->dump()));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->manifest, r.manifest);
  EXPECT_EQ(back->manifest_path, r.manifest_path);

  nlohmann::ordered_json arr = {r.cid, r.share_id, (*j)["manifest"], r.manifest_path.string()};
  EXPECT_TRUE(json_get<RetrievedManifest>(*json_parse(arr.dump())));
  auto dup = json_get<RetrievedManifest>(*json_parse(R"({"cid":"a","cid":"b"})"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().what().starts_with("duplicate field `cid`"));
  auto missing = json_get<RetrievedManifest>(*json_parse(R"({"cid":"a","share_id":"b","manifest_path":"p"})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("missing field `manifest`"));

  RetrievedManifest bad = r;
  // 0xC3 opens a two-byte UTF-8 sequence, and nothing follows it here, so the path is not valid
  // UTF-8.
  bad.manifest_path = std::string("/\xc3");
  ASSERT_FALSE(to_json(bad));
}

}  // namespace
}  // namespace velquin
