// The bodies of the web interface's commands, apart from read_clipboard
// (answered by the bridge itself).
//
// Node-bound commands forward one request each to the node service of the
// home (a fresh client per call, configuration read anew) and return the
// node's answer as the desktop's record or one flag of it. The local file
// commands act on this computer's files. Every failure is one text shown to
// the user unchanged (api_client.hpp for the node's texts).
//
// Thread: any; every body blocks (configuration file, HTTP request, copy),
// so they run on the blocking pool, never on an event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "apps/desktop/api_client.hpp"

namespace velquin::desktop {

using CommandResult = TextResult<nlohmann::ordered_json>;

struct CommandContext {
  std::filesystem::path home;  // whose config/config.json names the node service's address
  std::stop_token stop;        // a request in flight ends early once stop is requested
};

// ---- node-bound ----------------------------------------------------------------
CommandResult get_settings(const CommandContext& ctx);
CommandResult update_settings(const CommandContext& ctx, std::optional<std::string> language,
                              std::optional<std::string> theme, std::optional<bool> enable_relay);
CommandResult list_shares(const CommandContext& ctx);
CommandResult create_share(const CommandContext& ctx, const std::string& path);
CommandResult revoke_share(const CommandContext& ctx, const std::string& share_id);
CommandResult reactivate_share(const CommandContext& ctx, const std::string& share_id);
CommandResult delete_share(const CommandContext& ctx, const std::string& share_id);
CommandResult list_share_downloaders(const CommandContext& ctx, const std::string& share_id);
CommandResult list_downloads(const CommandContext& ctx);
CommandResult start_download(const CommandContext& ctx, const std::string& cid, const std::string& password);
CommandResult delete_download(const CommandContext& ctx, std::int64_t task_id);
CommandResult daemon_status(const CommandContext& ctx);

// ---- local files -----------------------------------------------------------------
// Opens the file with the desktop's default handler (xdg-open with the
// absolute path). Errors: "File does not exist.", "failed to open file: {}".
CommandResult open_file(const CommandContext& ctx, const std::string& path);
// Shows the file selected in the file manager (org.freedesktop.FileManager1
// ShowItems over D-Bus, through gdbus); where no file manager answers, opens
// the containing folder with xdg-open.
// Errors: "File does not exist.", "failed to reveal in Finder: {}".
CommandResult show_in_folder(const CommandContext& ctx, const std::string& path);
// Copies the finished file of the download task to `destination`; true.
// Errors: the node's texts, "Downloaded file does not exist. It may not be
// completed yet.", "failed to copy file: {}".
CommandResult save_download_as(const CommandContext& ctx, std::int64_t task_id, const std::string& destination);

}  // namespace velquin::desktop
