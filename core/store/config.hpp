// The node's settings file, config/config.json under the home directory.
//
// The file is pretty-printed JSON (two-space indent) with the sections
// identity, network, transfer and user in that order, each key in declaration
// order. A missing file is created with the defaults; missing sections and
// keys take their defaults; unknown keys are skipped (and dropped by the next
// write); duplicate keys, wrong types, null sections and trailing text make
// the file unreadable. Every change rewrites the whole file in one atomic step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velquin {

struct IdentityConfig {
  std::optional<std::string> peer_id;  // mirrors the node's peer id; null until the first start
};

struct NetworkConfig {
  std::string api_listen_addr = "127.0.0.1:4370";  // host:port of the HTTP control interface
  std::uint64_t bootstrap_retry_secs = 120;        // period of the bootstrap redial timer, 1..kMaxNetworkSecs
  std::string default_listen_addr = "/ip4/0.0.0.0/tcp/4311";  // swarm listen address unless --listen-addr
  std::uint64_t request_timeout_secs = 180;  // bound of manifest fetches and downloads, ..kMaxNetworkSecs
  bool enable_relay = true;                  // reported and changed by the settings route
};

struct TransferConfig {
  // Bytes; default 4194304. Clamped on load into kMinChunkSize..kMaxChunkSize
  // (the file is rewritten when that changes it). Kept in the file and
  // reported; share creation cuts every share into 4 MiB chunks whatever it
  // holds (kShareChunkSize), since the clamp never lets it go below that.
  std::uint64_t chunk_size_bytes = 4194304;
};

struct UserConfig {
  std::string language = "en";
  std::string theme = "dark";
};

struct AppConfigFile {
  IdentityConfig identity;
  NetworkConfig network;
  TransferConfig transfer;
  UserConfig user;

  // The file form: two-space indent, no newline after the final brace.
  std::string to_json() const;
  // Strict parse by the reading rules above.
  static Result<AppConfigFile> from_json(std::string_view text);
};

inline constexpr std::uint64_t kMinChunkSize = 4194304;
// Largest bootstrap_retry_secs and request_timeout_secs (one year); on load a
// larger value is lowered to it, and a bootstrap_retry_secs of 0 raised to 1,
// with a warning and the file rewritten.
inline constexpr std::uint64_t kMaxNetworkSecs = 31536000;
inline constexpr std::uint64_t kMaxChunkSize = 10485760;

// home / "config/config.json"
std::filesystem::path config_file_path(const std::filesystem::path& home);
// $HOME (when set and not empty), else the user database's home directory,
// joined with ".velquin"; "./home" when no home directory is known.
std::filesystem::path default_home_dir();

struct AppConfig {
  std::filesystem::path home_dir;
  std::filesystem::path config_path;
  IdentityConfig identity;
  NetworkConfig network;
  TransferConfig transfer;
  UserConfig user;

  // The home and config directories it makes are mode 0700, the file it
  // writes (here and in save) 0600, whatever the umask.
  // Errors (outermost context): "failed to create config directory {}",
  // "failed to create config file {}", "failed to read config file {}",
  // "failed to parse config file {}: {reason} at line {} column {}",
  // "failed to write config file {}".
  [[nodiscard]] static Result<AppConfig> load_or_create(std::filesystem::path home);
  // The configuration of the default home: load_or_create(default_home_dir()),
  // so a missing file is created with the default values, and the file is read
  // anew on every call. For programs that have no --home of their own (the
  // desktop application). Errors: those of load_or_create.
  [[nodiscard]] static Result<AppConfig> load_default();

  // Rewrites the whole file. Errors: "failed to write config file {}".
  [[nodiscard]] Result<void> save() const;
  // Saves only when the stored peer id differs from `peer_id`.
  [[nodiscard]] Result<void> sync_identity(const std::string& peer_id);
  // Replaces what is given, then saves in every case.
  [[nodiscard]] Result<void> update_user_config(std::optional<std::string> language, std::optional<std::string> theme);
  [[nodiscard]] Result<void> update_network_config(bool enable_relay);

  AppConfigFile file() const { return {identity, network, transfer, user}; }
};

}  // namespace velquin
