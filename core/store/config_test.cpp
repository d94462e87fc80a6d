/*
 * Tests AppConfig and its settings file against temporary homes. Each case either writes a file
 * with spit or starts from none, then calls load_or_create or load_default and checks the loaded
 * fields, the exact bytes read back with slurp, and the file's inode. A save leaves the file with
 * a new inode, as the sync and update tests show, so an unchanged inode proves the file was not
 * rewritten. Errors are checked by their outermost text, what(), and their innermost cause,
 * root(). Two tests change HOME for the whole process and put it back at the end.
 */
#include "core/store/config.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Written by hand from the file form: two-space indent, sections and keys in
// declaration order, no newline after the final brace.
constexpr std::string_view kDefaultFile = R"({
  "identity": {
    "peer_id": null
  },
  "network": {
    "api_listen_addr": "127.0.0.1:4370",
    "bootstrap_retry_secs": 120,
    "default_listen_addr": "/ip4/0.0.0.0/tcp/4311",
    "request_timeout_secs": 180,
    "enable_relay": true
  },
  "transfer": {
    "chunk_size_bytes": 4194304
  },
  "user": {
    "language": "en",
    "theme": "dark"
  }
})";

// When stat fails, the test is marked failed but keeps running, and the zero-initialised stat then
// yields inode 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// The home lies three levels below the temporary directory, so load_or_create must create every
// missing parent. Both the written file and to_json of the loaded values must match kDefaultFile
// byte for byte.
TEST(ConfigTest, FreshHomeGetsExactDefaultFile) {
  TempDir tmp;
  const auto home = tmp / "a/b/home";
  auto cfg = AppConfig::load_or_create(home);
  ASSERT_TRUE(cfg) << cfg.error().full();
  EXPECT_EQ(slurp(home / "config/config.json"), kDefaultFile);
  EXPECT_EQ(cfg->config_path, home / "config/config.json");
  EXPECT_EQ(cfg->home_dir, home);
  EXPECT_FALSE(cfg->identity.peer_id);
  EXPECT_EQ(cfg->network.api_listen_addr, "127.0.0.1:4370");
  EXPECT_EQ(cfg->transfer.chunk_size_bytes, 4194304u);
  EXPECT_EQ(cfg->file().to_json(), kDefaultFile);
}

// Each text parses but lacks sections or keys. The missing values take their defaults, and since
// nothing needs adjusting, the file keeps both its text and its inode.
TEST(ConfigTest, EmptyObjectAndPartialSectionsTakeDefaultsWithoutRewrite) {
  const struct {
    const char* why;
    std::string text;
    bool relay;
    std::string language;
  } kCases[] = {
      {"empty object", "{}", true, "en"},
      {"network with only enable_relay", R"({"network": {"enable_relay": false}})", false, "en"},
      {"unknown keys at both levels", R"({"extra": [1, {"x": null}], "user": {"language": "de", "zzz": 1}})", true,
       "de"},
      {"keys in another order", R"({"user": {"theme": "light", "language": "fr"}, "identity": {}})", true, "fr"},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    spit(tmp / "config/config.json", c.text);
    // The inode is taken before the load so that a rewrite is caught even if it wrote back the
    // very same text, because a rewrite replaces the file.
    const ino_t before = inode_of(tmp / "config/config.json");
    auto cfg = AppConfig::load_or_create(tmp.path());
    ASSERT_TRUE(cfg) << c.why << ": " << cfg.error().full();
    EXPECT_EQ(cfg->network.enable_relay, c.relay) << c.why;
    EXPECT_EQ(cfg->user.language, c.language) << c.why;
    EXPECT_EQ(cfg->network.request_timeout_secs, 180u) << c.why;
    // Unknown keys such as "extra" and "zzz" stay in the file, because a load that adjusts nothing
    // does not write.
    EXPECT_EQ(slurp(tmp / "config/config.json"), c.text) << c.why << ": file must stay untouched";
    EXPECT_EQ(inode_of(tmp / "config/config.json"), before) << c.why;
  }
}

// Loading keeps the unknown keys in the file. The first save writes only known fields, and
// update_network_config(true) also restores the relay default, so the result is exactly
// kDefaultFile.
TEST(ConfigTest, UnknownKeysDisappearAtNextSave) {
  TempDir tmp;
  spit(tmp / "config/config.json", R"({"bogus": 1, "network": {"enable_relay": false, "old": "x"}})");
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->update_network_config(true));
  EXPECT_EQ(slurp(tmp / "config/config.json"), kDefaultFile);
}

// Stored values below kMinChunkSize (4194304) rise to it, and values above kMaxChunkSize
// (10485760) fall to it. The bounds themselves and values between them, such as 6000000, load
// unchanged and leave the file as it was written.
TEST(ConfigTest, ChunkSizeIsClampedAndRewrittenOnlyWhenChanged) {
  const struct {
    std::uint64_t stored, loaded;
    bool rewritten;
  } kCases[] = {
      {1, 4194304, true},          {4194303, 4194304, true},   {4194304, 4194304, false},  {6000000, 6000000, false},
      {10485760, 10485760, false}, {10485761, 10485760, true}, {20000000, 10485760, true},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    const std::string text = R"({"transfer": {"chunk_size_bytes": )" + std::to_string(c.stored) + "}}";
    spit(tmp / "config/config.json", text);
    auto cfg = AppConfig::load_or_create(tmp.path());
    ASSERT_TRUE(cfg) << c.stored;
    EXPECT_EQ(cfg->transfer.chunk_size_bytes, c.loaded) << c.stored;
    const std::string now = slurp(tmp / "config/config.json");
    if (c.rewritten) {
      // A rewrite writes the whole file form, so api_listen_addr, a key the input never had, now
      // appears with its default.
      EXPECT_NE(now.find("\"chunk_size_bytes\": " + std::to_string(c.loaded)), std::string::npos) << c.stored;
      EXPECT_EQ(now.find("api_listen_addr") != std::string::npos, true) << "whole file written";
    } else {
      EXPECT_EQ(now, text) << c.stored;
    }
  }
}

// bootstrap_retry_secs is raised from 0 to 1, and either key is lowered to kMaxNetworkSecs
// (31536000), while a request_timeout_secs of 0 stays. Each adjustment logs exactly one
// config_value_adjusted line and rewrites the file; an unchanged value logs nothing and leaves the
// text as it was.
TEST(ConfigTest, NetworkPeriodsAreBoundedOnLoad) {
  const struct {
    const char* key;
    std::uint64_t stored, loaded;
    const char* why;
  } kCases[] = {
      {"bootstrap_retry_secs", 0, 1, "no redial timer has a period of 0"},
      {"bootstrap_retry_secs", 1, 1, "the smallest period"},
      {"bootstrap_retry_secs", 18446744073709551615u, 31536000, "a period past any instant"},
      {"request_timeout_secs", 0, 0, "kept: operations then end at the first check"},
      {"request_timeout_secs", 31536000, 31536000, "one year is kept"},
      {"request_timeout_secs", 31536001, 31536000, "a deadline past one year is lowered"},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    // The file holds a single key of the network section, so every other value takes its default.
    const std::string text = std::string(R"({"network": {")") + c.key + "\": " + std::to_string(c.stored) + "}}";
    spit(tmp / "config/config.json", text);
    std::vector<std::string> lines;
    // The sink captures lines only around the load and is cleared right after it, so lines holds
    // just the load's own warnings.
    log_set_sink([&](std::string_view l) { lines.emplace_back(l); });
    auto cfg = AppConfig::load_or_create(tmp.path());
    log_set_sink(nullptr);
    ASSERT_TRUE(cfg) << c.why;
    const auto got = std::string_view(c.key) == "bootstrap_retry_secs" ? cfg->network.bootstrap_retry_secs
                                                                       : cfg->network.request_timeout_secs;
    EXPECT_EQ(got, c.loaded) << c.why;
    const std::string now = slurp(tmp / "config/config.json");
    if (c.stored != c.loaded) {
      ASSERT_EQ(lines.size(), 1u) << c.why;
      EXPECT_NE(lines[0].find(std::string("config_value_adjusted key=") + c.key), std::string::npos) << lines[0];
      EXPECT_NE(now.find("\"" + std::string(c.key) + "\": " + std::to_string(c.loaded)), std::string::npos) << c.why;
    } else {
      EXPECT_TRUE(lines.empty()) << c.why;
      EXPECT_EQ(now, text) << c.why;
    }
  }
}

// Every case makes load_or_create fail. For parse failures the headline carries the file, the
// cause and the position, while root() holds the bare cause. The file is left as it was in every
// case.
TEST(ConfigTest, UnreadableFilesAreRefusedWithTheirCause) {
  const struct {
    const char* why;
    std::string text;
    std::string cause;  // a fragment of the innermost error
  } kCases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"duplicate section", R"({"user": {}, "user": {}})", "duplicate field `user`"},
      {"duplicate key", R"({"user": {"theme": "a", "theme": "b"}})", "duplicate field `theme`"},
      {"string for u64", R"({"network": {"bootstrap_retry_secs": "120"}})",
       "invalid type: string \"120\", expected u64"},
      {"negative", R"({"transfer": {"chunk_size_bytes": -1}})", "invalid value: integer `-1`, expected u64"},
      {"fractional", R"({"transfer": {"chunk_size_bytes": 4.5}})", "invalid type: floating point `4.5`, expected u64"},
      {"quoted number", R"({"transfer": {"chunk_size_bytes": "4194304"}})", "expected u64"},
      {"too large for u64", R"({"network": {"request_timeout_secs": 18446744073709551616}})", "expected u64"},
      {"null section", R"({"network": null})", "invalid type: null, expected struct NetworkConfig"},
      {"null key", R"({"user": {"theme": null}})", "invalid type: null, expected a string"},
      {"top level not an object", "[]", "invalid type: sequence, expected struct AppConfigFile"},
      {"bool as text", R"({"network": {"enable_relay": "yes"}})", "expected a boolean"},
      {"peer id number", R"({"identity": {"peer_id": 5}})", "expected a string"},
      {"bad json", R"({"user": {)", "EOF while parsing an object"},
      {"invalid utf-8", "{\"user\": {\"theme\": \"\xff\"}}", "valid UTF-8"},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    const auto file = tmp / "config/config.json";
    spit(file, c.text);
    auto cfg = AppConfig::load_or_create(tmp.path());
    ASSERT_FALSE(cfg) << c.why;
    // Bytes that are not UTF-8 fail while the text is read, before any parsing, so the headline is
    // the read error and the cause appears only in root().
    const bool utf8 = std::string_view(c.why) == "invalid utf-8";
    if (utf8) {
      EXPECT_EQ(cfg.error().what(), "failed to read config file " + file.string()) << c.why;
    } else {
      // The headline alone names the file, the reason and the line.
      const std::string& what = cfg.error().what();
      EXPECT_TRUE(what.starts_with("failed to parse config file " + file.string() + ": ")) << c.why << ": " << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << c.why << ": " << what;
      EXPECT_NE(what.find(" at line "), std::string::npos) << c.why << ": " << what;
    }
    // root() is checked for every case, including the UTF-8 one.
    EXPECT_NE(cfg.error().root().find(c.cause), std::string::npos) << c.why << ": " << cfg.error().full();
    EXPECT_EQ(slurp(file), c.text) << c.why << ": an invalid file is left untouched";
  }
}

// Something already exists at the file's path, so nothing is created, and reading that directory
// fails with the read error.
TEST(ConfigTest, DirectoryInPlaceOfFileCannotBeRead) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "config/config.json");
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().what(), "failed to read config file " + (tmp / "config/config.json").string());
}

// A plain file at the home path stops the creation of home/config, and the error names that
// directory rather than the home.
TEST(ConfigTest, ConfigDirectoryThatCannotBeCreated) {
  TempDir tmp;
  spit(tmp / "home", "a file where the home should be");
  auto cfg = AppConfig::load_or_create(tmp / "home");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().what(), "failed to create config directory " + (tmp / "home/config").string());
}

// The change stays in memory even though the write fails, and the failed write leaves no temporary
// file in the config directory.
TEST(ConfigTest, SaveFailureIsReportedAndMemoryKeepsTheChange) {
  TempDir tmp;
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(cfg);
  if (::geteuid() == 0) {
    // root ignores directory permissions: make the target unwritable by putting a directory there.
    std::filesystem::remove(tmp / "config/config.json");
    // Because a directory now stands where the file goes, the write fails.
    std::filesystem::create_directories(tmp / "config/config.json/x");
  } else {
    // Without owner write permission, no file can be created or replaced in the config directory.
    std::filesystem::permissions(tmp / "config",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  // Only the language is given, so the theme keeps its current value.
  auto r = cfg->update_user_config("de", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "failed to write config file " + (tmp / "config/config.json").string());
  EXPECT_EQ(cfg->user.language, "de");
  // No temporary file is left behind.
  std::filesystem::permissions(tmp / "config", std::filesystem::perms::owner_all);
  int entries = 0;
  // Counts every entry other than config.json. In the root setup, the directory named config.json
  // is itself skipped by this name test.
  for (auto& e : std::filesystem::directory_iterator(tmp / "config")) entries += e.path().filename() != "config.json";
  EXPECT_EQ(entries, 0);
}

// The first call changes a null peer id into a value and saves. Repeating the same id keeps the
// inode, a different id saves again, and a reload reads the last id.
TEST(ConfigTest, SyncIdentityWritesOnlyOnChange) {
  TempDir tmp;
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(cfg);
  const auto file = tmp / "config/config.json";
  ASSERT_TRUE(cfg->sync_identity("12D3KooWtest"));
  EXPECT_NE(slurp(file).find(R"("peer_id": "12D3KooWtest")"), std::string::npos);
  const ino_t after_first = inode_of(file);
  ASSERT_TRUE(cfg->sync_identity("12D3KooWtest"));
  EXPECT_EQ(inode_of(file), after_first) << "same id: file untouched";
  ASSERT_TRUE(cfg->sync_identity("12D3KooWother"));
  EXPECT_NE(inode_of(file), after_first);
  auto reloaded = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->identity.peer_id, "12D3KooWother");
}

// update_user_config saves even when both arguments are empty, as the new inode shows. An empty
// string counts as a value and replaces the theme, while the untouched language keeps its default.
TEST(ConfigTest, UpdatesRewriteEvenWithoutValuesAndKeepEmptyTexts) {
  TempDir tmp;
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(cfg);
  const auto file = tmp / "config/config.json";
  const ino_t before = inode_of(file);
  ASSERT_TRUE(cfg->update_user_config(std::nullopt, std::nullopt));
  EXPECT_NE(inode_of(file), before);
  ASSERT_TRUE(cfg->update_user_config(std::nullopt, std::string("")));
  ASSERT_TRUE(cfg->update_network_config(false));
  auto reloaded = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->user.theme, "");
  EXPECT_EQ(reloaded->user.language, "en");
  EXPECT_FALSE(reloaded->network.enable_relay);
}

TEST(ConfigTest, TextsAreEscapedAndRoundTrip) {
  TempDir tmp;
  auto cfg = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(cfg);
  const std::string odd = "qu\"ote \\ back\nline\x01 ünï 😀";
  ASSERT_TRUE(cfg->update_user_config(odd, std::nullopt));
  EXPECT_NE(slurp(tmp / "config/config.json").find(R"("language": "qu\"ote \\ back\nline\u0001 ünï 😀")"),
            std::string::npos);
  auto reloaded = AppConfig::load_or_create(tmp.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->user.language, odd);
}

// With HOME pointing at the temporary directory, load_default works on tmp/.velquin. Its fresh
// file equals the one made for any other home, and each later call rereads the file, so an edited
// address shows up and a truncated file fails.
TEST(ConfigTest, LoadDefaultUsesTheDefaultHomeAndReadsItAnew) {
  TempDir tmp;
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  const auto home = tmp / ".velquin";

  // A fresh default home gets exactly what any fresh home gets.
  auto first = AppConfig::load_default();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->home_dir, home);
  EXPECT_EQ(first->config_path, home / "config/config.json");
  EXPECT_EQ(slurp(home / "config/config.json"), kDefaultFile);
  auto fresh = AppConfig::load_or_create(tmp / "other");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(first->file().to_json(), fresh->file().to_json());
  EXPECT_EQ(slurp(tmp / "other/config/config.json"), slurp(home / "config/config.json"));

  // Every call reads the file as it is now.
  spit(home / "config/config.json", R"({"network": {"api_listen_addr": "127.0.0.1:5999"}})");
  auto second = AppConfig::load_default();
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->network.api_listen_addr, "127.0.0.1:5999");
  spit(home / "config/config.json", "{");
  auto broken = AppConfig::load_default();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "failed to parse config file " + (home / "config/config.json").string() +
                                       ": EOF while parsing an object at line 1 column 1");

  // HOME is restored, or unset if it was unset before, so that later tests in the process see the
  // environment as it was.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  else ::unsetenv("HOME");
}

// HOME is overwritten for the process and put back before the last check. config_file_path is
// checked on a relative home, which it joins unchanged.
TEST(ConfigTest, DefaultHomeDir) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(default_home_dir(), std::filesystem::path("/somewhere/else/.velquin"));
  // Without HOME: the user database's home directory, or ./home when it names none.
  ::setenv("HOME", "", 1);
  std::filesystem::path expected = "./home";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    expected = std::filesystem::path(pw->pw_dir) / ".velquin";
  }
  EXPECT_EQ(default_home_dir(), expected);
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(config_file_path("rel/home"), std::filesystem::path("rel/home/config/config.json"));
}

}  // namespace
}  // namespace velquin
