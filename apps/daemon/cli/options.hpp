// The command line of `velquin`: one flat set of seventeen long options, no
// subcommands, no positional arguments, no short forms (besides -h).
//
//   velquin --daemon [--home DIR] [--mode bootstrap|relay] [--listen-addr MA] [--bootstrap MA]...
//   velquin --status | --list-shares | --create-share PATH | ...   (one-shot client actions)
//
// Which action runs when several are given, and that --start-download needs
// --password, are decided after parsing (cli/actions.hpp); the parser accepts
// any combination of distinct options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"

namespace velquin::daemon {

// The node's role as --mode names it. It is reported by the status route and
// shown by the start-up log and the no-action hint; it changes nothing else.
enum class NodeMode { Bootstrap, Relay };

// "bootstrap" / "relay": what the command line accepts, the status role and the no-action hint show.
std::string_view to_string(NodeMode mode);
// "Bootstrap" / "Relay": the form the start-up log records.
std::string_view debug_name(NodeMode mode);
std::optional<NodeMode> parse_node_mode(std::string_view text);

// The parsed options; fields in declaration order, which is also the order of
// the help text. Paths keep their bytes as given (they need not be UTF-8).
struct Cli {
  NodeMode mode = NodeMode::Relay;
  std::filesystem::path home;  // default: default_home_dir()
  bool daemon = false;
  std::optional<p2p::Multiaddr> listen_addr;
  std::vector<p2p::Multiaddr> bootstrap;  // in the order given; the only repeatable option
  std::optional<std::filesystem::path> create_share;
  bool list_shares = false;
  std::optional<std::string> revoke_share;
  std::optional<std::string> delete_share;
  std::optional<std::string> get_manifest;
  std::optional<std::string> password;
  std::optional<std::string> start_download;
  std::optional<std::filesystem::path> target_dir;
  bool list_downloads = false;
  std::optional<std::int64_t> inspect_download;
  std::optional<std::int64_t> verify_download;
  bool status = false;

  // Parses the process's arguments; on a rejected command line writes the
  // error and the usage line to standard error and exits with status 2; for
  // -h/--help writes the help to standard output and exits with status 0.
  static Cli parse(int argc, char** argv);
};

// What parsing ends with when it does not yield a Cli: the exit status and
// the texts for standard output and standard error.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program path, whose last component names the
// program in usage and error texts). Never touches the process.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace velquin::daemon
