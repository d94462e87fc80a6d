/*
 * Turns a parsed command line into one request to the node service and the decoded answer into
 * plain text. chosen_action picks the action, and run_action checks local inputs first. It then
 * sends one request through ApiClient and hands the answer to one format_ function. An error from
 * any step is returned unchanged, and nothing is printed here. Every value that is shown passes
 * through escape_text, either alone in key-value blocks or through field_value in list lines, so
 * each record keeps its line and field shape whatever the value holds.
 */
#include "apps/daemon/cli/actions.hpp"

#include <cstdio>

#include "base/utf8.hpp"
#include "base/utils.hpp"

namespace velquin::daemon {

// Tests the options in a fixed order and returns at the first one set, so a command line with both
// --status and --list-shares runs only Status. The --daemon, --password and --target-dir options
// are never consulted here.
std::optional<ClientAction> chosen_action(const Cli& cli) {
  if (cli.status) return ClientAction::Status;
  if (cli.list_shares) return ClientAction::ListShares;
  if (cli.create_share) return ClientAction::CreateShare;
  if (cli.revoke_share) return ClientAction::RevokeShare;
  if (cli.delete_share) return ClientAction::DeleteShare;
  if (cli.get_manifest) return ClientAction::GetManifest;
  if (cli.list_downloads) return ClientAction::ListDownloads;
  if (cli.inspect_download) return ClientAction::InspectDownload;
  if (cli.start_download) return ClientAction::StartDownload;
  if (cli.verify_download) return ClientAction::VerifyDownload;
  return std::nullopt;
}

std::string no_action_text(NodeMode mode) {
  return "no action requested; use --daemon to start a long-running " + std::string(to_string(mode)) + " node\n";
}

// Walks the text one decode_utf8 step at a time. Each step consumes step.length bytes, so
// malformed input still advances and is written byte by byte as \xHH rather than dropped.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    const std::string_view bytes = text.substr(0, step.length);
    text.remove_prefix(step.length);
    if (step.kind != Utf8Step::Kind::CodePoint) {
      for (unsigned char b : bytes) append_byte_escape(out, b);
      continue;
    }
    const char32_t cp = step.code_point;
    // The four common controls get short escapes first. Every other C0 control and DEL then falls
    // through to the hex escape, so ESC (0x1b) becomes \x1b.
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      append_byte_escape(out, static_cast<std::uint8_t>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      // C1 controls and the Unicode line and paragraph separators break lines for some readers.
      append_code_point_escape(out, cp);
    } else {
      // Copies the step's original bytes, so valid multi-byte text such as é passes through
      // without being re-encoded.
      out += bytes;
    }
  }
  return out;
}

// Quotes only after escaping, so the check sees the escaped form: a line feed becomes \n and needs
// no quotes, while a space or '"' does. escape_text has already doubled every backslash, so the
// only backslash directly before a quote in the result is the one added here. For example, `say
// "hi"` becomes `"say \"hi\""`.
std::string field_value(std::string_view text) {
  std::string escaped = escape_text(text);
  if (escaped.find_first_of(" \"") == std::string::npos) return escaped;
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Only values are escaped, because keys are fixed names supplied by the format_ functions. An
// empty list gives an empty string.
std::string kv_block(const KeyValues& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) out += key + " " + escape_text(value) + "\n";
  return out;
}

std::string format_u64_list(const std::vector<std::uint64_t>& values) {
  if (values.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// Splits on '/' and keeps the last part that is neither empty nor "."; ".." is not resolved but
// rejected at the end. For example, "/a/b/." yields the parts "", "a", "b", "." and returns "b",
// while "/a/b/.." keeps ".." as the last part and returns "-".
std::string display_file_name(const std::string& path) {
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // When no slash remains, the final part has just been taken and rest becomes empty, which ends
    // the loop.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return "-";
  return std::string(last);
}

// Uses the error_code overload, so a failure comes back as an error carrying the system message
// with the path as context instead of being thrown.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec)
    return std::unexpected(ContextError(ec.message(), ec).context("failed to make path absolute " + path.string()));
  return abs;
}

Result<std::string> utf8_path_text(std::string_view option, const std::filesystem::path& path,
                                   std::string_view advice) {
  // Returns the native bytes unchanged when they already form valid UTF-8; no normalisation is
  // done.
  if (is_valid_utf8(path.native())) return path.native();
  return fail(std::string(option) + " path is not valid UTF-8: " + path.native() +
              "; the node service takes paths as UTF-8 text, so " + std::string(advice));
}

// Only the check matters here: the text is discarded and any error is passed on.
Result<void> check_service_home(const std::filesystem::path& home) {
  auto text = utf8_path_text("--home", home, "choose a home whose path is UTF-8");
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

namespace {

// An absent optional prints as "-", but a present empty string stays empty.
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }

// Rounds to one decimal place through snprintf: 33.3333 gives "33.3" and 100 gives "100.0".
std::string percent_1(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(value));
  return buf;
}

}  // namespace

std::string format_status(const StatusResponse& s) {
  return kv_block({{"peer_id", s.peer_id},
                   {"role", s.role},
                   {"listen_addr", s.listen_addr},
                   {"api_addr", s.api_addr},
                   {"bootstrap_retry_secs", std::to_string(s.bootstrap_retry_secs)},
                   {"version", s.version}});
}

// The fields that can hold arbitrary text go through field_value. Status and file_size are
// generated here and never need quoting.
std::string format_share_line(const ShareSummary& s) {
  return "share_id=" + field_value(s.share_id) + " cid=" + field_value(s.cid) +
         " status=" + std::string(to_string(s.status)) + " file_size=" + std::to_string(s.file_size) +
         " path=" + field_value(s.source_path.string()) + "\n";
}

std::string format_created_share(const CreatedShare& s) {
  return kv_block({{"share_id", s.share_id},
                   {"cid", s.cid},
                   {"password", s.access_password},
                   {"manifest", s.manifest_path.string()}});
}

// An absent outcome prints as false, exactly like a reported false.
std::string format_share_outcome(const char* verb, std::optional<bool> outcome) {
  return std::string(verb) + (outcome.value_or(false) ? " true\n" : " false\n");
}

std::string format_manifest(const RetrievedManifest& m) {
  return "cid " + escape_text(m.cid) + "\nshare_id " + escape_text(m.share_id) + "\nmanifest " +
         escape_text(m.manifest_path.string()) + "\nfile_size " + std::to_string(m.manifest.file_size) +
         " chunk_count " + std::to_string(m.manifest.chunk_count) + "\n";
}

// display_file_name cuts the final path down to its last name, so "/d/f.bin" shows as "f.bin". The
// full path is shown only by format_download_details.
std::string format_download_line(const DownloadTaskSummary& t) {
  return "task_id=" + std::to_string(t.task_id) + " cid=" + field_value(t.cid) +
         " status=" + std::string(to_string(t.status)) + " progress=" + percent_1(t.progress_percent) +
         "% chunks=" + std::to_string(t.completed_chunks) + "/" + std::to_string(t.chunk_count) +
         " file=" + field_value(display_file_name(t.final_file_path.string())) +
         " last_error=" + field_value(or_dash(t.last_error)) + "\n";
}

std::string format_download_details(const DownloadTaskResponse& t) {
  const DownloadTaskDetails& d = t.details;
  return kv_block({{"task_id", std::to_string(d.task_id)},
                   {"cid", d.cid},
                   {"status", std::string(to_string(d.status))},
                   {"chunk_count", std::to_string(d.chunk_count)},
                   {"completed_chunks", std::to_string(d.completed_chunks)},
                   {"temp", d.temp_file_path.string()},
                   {"final", d.final_file_path.string()},
                   {"missing_chunks", format_u64_list(t.missing_chunks)}});
}

std::string format_started_download(const StartDownloadResponse& s) {
  return kv_block({{"task_id", std::to_string(s.task_id)},
                   {"cid", s.cid},
                   {"status", s.status},
                   {"final", s.final_file_path.string()}});
}

// The nine fixed lines always appear. The hash line and the reason follow only when
// verification_failure returns non-empty text, so a confirmed file, including one whose hash is
// unknown, gives exactly nine lines.
std::string format_verification(const DownloadVerificationResult& r) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const std::string failed = verification_failure(r);
  return kv_block({{"task_id", std::to_string(r.task_id)},
                   {"cid", r.cid},
                   {"status", std::string(to_string(r.status))},
                   {"file_exists", flag(r.file_exists)},
                   {"file_size_matches", flag(r.file_size_matches)},
                   {"expected_file_size", std::to_string(r.expected_file_size)},
                   {"actual_file_size", r.actual_file_size ? std::to_string(*r.actual_file_size) : "-"},
                   {"completed_chunks", std::to_string(r.completed_chunks)},
                   {"expected_chunks", std::to_string(r.expected_chunks)}}) +
         (failed.empty() ? std::string()
                         : kv_block({{"file_hash_matches", r.file_hash_matches ? flag(*r.file_hash_matches) : "-"},
                                     {"reason", failed}}));
}

// Collects reasons in a fixed order and joins them with "; ". Size and hash are checked only when
// the file exists, and an unknown hash (nullopt) does not count as a mismatch. Example: a file
// present with 4 of 10 bytes, hash false and 3 of 3 chunks gives the size reason, then the hash
// reason, then the reset reason.
std::string verification_failure(const DownloadVerificationResult& r) {
  std::vector<std::string> why;
  if (!r.file_exists) {
    why.push_back("the final file is missing");
  } else {
    if (!r.file_size_matches) {
      // An unknown actual size prints as 0 bytes in the reason.
      why.push_back("the final file holds " + std::to_string(r.actual_file_size.value_or(0)) + " bytes, not " +
                    std::to_string(r.expected_file_size));
    }
    if (r.file_hash_matches == false) why.push_back("the final file's content differs from the shared file's hash");
  }
  const bool consistent = r.file_exists && r.file_size_matches && r.file_hash_matches != false;
  // A chunk-count mismatch means the download is still under way, so it is reported in place of
  // the reset. The reset line appears only when all chunks are written yet the file fails a check.
  if (r.completed_chunks != r.expected_chunks) {
    why.push_back(std::to_string(r.completed_chunks) + " of " + std::to_string(r.expected_chunks) + " chunks written");
  } else if (!consistent) {
    // The node removed the file and forgot its chunks.
    why.push_back("the file was removed and the download starts over from the first chunk");
  }
  std::string out;
  for (const auto& w : why) out += (out.empty() ? "" : "; ") + w;
  return out;
}

// Expects the option that matches action to be set, as chosen_action guarantees, because each case
// dereferences it. Every failure is returned at once with its error unchanged, and text is
// formatted only from a fully decoded answer.
Result<std::string> run_action(ClientAction action, const Cli& cli, const ApiClient& client) {
  switch (action) {
    case ClientAction::Status: {
      auto s = client.get<StatusResponse>("/v1/status");
      if (!s) return std::unexpected(std::move(s.error()));
      return format_status(*s);
    }
    case ClientAction::ListShares: {
      auto shares = client.get<std::vector<ShareSummary>>("/v1/shares");
      if (!shares) return std::unexpected(std::move(shares.error()));
      std::string out;
      for (const auto& s : *shares) out += format_share_line(s);
      return out;
    }
    case ClientAction::CreateShare: {
      // The node resolves the path in its own working directory; send it absolute.
      auto path = absolute_path(*cli.create_share);
      if (!path) return std::unexpected(std::move(path.error()));
      auto text = utf8_path_text("--create-share", *path, "rename the file (or its folder) to share it");
      if (!text) return std::unexpected(std::move(text.error()));
      auto created = client.create_share(*text);
      if (!created) return std::unexpected(std::move(created.error()));
      return format_created_share(*created);
    }
    case ClientAction::RevokeShare: {
      auto r = client.share_action(*cli.revoke_share, "revoke");
      if (!r) return std::unexpected(std::move(r.error()));
      return format_share_outcome("revoked", r->revoked);
    }
    case ClientAction::DeleteShare: {
      auto r = client.share_action(*cli.delete_share, "delete");
      if (!r) return std::unexpected(std::move(r.error()));
      return format_share_outcome("deleted", r->deleted);
    }
    case ClientAction::GetManifest: {
      auto m = client.get_manifest(*cli.get_manifest);
      if (!m) return std::unexpected(std::move(m.error()));
      return format_manifest(*m);
    }
    case ClientAction::ListDownloads: {
      auto tasks = client.get<std::vector<DownloadTaskSummary>>("/v1/downloads");
      if (!tasks) return std::unexpected(std::move(tasks.error()));
      std::string out;
      for (const auto& t : *tasks) out += format_download_line(t);
      return out;
    }
    case ClientAction::InspectDownload: {
      auto t = client.get<DownloadTaskResponse>("/v1/downloads/" + std::to_string(*cli.inspect_download));
      if (!t) return std::unexpected(std::move(t.error()));
      return format_download_details(*t);
    }
    case ClientAction::StartDownload: {
      // Checked before any path work or request, so a missing password never reaches the node.
      if (!cli.password) return fail("--password is required with --start-download");
      std::optional<std::string> target;
      // Without --target-dir, target stays nullopt and start_download receives no folder.
      if (cli.target_dir) {
        // Made absolute like the share path, so that the node does not resolve it against its own
        // working directory.
        auto dir = absolute_path(*cli.target_dir);
        if (!dir) return std::unexpected(std::move(dir.error()));
        auto text = utf8_path_text("--target-dir", *dir, "choose a folder whose path is UTF-8");
        if (!text) return std::unexpected(std::move(text.error()));
        target = std::move(*text);
      }
      auto s = client.start_download(*cli.start_download, *cli.password, target);
      if (!s) return std::unexpected(std::move(s.error()));
      return format_started_download(*s);
    }
    case ClientAction::VerifyDownload: {
      auto r = client.verify_download(*cli.verify_download);
      if (!r) return std::unexpected(std::move(r.error()));
      return format_verification(*r);
    }
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return fail("unknown client action");
}

}  // namespace velquin::daemon
