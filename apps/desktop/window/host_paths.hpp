// The path host commands: pure path text operations and the user's base
// directories. Arguments are a JSON object: {"path": text} for basename,
// dirname, extname, is_absolute and normalize; {"paths": [text…]} for join
// and resolve; {"directory": "home"|"desktop"|…} for resolve_directory.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "apps/desktop/commands.hpp"

namespace velquin::desktop {

CommandResult run_path_command(std::string_view cmd, const nlohmann::ordered_json& args);

}  // namespace velquin::desktop
