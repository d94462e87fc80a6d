/*
 * Checks the line format, the filter directives and the built-in default through the public
 * logging functions, capturing lines with a sink instead of standard output. Each fixture test
 * installs its sink in SetUp. TearDown removes the sink and resets the filter from the
 * environment, so a filter set by one test does not leak into the next.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace velquin {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures `this`, so it must be cleared before the fixture is destroyed, or a later
    // line would write into a dead vector.
    log_set_sink(nullptr);
    log_init_from_env();
  }
  std::vector<std::string> lines;
};

TEST_F(LogTest, LineFormat) {
  log_set_filter("info");
  VQ_LOG(Info, "velquin::api", "share_created", {"share_id", "abc"}, {"path", log_debug("a \"b\"\n")});
  VQ_LOG(Error, "velquin::api", "failed");
  ASSERT_EQ(lines.size(), 2u);
  // Two spaces follow the Z: one separator plus the padded " INFO" label. The path field shows
  // log_debug's quoting and escaping.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velquin::api: share_created share_id=abc path="a \\"b\\"\\n"\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(Z ERROR velquin::api: failed\n$)"))) << lines[1];
}

TEST_F(LogTest, FilterDirectives) {
  const struct {
    const char* filter;
    LogLevel level;
    const char* target;
    bool enabled;
  } kCases[] = {
      {"info", LogLevel::Info, "velquin::api", true},
      {"info", LogLevel::Debug, "velquin::api", false},
      {"warn", LogLevel::Info, "velquin::api", false},
      {"info,p2p::kad=warn", LogLevel::Info, "p2p::kad", false},
      {"info,p2p::kad=warn", LogLevel::Info, "p2p::kad::query", false},
      {"info,p2p::kad=warn", LogLevel::Info, "p2p::kademlia", true},
      {"info,p2p::kad=warn", LogLevel::Warn, "p2p::kad", true},
      {"warn,velquin::swarm_loop=debug", LogLevel::Debug, "velquin::swarm_loop", true},
      {"p2p=debug,p2p::kad=error", LogLevel::Warn, "p2p::kad", false},
      {"DEBUG", LogLevel::Debug, "x", true},
      {"off", LogLevel::Error, "x", false},
  };
  // For "info,p2p::kad=warn" with p2p::kademlia, the kad directive does not cover the target, so
  // the Info default applies and Info passes.
  for (const auto& c : kCases) {
    log_set_filter(c.filter);
    EXPECT_EQ(log_enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST_F(LogTest, DefaultQuietsTheNetworkingStack) {
  ::unsetenv("VELQUIN_LOG");
  // With VELQUIN_LOG unset, the built-in default applies: Info for application targets and Warn
  // for the five networking targets.
  log_init_from_env();
  EXPECT_TRUE(log_enabled(LogLevel::Info, "velquin_core::app"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "velquin_core::app"));
  for (const char* t : {"p2p::mdns", "p2p::ping", "p2p::kad", "p2p::swarm", "p2p::multistream"}) {
    EXPECT_FALSE(log_enabled(LogLevel::Info, t)) << t;
    EXPECT_TRUE(log_enabled(LogLevel::Warn, t)) << t;
  }
  ::setenv("VELQUIN_LOG", "debug", 1);
  // A set variable replaces the whole default, including the networking targets.
  log_init_from_env();
  EXPECT_TRUE(log_enabled(LogLevel::Debug, "p2p::kad"));
  ::unsetenv("VELQUIN_LOG");
}

// The debug form of a text in a log field. Expected texts written by hand.
TEST(LogDebugTest, QuotesAndEscapesControlCharacters) {
  const struct {
    const char* why;
    std::string text;
    std::string want;
  } kCases[] = {
      {"plain text quoted", "a b", "\"a b\""},
      {"quote and backslash", "a\"b\\", "\"a\\\"b\\\\\""},
      {"line feed, carriage return and tab by name", "\n\r\t", "\"\\n\\r\\t\""},
      {"other C0 controls, NUL included, without leading zeros", std::string("\0\x01\x1f", 3),
       "\"\\u{0}\\u{1}\\u{1f}\""},
      {"non-ASCII text unchanged", "r\u00e9sum\u00e9", "\"r\u00e9sum\u00e9\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(log_debug(c.text), c.want) << c.why;
}

}  // namespace
}  // namespace velquin
