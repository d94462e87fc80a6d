/*
 * Turns the process arguments into a Cli record, or into an exit status with its output texts. A
 * table of seventeen option specs drives each step: every row is declared on a CLI11 app with a
 * validator chosen by its kind, listed in the hand-built help, and later copied into its Cli
 * field. Before CLI11 sees the arguments, each "--name=value" is split into two and the list is
 * reversed. Values are kept as raw text and converted only after the whole parse has succeeded.
 */
#include "apps/daemon/cli/options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/utf8.hpp"
#include "core/store/config.hpp"

namespace velquin::daemon {

std::string_view to_string(NodeMode mode) { return mode == NodeMode::Bootstrap ? "bootstrap" : "relay"; }

std::string_view debug_name(NodeMode mode) { return mode == NodeMode::Bootstrap ? "Bootstrap" : "Relay"; }

// The match is exact and case-sensitive: "Relay" or "RELAY" give no mode, which the Mode validator
// turns into a refusal.
std::optional<NodeMode> parse_node_mode(std::string_view text) {
  if (text == "bootstrap") return NodeMode::Bootstrap;
  if (text == "relay") return NodeMode::Relay;
  return std::nullopt;
}

namespace {

constexpr std::string_view kAbout = "Velquin node service and control client";

// A decimal integer in the signed 64-bit range, with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A single leading '+' is dropped, but a '-' right after it ("+-3") is refused. An empty text
  // stops here before text.front() is read, and from_chars itself accepts '-'.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // Requiring end == last refuses trailing text: "0x10" stops after the 0, "1.5" at the dot. A
  // leading space or a value outside the 64-bit range gives an error code.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// One row of the option table: how it is declared, checked and shown.
enum class Kind { Flag, Mode, Path, Text, Multiaddr, TaskId };

struct OptionSpec {
  const char* name;        // "--list-shares"
  const char* value_name;  // "LIST_SHARES"; shown only for options that take a value
  Kind kind;
};

// The seventeen options in declaration order.
constexpr OptionSpec kOptions[] = {
    {"--mode", "MODE", Kind::Mode},
    {"--home", "HOME", Kind::Path},
    {"--daemon", "", Kind::Flag},
    {"--listen-addr", "LISTEN_ADDR", Kind::Multiaddr},
    {"--bootstrap", "BOOTSTRAP", Kind::Multiaddr},
    {"--create-share", "CREATE_SHARE", Kind::Path},
    {"--list-shares", "", Kind::Flag},
    {"--revoke-share", "REVOKE_SHARE", Kind::Text},
    {"--delete-share", "DELETE_SHARE", Kind::Text},
    {"--get-manifest", "GET_MANIFEST", Kind::Text},
    {"--password", "PASSWORD", Kind::Text},
    {"--start-download", "START_DOWNLOAD", Kind::Text},
    {"--target-dir", "TARGET_DIR", Kind::Path},
    {"--list-downloads", "", Kind::Flag},
    {"--inspect-download", "INSPECT_DOWNLOAD", Kind::TaskId},
    {"--verify-download", "VERIFY_DOWNLOAD", Kind::TaskId},
    {"--status", "", Kind::Flag},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]"; }

// Lays out two columns by hand: on the left each name with its value name, four spaces in from the
// row's own two; on the right its default or possible values. The default home is computed at run
// time.
std::string help_text(const std::string& program, const std::filesystem::path& default_home) {
  std::string out;
  out += kAbout;
  out += "\n\n" + usage_line(program) + "\n\nOptions:\n";
  auto row = [&out](std::string left, const std::string& right) {
    out += "  " + left;
    if (!right.empty()) {
      // Right-hand texts start at column 42 of the left part. "    --mode <MODE>" is 17
      // characters, so 25 spaces follow it; a left part of 42 or more gets two spaces instead.
      constexpr std::size_t kColumn = 42;
      out += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : std::string("  ");
      out += right;
    }
    out += '\n';
  };
  for (const OptionSpec& o : kOptions) {
    std::string left = std::string("    ") + o.name;
    if (o.kind != Kind::Flag) left += std::string(" <") + o.value_name + ">";
    std::string right;
    if (o.kind == Kind::Mode) right = "[default: relay] [possible values: bootstrap, relay]";
    if (o.kind == Kind::Flag) right = "[default: false]";
    // Among the Path options only --home shows a default; the others print their left part alone.
    if (std::string_view(o.name) == "--home") right = "[default: " + default_home.string() + "]";
    row(std::move(left), right);
  }
  row("-h, --help", "Print help");
  return out;
}

// An empty string from a lambda accepts the value; any other string becomes the refusal message
// that the rejected lambda in parse_cli prefixes with "error: ". shown names the option as the
// help does, e.g. "--mode <MODE>".
CLI::Validator value_check(const OptionSpec& o) {
  const std::string shown = std::string(o.name) + " <" + o.value_name + ">";
  switch (o.kind) {
    case Kind::Mode:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            if (parse_node_mode(v)) return {};
            return "invalid value '" + v + "' for '" + shown + "' [possible values: bootstrap, relay]";
          },
          "");
    case Kind::Path:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            if (!v.empty()) return {};
            return "a value is required for '" + shown + "' but none was supplied";
          },
          "");
    case Kind::Text:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            if (is_valid_utf8(v)) return {};
            return "invalid UTF-8 was detected in the value of '" + shown + "'";
          },
          "");
    case Kind::Multiaddr:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            auto parsed = p2p::Multiaddr::parse(v);
            if (parsed) return {};
            return "invalid value '" + v + "' for '" + shown + "': " + parsed.error().full();
          },
          "");
    case Kind::TaskId:
      return CLI::Validator(
          [shown](std::string& v) -> std::string {
            if (parse_i64(v)) return {};
            return "invalid value '" + v + "' for '" + shown + "': not a signed 64-bit decimal integer";
          },
          "");
    case Kind::Flag: break;
  }
  return CLI::Validator();
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  // Takes the last component of args[0], so "./build/apps/daemon/vq" gives "vq"; with no args it
  // falls back to "velquin".
  const std::string program =
      args.empty() ? std::string("velquin") : std::filesystem::path(args.front()).filename().string();
  const std::filesystem::path default_home = default_home_dir();

  CLI::App app{std::string(kAbout), "velquin"};
  app.set_help_flag("-h,--help");
  app.allow_extras(false);

  // Raw values as the parser collects them; every one is checked by its validator.
  std::vector<std::string> values[kOptionCount];
  bool flags[kOptionCount] = {};
  CLI::Option* declared[kOptionCount] = {};
  // Rows are declared in table order. A non-flag takes exactly one value per occurrence and no
  // extra arguments, so in "--bootstrap a b" the b is left over and refused.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OptionSpec& o = kOptions[i];
    if (o.kind == Kind::Flag) {
      declared[i] = app.add_flag(o.name, flags[i]);
    } else {
      declared[i] = app.add_option(o.name, values[i]);
      declared[i]->type_name(o.value_name)->expected(1)->allow_extra_args(false)->check(value_check(o));
    }
    // Every option but --bootstrap may be given once.
    if (std::string_view(o.name) != "--bootstrap") declared[i]->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    else declared[i]->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  // Every refusal has status 2 and nothing on standard output. Standard error gets the error line,
  // a blank line, the usage line and a help hint.
  auto rejected = [&](const std::string& message) {
    return CliExit{
        2, {}, "error: " + message + "\n\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n"};
  };
  // "--option=value" reaches CLI11 as two arguments, "--option" and "value".
  // CLI11 reads an empty value after "=" as no value at all and takes the next
  // argument in its place ("--revoke-share= --status" would revoke a share
  // named "--status"); split, both spellings of every option read alike. It
  // also reads "--flag=value" as a flag set to `value`; a flag here takes none.
  std::vector<std::string> given;
  given.reserve(args.size());
  bool options_end = false;
  // For a known name, "--name=value" becomes "--name" and "value", and an empty value is kept as
  // its own argument. Any other argument, including an unknown name with '=', passes unchanged for
  // CLI11 to judge.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // From "--" on no argument is split, though the "--" itself still goes to CLI11.
    if (arg == "--") options_end = true;
    const auto eq = arg.find('=');
    const OptionSpec* spec = nullptr;
    if (!options_end && arg.starts_with("--") && eq != std::string::npos) {
      for (const OptionSpec& o : kOptions)
        if (arg.compare(0, eq, o.name) == 0 && std::string_view(o.name).size() == eq) spec = &o;
    }
    if (spec == nullptr) {
      given.push_back(arg);
    } else if (spec->kind == Kind::Flag) {
      // A flag written as "--status=yes" is refused here, before CLI11 can read the value.
      return rejected("unexpected value '" + arg.substr(eq + 1) + "' for '" + spec->name +
                      "' found; no more were expected");
    } else {
      given.push_back(spec->name);
      given.push_back(arg.substr(eq + 1));
    }
  }
  // CLI11 wants the arguments without the program name, last first.
  std::vector<std::string> rest(given.rbegin(), given.rend());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // Help goes to standard output with status 0 and leaves standard error empty.
    return CliExit{0, help_text(program, default_home), {}};
  } catch (const CLI::ParseError& e) {
    return rejected(e.what());
  }

  // Every value below has already passed its validator. The dereferenced results of
  // parse_node_mode, Multiaddr::parse and parse_i64 rely on each check matching its conversion.
  Cli cli;
  cli.home = default_home;
  auto one = [&](std::size_t i) -> const std::string* { return values[i].empty() ? nullptr : &values[i].back(); };
  // Fields are matched by option name. A row added to kOptions also needs a branch here and a Cli
  // field; otherwise its value is dropped.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const std::string_view name = kOptions[i].name;
    const std::string* v = one(i);
    if (name == "--mode") {
      if (v) cli.mode = *parse_node_mode(*v);
    } else if (name == "--home") {
      if (v) cli.home = *v;
    } else if (name == "--daemon") {
      cli.daemon = flags[i];
    } else if (name == "--listen-addr") {
      if (v) cli.listen_addr = *p2p::Multiaddr::parse(*v);
    } else if (name == "--bootstrap") {
      for (const auto& text : values[i]) cli.bootstrap.push_back(*p2p::Multiaddr::parse(text));
    } else if (name == "--create-share") {
      if (v) cli.create_share = std::filesystem::path(*v);
    } else if (name == "--list-shares") {
      cli.list_shares = flags[i];
    } else if (name == "--revoke-share") {
      if (v) cli.revoke_share = *v;
    } else if (name == "--delete-share") {
      if (v) cli.delete_share = *v;
    } else if (name == "--get-manifest") {
      if (v) cli.get_manifest = *v;
    } else if (name == "--password") {
      if (v) cli.password = *v;
    } else if (name == "--start-download") {
      if (v) cli.start_download = *v;
    } else if (name == "--target-dir") {
      if (v) cli.target_dir = std::filesystem::path(*v);
    } else if (name == "--list-downloads") {
      cli.list_downloads = flags[i];
    } else if (name == "--inspect-download") {
      if (v) cli.inspect_download = *parse_i64(*v);
    } else if (name == "--verify-download") {
      if (v) cli.verify_download = *parse_i64(*v);
    } else if (name == "--status") {
      cli.status = flags[i];
    }
  }
  return cli;
}

// On a refusal or on help this never returns. It writes the standard-output text, then the
// standard-error text, flushes each, and exits with the given status.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const CliExit& exit = std::get<CliExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace velquin::daemon
