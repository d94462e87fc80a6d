// Serving manifest requests from a real home: the password-hash check, the
// refusal texts and the downloader accounting.
#include "core/network/manifest_serving.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_home.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// Each test starts from a fresh home holding one share created through the whole pipeline
// (prepare, finalize on a one-worker pool, activate), so requests carrying `hash` pass the tag
// check.
struct Serving : ::testing::Test {
  testing::TempHome home;
  CreatedShare share;
  std::string hash;

  void SetUp() override {
    const fs::path file = home.root / "file.bin";
    std::ofstream(file) << "the bytes of a small shared file";
    SharePool pool({.workers = 1});
    auto prepared = prepare_share(home.rt(), file.string());
    ASSERT_TRUE(prepared) << prepared.error().full();
    auto finalized = finalize_share_blocking(std::move(*prepared), pool);
    ASSERT_TRUE(finalized) << finalized.error().full();
    auto created = activate_share(home.rt(), std::move(*finalized));
    ASSERT_TRUE(created) << created.error().full();
    share = std::move(*created);
    hash = compute_password_hash(share.access_password);
  }
  // Manifest requests counted for the share, over every peer.
  std::uint64_t downloads() {
    std::uint64_t n = 0;
    // Sums download_count over every downloader row, so counts from different peers add together;
    // a failed listing is reported and counts as zero.
    auto list = home.rt().list_share_downloaders(share.share_id);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& d : *list) n += static_cast<std::uint64_t>(d.download_count);
    return n;
  }
};

// Every row is compared against the same 64-character stored tag; only a text equal byte for byte
// matches.
TEST(PasswordHashMatches, SameLengthAndBytesOnly) {
  const std::string h(64, 'a');
  const struct {
    const char* why;
    std::string given;
    bool match;
  } kCases[] = {
      {"same", h, true},
      {"last byte differs", std::string(63, 'a') + "b", false},
      {"upper case is another text", std::string(64, 'A'), false},
      {"shorter", std::string(63, 'a'), false},
      {"longer", h + "a", false},
      {"trailing space is not trimmed", std::string(63, 'a') + " ", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(password_hash_matches(c.given, h), c.match) << c.why;
  // The empty-stored rule holds even when both sides are empty.
  EXPECT_FALSE(password_hash_matches("", "")) << "an empty stored tag never matches";
}

TEST_F(Serving, TheRightHashGetsTheManifestAndCountsTheDownloader) {
  const GetManifest req{share.cid, hash};
  // Two requests from the same peer make the count go 1 and then 2, so a repeat by one peer is not
  // merged into one download.
  for (int i = 1; i <= 2; ++i) {
    auto served = serve_manifest_request(home.rt(), req, "peer-a");
    ASSERT_EQ(served.outcome, ServedManifest::Outcome::Served);
    ASSERT_TRUE(served.response.manifest);
    EXPECT_FALSE(served.response.error);
    EXPECT_EQ(served.response.cid, share.cid);
    // Recomputing the CID from the served manifest proves the bytes are this share's own manifest,
    // not just any manifest.
    EXPECT_EQ(compute_manifest_cid(*served.response.manifest), share.cid);
    EXPECT_EQ(served.share_id, share.share_id);
    EXPECT_EQ(downloads(), static_cast<std::uint64_t>(i)) << "each request of the same peer counts";
  }
}

TEST_F(Serving, RefusalsCarryTheirTextsAndCountNothing) {
  std::string wrong = hash;
  // Flips only the first character, '0' to '1' and anything else to '0', so the wrong hash keeps
  // its length and differs in one byte; for example "a3..." becomes "03...".
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const struct {
    const char* why;
    GetManifest req;
    ServedManifest::Outcome outcome;
    const char* error;
  } kCases[] = {
      {"wrong hash", {share.cid, wrong}, ServedManifest::Outcome::AuthFailed, "authentication failed"},
      {"empty hash", {share.cid, ""}, ServedManifest::Outcome::AuthFailed, "authentication failed"},
      {"upper-case hash",
       {share.cid,
        [&] {
          std::string u = hash;
          // The same hash in upper case is refused, because the comparison does no case folding.
          for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
          return u;
        }()},
       ServedManifest::Outcome::AuthFailed,
       "authentication failed"},
      {"unknown cid", {std::string(64, 'f'), hash}, ServedManifest::Outcome::NotFound, "share not found or not active"},
  };
  for (const auto& c : kCases) {
    auto served = serve_manifest_request(home.rt(), c.req, "peer-b");
    EXPECT_EQ(served.outcome, c.outcome) << c.why;
    EXPECT_EQ(served.response.cid, c.req.cid) << c.why;
    EXPECT_FALSE(served.response.manifest) << c.why;
    EXPECT_EQ(served.response.error, std::optional<std::string>(c.error)) << c.why;
  }
  EXPECT_EQ(downloads(), 0u);
}

// The requester hears the same refusal either way; the node learns that an
// active share lost its manifest (Unreadable, with why), to stop listing it
// as served.
TEST_F(Serving, ARevokedShareOrAMissingManifestIsNotFound) {
  // Removing the file leaves the share active, so the tag check passes and the manifest read
  // fails, and the error names the path.
  fs::remove(share.manifest_path);
  auto missing = serve_manifest_request(home.rt(), GetManifest{share.cid, hash}, "peer-c");
  EXPECT_EQ(missing.outcome, ServedManifest::Outcome::Unreadable);
  EXPECT_NE(missing.error.find(share.manifest_path.string()), std::string::npos) << missing.error;
  EXPECT_EQ(missing.response.error, std::optional<std::string>("share not found or not active"));
  // Once the share is revoked, the tag lookup finds no active share, so NotFound comes before any
  // manifest read.
  ASSERT_TRUE(home.rt().revoke_share(share.share_id));
  auto revoked = serve_manifest_request(home.rt(), GetManifest{share.cid, hash}, "peer-c");
  EXPECT_EQ(revoked.outcome, ServedManifest::Outcome::NotFound);
  EXPECT_EQ(revoked.response.error, std::optional<std::string>("share not found or not active"));
  EXPECT_EQ(downloads(), 0u);
}

// Which failures to read an active share's manifest say that the share
// cannot be served (Unreadable, for the node to take it off the network):
// only a manifest that is gone or does not decode. Any other failure passes
// (ReadFailed): that request alone is refused, and once the file reads again
// the manifest is served. The requester hears the same refusal either way.
TEST_F(Serving, OnlyAManifestGoneOrUndecodableMakesItsShareUnservable) {
  using testing::FileFaults;
  const fs::path path = share.manifest_path;
  // The original bytes are kept so that each row can restore the manifest and prove that it is
  // served again.
  const std::string bytes = testing::slurp(path);
  const struct {
    const char* why;
    std::function<void()> damage;
    ServedManifest::Outcome outcome;
    const char* text_part;
  } kCases[] = {
      {"removed (ENOENT)", [&] { fs::remove(path); }, ServedManifest::Outcome::Unreadable, "No such file"},
      {"a directory in its place (EISDIR)",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       ServedManifest::Outcome::Unreadable, "Is a directory"},
      {"overwritten with what does not decode", [&] { testing::spit(path, "not a manifest"); },
       ServedManifest::Outcome::Unreadable, ""},
      {"access refused (EACCES)", [&] { FileFaults::fail_open(path, EACCES); }, ServedManifest::Outcome::ReadFailed,
       "Permission denied"},
      {"descriptors exhausted (EMFILE)", [&] { FileFaults::fail_open(path, EMFILE); },
       ServedManifest::Outcome::ReadFailed, "Too many open files"},
      {"an I/O error while read (EIO)", [&] { FileFaults::fail_read(path, EIO); }, ServedManifest::Outcome::ReadFailed,
       "Input/output error"},
  };
  // `row` rises by two per case, so every time stamp set below is later than the one before.
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Another version of the file each time: nothing decoded before is used for it.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++row));
    c.damage();
    auto failed = serve_manifest_request(home.rt(), GetManifest{share.cid, hash}, "peer-d");
    // Faults are cleared right after the request, so an injected open or read failure hits only
    // that request and never the restore below.
    FileFaults::clear();
    EXPECT_EQ(failed.outcome, c.outcome) << failed.error;
    // The undecodable row has an empty text_part, which find matches at position 0, so that row
    // checks only the outcome.
    EXPECT_NE(failed.error.find(c.text_part), std::string::npos) << failed.error;
    EXPECT_EQ(failed.response.error, std::optional<std::string>("share not found or not active"));
    EXPECT_FALSE(failed.response.manifest);

    // remove_all clears whatever the row left at the path (a file, or the directory of the EISDIR
    // row) before the saved bytes are written back.
    fs::remove_all(path);
    testing::spit(path, bytes);
    // A new time stamp marks the restored file as another version, so it is read and decoded
    // afresh.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++row));
    auto again = serve_manifest_request(home.rt(), GetManifest{share.cid, hash}, "peer-d");
    EXPECT_EQ(again.outcome, ServedManifest::Outcome::Served) << again.error;
  }
  // Six rows each end with one served request after the restore, so the total is 6; none of the
  // failed requests adds to it.
  EXPECT_EQ(downloads(), std::size(kCases)) << "only the requests that got the manifest count";
}

}  // namespace
}  // namespace velquin
