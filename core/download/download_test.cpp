// Download records, their JSON forms, sizes, safe names, manifest checks and
// the no-replace move. Runtime operations are in download_task_test.cpp.
#include "core/download/download.hpp"
#include "base/utf8.hpp"
#include "base/fd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "tests/support/prerequisite.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Shared by two tests so the same table runs under the default locale and under a comma-decimal
// one. Each line is bytes divided by the largest unit that fits, rounded to one decimal: 1280 /
// 1024 = 1.25 rounds to even as "1.2 KB", and 1536 gives "1.5 KB". 1048575 is one byte short of 1
// MiB and prints "1024.0 KB", so the unit is chosen before rounding. GB is the top unit: the
// largest uint64 divided by 2^30 is just under 2^34 and prints "17179869184.0 GB".
void check_format_bytes_table() {
  // Expected texts: one decimal, 1024-based, half to even.
  const struct {
    std::uint64_t n;
    const char* want;
  } kCases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {10485760, "10.0 MB"},
      {1073741824, "1.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  // Streaming c.n names the failing input in the test output.
  for (const auto& c : kCases) EXPECT_EQ(format_bytes(c.n), c.want) << c.n;
}

// The percent is a float, and the JSON writer prints the shortest text that reads back as that
// same float. So 1/3 prints "33.333336", not a double's "33.333333333333336". A zero total counts
// as 100 percent, so an empty file shows as complete rather than dividing by zero.
void check_progress_table() {
  const struct {
    std::uint64_t done, total;
    const char* json;
  } kCases[] = {
      {1, 3, "33.333336"}, {2, 3, "66.66667"}, {3, 4, "75.0"},      {0, 0, "100.0"},
      {0, 5, "0.0"},       {5, 5, "100.0"},    {1, 7, "14.285715"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(float32_to_json(download_progress_percent(c.done, c.total)).dump(), c.json) << c.done << "/" << c.total;
  }
  // JSON has no NaN or infinity, so both are written as null.
  EXPECT_EQ(float32_to_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  EXPECT_EQ(float32_to_json(std::numeric_limits<float>::infinity()).dump(), "null");
}

TEST(DownloadFormatTest, FormatBytesTable) { check_format_bytes_table(); }

// Same table as the comma-locale test below, here under the locale the test process starts with.
TEST(DownloadFormatTest, ProgressIsSinglePrecisionAndWrittenShortest) { check_progress_table(); }

// The process locale for one scope, set to one whose decimal point is a comma
// (as a desktop session's may be); name() is null when none is installed.
class CommaDecimalLocale {
 public:
  // Tries each name in turn and keeps the first that setlocale accepts and whose localeconv
  // decimal point is ",". A name that installs but has a dot decimal point stays in force, so the
  // fallback sets "C" again before returning with name_ still null.
  CommaDecimalLocale() {
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) && std::string_view(std::localeconv()->decimal_point) == ",") {
        name_ = name;
        return;
      }
    }
    std::setlocale(LC_ALL, "C");
  }
  // Always sets "C" on exit rather than restoring the earlier locale. The change is process-wide,
  // so any other thread sees the comma locale while this object lives.
  ~CommaDecimalLocale() { std::setlocale(LC_ALL, "C"); }
  // Copying is deleted because each copy's destructor would reset the locale on its own.
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  const char* name() const { return name_; }

 private:
  // Points at one of the string literals above, so it outlives the constructor's loop. It stays
  // null when no comma locale was found.
  const char* name_ = nullptr;
};

TEST(DownloadFormatTest, TablesHoldUnderACommaDecimalLocale) {
  CommaDecimalLocale locale;
  if (!locale.name()) {
    // scripts/setup generates de_DE.UTF-8; under CI a machine without it is a failure, not a skip.
    const char* ci = std::getenv("CI");
    // Only the exact value "true" of CI makes this a failure; any other value, or no CI at all,
    // skips.
    if (ci && std::string_view(ci) == "true") FAIL() << "no comma-decimal locale (de_DE.UTF-8, fr_FR.UTF-8) installed";
    GTEST_SKIP() << "no comma-decimal locale (de_DE.UTF-8, fr_FR.UTF-8) installed; run scripts/setup";
  }
  // Proves the C library really formats with a comma here. The dot-decimal tables that follow
  // passing then shows format_bytes and the float writer do not take their decimal point from the
  // locale.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale " << locale.name() << " is in force";
  check_format_bytes_table();
  check_progress_table();
}

TEST(DownloadFormatTest, DiskSpace) {
  TempDir tmp;
  EXPECT_TRUE(available_disk_space(tmp.path()).has_value());
  // A path with an embedded NUL gives no value rather than being cut short at the NUL.
  EXPECT_FALSE(available_disk_space(std::string("a\0b", 3)).has_value()) << "NUL byte";
  EXPECT_FALSE(available_disk_space(tmp / "missing/dir").has_value());
  // When the free space cannot be read, the check lets the download go ahead even for 2^62 bytes.
  EXPECT_TRUE(check_download_disk_space(tmp / "missing/dir", 1ull << 62)) << "unknown space is not a refusal";
  EXPECT_TRUE(check_download_disk_space(tmp.path(), 1));

  // The file size plus the 10 MB buffer would wrap past the uint64 maximum. The message shows the
  // total held at the maximum, so the check still refuses. Only the prefix and tail are compared,
  // because the available amount depends on the machine.
  auto r = check_download_disk_space(tmp.path(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  // The sum saturates instead of wrapping round to a small number.
  const std::string want_tail = " available but 17179869184.0 GB needed (file size 17179869184.0 GB + 10.0 MB buffer)";
  EXPECT_TRUE(r.error().what().starts_with("insufficient disk space: ")) << r.error().what();
  EXPECT_TRUE(r.error().what().ends_with(want_tail)) << r.error().what();
}

TEST(DownloadNameTest, HostileNamesBecomeOneSafeComponent) {
  const std::string long_ascii(300, 'a');
  std::string long_utf8;  // 2-byte characters: 255 would split one
  // 200 two-byte characters make 400 bytes. The 255-byte cap would land mid-character, so the
  // expected result stops at 254.
  for (int i = 0; i < 200; ++i) long_utf8 += "\xC3\xA9";
  const struct {
    const char* why;
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"directory parts", "../../x/y.txt", "y.txt"},
      {"absolute", "/etc/passwd", "passwd"},
      {"trailing slash", "dir/sub/", "sub"},
      {"trailing dot segment", "a/b/.", "b"},
      {"ends in ..", "a/b/..", "download"},
      {"only dots", "../..", "download"},
      {"lone dot", ".", "download"},
      {"empty", "", "download"},
      {"root", "/", "download"},
      {"many slashes", "///x///", "x"},
      {"dot file kept", ".profile", ".profile"},
      {"three dots is a name", "...", "..."},
      {"backslash is an ordinary byte", "a\\b.txt", "a\\b.txt"},
      {"NUL inside", std::string("a\0b.txt", 7), "download"},
      {"newline", "evil\nname", "download"},
      {"escape", "x\x1b[31m", "download"},
      {"DEL", "x\x7fy", "download"},
      {"tab", "a\tb", "download"},
      {"control char in a dropped segment only", "bad\x01/good.txt", "good.txt"},
      {"long ascii capped", long_ascii, std::string(255, 'a')},
      {"long utf-8 capped on a boundary", long_utf8, long_utf8.substr(0, 254)},
      {"unicode kept", "r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
  };
  // Besides the exact result, every case is held to the same three rules: no '/', at most
  // kMaxFileNameBytes bytes, and valid UTF-8.
  for (const auto& c : kCases) {
    const std::string got = safe_download_file_name(c.in);
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(got.find('/'), std::string::npos) << c.why;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.why;
    EXPECT_TRUE(is_valid_utf8(got)) << c.why;
  }
}

TEST(DownloadNameTest, FinalComponentAndNumbering) {
  const std::string cid = "3fa9c2d1aaaabbbbccccddddeeeeffff00001111222233334444555566667777";
  // The name is prefixed with the cid's first 8 characters and a '-'. With no number, nothing else
  // changes.
  EXPECT_EQ(download_file_component(cid, "report.pdf", 0), "3fa9c2d1-report.pdf");
  // The number goes before the last extension as " (n)".
  EXPECT_EQ(download_file_component(cid, "report.pdf", 2), "3fa9c2d1-report (2).pdf");
  EXPECT_EQ(download_file_component("abc", "download", 0), "abc-download") << "short cid taken whole";
  // Only the last dot-suffix is the extension, so ".gz" stays last and ".tar" joins the stem.
  EXPECT_EQ(numbered_file_component("a.tar.gz", 1), "a.tar (1).gz");
  EXPECT_EQ(numbered_file_component(".profile", 1), ".profile (1)") << "a leading dot is no extension";
  const std::string long_name(255, 'x');
  // With the 9-byte prefix, the 255 x's, " (12)" and ".txt", this is over the limit. The stem
  // shrinks to 237 x's so that 9 + 237 + 5 + 4 = 255 and the " (12).txt" tail survives.
  const std::string numbered = download_file_component(cid, long_name + ".txt", 12);
  EXPECT_EQ(numbered.size(), 255u);
  const struct {
    const char* in;
    const char* base;
    unsigned n;
  } kSplit[] = {{"a (2).pdf", "a.pdf", 2},      {"a (12)", "a", 12},           {"a.pdf", "a.pdf", 0},
                {"a (0).pdf", "a (0).pdf", 0},  {"a (x).pdf", "a (x).pdf", 0}, {"a ().pdf", "a ().pdf", 0},
                {"a (01).pdf", "a (01).pdf", 0}};
  for (const auto& c : kSplit) {
    EXPECT_EQ(split_numbered_file_component(c.in), std::make_pair(std::string(c.base), c.n)) << c.in;
  }
  EXPECT_TRUE(numbered.ends_with("x (12).txt")) << numbered;
}

// Names at the length limit and names that are all extension: the stem gives
// way, on a character boundary, and the extension stays whole and last.
// Expected values are built from the rule's parts: 255 bytes is the longest
// component, "3fa9c2d1-" the 9-byte prefix.
TEST(DownloadNameTest, LongNamesKeepTheirExtensionAndDotFilesHaveNone) {
  const std::string cid = "3fa9c2d1aaaabbbbccccddddeeeeffff00001111222233334444555566667777";
  const std::string e2 = "\xC3\xA9";  // a 2-byte character
  std::string utf8_stem;
  // 130 copies of the 2-byte character make 260 bytes, more than any stem can keep.
  for (int i = 0; i < 130; ++i) utf8_stem += e2;  // 260 bytes
  const struct {
    const char* why;
    std::string name;
    unsigned n;
    std::string want;
  } kCases[] = {
      {"243-byte stem + .txt: 256 bytes with the prefix, one stem byte goes", std::string(243, 'b') + ".txt", 0,
       "3fa9c2d1-" + std::string(242, 'b') + ".txt"},
      {"251-byte stem + .txt (255 bytes): .txt survives", std::string(251, 'b') + ".txt", 0,
       "3fa9c2d1-" + std::string(242, 'b') + ".txt"},
      {"numbered long name", std::string(251, 'b') + ".txt", 3, "3fa9c2d1-" + std::string(238, 'b') + " (3).txt"},
      {"2-byte characters: the cut never splits one", utf8_stem + ".txt", 0,
       "3fa9c2d1-" + utf8_stem.substr(0, 242) + ".txt"},
      {"2-byte characters, odd room: one byte left unused", utf8_stem + ".md", 0,
       "3fa9c2d1-" + utf8_stem.substr(0, 242) + ".md"},
      {"a dot-file has no extension", ".hidden", 1, "3fa9c2d1-.hidden (1)"},
      {"a dot-file with an extension", ".config.json", 2, "3fa9c2d1-.config (2).json"},
      {"dot-file unnumbered", ".hidden", 0, "3fa9c2d1-.hidden"},
      {"an over-long extension is part of the stem", "a.0123456789abcdefgh", 1, "3fa9c2d1-a.0123456789abcdefgh (1)"},
      {"no extension, too long: the tail goes", std::string(300, 'z'), 0, "3fa9c2d1-" + std::string(246, 'z')},
  };
  for (const auto& c : kCases) {
    // The name goes through safe_download_file_name first, the same order the cases' expected
    // values assume.
    const std::string got = download_file_component(cid, safe_download_file_name(c.name), c.n);
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.why;
    EXPECT_TRUE(is_valid_utf8(got)) << c.why;
    // The numbering reads back whatever it wrote.
    const std::size_t start = download_name_start(cid, got);
    EXPECT_EQ(start, 9u) << c.why;
    // Splitting and renumbering with the same start must rebuild the exact string. This covers
    // stems cut short, dot-files and over-long extensions.
    const auto [base, n] = split_numbered_file_component(got, start);
    EXPECT_EQ(n, c.n) << c.why;
    EXPECT_EQ(numbered_file_component(base, c.n, start), got) << c.why;
  }
  // 300 q's plus ".pdf" is cut to 251 q's, so 251 + 4 = 255 and the extension stays last.
  EXPECT_EQ(safe_download_file_name(std::string(300, 'q') + ".pdf"), std::string(251, 'q') + ".pdf")
      << "a name longer than any component keeps its extension";
}

// A manifest that passes validation; each failing case below changes one field of a fresh copy. 2
// * 65536 + 2 bytes in 65536-byte chunks needs ceil(131074 / 65536) = 3 chunks, matching
// chunk_count and the three cids. The random tokens differ on each call; the cases below show
// those fields are checked for their encoding.
ShareManifest good_manifest() {
  ShareManifest m;
  m.version = 1;
  m.share_id = "5b0f4e0c-3f4a-4c1e-9a57-2d3c4b5a6978";
  m.content_type = "single_file";
  m.chunk_size = 65536;
  m.file_size = 2 * 65536 + 2;
  m.chunk_count = 3;
  m.cipher = "AES-256-GCM";
  m.kdf = "Argon2id";
  m.kdf_salt = random_token(16);
  m.wrapped_file_key = random_token(60);
  m.content_nonce_seed = random_token(16);
  m.encrypted_file_name = random_token(30);
  m.chunk_cids = {"a", "b", "c"};
  m.file_hash = std::string(64, 'a');
  m.share_mode = "online_sender_only";
  return m;
}

TEST(DownloadManifestCheckTest, PeerManifestsAreCheckedBeforeUse) {
  ASSERT_TRUE(validate_download_manifest(good_manifest()));
  const struct {
    const char* why;
    void (*edit)(ShareManifest&);
    const char* want_prefix;
  } kCases[] = {
      {"version 2", [](ShareManifest& m) { m.version = 2; }, "invalid manifest: unsupported version 2"},
      {"chunk size 0", [](ShareManifest& m) { m.chunk_size = 0; }, "invalid manifest: chunk_size 0"},
      {"chunk size over 16 MiB", [](ShareManifest& m) { m.chunk_size = 16777217; }, "invalid manifest: chunk_size"},
      {"chunk size of 1 byte, count consistent",
       [](ShareManifest& m) {
         // The count agrees with the size here, so only the 65536 to 16777216 range rejects it.
         m.chunk_size = 1;
         m.chunk_count = m.file_size;
       },
       "invalid manifest: chunk_size 1 is outside 65536 to 16777216"},
      {"chunk size just under 64 KiB", [](ShareManifest& m) { m.chunk_size = 65535; },
       "invalid manifest: chunk_size 65535 is outside 65536 to 16777216"},
      {"4 GiB claimed in 1-byte chunks without chunk_cids",
       [](ShareManifest& m) {
         // The error names chunk_size, not the empty cid list, so the chunk-size range is checked
         // before the list length.
         m.file_size = 4294967296;
         m.chunk_size = 1;
         m.chunk_count = 4294967296;
         m.chunk_cids.clear();
       },
       "invalid manifest: chunk_size 1 "},
      {"chunks without chunk_cids", [](ShareManifest& m) { m.chunk_cids.clear(); },
       "invalid manifest: 0 chunk_cids for chunk_count 3"},
      {"chunk_cids for a file with no chunks",
       [](ShareManifest& m) {
         // A zero-size file with zero chunks is valid, as shown below, so only the three leftover
         // cids make this case fail.
         m.file_size = 0;
         m.chunk_count = 0;
       },
       "invalid manifest: 3 chunk_cids for chunk_count 0"},
      {"count too small", [](ShareManifest& m) { m.chunk_count = 2; }, "invalid manifest: chunk_count 2"},
      {"count too large", [](ShareManifest& m) { m.chunk_count = 4; }, "invalid manifest: chunk_count 4"},
      {"huge size, small count",
       [](ShareManifest& m) {
         // The maximum size in 65536-byte chunks needs far more than 3 chunks. The error names
         // chunk_count, so the count check runs before the cid-list check.
         m.file_size = std::numeric_limits<std::uint64_t>::max();
         m.chunk_cids.clear();
       },
       "invalid manifest: chunk_count"},
      {"cid list length", [](ShareManifest& m) { m.chunk_cids.pop_back(); }, "invalid manifest: 2 chunk_cids"},
      {"no file hash", [](ShareManifest& m) { m.file_hash.clear(); }, "invalid manifest: file_hash"},
      {"upper-case hash", [](ShareManifest& m) { m.file_hash = std::string(64, 'A'); }, "invalid manifest: file_hash"},
      {"short hash", [](ShareManifest& m) { m.file_hash = std::string(63, 'a'); }, "invalid manifest: file_hash"},
      {"salt padding", [](ShareManifest& m) { m.kdf_salt += "="; }, "invalid manifest: kdf_salt"},
      {"wrapped key", [](ShareManifest& m) { m.wrapped_file_key = "@@@@"; }, "invalid manifest: wrapped_file_key"},
      {"nonce seed", [](ShareManifest& m) { m.content_nonce_seed = "a b"; }, "invalid manifest: content_nonce_seed"},
      {"file name", [](ShareManifest& m) { m.encrypted_file_name = "A"; }, "invalid manifest: encrypted_file_name"},
  };
  for (const auto& c : kCases) {
    // Each case starts from a fresh good manifest, so only its own edit is tested.
    ShareManifest m = good_manifest();
    c.edit(m);
    auto r = validate_download_manifest(m);
    ASSERT_FALSE(r) << c.why;
    // Only the prefix is compared, because the tail of some messages holds values or range text.
    EXPECT_TRUE(r.error().what().starts_with(c.want_prefix)) << c.why << ": " << r.error().full();
  }
  ShareManifest empty = good_manifest();
  empty.file_size = 0;
  empty.chunk_count = 0;
  empty.chunk_cids.clear();
  // Size 0, count 0 and no cids is the one valid manifest with no chunks.
  EXPECT_TRUE(validate_download_manifest(empty)) << "an empty file has no chunks";
  ShareManifest edges = good_manifest();
  // Both ends of the chunk-size range are accepted. Each size times 3 keeps chunk_count 3 and the
  // three cids consistent.
  edges.chunk_size = 16777216;
  edges.file_size = 3 * 16777216;
  EXPECT_TRUE(validate_download_manifest(edges)) << "16 MiB chunks";
  edges.chunk_size = 65536;
  edges.file_size = 3 * 65536;
  EXPECT_TRUE(validate_download_manifest(edges)) << "64 KiB chunks";
}

TEST(DownloadManifestCheckTest, ChunkLengths) {
  // The length is whatever remains after index * chunk_size, capped at chunk_size. For 10 bytes in
  // chunks of 4, chunk 2 starts at 8 and holds 2 bytes.
  EXPECT_EQ(expected_chunk_length(10, 4, 0), 4u);
  EXPECT_EQ(expected_chunk_length(10, 4, 2), 2u);
  EXPECT_EQ(expected_chunk_length(12, 4, 2), 4u);
  // Chunk 3 of 12 bytes starts exactly at the end, so it has no bytes.
  EXPECT_EQ(expected_chunk_length(12, 4, 3), 0u);
  // Index 2^62 - 1 times 4 is 2^64 - 4, and the largest uint64 minus that leaves 3 bytes.
  EXPECT_EQ(expected_chunk_length(std::numeric_limits<std::uint64_t>::max(), 4, (std::uint64_t{1} << 62) - 1), 3u);
  // The largest index times 4 would wrap to a small offset; the result is 0, not a wrapped length.
  EXPECT_EQ(expected_chunk_length(8, 4, std::numeric_limits<std::uint64_t>::max()), 0u) << "no overflow";
}

TEST(DownloadMoveTest, NeverReplacesAndKeepsTheSourceOnFailure) {
  TempDir tmp;
  spit(tmp / "a", "first");
  spit(tmp / "b", "someone else's");
  // The destination exists, so the move fails and neither file changes.
  auto r = move_file_no_replace(tmp / "a", tmp / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_already_exists(r.error())) << r.error().full();
  EXPECT_EQ(slurp(tmp / "a"), "first");
  EXPECT_EQ(slurp(tmp / "b"), "someone else's");

  // A successful move leaves no file at the source.
  ASSERT_TRUE(move_file_no_replace(tmp / "a", tmp / "c"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
  EXPECT_EQ(slurp(tmp / "c"), "first");

  // A missing source fails with an error that is not counted as already-existing.
  auto missing = move_file_no_replace(tmp / "nope", tmp / "d");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_already_exists(missing.error()));
  // Decided by the error's code, not by its text (which follows the locale).
  EXPECT_TRUE(is_already_exists(os_error(EEXIST).context("while moving")));
  // A ContextError built from root() alone is not counted, so the check does not go by the root's
  // text.
  EXPECT_FALSE(is_already_exists(ContextError(os_error(EEXIST).root())));
}

TEST(DownloadMoveTest, CopyAcrossFileSystems) {
  TempDir tmp;
  const std::string data(3 * 1048576 + 17, 'q');
  spit(tmp / "src", data);
  // The EXDEV half on its own, then a real move between two file systems when
  // the machine has them (/dev/shm is a tmpfs on Linux).
  ASSERT_TRUE(copy_file_then_remove(tmp / "src", tmp / "copy"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "src"));
  EXPECT_EQ(slurp(tmp / "copy"), data);
  struct stat st {};
  ::stat((tmp / "copy").c_str(), &st);
  // Only the permission bits are compared: the copy is owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  spit(tmp / "taken", "x");
  // A taken destination is refused as already-existing, and both files are left as they were.
  auto r = copy_file_then_remove(tmp / "copy", tmp / "taken");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_already_exists(r.error()));
  EXPECT_EQ(slurp(tmp / "copy"), data) << "source kept";
  EXPECT_EQ(slurp(tmp / "taken"), "x");

  struct stat a {
  }, b{};
  // The two paths count as different file systems only when their st_dev values differ. If
  // /dev/shm is missing or shares a device with the temporary directory, the test reports a
  // missing prerequisite.
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    VELQUIN_MISSING_PREREQUISITE(
        "no second file system at /dev/shm (needs a tmpfs there, apart from the temporary directory: mount -t tmpfs "
        "tmpfs /dev/shm)");
  }
  // The uuid suffix keeps concurrent runs apart. The file is outside TempDir, so it is removed by
  // hand after the checks.
  const std::filesystem::path other = "/dev/shm/velquin-download-move-test-" + uuid_v4();
  ASSERT_TRUE(move_file_no_replace(tmp / "copy", other));
  EXPECT_FALSE(std::filesystem::exists(tmp / "copy"));
  EXPECT_EQ(slurp(other), data);
  std::filesystem::remove(other);
}

// A staged copy is invisible until published, never replaces a file, stays
// staged after a refused name, and leaves nothing behind when dropped; the
// source is never touched.
TEST(DownloadMoveTest, StagedCopyIsNamedOnlyWhenPublished) {
  TempDir tmp;
  const std::string data(2 * 1048576 + 3, 's');
  spit(tmp / "src", data);
  std::filesystem::create_directory(tmp / "dest");
  spit(tmp / "dest" / "taken", "x");
  // Counts the entries in dest, which at first is only "taken".
  const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(tmp / "dest"), {}); };
  {
    auto staged = stage_copy(tmp / "src", tmp / "dest");
    ASSERT_TRUE(staged) << staged.error().full();
    // The staged copy already lives in dest but adds no entry until it is named.
    EXPECT_EQ(entries(), 1) << "an unnamed copy shows no name";
    // The refused name leaves the copy staged, so the next publish can still succeed.
    auto refused = staged->publish(tmp / "dest" / "taken");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_already_exists(refused.error()));
    EXPECT_EQ(slurp(tmp / "dest" / "taken"), "x");
    ASSERT_TRUE(staged->publish(tmp / "dest" / "copy"));
    // Once published, the copy cannot be named again.
    EXPECT_FALSE(staged->publish(tmp / "dest" / "again")) << "published once only";
  }
  EXPECT_EQ(slurp(tmp / "dest" / "copy"), data);
  {
    // Dropped unpublished at the end of this scope; its data must vanish with it.
    auto dropped = stage_copy(tmp / "src", tmp / "dest");
    ASSERT_TRUE(dropped);
  }
  // The two entries are "taken" and "copy"; the dropped copy left nothing.
  EXPECT_EQ(entries(), 2) << "a dropped copy leaves nothing";
  EXPECT_EQ(slurp(tmp / "src"), data);
  // A missing source fails before anything appears in dest.
  EXPECT_FALSE(stage_copy(tmp / "missing", tmp / "dest"));
  EXPECT_EQ(entries(), 2);
}

TEST(DownloadJsonTest, SummaryWriterAndReader) {
  DownloadTaskSummary s;
  s.task_id = 7;
  s.cid = "abc";
  s.status = DownloadState::Downloading;
  s.chunk_count = 3;
  s.completed_chunks = 1;
  // Set from the same float function, so the JSON shows "33.333336".
  s.progress_percent = download_progress_percent(1, 3);
  s.file_size = 10;
  s.final_file_path = "/d/abc-x.txt";
  s.source_peer_id = "12D3Koo";
  s.created_at_unix = 5;
  s.updated_at_unix = 6;
  auto j = to_json(s);
  ASSERT_TRUE(j);
  const std::string text = j->dump();
  // Keys come out in a fixed order, and an unset last_error is written as null.
  EXPECT_EQ(text, R"({"task_id":7,"cid":"abc","status":"downloading","chunk_count":3,"completed_chunks":1,)"
                  R"("progress_percent":33.333336,"file_size":10,"last_error":null,"final_file_path":"/d/abc-x.txt",)"
                  R"("source_peer_id":"12D3Koo","created_at_unix":5,"updated_at_unix":6})");
  auto doc = json_parse(text);
  ASSERT_TRUE(doc);
  auto back = json_get<DownloadTaskSummary>(*doc);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, s);

  // The array form is positional: 12 values in the same field order as the object.
  auto arr = json_parse(R"([7,"abc","paused",3,1,33.333336,10,"boom","/p","",5,6])");
  auto from_array = json_get<DownloadTaskSummary>(*arr);
  ASSERT_TRUE(from_array) << from_array.error().full();
  EXPECT_EQ(from_array->last_error, std::optional<std::string>("boom"));

  const struct {
    const char* why;
    const char* json;
    const char* want;
  } kBad[] = {
      {"unknown state",
       R"({"task_id":7,"cid":"a","status":"done","chunk_count":3,"completed_chunks":1,"progress_percent":1,"file_size":1,"final_file_path":"/p","source_peer_id":"","created_at_unix":1,"updated_at_unix":1})",
       "unknown variant `done`"},
      {"duplicate", R"({"task_id":7,"task_id":8})", "duplicate field `task_id`"},
      {"missing cid",
       R"({"task_id":7,"status":"paused","chunk_count":3,"completed_chunks":1,"progress_percent":1,"file_size":1,"final_file_path":"/p","source_peer_id":"","created_at_unix":1,"updated_at_unix":1})",
       "missing field `cid`"},
      {"short array", R"([7,"abc"])", "invalid length 2, expected struct DownloadTaskSummary with 12 elements"},
  };
  for (const auto& c : kBad) {
    auto d = json_parse(c.json);
    ASSERT_TRUE(d) << c.why;
    auto r = json_get<DownloadTaskSummary>(*d);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().what().starts_with(c.want)) << c.why << ": " << r.error().what();
  }
  // A path that is not valid UTF-8 makes to_json fail rather than write the raw bytes.
  s.final_file_path = std::string("/bad\xFF");
  auto bad = to_json(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "path contains invalid UTF-8 characters");
}

TEST(DownloadJsonTest, VerificationResultForms) {
  // The unset hash check and actual size are written as null.
  DownloadVerificationResult r{3, "cid1", DownloadState::Paused, false, false, std::nullopt, 10, std::nullopt, 3, 3};
  EXPECT_EQ(to_json(r).dump(),
            R"({"task_id":3,"cid":"cid1","status":"paused","file_exists":false,"file_size_matches":false,)"
            R"("file_hash_matches":null,"expected_file_size":10,"actual_file_size":null,"completed_chunks":3,)"
            R"("expected_chunks":3})");
  // On input, absent optional keys read as nullopt, an unknown key such as "extra" is ignored, and
  // key order does not matter.
  auto missing_optionals =
      json_parse(R"({"expected_chunks":3,"task_id":3,"cid":"cid1","status":"paused","file_exists":false,)"
                 R"("file_size_matches":false,"expected_file_size":10,"completed_chunks":3,"extra":1})");
  auto back = json_get<DownloadVerificationResult>(*missing_optionals);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, r);
  // The array form has 10 positional values, and all optional fields are present.
  auto arr = json_parse(R"([3,"cid1","completed",true,true,true,10,10,3,3])");
  auto from_array = json_get<DownloadVerificationResult>(*arr);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->file_hash_matches, std::optional<bool>(true));
  EXPECT_EQ(from_array->actual_file_size, std::optional<std::uint64_t>(10));

  auto no_cid = json_parse(R"({"task_id":3,"status":"paused","file_exists":false,"file_size_matches":false,)"
                           R"("expected_file_size":10,"completed_chunks":3,"expected_chunks":3})");
  auto refused = json_get<DownloadVerificationResult>(*no_cid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("missing field `cid`"));
  // A one-element array is refused with the expected element count in the message.
  auto short_arr = json_parse("[1]");
  auto refused2 = json_get<DownloadVerificationResult>(*short_arr);
  ASSERT_FALSE(refused2);
  EXPECT_TRUE(refused2.error().what().starts_with(
      "invalid length 1, expected struct DownloadVerificationResult with 10 elements"));
}

TEST(DownloadJsonTest, DetailsAreTheFirstEightMembers) {
  DownloadTaskDetails d{4, "c", DownloadState::Verifying, 2, 1, "/t/x.part", "/f/x", std::nullopt};
  nlohmann::ordered_json out;
  // Writes only the eight members into an object the caller owns, so the caller can add
  // progress_percent and missing_chunks after them.
  ASSERT_TRUE(append_json_members(d, out));
  out["progress_percent"] = float32_to_json(50.0f);
  out["missing_chunks"] = std::vector<std::uint64_t>{1};
  EXPECT_EQ(out.dump(),
            R"({"task_id":4,"cid":"c","status":"verifying","chunk_count":2,"completed_chunks":1,)"
            R"("temp_file_path":"/t/x.part","final_file_path":"/f/x","last_error":null,"progress_percent":50.0,)"
            R"("missing_chunks":[1]})");
  // Reading back ignores the two keys added by the caller.
  auto doc = json_parse(out.dump());
  auto back = json_get<DownloadTaskDetails>(*doc);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, d);
  auto arr = json_parse("[4]");
  // Unlike the summary and verification result, details have no array form.
  EXPECT_FALSE(json_get<DownloadTaskDetails>(*arr)) << "object form only";
}

TEST(DownloadStateTest, Vocabulary) {
  const char* names[] = {"waiting_manifest", "waiting_password", "downloading", "paused",
                         "verifying",        "completed",        "failed"};
  // Each of the seven names parses and prints back unchanged.
  for (const char* n : names) {
    auto s = parse_download_state(n);
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(to_string(*s), n);
  }
  // Parsing is case-sensitive, and the error repeats the rejected text.
  auto bad = parse_download_state("Completed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unknown download state Completed");
}

}  // namespace
}  // namespace velquin
