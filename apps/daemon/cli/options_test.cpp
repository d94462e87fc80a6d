/*
 * Drives parse_cli directly, never the process, through helpers that prepend a program path. The
 * cases cover refused command lines (status 2 with the usage line), the defaults, every field read
 * back, both spellings of a value, repeated --bootstrap, the task-id bounds, non-UTF-8 paths, the
 * help text and the program name.
 */
#include "apps/daemon/cli/options.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/store/config.hpp"

namespace velquin::daemon {
namespace {

// The prepended path's last component makes the usage texts read "velquin", which the refusal test
// looks for.
std::variant<Cli, CliExit> parse(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/local/bin/velquin");
  return parse_cli(rest);
}

// A refusal is recorded as a test failure and a default Cli is returned, so the caller's
// expectations still run.
Cli parsed(std::vector<std::string> rest) {
  auto r = parse(rest);
  if (auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << "rejected: " << e->err;
  return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
}

// Cases are refused at different stages: by the '=' split in parse_cli (a value given to a flag),
// by a kind's validator (empty paths, bad modes, addresses, task ids, non-UTF-8 text), or by CLI11
// itself (unknown names, short forms, positionals, repeats, a missing value).
TEST(CliOptions, RejectedCommandLinesExitWithStatusTwoAndTheUsage) {
  const struct {
    const char* why;
    std::vector<std::string> args;
  } kCases[] = {
      {"unknown option", {"--frobnicate"}},
      {"short form of a long option", {"-d"}},
      {"positional argument", {"status"}},
      {"positional after a flag", {"--status", "extra"}},
      {"mode in capitals", {"--mode", "Relay"}},
      {"mode all capitals", {"--mode", "RELAY"}},
      {"mode unknown", {"--mode", "client"}},
      {"value missing at the end", {"--home"}},
      {"empty home", {"--home", ""}},
      {"empty home after =", {"--home="}},
      {"empty create-share", {"--create-share", ""}},
      {"empty target-dir", {"--target-dir="}},
      {"empty home after = does not take the next argument", {"--home=", "/tmp/h"}},
      {"empty task id after = does not take the next argument", {"--verify-download=", "5"}},
      {"empty listen address after = does not take the next argument", {"--listen-addr=", "/ip4/127.0.0.1/tcp/1"}},
      {"flag repeated", {"--status", "--status"}},
      {"option repeated", {"--revoke-share", "a", "--revoke-share", "b"}},
      {"mode repeated with the same value", {"--mode", "relay", "--mode", "relay"}},
      {"listen address not a multiaddr", {"--listen-addr", "0.0.0.0:4311"}},
      {"bootstrap not a multiaddr", {"--bootstrap", "/ip4/1.2.3.4/tcp/x"}},
      {"second bootstrap not a multiaddr", {"--bootstrap", "/ip4/1.2.3.4/tcp/1", "--bootstrap", "nope"}},
      {"task id with a fraction", {"--inspect-download", "1.5"}},
      {"task id beyond i64", {"--inspect-download", "9223372036854775808"}},
      {"task id below i64", {"--verify-download=-9223372036854775809"}},
      {"task id in hex", {"--verify-download", "0x10"}},
      {"task id with spaces", {"--verify-download", " 5"}},
      {"text that is not UTF-8", {"--revoke-share", "\xff\xfe"}},
      {"two values after one option", {"--bootstrap", "/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/2"}},
      {"value to a flag", {"--status=yes"}},
  };
  for (const auto& c : kCases) {
    auto r = parse(c.args);
    // ASSERT stops at the first case that parses, since the lines after it read the CliExit.
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.why;
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 2) << c.why;
    EXPECT_TRUE(e.out.empty()) << c.why;
    EXPECT_TRUE(e.err.starts_with("error: ")) << c.why << ": " << e.err;
    // The usage line must follow a line break, as in the layout parse_cli builds: error, blank
    // line, usage.
    EXPECT_NE(e.err.find("\nUsage: velquin [OPTIONS]\n"), std::string::npos) << c.why << ": " << e.err;
  }
}

// The Mode validator's message lists the accepted values, here for a capitalised mode that the
// exact match refuses.
TEST(CliOptions, ModeErrorListsThePossibleValues) {
  auto r = parse({"--mode", "Relay"});
  const auto& e = std::get<CliExit>(r);
  EXPECT_NE(e.err.find("[possible values: bootstrap, relay]"), std::string::npos) << e.err;
}

// Compares against whatever the multiaddr parser itself reports for the same text, so the check
// holds if that wording changes.
TEST(CliOptions, MultiaddrErrorCarriesTheParsersText) {
  auto r = parse({"--listen-addr", "/ip4/1.2.3.4/tcp/70000"});
  const auto& e = std::get<CliExit>(r);
  const auto parser = p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/70000");
  ASSERT_FALSE(parser);
  EXPECT_NE(e.err.find(parser.error().full()), std::string::npos) << e.err;
}

// An empty argument list is accepted: no option is required, and home falls back to
// default_home_dir() instead of staying empty.
TEST(CliOptions, NothingGivenTakesTheDefaults) {
  Cli cli = parsed({});
  EXPECT_EQ(cli.mode, NodeMode::Relay);
  EXPECT_EQ(cli.home, default_home_dir());
  EXPECT_FALSE(cli.daemon);
  EXPECT_FALSE(cli.status || cli.list_shares || cli.list_downloads);
  EXPECT_FALSE(cli.listen_addr || cli.create_share || cli.revoke_share || cli.delete_share || cli.get_manifest ||
               cli.password || cli.start_download || cli.target_dir || cli.inspect_download || cli.verify_download);
  EXPECT_TRUE(cli.bootstrap.empty());
}

// Mixes both spellings, "--mode=bootstrap" and "--inspect-download=-3" going through the '='
// split. It also passes odd but valid values: an empty share id, text kept untrimmed with its
// spaces, and "+7", whose sign parse_i64 drops.
TEST(CliOptions, EveryOptionIsReadIntoItsField) {
  Cli cli = parsed({"--mode=bootstrap",
                    "--home",
                    "/tmp/h",
                    "--daemon",
                    "--listen-addr",
                    "/ip4/127.0.0.1/tcp/0",
                    "--bootstrap",
                    "/ip4/10.0.0.1/tcp/1",
                    "--create-share",
                    "rel/file.bin",
                    "--list-shares",
                    "--revoke-share",
                    "",
                    "--delete-share",
                    "d",
                    "--get-manifest",
                    "g",
                    "--password",
                    "p w",
                    "--start-download",
                    " s ",
                    "--target-dir",
                    "t",
                    "--list-downloads",
                    "--inspect-download=-3",
                    "--verify-download",
                    "+7",
                    "--status"});
  EXPECT_EQ(cli.mode, NodeMode::Bootstrap);
  EXPECT_EQ(cli.home, "/tmp/h");
  EXPECT_TRUE(cli.daemon && cli.list_shares && cli.list_downloads && cli.status);
  ASSERT_TRUE(cli.listen_addr);
  EXPECT_EQ(cli.listen_addr->to_string(), "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(*cli.create_share, "rel/file.bin");
  EXPECT_EQ(*cli.revoke_share, "");  // empty ids are taken as given
  EXPECT_EQ(*cli.delete_share, "d");
  EXPECT_EQ(*cli.get_manifest, "g");
  EXPECT_EQ(*cli.password, "p w");
  EXPECT_EQ(*cli.start_download, " s ");  // not trimmed
  EXPECT_EQ(*cli.target_dir, "t");
  EXPECT_EQ(*cli.inspect_download, -3);
  EXPECT_EQ(*cli.verify_download, 7);
}

// A value after "=" reads as the same value given as the next argument, the
// empty one included, for every text option; an empty value never takes the
// argument after it in its place.
TEST(CliOptions, TextOptionsReadAValueAfterEqualsAsTheNextArgument) {
  // Pointers to members let one loop check all five Text-kind options against the same values.
  const struct {
    const char* name;
    std::optional<std::string> Cli::*field;
  } kTextOptions[] = {
      {"--revoke-share", &Cli::revoke_share},     {"--delete-share", &Cli::delete_share},
      {"--get-manifest", &Cli::get_manifest},     {"--password", &Cli::password},
      {"--start-download", &Cli::start_download},
  };
  const struct {
    const char* why;
    std::string value;
  } kValues[] = {
      {"empty", ""},
      {"holds '='", "a=b"},
      {"a space only", " "},
      {"looks like an option", "--status"},
  };
  // Each value is given apart and joined with '='. "--status" as a value must land in the field
  // and leave the status flag unset, and "a=b" keeps everything after the first '='.
  for (const auto& o : kTextOptions) {
    for (const auto& v : kValues) {
      const std::string why = std::string(o.name) + ", value " + v.why;
      const Cli apart = parsed({o.name, v.value});
      const Cli joined = parsed({std::string(o.name) + "=" + v.value});
      ASSERT_TRUE(apart.*o.field) << why;
      ASSERT_TRUE(joined.*o.field) << why;
      EXPECT_EQ(*(apart.*o.field), v.value) << why;
      EXPECT_EQ(*(joined.*o.field), v.value) << why;
      EXPECT_FALSE(joined.status) << why;
    }
    // The argument after an empty value stays what it is: here an action
    // flag, then a stray positional argument that is refused.
    const Cli before_flag = parsed({std::string(o.name) + "=", "--status"});
    EXPECT_EQ(before_flag.*o.field, std::optional<std::string>("")) << o.name;
    EXPECT_TRUE(before_flag.status) << o.name;
    // Here "abc" is left as a positional argument, which allow_extras(false) refuses with status
    // 2.
    const auto stray = parse({std::string(o.name) + "=", "abc"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(stray)) << o.name;
    EXPECT_EQ(std::get<CliExit>(stray).status, 2) << o.name;
  }
}

// Order is kept across both spellings: the second address is given with '=' and still comes
// second.
TEST(CliOptions, BootstrapRepeatsInOrder) {
  Cli cli = parsed({"--bootstrap", "/ip4/10.0.0.2/tcp/2", "--bootstrap=/ip4/10.0.0.1/tcp/1"});
  ASSERT_EQ(cli.bootstrap.size(), 2u);
  EXPECT_EQ(cli.bootstrap[0].to_string(), "/ip4/10.0.0.2/tcp/2");
  EXPECT_EQ(cli.bootstrap[1].to_string(), "/ip4/10.0.0.1/tcp/1");
}

// from_chars accepts both ends of the range; one past either end is refused in the refusal table.
TEST(CliOptions, TaskIdsSpanTheWholeSigned64BitRange) {
  Cli lo = parsed({"--inspect-download", "-9223372036854775808"});
  EXPECT_EQ(*lo.inspect_download, std::numeric_limits<std::int64_t>::min());
  Cli hi = parsed({"--verify-download", "9223372036854775807"});
  EXPECT_EQ(*hi.verify_download, std::numeric_limits<std::int64_t>::max());
}

// Path options have no UTF-8 check, so the byte reaches the field unchanged.
TEST(CliOptions, PathsNeedNotBeUtf8) {
  Cli cli = parsed({"--home", "/tmp/\xff"});
  EXPECT_EQ(cli.home.string(), "/tmp/\xff");
}

TEST(CliOptions, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    EXPECT_TRUE(e.out.starts_with("Velquin node service and control client\n\nUsage: velquin [OPTIONS]\n")) << e.out;
    // The options in declaration order, each with its value name.
    std::size_t at = 0;
    // Each search starts at the previous match, so an option found only before an earlier one
    // fails the order check.
    for (const char* o :
         {"--mode <MODE>", "--home <HOME>", "--daemon", "--listen-addr <LISTEN_ADDR>", "--bootstrap <BOOTSTRAP>",
          "--create-share <CREATE_SHARE>", "--list-shares", "--revoke-share <REVOKE_SHARE>",
          "--delete-share <DELETE_SHARE>", "--get-manifest <GET_MANIFEST>", "--password <PASSWORD>",
          "--start-download <START_DOWNLOAD>", "--target-dir <TARGET_DIR>", "--list-downloads",
          "--inspect-download <INSPECT_DOWNLOAD>", "--verify-download <VERIFY_DOWNLOAD>", "--status"}) {
      const auto found = e.out.find(o, at);
      ASSERT_NE(found, std::string::npos) << o << " missing or out of order in\n" << e.out;
      at = found;
    }
    EXPECT_NE(e.out.find("[default: relay]"), std::string::npos);
    EXPECT_NE(e.out.find("[default: " + default_home_dir().string() + "]"), std::string::npos);
    // parse_cli sets up no version option, and the hand-built help lists none.
    EXPECT_EQ(e.out.find("--version"), std::string::npos);
  }
}

// Calls parse_cli directly so args[0] is a relative build path; only its last component "vq"
// appears in the usage.
TEST(CliOptions, UsageNamesTheProgramByItsPathsLastComponent) {
  auto r = parse_cli({"./build/apps/daemon/vq", "--nope"});
  EXPECT_NE(std::get<CliExit>(r).err.find("Usage: vq [OPTIONS]"), std::string::npos);
}

}  // namespace
}  // namespace velquin::daemon
