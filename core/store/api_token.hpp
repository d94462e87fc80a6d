// The control interface's bearer token. Any local user can reach a loopback
// port, so the node service writes a fresh random token into its home at
// every start (readable by its owner only), and every request to the control
// interface must carry it as "Authorization: Bearer <token>". The command-line
// client and the desktop read it from the same home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/store/storage.hpp"

namespace velquin {

// {config_dir}/api_token
std::filesystem::path api_token_path(const HomeLayout& layout);

// Writes a new token (64 lower-case hex digits from 32 random bytes) to
// api_token_path, mode 0600, replacing any earlier one atomically; returns it.
// The config directory must exist.
[[nodiscard]] Result<std::string> create_api_token(const HomeLayout& layout);

// Reads the token of a running service. Errors: "failed to read API token {path}"
// with the file-system error as its cause, and "API token {path} is malformed"
// when the file does not hold one token as create_api_token writes it.
[[nodiscard]] Result<std::string> read_api_token(const HomeLayout& layout);

// Compares a presented token with the expected one in time independent of
// where they differ.
bool api_token_matches(std::string_view expected, std::string_view presented);

}  // namespace velquin
