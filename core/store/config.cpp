/*
 * Reads, writes and supplies defaults for the node's JSON config file in its home.
 * AppConfigFile::to_json writes four sections with their keys in a fixed order. from_json reads
 * them one at a time: an absent section stays at its defaults, and a present one must be an object
 * whose absent keys keep their defaults. AppConfig::load_or_create creates the private config
 * directory and writes a default file when none is found; otherwise it parses the file, clamps the
 * chunk size and network timings into range, and saves the file back if any value moved. Each
 * setter changes its fields and then rewrites the whole file.
 */
#include "core/store/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/records/json_reader.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "base/utf8.hpp"

namespace velquin {

namespace fs = std::filesystem;

std::string AppConfigFile::to_json() const {
  nlohmann::ordered_json j;
  // An unset peer id is written as JSON null rather than left out.
  j["identity"]["peer_id"] = identity.peer_id ? nlohmann::ordered_json(*identity.peer_id) : nlohmann::ordered_json();
  j["network"]["api_listen_addr"] = network.api_listen_addr;
  j["network"]["bootstrap_retry_secs"] = network.bootstrap_retry_secs;
  j["network"]["default_listen_addr"] = network.default_listen_addr;
  j["network"]["request_timeout_secs"] = network.request_timeout_secs;
  j["network"]["enable_relay"] = network.enable_relay;
  j["transfer"]["chunk_size_bytes"] = transfer.chunk_size_bytes;
  j["user"]["language"] = user.language;
  j["user"]["theme"] = user.theme;
  // Invalid UTF-8 cannot reach here: every text came from valid JSON or from our own code.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Reads a section: absent → default, present → strict object of its own.
template <class Section, class Fill>
Result<Section> read_section(const JsonObjectReader& top, std::string_view key, std::string_view expected, Fill fill) {
  // Default-constructed, so an absent section returns the defaults unchanged.
  Section out;
  const JsonValue* v = top.find(key);
  if (!v) return out;
  // `expected` names the struct in the error raised when the value is not an object.
  auto obj = JsonObjectReader::open(*v, expected);
  if (!obj) return std::unexpected(obj.error());
  if (auto r = fill(*obj, out); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
Result<void> read_key(const JsonObjectReader& obj, std::string_view key, T& field) {
  // The field's current value is the fallback: an absent key keeps the default already there, and
  // a present key must have type T.
  auto r = obj.get_or<T>(key, field);
  if (!r) return std::unexpected(r.error());
  field = std::move(*r);
  return {};
}

}  // namespace

Result<AppConfigFile> AppConfigFile::from_json(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto top = JsonObjectReader::open(*doc, "struct AppConfigFile");
  if (!top) return std::unexpected(top.error());
  AppConfigFile file;

  auto identity = read_section<IdentityConfig>(*top, "identity", "struct IdentityConfig",
                                               [](const JsonObjectReader& o, IdentityConfig& s) -> Result<void> {
                                                 // Read as optional, so a file without peer_id leaves
                                                 // the identity unset.
                                                 auto r = o.get_optional<std::string>("peer_id");
                                                 if (!r) return std::unexpected(r.error());
                                                 s.peer_id = std::move(*r);
                                                 return {};
                                               });
  if (!identity) return std::unexpected(identity.error());
  file.identity = std::move(*identity);

  auto network = read_section<NetworkConfig>(*top, "network", "struct NetworkConfig",
                                             [](const JsonObjectReader& o, NetworkConfig& s) -> Result<void> {
                                               // VQ_TRY returns the first failing key's error, and
                                               // the keys after it are not read.
                                               VQ_TRY(read_key(o, "api_listen_addr", s.api_listen_addr));
                                               VQ_TRY(read_key(o, "bootstrap_retry_secs", s.bootstrap_retry_secs));
                                               VQ_TRY(read_key(o, "default_listen_addr", s.default_listen_addr));
                                               VQ_TRY(read_key(o, "request_timeout_secs", s.request_timeout_secs));
                                               VQ_TRY(read_key(o, "enable_relay", s.enable_relay));
                                               return {};
                                             });
  if (!network) return std::unexpected(network.error());
  file.network = std::move(*network);

  auto transfer = read_section<TransferConfig>(*top, "transfer", "struct TransferConfig",
                                               [](const JsonObjectReader& o, TransferConfig& s) -> Result<void> {
                                                 return read_key(o, "chunk_size_bytes", s.chunk_size_bytes);
                                               });
  if (!transfer) return std::unexpected(transfer.error());
  file.transfer = *transfer;

  auto user = read_section<UserConfig>(*top, "user", "struct UserConfig",
                                       [](const JsonObjectReader& o, UserConfig& s) -> Result<void> {
                                         VQ_TRY(read_key(o, "language", s.language));
                                         VQ_TRY(read_key(o, "theme", s.theme));
                                         return {};
                                       });
  if (!user) return std::unexpected(user.error());
  file.user = std::move(*user);
  return file;
}

// {home}/config/config.json.
fs::path config_file_path(const fs::path& home) { return home / "config/config.json"; }

fs::path default_home_dir() {
  // A non-empty HOME wins. An unset or empty one falls through to the password database.
  if (const char* env = std::getenv("HOME"); env && *env) return fs::path(env) / ".velquin";
  // sysconf returns -1 when it suggests no size; the buffer is then 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Only a zero return with a found entry that has a non-empty home directory is used. Anything
  // else falls through to the relative "./home", resolved against the working directory.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir) / ".velquin";
  }
  return fs::path("./home");
}

Result<AppConfig> AppConfig::load_or_create(fs::path home) {
  AppConfig config;
  config.config_path = config_file_path(home);
  // config_path is derived before `home` is moved away.
  config.home_dir = std::move(home);

  // The home and its config directory are the owner's alone whatever the
  // umask: the file names the address the client sends the API token to.
  const fs::path dir = config.config_path.parent_path();
  if (auto made = create_directories_with_mode(dir, kPrivateDirectoryMode); !made) {
    return std::unexpected(std::move(made.error()).context("failed to create config directory " + dir.string()));
  }

  struct stat st {};
  // Any stat failure leads to writing the defaults. Those defaults are returned as they are,
  // without reading the file back.
  if (::stat(config.config_path.c_str(), &st) != 0) {
    const std::string bytes = AppConfigFile{}.to_json();
    if (auto w = write_file_atomic(config.config_path, as_bytes(bytes), kPrivateFileMode); !w) {
      return std::unexpected(
          std::move(w.error()).context("failed to create config file " + config.config_path.string()));
    }
    return config;
  }

  auto text = read_file(config.config_path);
  if (!text)
    return std::unexpected(
        std::move(text.error()).context("failed to read config file " + config.config_path.string()));
  // The UTF-8 check runs before parsing, and its error gets the same "failed to read" context as a
  // read error.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(ContextError("stream did not contain valid UTF-8")
                               .context("failed to read config file " + config.config_path.string()));
  }
  auto file = AppConfigFile::from_json(*text);
  if (!file) {
    // Where the headline is all that is shown (a notice, one log line), it
    // still says where the file is damaged and how.
    ContextError cause = std::move(file.error());
    // The cause's full chain is copied into the headline and also kept beneath it as the cause.
    std::string headline = "failed to parse config file " + config.config_path.string() + ": " + cause.full();
    return std::unexpected(std::move(cause).context(std::move(headline)));
  }

  config.identity = std::move(file->identity);
  config.network = std::move(file->network);
  config.transfer = file->transfer;
  config.user = std::move(file->user);

  const std::uint64_t read = config.transfer.chunk_size_bytes;
  // A stored chunk size outside [kMinChunkSize, kMaxChunkSize] is moved to the nearer bound and
  // marks the file for saving. Unlike the network values below, this change is not logged.
  config.transfer.chunk_size_bytes = std::clamp(read, kMinChunkSize, kMaxChunkSize);
  bool changed = config.transfer.chunk_size_bytes != read;
  // The swarm loop's periods and deadlines: a redial period needs at least a
  // second, and an instant a period or time-out away must be representable.
  const auto bound = [&](std::string_view key, std::uint64_t& value, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t was = value;
    value = std::clamp(was, lo, hi);
    if (value == was) return;
    changed = true;
    VQ_LOG(Warn, "velquin_core::config", "config_value_adjusted", {"key", std::string(key)},
           {"from", std::to_string(was)}, {"to", std::to_string(value)});
  };
  // The retry period is at least 1 second, while a request timeout of 0 is kept.
  bound("bootstrap_retry_secs", config.network.bootstrap_retry_secs, 1, kMaxNetworkSecs);
  bound("request_timeout_secs", config.network.request_timeout_secs, 0, kMaxNetworkSecs);
  // The file is written only when a value moved, so a file already in range is not rewritten on
  // every load.
  if (changed) {
    if (auto s = config.save(); !s) return std::unexpected(s.error());
  }
  return config;
}

Result<AppConfig> AppConfig::load_default() { return load_or_create(default_home_dir()); }

Result<void> AppConfig::save() const {
  const std::string bytes = file().to_json();
  if (auto w = write_file_atomic(config_path, as_bytes(bytes), kPrivateFileMode); !w) {
    // The node's own file: nothing the request named.
    return std::unexpected(std::move(w.error())
                               .with_kind(ErrorKind::Internal)
                               .context("failed to write config file " + config_path.string()));
  }
  return {};
}

Result<void> AppConfig::sync_identity(const std::string& peer_id) {
  // The same peer id again writes nothing.
  if (identity.peer_id && *identity.peer_id == peer_id) return {};
  identity.peer_id = peer_id;
  return save();
}

// A nullopt argument keeps the current value; the file is saved even when both arguments are
// nullopt.
Result<void> AppConfig::update_user_config(std::optional<std::string> language, std::optional<std::string> theme) {
  if (language) user.language = std::move(*language);
  if (theme) user.theme = std::move(*theme);
  return save();
}

Result<void> AppConfig::update_network_config(bool enable_relay) {
  network.enable_relay = enable_relay;
  return save();
}

}  // namespace velquin
