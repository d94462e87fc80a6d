/*
 * Implements each command body. Node-bound bodies build a fresh API client from the home and stop
 * token, send one request, and turn the typed reply back into JSON; any client or request failure
 * is returned unchanged. The three share actions share one helper that posts an action name and
 * returns one flag of the reply. The local-file bodies check that the path exists, make it
 * absolute, and start desktop programs; save_download_as first asks the node where the finished
 * file lies.
 */
#include "apps/desktop/commands.hpp"

#include <sys/stat.h>

#include "apps/control/api_records.hpp"
#include "apps/desktop/local_files.hpp"
#include "core/download/download_json.hpp"
#include "core/share/share_pipeline.hpp"

namespace velquin::desktop {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Passes through a serialiser that can fail, turning its error into the command's text.
CommandResult from_writer(Result<Json> j) {
  if (!j) return std::unexpected(j.error().what());
  return std::move(*j);
}

// Chosen at compile time: when to_json for the item type returns Json directly it is appended as
// is; otherwise it returns a result, and the first failing item fails the whole list.
template <class T>
CommandResult write_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<decltype(to_json(item)), Json>) {
      out.push_back(to_json(item));
    } else {
      auto j = to_json(item);
      if (!j) return std::unexpected(j.error().what());
      out.push_back(std::move(*j));
    }
  }
  return out;
}

// flag is a pointer to the member of the reply to report. For example, revoke_share sends action
// "revoke" and returns the reply's revoked flag; an absent flag reads as false.
CommandResult share_action(const CommandContext& ctx, const std::string& share_id, std::string action,
                           std::optional<bool> ShareActionResponse::*flag) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  const ShareActionRequest body{std::move(action)};
  // Only the outcome flags are read of the reply.
  auto r = client->post<ShareActionResponse>("/v1/shares/" + path_segment(share_id), to_json(body),
                                             read_share_action_outcome);
  if (!r) return std::unexpected(r.error());
  return Json(((*r).*flag).value_or(false));
}

// Whether the path names any file-system entry, links followed.
bool exists(const std::string& path) {
  struct stat st {};
  // An empty path is rejected without calling stat. A dangling symbolic link fails stat, so it
  // counts as not existing.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Absolute, so that a path beginning with "-" never reads as an option.
fs::path absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When absolute fails, the path is used as given. Otherwise it is normalised lexically, so
  // "dir/../f.txt" under /home/u becomes /home/u/f.txt without touching the disk.
  return ec ? fs::path(path) : abs.lexically_normal();
}

}  // namespace

CommandResult get_settings(const CommandContext& ctx) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto r = client->get<SettingsProxy>("/v1/settings");
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

CommandResult update_settings(const CommandContext& ctx, std::optional<std::string> language,
                              std::optional<std::string> theme, std::optional<bool> enable_relay) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  // Each setting is optional, so the page can change one field and leave the others empty in the
  // request body.
  const UpdateSettingsProxy body{std::move(language), std::move(theme), enable_relay};
  auto r = client->put<SettingsProxy>("/v1/settings", to_json(body));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

CommandResult list_shares(const CommandContext& ctx) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto r = client->get<std::vector<ShareSummary>>("/v1/shares");
  if (!r) return std::unexpected(r.error());
  return write_list(*r);
}

CommandResult create_share(const CommandContext& ctx, const std::string& path) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  const CreateShareRequestProxy body{path};
  auto r = client->post<CreatedShare>("/v1/shares", to_json(body));
  if (!r) return std::unexpected(r.error());
  return from_writer(to_json(*r));
}

CommandResult revoke_share(const CommandContext& ctx, const std::string& share_id) {
  return share_action(ctx, share_id, "revoke", &ShareActionResponse::revoked);
}

CommandResult reactivate_share(const CommandContext& ctx, const std::string& share_id) {
  return share_action(ctx, share_id, "reactivate", &ShareActionResponse::reactivated);
}

CommandResult delete_share(const CommandContext& ctx, const std::string& share_id) {
  return share_action(ctx, share_id, "delete", &ShareActionResponse::deleted);
}

CommandResult list_share_downloaders(const CommandContext& ctx, const std::string& share_id) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto r = client->get<std::vector<ShareDownloader>>("/v1/shares/" + path_segment(share_id) + "/downloaders",
                                                     read_share_downloaders);
  if (!r) return std::unexpected(r.error());
  return write_list(*r);
}

CommandResult list_downloads(const CommandContext& ctx) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto r = client->get<std::vector<DownloadTaskSummary>>("/v1/downloads");
  if (!r) return std::unexpected(r.error());
  return write_list(*r);
}

CommandResult start_download(const CommandContext& ctx, const std::string& cid, const std::string& password) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  // No target directory is ever sent: the node saves into its default directory.
  const StartDownloadRequestProxy body{cid, password, std::nullopt};
  // With LeftOut, the empty target directory is omitted from the request body rather than sent as
  // null.
  auto r = client->post<StartDownloadResponseProxy>("/v1/downloads", to_json(body, AbsentMember::LeftOut));
  if (!r) return std::unexpected(r.error());
  return from_writer(to_json(*r));
}

CommandResult delete_download(const CommandContext& ctx, std::int64_t task_id) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  // The task id goes into the path as decimal text, for example 42 gives "/v1/downloads/42".
  auto r = client->del<DeleteDownloadResponseProxy>("/v1/downloads/" + std::to_string(task_id));
  if (!r) return std::unexpected(r.error());
  return Json(r->deleted);
}

CommandResult daemon_status(const CommandContext& ctx) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto r = client->get<DaemonStatusResponse>("/v1/status");
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

CommandResult open_file(const CommandContext&, const std::string& path) {
  if (!exists(path)) return std::unexpected("File does not exist.");
  // xdg-open is started detached, so success means only that the program started, not that the
  // file opened.
  const std::vector<std::string> args{absolute_path(path).string()};
  if (auto r = spawn_detached("xdg-open", args); !r) return std::unexpected("failed to open file: " + r.error().what());
  return Json(nullptr);
}

CommandResult show_in_folder(const CommandContext&, const std::string& path) {
  if (!exists(path)) return std::unexpected("File does not exist.");
  const fs::path abs = absolute_path(path);
  // The file manager's own interface selects the file; the URI is
  // percent-encoded, so it is a plain literal inside the argument text.
  const std::vector<std::string> dbus_args{"call",
                                           "--session",
                                           "--timeout",
                                           "5",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "['" + file_uri(abs) + "']",
                                           ""};
  // Success requires gdbus to start and exit with status 0. A failure to start or a nonzero status
  // falls through to opening the folder. The trailing empty argument fills the method's second
  // parameter.
  if (auto shown = run_and_wait("gdbus", dbus_args); shown && *shown == 0) return Json(nullptr);
  // No file manager answered: open the folder that holds the file.
  const fs::path folder = abs.has_parent_path() ? abs.parent_path() : abs;
  const std::vector<std::string> args{folder.string()};
  if (auto r = spawn_detached("xdg-open", args); !r) {
    return std::unexpected("failed to reveal in Finder: " + r.error().what());
  }
  return Json(nullptr);
}

CommandResult save_download_as(const CommandContext& ctx, std::int64_t task_id, const std::string& destination) {
  auto client = desktop_api_client(ctx.home, ctx.stop);
  if (!client) return std::unexpected(client.error());
  auto task = client->get<DownloadTaskResponse>("/v1/downloads/" + std::to_string(task_id),
                                                read_download_task_without_progress);
  if (!task) return std::unexpected(task.error());
  // The path reported by the node is checked on this computer, so the copy works only when the
  // node and the desktop see the same file system.
  const fs::path& final_path = task->details.final_file_path;
  if (!exists(final_path.string())) {
    return std::unexpected("Downloaded file does not exist. It may not be completed yet.");
  }
  // The destination is used as given. An existing file there is replaced, and the copy fails with
  // the helper's text otherwise.
  if (auto r = copy_file_replacing(final_path, destination); !r) {
    return std::unexpected("failed to copy file: " + r.error().what());
  }
  return Json(true);
}

}  // namespace velquin::desktop
