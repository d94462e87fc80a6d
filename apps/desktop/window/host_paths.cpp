/*
 * Carries out the path_* host commands on plain strings, answering JSON text or an error text.
 * run_path_command dispatches on the command name: join and resolve read a "paths" string array,
 * resolve_directory maps a base-directory name to the user's folder through GLib, and the rest
 * read a single "path" string. The argument helpers produce one uniform "invalid args" message.
 * Nothing is read from the file system apart from the working directory and GLib's user
 * directories.
 */
#include "apps/desktop/window/host_paths.hpp"

#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velquin::desktop {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::unexpected<std::string> bad_arg(std::string_view key, std::string_view cmd, std::string_view what) {
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: expected " +
                         std::string(what));
}

TextResult<std::string> text(const Json& args, std::string_view key, std::string_view cmd) {
  if (!args.is_object()) return bad_arg(key, cmd, "a string");
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return bad_arg(key, cmd, "a string");
  return it->get<std::string>();
}

TextResult<std::vector<std::string>> texts(const Json& args, std::string_view key, std::string_view cmd) {
  if (!args.is_object()) return bad_arg(key, cmd, "an array of strings");
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return bad_arg(key, cmd, "an array of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return bad_arg(key, cmd, "an array of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Lexical normal form without a trailing separator ("a/b/../c/" -> "a/c").
std::string normal(const fs::path& p) {
  // "a/b/../c/" gives "a/c". The size guard keeps "/" as "/", and an empty result becomes ".".
  std::string s = p.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

TextResult<std::string> base_directory(std::string_view name) {
  struct Dir {
    std::string_view name;
    int special;  // GUserDirectory, or -1
  };
  static constexpr Dir kSpecial[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},    {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD},  {"audio", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  const char* dir = nullptr;
  if (name == "home") dir = g_get_home_dir();
  else if (name == "config") dir = g_get_user_config_dir();
  else if (name == "data") dir = g_get_user_data_dir();
  else if (name == "cache") dir = g_get_user_cache_dir();
  else if (name == "runtime") dir = g_get_user_runtime_dir();
  else if (name == "temp") dir = g_get_tmp_dir();
  else {
    for (const auto& d : kSpecial) {
      if (d.name == name) dir = g_get_user_special_dir(static_cast<GUserDirectory>(d.special));
    }
    // Tells apart a name that is not known at all from a known special folder that this user has
    // not set.
    if (!dir) {
      bool known = false;
      for (const auto& d : kSpecial) known = known || d.name == name;
      if (!known) return std::unexpected("unknown base directory `" + std::string(name) + "`");
      return std::unexpected("the base directory `" + std::string(name) + "` is not set for this user");
    }
  }
  if (!dir) return std::unexpected("the base directory `" + std::string(name) + "` is not set for this user");
  return std::string(dir);
}

}  // namespace

CommandResult run_path_command(std::string_view cmd, const Json& args) {
  if (cmd == "path_join" || cmd == "path_resolve") {
    auto parts = texts(args, "paths", cmd);
    if (!parts) return std::unexpected(parts.error());
    // With /=, an absolute part replaces everything before it, so ["a", "/b", "c"] gives "/b/c".
    // path_resolve starts from the working directory, while path_join starts empty.
    fs::path p = cmd == "path_resolve" ? fs::current_path() : fs::path();
    for (const auto& part : *parts) p /= part;
    return Json(normal(p));
  }
  if (cmd == "path_resolve_directory") {
    auto name = text(args, "directory", cmd);
    if (!name) return std::unexpected(name.error());
    auto dir = base_directory(*name);
    if (!dir) return std::unexpected(dir.error());
    return Json(*dir);
  }
  auto path = text(args, "path", cmd);
  if (!path) return std::unexpected(path.error());
  fs::path p(*path);
  std::string trimmed = *path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path t(trimmed);
  if (cmd == "path_basename") return Json(t.filename().string());
  if (cmd == "path_dirname") {
    const std::string parent = t.parent_path().string();
    // A bare "file" has no parent and answers ".".
    return Json(parent.empty() ? "." : parent);
  }
  if (cmd == "path_extname") {
    const std::string ext = t.extension().string();
    // The extension is answered without its dot: "x.tar.gz" gives "gz", while "a." and ".bashrc"
    // give "".
    return Json(ext.size() > 1 ? ext.substr(1) : "");
  }
  // These two use the untrimmed path, so path_normalize of "a/b/" also relies on normal() to drop
  // the slash.
  if (cmd == "path_is_absolute") return Json(p.is_absolute());
  if (cmd == "path_normalize") return Json(normal(p));
  // Reached by any other "path_" name that run_host_command forwards, such as "path_foo".
  return std::unexpected("unknown path command `" + std::string(cmd) + "`");
}

}  // namespace velquin::desktop
