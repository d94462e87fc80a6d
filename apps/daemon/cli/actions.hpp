// The command-line client's actions: which one a command line asks for, the
// one request each sends through ApiClient, and the plain text each prints.
//
// Actions are tested in a fixed order and the first present wins:
// --status, --list-shares, --create-share, --revoke-share, --delete-share,
// --get-manifest, --list-downloads, --inspect-download, --start-download,
// --verify-download. Without any of them --daemon starts the node service,
// and without that the program prints the no-action hint.
//
// Output is built only after the whole answer has been decoded, so a failed
// action prints nothing to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/daemon/cli/api_client.hpp"
#include "apps/daemon/cli/options.hpp"
#include "base/error.hpp"
#include "core/download/download_records.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin::daemon {

enum class ClientAction {
  Status,
  ListShares,
  CreateShare,
  RevokeShare,
  DeleteShare,
  GetManifest,
  ListDownloads,
  InspectDownload,
  StartDownload,
  VerifyDownload,
};

// The first action option present, in dispatch order; nullopt when none is.
std::optional<ClientAction> chosen_action(const Cli& cli);

// Sends the action's request and returns the text to print. Errors: "--password
// is required with --start-download" (before any request), "failed to make path
// absolute {path}", utf8_path_text's (before any request), and ApiClient's.
[[nodiscard]] Result<std::string> run_action(ClientAction action, const Cli& cli, const ApiClient& client);

// "no action requested; use --daemon to start a long-running {mode} node\n"
std::string no_action_text(NodeMode mode);

// ---- plain-text forms ----------------------------------------------------------

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// A value made safe for one line of output: the backslash, control
// characters (C0, DEL, C1) and U+2028/U+2029 written as escapes (\\, \n, \r,
// \t, \x1b, \u{85}), bytes that are not UTF-8 as \xHH; other text unchanged.
// Every value the client prints goes through it, so a record stays one line.
std::string escape_text(std::string_view text);
// escape_text, and for a "key=value" field of a list line, in double quotes
// (a '"' inside written \") when it holds a space or a double quote, so that a
// script can split the line at spaces outside quotes.
std::string field_value(std::string_view text);

// One "key value" line per pair (the value through escape_text), nothing else.
std::string kv_block(const KeyValues& pairs);
// "3,7,12"; "-" for an empty list.
std::string format_u64_list(const std::vector<std::uint64_t>& values);
// The last component of `path` (trailing '/' and "." components ignored); "-"
// when there is none (empty, the root, ".", or a path ending in "..").
std::string display_file_name(const std::string& path);
// `path` made absolute against the working directory (not resolved, need not exist).
[[nodiscard]] Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);
// The node service takes paths as text, and its JSON text is UTF-8: a path
// whose bytes are not UTF-8 would reach it as another path (each fault read
// as U+FFFD), and the node would act on that one. Such a path is refused.
// Returns the path's text. Errors: "{option} path is not valid UTF-8: {path};
// the node service takes paths as UTF-8 text, so {advice}".
[[nodiscard]] Result<std::string> utf8_path_text(std::string_view option, const std::filesystem::path& path,
                                                 std::string_view advice);
// The home of a service must be such a path too: the service records the
// paths of its files (downloads/tmp/…) as text. Errors: utf8_path_text's for "--home".
[[nodiscard]] Result<void> check_service_home(const std::filesystem::path& home);

std::string format_status(const StatusResponse& s);
std::string format_share_line(const ShareSummary& s);
std::string format_created_share(const CreatedShare& s);
std::string format_share_outcome(const char* verb, std::optional<bool> outcome);  // "revoked true\n"
std::string format_manifest(const RetrievedManifest& m);
std::string format_download_line(const DownloadTaskSummary& t);
std::string format_download_details(const DownloadTaskResponse& t);
std::string format_started_download(const StartDownloadResponse& s);
// The nine lines of the result; only when the file was not confirmed, two more:
// "file_hash_matches" (true, false or "-") and "reason" with verification_failure.
// Scripts that read the nine lines of a confirmed file see nothing else.
std::string format_verification(const DownloadVerificationResult& r);
// Why a verification did not confirm the file, as one text ("" when it did):
// the final file missing, its size, its hash, the chunks still missing, and
// whether the node reset the download.
std::string verification_failure(const DownloadVerificationResult& r);

}  // namespace velquin::daemon
