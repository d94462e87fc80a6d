// The start-up every invocation of `velquin` shares, whatever it goes on to
// do: configuration, listen address, application runtime, control client and
// logging, in that order, ending with the "velquin starting" event. Client
// actions therefore create a missing home, configuration, database and node
// identity just as the service does.
#pragma once

#include <string_view>

#include "apps/daemon/cli/api_client.hpp"
#include "apps/daemon/cli/options.hpp"
#include "base/error.hpp"
#include "core/app/app.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace velquin::daemon {

struct StartupContext {
  Cli cli;
  p2p::Multiaddr listen_addr;  // --listen-addr, else the configured default_listen_addr
  AppRuntime runtime;
  ApiClient client;
};

// Errors: AppConfig::load_or_create's; the multiaddr parser's own error when
// the configured default_listen_addr does not parse (even when --listen-addr
// is given); AppRuntime::bootstrap's. Nothing is logged before the runtime
// exists: a failure here reaches standard error only, through the exit path.
[[nodiscard]] Result<StartupContext> common_startup(Cli cli);

// Whether `directives` is a well-formed log filter: comma-separated items,
// each a level, a target, or target=level (targets are letters, digits, '_'
// and "::" separators; levels trace, debug, info, warn, error, off in any case).
bool log_filter_parses(std::string_view directives);

// Installs the filter from VELQUIN_LOG when it is set and parses, else the
// default (INFO, the networking stack's noisy components at WARN).
void install_log_filter();

}  // namespace velquin::daemon
