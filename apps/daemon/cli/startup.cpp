/*
 * Validates the VELQUIN_LOG filter text and runs the start-up that every invocation shares.
 * common_startup loads the configuration, settles the listen address, bootstraps the runtime and
 * builds the control client. Only after that does it call install_log_filter, so a malformed
 * filter never stops start-up and only falls back to the default.
 */
#include "apps/daemon/cli/startup.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace velquin::daemon {

namespace {

// Compares an ASCII-lowercased copy, so "WARN" and "Warn" both match, while any other byte is left
// as it is.
bool is_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "trace" || lower == "debug" || lower == "info" || lower == "warn" || lower == "error" ||
         lower == "off";
}

// Accepts runs of letters, digits, '_' and '-' joined by "::" that neither starts nor ends the
// text: "p2p::swarm" passes, "::swarm" and "swarm::" fail.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      ++i;
    } else if (text.substr(i).starts_with("::") && i > 0 && i + 2 < text.size()) {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Empty items are skipped, so "" and "info,,debug" both parse. In "info, p2p::swarm=WARN" the
// first item is a bare level and the second is split at its first '=' into target and level, while
// "a=b=c" fails because "b=c" is no level.
bool log_filter_parses(std::string_view directives) {
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (!is_level(item) && !is_target(item)) return false;
      } else if (!is_target(trim(item.substr(0, eq))) || !is_level(trim(item.substr(eq + 1)))) {
        return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    directives.remove_prefix(comma + 1);
  }
}

void install_log_filter() {
  const char* env = std::getenv("VELQUIN_LOG");
  if (env != nullptr && *env != '\0' && log_filter_parses(env)) {
    log_set_filter(env);
    return;
  }
  // An unset, empty or malformed VELQUIN_LOG: the facade's default, which it
  // installs when the variable is absent.
  if (env != nullptr) ::unsetenv("VELQUIN_LOG");
  log_init_from_env();
}

Result<StartupContext> common_startup(Cli cli) {
  auto config = AppConfig::load_or_create(cli.home);
  if (!config) return std::unexpected(std::move(config.error()));

  auto configured_listen = p2p::Multiaddr::parse(config->network.default_listen_addr);
  if (!configured_listen) return std::unexpected(std::move(configured_listen.error()));
  p2p::Multiaddr listen_addr = cli.listen_addr ? *cli.listen_addr : std::move(*configured_listen);

  auto runtime = AppRuntime::bootstrap(std::move(*config));
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  ApiClient client = ApiClient::create(runtime->config.network.api_listen_addr, runtime->layout);

  // Runs just before the start event, so that event already obeys the installed filter.
  install_log_filter();
  VQ_LOG(Info, "velquin", "velquin starting", {"mode", std::string(debug_name(cli.mode))}, {"home", cli.home.string()},
         {"peer_id", runtime->identity.peer_id});

  return StartupContext{std::move(cli), std::move(listen_addr), std::move(*runtime), std::move(client)};
}

}  // namespace velquin::daemon
