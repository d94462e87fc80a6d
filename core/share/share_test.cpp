// Share management on a real database and home: state transitions, lookups by
// cid, downloader accounting, the share list and the records' JSON forms.
// Rows are inserted the way share creation writes them.
#include "core/share/share.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app/app.hpp"
#include "tests/support/test_home.hpp"
#include "base/utils.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::status_of;
using testing::TempHome;

// A 64-hex-digit identifier, distinct per share id.
std::string blake3_placeholder(const std::string& share_id) { return hex_encode(as_bytes(share_id)).substr(0, 64); }

// The generated identifiers of an inserted share, so a test can look the row up later and compare
// it with the cid a call returns.
struct Row {
  std::string share_id;
  std::string cid;
};

// Inserts a share with its secret row; with_files writes a manifest and one chunk file.
Row insert_share(AppRuntime& rt, std::string_view status, bool with_files = true, std::int64_t created = 1000,
                 std::int64_t file_size = 10, std::string_view auth_tag = "") {
  // A fresh UUID on each call keeps the rows inside one TempHome apart. The cid is filled in on
  // the next line.
  Row r{uuid_v4(), ""};
  // A "preparing" row gets the "preparing-" placeholder cid. Any other status gets the first 64
  // hex digits of the id's ASCII bytes: a 36-character UUID gives 72 digits, truncated to 64, so
  // every row has its own cid.
  r.cid = status == "preparing" ? "preparing-" + r.share_id : blake3_placeholder(r.share_id);
  // chunk_size is fixed at 4194304 (4 MiB). ListShares relies on that value when it derives chunk
  // counts from file_size.
  EXPECT_TRUE(rt.database.connection.execute(
      "INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, source_path, "
      "created_at_unix) VALUES (?1, ?2, ?3, ?4, 4194304, 1, '/src/file', ?5)",
      r.share_id, r.cid, status, file_size, created));
  // file_key is 32 bytes of 7. An empty auth_tag argument means the default of 64 'a's, so an
  // empty tag can only be stored afterwards with an UPDATE.
  EXPECT_TRUE(rt.database.connection.execute(
      "INSERT INTO share_secrets (share_id, file_key, auth_tag, created_at_unix) VALUES (?1, ?2, ?3, ?4)", r.share_id,
      Bytes(32, 7), auth_tag.empty() ? std::string(64, 'a') : std::string(auth_tag), created));
  // The chunk directory holding one 0.bin, together with the manifest, is what reactivation and
  // deletion look for. With with_files=false the row has no data on disk.
  if (with_files) {
    fs::create_directories(rt.layout.chunks_dir / r.share_id);
    std::ofstream(rt.layout.chunks_dir / r.share_id / "0.bin") << "x";
    std::ofstream(rt.layout.shares_dir / (r.share_id + ".manifest.cbor")) << "m";
  }
  return r;
}

// Each case gets its own share. Revoking changes the row unless it is already revoked, yet in
// every case the status ends as "revoked" and the chunk directory is left in place.
TEST(ShareManagement, RevokeTransitions) {
  TempHome home;
  auto& rt = home.rt();
  const struct {
    std::string_view why, from;
    bool changes;
  } kCases[] = {
      {"an active share is revoked", "active", true},
      {"a share being prepared can be revoked", "preparing", true},
      {"a failed share can be revoked", "error", true},
      {"a revoked share is not changed again", "revoked", false},
  };
  for (const auto& c : kCases) {
    const Row r = insert_share(rt, c.from);
    auto got = rt.revoke_share(r.share_id);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(got->has_value(), c.changes) << c.why;
    if (c.changes) {
      // The cid returned is the one stored in the row, so for a preparing share it is the
      // placeholder.
      EXPECT_EQ(**got, r.cid) << c.why;
    }
    EXPECT_EQ(status_of(rt, r.share_id), "revoked") << c.why;
    EXPECT_TRUE(fs::exists(rt.layout.chunks_dir / r.share_id)) << c.why << ": revoking keeps the files";
  }
  // An id with no row is not an error: the result holds nullopt.
  auto unknown = rt.revoke_share(uuid_v4());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(ShareManagement, ReactivateTransitions) {
  TempHome home;
  auto& rt = home.rt();

  // A revoked share whose chunk directory still exists comes back as active, and the call returns
  // its stored cid.
  const Row revoked = insert_share(rt, "revoked");
  auto back = rt.reactivate_share(revoked.share_id);
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, revoked.cid);
  EXPECT_EQ(status_of(rt, revoked.share_id), "active");

  auto again = rt.reactivate_share(revoked.share_id);  // now active: nothing changes
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Removing only the chunk directory, while the manifest stays, is enough for reactivation to be
  // refused; the row remains "revoked".
  const Row gone = insert_share(rt, "revoked");
  fs::remove_all(rt.layout.chunks_dir / gone.share_id);
  auto refused = rt.reactivate_share(gone.share_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cannot reactivate: share data has been deleted");
  EXPECT_EQ(status_of(rt, gone.share_id), "revoked");

  // Unknown UUIDs and ids that are not UUIDs (empty, "..", "../shares") all get the same error as
  // a share whose data is gone.
  for (std::string id : {uuid_v4(), std::string(), std::string(".."), std::string("../shares")}) {
    auto r = rt.reactivate_share(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().what(), "cannot reactivate: share data has been deleted") << id;
  }
}

TEST(ShareManagement, DeleteRemovesRowsAndFilesKeepsDownloaders) {
  TempHome home;
  auto& rt = home.rt();
  const Row r = insert_share(rt, "active");
  // A downloader row is recorded first to check that delete_share leaves share_downloads
  // untouched.
  ASSERT_TRUE(rt.record_share_download(r.share_id, "peer-a"));

  auto del = rt.delete_share(r.share_id);
  ASSERT_TRUE(del) << del.error().full();
  ASSERT_TRUE(*del);
  EXPECT_EQ(**del, r.cid);
  EXPECT_EQ(status_of(rt, r.share_id), "<none>");
  EXPECT_FALSE(fs::exists(rt.layout.chunks_dir / r.share_id));
  EXPECT_FALSE(fs::exists(rt.layout.shares_dir / (r.share_id + ".manifest.cbor")));
  // The secret row goes with the share.
  auto secret = rt.database.connection.prepare("SELECT COUNT(*) FROM share_secrets WHERE share_id = ?1");
  ASSERT_TRUE(secret && secret->bind_all(r.share_id) && secret->step());
  EXPECT_EQ(*secret->get_int(0), 0);
  EXPECT_EQ(*rt.get_share_download_count(r.share_id), 1) << "downloader rows outlive the share";
  EXPECT_EQ(rt.list_share_downloaders(r.share_id)->size(), 1u);

  // Deleting the same id a second time finds no row and yields nullopt rather than an error.
  auto unknown = rt.delete_share(r.share_id);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A preparing share with no manifest and no chunk directory still deletes, and its placeholder
  // cid is returned.
  const Row bare = insert_share(rt, "preparing", /*with_files=*/false);
  auto bare_del = rt.delete_share(bare.share_id);
  ASSERT_TRUE(bare_del && *bare_del);
  EXPECT_EQ(**bare_del, bare.cid);
}

// Rows whose ids are not UUIDs are inserted directly, without secret rows or a source path.
// Deleting one removes its row but touches no path, so the other share's files survive, and
// get_share_chunks_dir refuses the id.
TEST(ShareManagement, ForeignShareIdNeverNamesADirectory) {
  TempHome home;
  auto& rt = home.rt();
  const Row keep = insert_share(rt, "active");
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("../shares")}) {
    ASSERT_TRUE(rt.database.connection.execute(
        "INSERT INTO shares (share_id, cid, status, file_size, chunk_size, manifest_version, created_at_unix) "
        "VALUES (?1, ?2, 'active', 1, 4194304, 1, 1)",
        id, "cid-of-" + id));
    auto del = rt.delete_share(id);
    ASSERT_TRUE(del) << id;
    ASSERT_TRUE(*del) << id;
    EXPECT_EQ(status_of(rt, id), "<none>") << id;
    EXPECT_TRUE(fs::exists(rt.layout.chunks_dir / keep.share_id / "0.bin")) << id;
    EXPECT_TRUE(fs::exists(rt.layout.shares_dir / (keep.share_id + ".manifest.cbor"))) << id;
    auto dir = rt.get_share_chunks_dir(id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().what(), "invalid share id " + id);
  }
  EXPECT_EQ(*rt.get_share_chunks_dir(keep.share_id), rt.layout.chunks_dir / keep.share_id);
}

TEST(ShareManagement, LookupsByCidFindActiveSharesOnly) {
  TempHome home;
  auto& rt = home.rt();
  // 64 'c's rather than the default 'a's, so a matching tag proves it came from this row.
  const std::string tag(64, 'c');
  const Row active = insert_share(rt, "active", true, 1, 10, tag);
  EXPECT_EQ(*rt.get_share_id_by_cid(active.cid), active.share_id);
  EXPECT_EQ(*rt.get_share_auth_tag(active.cid), tag);

  const Row preparing = insert_share(rt, "preparing");
  const Row revoked = insert_share(rt, "revoked");
  const Row failed = insert_share(rt, "error");
  // Every one of these must miss: the cids of non-active shares, a placeholder built from the
  // active share's id, the bare prefix, and the active cid with a leading space, which shows the
  // match is exact.
  for (const std::string& cid : {preparing.cid, revoked.cid, failed.cid, "preparing-" + active.share_id,
                                 std::string("preparing-"), " " + active.cid}) {
    EXPECT_FALSE(*rt.get_share_id_by_cid(cid)) << cid;
    EXPECT_FALSE(*rt.get_share_auth_tag(cid)) << cid;
  }
  // Even a row activated with its placeholder never answers to it: activation stores the real cid.
  ASSERT_TRUE(rt.revoke_share(active.share_id));
  // Once the share is revoked, its real cid no longer finds it.
  EXPECT_FALSE(*rt.get_share_id_by_cid(active.cid));

  const Row untagged = insert_share(rt, "active");
  ASSERT_TRUE(
      rt.database.connection.execute("UPDATE share_secrets SET auth_tag = '' WHERE share_id = ?1", untagged.share_id));
  EXPECT_FALSE(*rt.get_share_auth_tag(untagged.cid)) << "an empty stored tag grants nothing";
}

TEST(ShareManagement, DownloaderAccountingUpserts) {
  TempHome home;
  auto& rt = home.rt();
  const Row r = insert_share(rt, "active");
  ASSERT_TRUE(rt.record_share_download(r.share_id, "peer-a"));
  // Age the first record so that first and last seen can be told apart.
  ASSERT_TRUE(rt.database.connection.execute(
      "UPDATE share_downloads SET first_seen_unix = 100, last_seen_unix = 100 WHERE peer_id = 'peer-a'"));
  ASSERT_TRUE(rt.record_share_download(r.share_id, "peer-b"));
  ASSERT_TRUE(rt.database.connection.execute(
      "UPDATE share_downloads SET first_seen_unix = 50, last_seen_unix = 50 WHERE peer_id = 'peer-b'"));
  // Taken before the next records, so peer-a's updated last_seen must be at or after it.
  const auto before = static_cast<std::int64_t>(now_unix());
  // Two more downloads by peer-a bring its count to 1 + 2 = 3. first_seen stays at the aged value
  // of 100 while last_seen moves to now.
  ASSERT_TRUE(rt.record_share_download(r.share_id, "peer-a"));
  ASSERT_TRUE(rt.record_share_download(r.share_id, "peer-a"));
  ASSERT_TRUE(rt.record_share_download(uuid_v4(), "peer-a"));  // another share: its own row

  auto list = rt.list_share_downloaders(r.share_id);
  ASSERT_TRUE(list);
  // Only this share's two peers are listed; the record for the other UUID is not among them.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].peer_id, "peer-a");  // most recently seen first
  EXPECT_EQ((*list)[0].download_count, 3);
  EXPECT_EQ((*list)[0].first_seen_unix, 100);
  EXPECT_GE((*list)[0].last_seen_unix, before);
  // peer-b was recorded once and aged, so it keeps {count 1, first 50, last 50} and sorts after
  // peer-a.
  EXPECT_EQ((*list)[1], (ShareDownloader{"peer-b", 1, 50, 50}));
  // The count is the number of distinct peers (2), not the downloads (4).
  EXPECT_EQ(*rt.get_share_download_count(r.share_id), 2);
  EXPECT_TRUE(rt.list_share_downloaders(uuid_v4())->empty());

  auto shares = rt.list_shares();
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->front().download_count, 2u) << "distinct peers, not the sum of their counts";
}

TEST(ShareManagement, ListShares) {
  TempHome home;
  auto& rt = home.rt();
  // 3 × 4194304 + 1 bytes spills one byte into a fourth chunk, so chunk_count is 4. An active
  // share reports all 4 as processed.
  const Row old_active = insert_share(rt, "active", true, 100, 3 * 4194304 + 1);
  // A zero-byte file has 0 chunks. This error row has no files on disk.
  const Row same_second_a = insert_share(rt, "error", false, 200, 0);
  // Exactly 2 × 4194304 bytes gives 2 chunks, with no rounding up.
  const Row same_second_b = insert_share(rt, "preparing", false, 200, 2 * 4194304);
  ASSERT_TRUE(rt.mark_share_error(same_second_a.share_id, "failed to write chunk /x/0.bin"));
  // No pass of this runtime is preparing the share, so list_shares counts its directory entries:
  // one 0.bin gives processed_chunks 1.
  fs::create_directories(rt.layout.chunks_dir / same_second_b.share_id);
  std::ofstream(rt.layout.chunks_dir / same_second_b.share_id / "0.bin") << "y";

  auto list = rt.list_shares();
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 3u);
  const auto& p = (*list)[0];  // created in the same second as [1], inserted later
  EXPECT_EQ(p.share_id, same_second_b.share_id);
  EXPECT_EQ(p.status, ShareState::Preparing);
  EXPECT_EQ(p.cid, "preparing-" + p.share_id);
  EXPECT_EQ(p.chunk_count, 2u);
  EXPECT_EQ(p.processed_chunks, 1u) << "chunk files written so far";
  EXPECT_EQ(p.last_error, std::nullopt);
  const auto& e = (*list)[1];
  EXPECT_EQ(e.share_id, same_second_a.share_id);
  EXPECT_EQ(e.chunk_count, 0u);
  EXPECT_EQ(e.processed_chunks, 0u);
  EXPECT_EQ(e.last_error, "failed to write chunk /x/0.bin");
  const auto& a = (*list)[2];
  EXPECT_EQ(a.share_id, old_active.share_id);
  EXPECT_EQ(a.chunk_count, 4u);
  EXPECT_EQ(a.processed_chunks, 4u);
  EXPECT_EQ(a.source_path, "/src/file");
  EXPECT_EQ(a.created_at_unix, 100u);

  // A status outside the four known states makes the whole listing fail, not just that row.
  ASSERT_TRUE(rt.database.connection.execute("UPDATE shares SET status = 'paused' WHERE share_id = ?1", a.share_id));
  auto bad = rt.list_shares();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unknown share state paused");
}

TEST(ShareJson, SummaryWriterAndReader) {
  // The fields in order: share_id, cid, status, file_size 5, chunk_count 1, processed_chunks 1,
  // source_path, last_error, download_count 2, created_at_unix 77. The JSON below keeps the same
  // order.
  const ShareSummary s{"id-1", "c1d", ShareState::Revoked, 5, 1, 1, "/a/b", std::nullopt, 2, 77};
  auto j = to_json(s);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(),
            R"({"share_id":"id-1","cid":"c1d","status":"revoked","file_size":5,"chunk_count":1,)"
            R"("processed_chunks":1,"source_path":"/a/b","last_error":null,"download_count":2,"created_at_unix":77})");
  // The written form parses back to an equal summary.
  auto back = json_get<ShareSummary>(*json_parse(j->dump()));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, s);

  const struct {
    std::string_view why, json, error;  // error empty: accepted
  } kCases[] = {
      {"array form", R"(["i","c","active",1,1,1,"/p",null,0,9])", ""},
      {"last_error may be absent",
       R"({"share_id":"i","cid":"c","status":"active","file_size":1,"chunk_count":1,"processed_chunks":1,)"
       R"("source_path":"/p","download_count":0,"created_at_unix":9,"extra":true})",
       ""},
      {"state as a unit variant object",
       R"({"share_id":"i","cid":"c","status":{"error":null},"file_size":1,"chunk_count":1,"processed_chunks":1,)"
       R"("source_path":"/p","download_count":0,"created_at_unix":9})",
       ""},
      {"short array", R"(["i","c","active"])", "invalid length 3, expected struct ShareSummary with 10 elements"},
      {"missing key",
       R"({"share_id":"i","status":"active","file_size":1,"chunk_count":1,"processed_chunks":1,)"
       R"("source_path":"/p","download_count":0,"created_at_unix":9})",
       "missing field `cid`"},
      {"duplicate key", R"({"share_id":"i","share_id":"j"})", "duplicate field `share_id`"},
      {"unknown state", R"(["i","c","paused",1,1,1,"/p",null,0,9])",
       "unknown variant `paused`, expected one of `preparing`, `active`, `revoked`, `error`"},
  };
  // Accepted cases must parse. Rejected ones must fail with a message that starts with the
  // expected text, since more detail may follow.
  for (const auto& c : kCases) {
    auto doc = json_parse(c.json);
    ASSERT_TRUE(doc) << c.why;
    auto r = json_get<ShareSummary>(*doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.why << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_TRUE(r.error().what().starts_with(c.error)) << c.why << ": " << r.error().what();
    }
  }

  // The byte 0xff cannot occur in UTF-8, so to_json refuses the path instead of writing it.
  ShareSummary bad_path = s;
  bad_path.source_path = std::string("/a/\xff");
  auto refused = to_json(bad_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "path contains invalid UTF-8 characters");

  // A ShareDownloader's JSON keeps its fields in declaration order.
  EXPECT_EQ(to_json(ShareDownloader{"p", 3, 1, 2}).dump(),
            R"({"peer_id":"p","download_count":3,"first_seen_unix":1,"last_seen_unix":2})");
}

}  // namespace
}  // namespace velquin
