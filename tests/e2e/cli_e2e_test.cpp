// The `velquin` program run as a process without a node service: rejected
// command lines, help, the no-action hint, the common start-up's effects and
// failures, and the client's connection failure.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::e2e {
namespace {

// Each test gets a fresh temporary directory whose "user" subdirectory serves as HOME, so a run
// without --home makes its home at user/.velquin inside it and never in the real user's home.
class CliRun : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path user_home() const { return dir.path() / "user"; }
  std::filesystem::path default_home() const { return user_home() / ".velquin"; }

  // The user home must exist before the program runs but the default home must not, so a test can
  // tell whether a run created it.
  void SetUp() override { std::filesystem::create_directories(user_home()); }

  // HOME always points into the temporary directory, and VELQUIN_LOG is set to an empty value
  // unless the caller passed one, so the runner's own filter never reaches the program.
  RunResult velquin(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + user_home().string());
    bool log_given = false;
    for (const auto& e : env) log_given |= e.starts_with("VELQUIN_LOG=");
    if (!log_given) env.push_back("VELQUIN_LOG=");
    return run_program(VELQUIN_PROGRAM, std::move(args), env);
  }
};

// Text before the first newline, or all of it when there is none, since npos makes substr take the
// rest.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(CliRun, RejectedCommandLinesExitWithTwoAndTouchNothing) {
  // The two task-id cases probe the number parser: 9223372036854775808 is 2^63, one past the
  // largest signed 64-bit value.
  const struct {
    const char* why;
    std::vector<std::string> args;
  } kCases[] = {
      {"unknown option", {"--nope"}},
      {"positional", {"share.txt"}},
      {"mode in capitals", {"--mode", "Relay"}},
      {"status twice", {"--status", "--status"}},
      {"empty home", {"--home", ""}},
      {"bootstrap not a multiaddr", {"--daemon", "--bootstrap", "not-an-address"}},
      {"task id with a fraction", {"--inspect-download", "1.5"}},
      {"task id past i64", {"--verify-download", "9223372036854775808"}},
      {"option without its value", {"--get-manifest"}},
  };
  // Each rejection must exit 2, keep stdout empty, put "error: " and the usage on stderr, and
  // leave the default home uncreated.
  for (const auto& c : kCases) {
    const RunResult r = velquin(c.args);
    EXPECT_EQ(r.status, 2) << c.why << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.why;
    EXPECT_TRUE(r.err.starts_with("error: ")) << c.why << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage: velquin [OPTIONS]"), std::string::npos) << c.why;
    EXPECT_FALSE(std::filesystem::exists(default_home())) << c.why << ": the home was created";
  }
}

// Help goes to stdout alone and, like a rejection, creates no home.
TEST_F(CliRun, HelpExitsWithZero) {
  const RunResult r = velquin({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Velquin node service and control client\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(default_home()));
}

TEST_F(CliRun, NoActionPrintsTheHintAfterTheStartEventAndCreatesTheHome) {
  const struct {
    std::vector<std::string> args;
    const char* mode_debug;
    const char* hint;
  } kCases[] = {
      {{}, "Relay", "no action requested; use --daemon to start a long-running relay node\n"},
      {{"--mode", "bootstrap"},
       "Bootstrap",
       "no action requested; use --daemon to start a long-running bootstrap node\n"},
      {{"--password", "p", "--target-dir", "/t"},
       "Relay",
       "no action requested; use --daemon to start a long-running relay node\n"},
  };
  for (const auto& c : kCases) {
    const RunResult r = velquin(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The start event is the first line, the hint the only other one.
    const std::string start = first_line(r.out);
    // The mode appears in its capitalised form ("Relay", "Bootstrap"), and the peer id is checked
    // only by its prefix.
    EXPECT_NE(start.find(" INFO velquin: velquin starting mode=" + std::string(c.mode_debug) +
                         " home=" + default_home().string() + " peer_id=12D3KooW"),
              std::string::npos)
        << r.out;
    // Skipping the start line and its newline, the rest must be the hint exactly, so no third line
    // may appear.
    EXPECT_EQ(r.out.substr(start.size() + 1), c.hint);
  }
  // The three cases share one default home, so these files are checked once, after the loop.
  EXPECT_TRUE(std::filesystem::is_regular_file(default_home() / "config/config.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(default_home() / "data/app.db"));
}

// Status 1 marks a failure after start-up, unlike the 2 of a rejected command line; a separate
// --home leaves the default home untouched.
TEST_F(CliRun, ClientActionWithoutAServiceFailsWithTheConnectText) {
  const auto home = dir.path() / "fresh-home";
  const RunResult r = velquin({"--home", home.string(), "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Velquin daemon is not running or not reachable at 127.0.0.1:4370. Start `velquin --daemon` "
            "first.\n");
  // Only the start event went to standard output, after the home was created.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "config/config.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "data/app.db"));

  // The text names the address the client was configured for.
  std::string config = testing::slurp(home / "config/config.json");
  const auto at = config.find("127.0.0.1:4370");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 14, "127.0.0.1:4399");
  testing::spit(home / "config/config.json", config);
  // Even alongside --daemon, the client action is attempted and fails with the connect text.
  const RunResult other = velquin({"--home", home.string(), "--list-downloads", "--daemon"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "Error: Velquin daemon is not running or not reachable at 127.0.0.1:4399. Start `velquin --daemon` "
            "first.\n");
}

// The password check comes after the start event (the one stdout line) but before any connection
// is tried.
TEST_F(CliRun, StartDownloadWithoutPasswordFailsBeforeAnyRequest) {
  const RunResult r = velquin({"--start-download", "abc", "--target-dir", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --password is required with --start-download\n");
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the start event only
}

TEST_F(CliRun, UnusableConfiguredListenAddressFailsEveryInvocation) {
  const auto home = dir.path() / "h";
  ASSERT_EQ(velquin({"--home", home.string()}).status, 0);
  std::string config = testing::slurp(home / "config/config.json");
  const auto at = config.find("/ip4/0.0.0.0/tcp/4311");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 21, "0.0.0.0:4311");
  testing::spit(home / "config/config.json", config);
  // A bare run, a client action and a daemon given its own --listen-addr must each fail on the
  // configured address.
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{}, {"--status"}, {"--daemon", "--listen-addr", "/ip4/127.0.0.1/tcp/0"}}) {
    std::vector<std::string> args{"--home", home.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = velquin(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(r.out, "");  // nothing is logged before the runtime exists
  }
}

TEST_F(CliRun, LogFilterComesFromTheEnvironmentWhenItParses) {
  const struct {
    const char* filter;
    bool start_shown;
  } kCases[] = {
      {"VELQUIN_LOG=", true},
      {"VELQUIN_LOG=warn", false},
      {"VELQUIN_LOG=velquin=warn,info", false},
      {"VELQUIN_LOG=!!not a filter", true},  // malformed: the default
      {"VELQUIN_LOG=velquin=loud", true},
  };
  for (const auto& c : kCases) {
    // The filter is passed here, so the fixture adds no empty one; filters that fail to parse fall
    // back to a default that still shows the start event, while a warn level hides it.
    const RunResult r = velquin({}, {c.filter});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("velquin starting") != std::string::npos, c.start_shown) << c.filter << "\n" << r.out;
  }
}

}  // namespace
}  // namespace velquin::e2e
