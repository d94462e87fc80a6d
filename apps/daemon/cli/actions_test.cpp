/*
 * Checks the client's action choice and text output without a running node. It covers dispatch
 * order and the exact text of each format_ function. It also covers escaping that keeps every
 * record on one line with fields that split at spaces, the reasons a verification gives, and
 * run_action failing on a missing password before it sends anything. Expected strings are written
 * out literally, so any change to output wording or field order fails here.
 */
#include "apps/daemon/cli/actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velquin::daemon {
namespace {

TEST(ClientActions, FirstActionInDispatchOrderWins) {
  // Each row sets one more option that comes earlier in the order than the row below it.
  Cli cli;
  cli.daemon = true;
  EXPECT_EQ(chosen_action(cli), std::nullopt);  // --daemon alone is no client action
  cli.password = "p";
  cli.target_dir = "t";
  EXPECT_EQ(chosen_action(cli), std::nullopt);  // nor are --password and --target-dir
  // Rows run from the last action in dispatch order to the first. Options accumulate and are never
  // cleared, so each check proves that the newly set option wins over every later one already set.
  const struct {
    void (*set)(Cli&);
    ClientAction want;
  } kOrder[] = {
      {[](Cli& c) { c.verify_download = 1; }, ClientAction::VerifyDownload},
      {[](Cli& c) { c.start_download = "x"; }, ClientAction::StartDownload},
      {[](Cli& c) { c.inspect_download = 1; }, ClientAction::InspectDownload},
      {[](Cli& c) { c.list_downloads = true; }, ClientAction::ListDownloads},
      {[](Cli& c) { c.get_manifest = "x"; }, ClientAction::GetManifest},
      {[](Cli& c) { c.delete_share = "x"; }, ClientAction::DeleteShare},
      {[](Cli& c) { c.revoke_share = "x"; }, ClientAction::RevokeShare},
      {[](Cli& c) { c.create_share = "x"; }, ClientAction::CreateShare},
      {[](Cli& c) { c.list_shares = true; }, ClientAction::ListShares},
      {[](Cli& c) { c.status = true; }, ClientAction::Status},
  };
  for (const auto& row : kOrder) {
    row.set(cli);
    EXPECT_EQ(chosen_action(cli), row.want);
  }
}

TEST(ClientActions, NoActionHintNamesTheMode) {
  EXPECT_EQ(no_action_text(NodeMode::Relay), "no action requested; use --daemon to start a long-running relay node\n");
  EXPECT_EQ(no_action_text(NodeMode::Bootstrap),
            "no action requested; use --daemon to start a long-running bootstrap node\n");
}

TEST(ClientActions, ListAndFileNameForms) {
  EXPECT_EQ(format_u64_list({}), "-");
  EXPECT_EQ(format_u64_list({3, 7, 12}), "3,7,12");
  // The largest uint64_t prints in full, with no separator.
  EXPECT_EQ(format_u64_list({18446744073709551615ull}), "18446744073709551615");
  // Covers the paths with no last name, each giving "-", and paths whose trailing "/" or "." parts
  // must be skipped.
  const struct {
    const char* path;
    const char* want;
  } kNames[] = {
      {"/home/u/downloads/final/report.pdf", "report.pdf"},
      {"", "-"},
      {"/", "-"},
      {"/a/b/..", "-"},
      {"..", "-"},
      {".", "-"},
      {"/a/dir/", "dir"},  // a trailing slash still shows the last name
      {"/a/b/.", "b"},
      {"name with spaces.txt", "name with spaces.txt"},
  };
  for (const auto& c : kNames) EXPECT_EQ(display_file_name(c.path), c.want) << c.path;
}

// Builds a summary with fixed fields; the negative task_id checks that the id prints with its
// sign.
DownloadTaskSummary summary(float progress, std::optional<std::string> last_error, std::string final_path) {
  DownloadTaskSummary t;
  t.task_id = -4;
  t.cid = "ab12";
  t.status = DownloadState::Downloading;
  t.progress_percent = progress;
  t.completed_chunks = 1;
  t.chunk_count = 3;
  t.final_file_path = std::move(final_path);
  t.last_error = std::move(last_error);
  return t;
}

TEST(ClientActions, DownloadListLine) {
  // 33.3333 rounds to one decimal place, and an absent error prints as "-".
  EXPECT_EQ(format_download_line(summary(33.3333f, std::nullopt, "/d/f.bin")),
            "task_id=-4 cid=ab12 status=downloading progress=33.3% chunks=1/3 file=f.bin last_error=-\n");
  // A root path has no name, so file shows "-"; the error holds a space and is therefore quoted.
  EXPECT_EQ(
      format_download_line(summary(100.0f, "password rejected", "/")),
      "task_id=-4 cid=ab12 status=downloading progress=100.0% chunks=1/3 file=- last_error=\"password rejected\"\n");
  // The match position must equal the prefix length, so progress, chunks and the "-" for "/x/.."
  // must follow the status field directly.
  EXPECT_EQ(format_download_line(summary(0.0f, std::nullopt, "/x/..")).find("progress=0.0% chunks=1/3 file=- "),
            std::string("task_id=-4 cid=ab12 status=downloading ").size());
  // The counts as the node gives them, also where the node lists a task whose
  // manifest it cannot read with 0 chunks.
  const struct {
    const char* why;
    std::uint64_t completed, count;
    const char* chunks;
  } kCounts[] = {
      {"manifest unknown, a chunk written", 1, 0, "chunks=1/0"},
      {"an empty file: nothing to write", 0, 0, "chunks=0/0"},
      {"all written", 3, 3, "chunks=3/3"},
  };
  for (const auto& c : kCounts) {
    DownloadTaskSummary t = summary(0.0f, std::nullopt, "/d/f.bin");
    t.completed_chunks = c.completed;
    t.chunk_count = c.count;
    // Searching with a space on both sides keeps the chunks text from matching inside a longer
    // field.
    EXPECT_NE(format_download_line(t).find(std::string(" ") + c.chunks + " "), std::string::npos)
        << c.why << ": " << format_download_line(t);
  }
}

TEST(ClientActions, KeyValueBlocks) {
  // The aggregate order matches the printed keys: peer_id, role, listen_addr, api_addr,
  // bootstrap_retry_secs, version.
  StatusResponse st{"12D3Koo", "relay", "/ip4/0.0.0.0/tcp/4311", "127.0.0.1:4370", 120, "1.1.0"};
  EXPECT_EQ(format_status(st),
            "peer_id 12D3Koo\nrole relay\nlisten_addr /ip4/0.0.0.0/tcp/4311\napi_addr 127.0.0.1:4370\n"
            "bootstrap_retry_secs 120\nversion 1.1.0\n");

  DownloadTaskResponse t;
  t.details = {7, "cid1", DownloadState::Paused, 13, 10, "/h/downloads/tmp/7.part", "/h/final/a.txt", "x"};
  t.missing_chunks = {3, 7, 12};
  t.progress_percent = 76.9f;
  // progress_percent and the details' last field are set but do not appear, because the block
  // prints only its eight listed keys.
  EXPECT_EQ(format_download_details(t),
            "task_id 7\ncid cid1\nstatus paused\nchunk_count 13\ncompleted_chunks 10\n"
            "temp /h/downloads/tmp/7.part\nfinal /h/final/a.txt\nmissing_chunks 3,7,12\n");
  t.missing_chunks.clear();
  EXPECT_NE(format_download_details(t).find("\nmissing_chunks -\n"), std::string::npos);

  // The size mismatch with an unknown actual size prints "-" on its own line but 0 in the reason.
  // With 2 of 3 chunks written, the reason reports the count rather than a reset.
  DownloadVerificationResult v{9, "c", DownloadState::Completed, true, false, true, 100, std::nullopt, 2, 3};
  EXPECT_EQ(format_verification(v),
            "task_id 9\ncid c\nstatus completed\nfile_exists true\nfile_size_matches false\n"
            "expected_file_size 100\nactual_file_size -\ncompleted_chunks 2\nexpected_chunks 3\n"
            "file_hash_matches true\nreason the final file holds 0 bytes, not 100; 2 of 3 chunks written\n");

  StartDownloadResponse s{5, "c", "already_downloading", "/f/x"};
  EXPECT_EQ(format_started_download(s), "task_id 5\ncid c\nstatus already_downloading\nfinal /f/x\n");

  // An absent outcome prints the same as false.
  EXPECT_EQ(format_share_outcome("revoked", std::nullopt), "revoked false\n");
  EXPECT_EQ(format_share_outcome("revoked", false), "revoked false\n");
  EXPECT_EQ(format_share_outcome("deleted", true), "deleted true\n");

  ShareSummary sh;
  sh.share_id = "s1";
  sh.cid = "c1";
  sh.status = ShareState::Revoked;
  sh.file_size = 42;
  sh.source_path = "/data/a b.txt";
  // The space in the path forces quotes, while the ids and the status stay bare.
  EXPECT_EQ(format_share_line(sh), "share_id=s1 cid=c1 status=revoked file_size=42 path=\"/data/a b.txt\"\n");

  RetrievedManifest m;
  m.cid = "c";
  m.share_id = "s";
  m.manifest_path = "/h/shares/s.manifest.cbor";
  m.manifest.file_size = 5;
  m.manifest.chunk_count = 1;
  EXPECT_EQ(format_manifest(m), "cid c\nshare_id s\nmanifest /h/shares/s.manifest.cbor\nfile_size 5 chunk_count 1\n");
}

// Every record stays one line that splits at spaces outside quotes, whatever
// the names hold. Expected texts written by hand from the escape rules.
TEST(ClientActions, ValuesCannotForgeLinesOrFields) {
  // Each case gives both the escape_text and the field_value result. The two differ only where the
  // escaped text holds a space or a double quote.
  const struct {
    const char* why;
    std::string in;
    std::string text;   // escape_text
    std::string field;  // field_value
  } kCases[] = {
      {"plain text unchanged", "/d/report.pdf", "/d/report.pdf", "/d/report.pdf"},
      {"line feed", "evil\nshare_id=FAKE status=active.txt", "evil\\nshare_id=FAKE status=active.txt",
       "\"evil\\nshare_id=FAKE status=active.txt\""},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc", "a\\rb\\tc"},
      {"other C0 and DEL as hex", std::string("a\x1b[2J\x7f\x01", 7), "a\\x1b[2J\\x7f\\x01", "a\\x1b[2J\\x7f\\x01"},
      {"backslash doubled so escapes read back", "C:\\n", "C:\\\\n", "C:\\\\n"},
      {"C1 next line and U+2028", "a\u0085b\u2028c", "a\\u{85}b\\u{2028}c", "a\\u{85}b\\u{2028}c"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xff\\xc3", "a\\xff\\xc3"},
      {"space quoted in a field only", "a b", "a b", "\"a b\""},
      {"double quote inside quotes", "say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"lone double quote quoted", "a\"b", "a\"b", "\"a\\\"b\""},
      {"non-ASCII letters unchanged", "r\u00e9sum\u00e9 \u62a5\u544a", "r\u00e9sum\u00e9 \u62a5\u544a",
       "\"r\u00e9sum\u00e9 \u62a5\u544a\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(escape_text(c.in), c.text) << c.why;
    EXPECT_EQ(field_value(c.in), c.field) << c.why;
  }

  ShareSummary sh;
  sh.share_id = "s1";
  sh.cid = "c1";
  sh.status = ShareState::Active;
  sh.file_size = 1;
  // A raw line feed here would start a second line that reads as a share record of its own.
  sh.source_path = "/x/evil\nshare_id=FAKE status=active.txt";
  EXPECT_EQ(format_share_line(sh),
            "share_id=s1 cid=c1 status=active file_size=1 path=\"/x/evil\\nshare_id=FAKE status=active.txt\"\n");

  DownloadTaskResponse t;
  // Without escaping, the line feed in the final path would forge a "final /etc/passwd" line in
  // the block.
  t.details = {7, "cid1", DownloadState::Paused, 1, 1, "/t/7.part", "/f/a\nfinal /etc/passwd", std::nullopt};
  EXPECT_EQ(format_download_details(t),
            "task_id 7\ncid cid1\nstatus paused\nchunk_count 1\ncompleted_chunks 1\n"
            "temp /t/7.part\nfinal /f/a\\nfinal /etc/passwd\nmissing_chunks -\n");
  // The tab becomes \t, and with no space left the file field stays unquoted; the error holds
  // spaces and is quoted.
  EXPECT_EQ(format_download_line(summary(0.0f, "download failed: a\nb", "/f/x\ty")),
            "task_id=-4 cid=ab12 status=downloading progress=0.0% chunks=1/3 file=x\\ty "
            "last_error=\"download failed: a\\nb\"\n");
}

TEST(ClientActions, VerificationSaysWhyItFailed) {
  using S = DownloadState;
  // Each result lists task_id, cid, status, file_exists, file_size_matches, file_hash_matches,
  // expected and actual size, then completed and expected chunks.
  const struct {
    const char* why;
    DownloadVerificationResult r;
    const char* tail;  // the lines after expected_chunks (the ninth line)
  } kCases[] = {
      {"intact: the nine lines alone", {1, "c", S::Completed, true, true, true, 10, 10, 3, 3}, ""},
      {"no hash in the manifest, nothing else wrong: the nine lines alone",
       {1, "c", S::Completed, true, true, std::nullopt, 10, 10, 3, 3},
       ""},
      {"changed without changing its length",
       {1, "c", S::Paused, true, true, false, 10, 10, 3, 3},
       "file_hash_matches false\nreason the final file's content differs from the shared file's hash; "
       "the file was removed and the download starts over from the first chunk\n"},
      {"deleted by the user",
       {1, "c", S::Paused, false, false, std::nullopt, 10, std::nullopt, 3, 3},
       "file_hash_matches -\nreason the final file is missing; the file was removed and the download starts over "
       "from the first chunk\n"},
      {"cut short",
       {1, "c", S::Paused, true, false, false, 10, 4, 3, 3},
       "file_hash_matches false\nreason the final file holds 4 bytes, not 10; the final file's content differs from "
       "the shared file's hash; the file was removed and the download starts over from the first chunk\n"},
      {"still running",
       {1, "c", S::Paused, false, false, std::nullopt, 10, std::nullopt, 1, 3},
       "file_hash_matches -\nreason the final file is missing; 1 of 3 chunks written\n"},
  };
  for (const auto& c : kCases) {
    const std::string out = format_verification(c.r);
    const auto at = out.find("expected_chunks 3\n");
    ASSERT_NE(at, std::string::npos) << c.why << out;
    // 18 is the length of "expected_chunks 3\n", so the substring is whatever follows the ninth
    // line.
    EXPECT_EQ(out.substr(at + 18), c.tail) << c.why;
  }
}

TEST(ClientActions, StartDownloadWithoutPasswordFailsBeforeAnyRequest) {
  Cli cli;
  cli.start_download = "abc";
  // A client pointed at an address nothing could ever serve: any request would fail otherwise.
  auto client = ApiClient::create("256.0.0.1:1", HomeLayout::make("/nonexistent"));
  // A chain holding only the password message shows that the check ran before the client was used.
  auto r = run_action(ClientAction::StartDownload, cli, client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"--password is required with --start-download"});
}

TEST(ClientActions, RelativePathsAreMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative path is joined to the working directory as written, and an absolute path comes
  // back unchanged.
  EXPECT_EQ(*absolute_path("sub/file.txt"), std::filesystem::path(cwd) / "sub/file.txt");
  EXPECT_EQ(*absolute_path("/already/abs"), "/already/abs");
}

}  // namespace
}  // namespace velquin::daemon
