/*
 * Tests of AppRuntime::bootstrap, each on a fresh temporary home. A first start creates the
 * identity, its row and the home's directories, and a second start reuses them without touching
 * the config file. Other cases plant state before a start (an identity row with no key, a config
 * naming another peer id, a damaged stored key or peer id, a regular file where the data directory
 * goes) and check what bootstrap keeps, rewrites or refuses.
 */
#include "core/app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace velquin {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Loads or creates the config under home and bootstraps from it; a config error is returned as it
// is, and bootstrap never runs.
Result<AppRuntime> start(const std::filesystem::path& home) {
  auto cfg = AppConfig::load_or_create(home);
  if (!cfg) return std::unexpected(cfg.error());
  return AppRuntime::bootstrap(std::move(*cfg));
}

// Counts local_identity rows straight from the runtime's database; a COUNT(*) query yields one row
// even on an empty table, which the expectation on step() checks.
int identity_rows(const AppRuntime& rt) {
  auto st = rt.database.connection.prepare("SELECT COUNT(*) FROM local_identity");
  EXPECT_TRUE(*st->step());
  return static_cast<int>(*st->get_int(0));
}

TEST(AppTest, FirstStartCreatesIdentityAndSecondStartKeepsItWithoutRewritingConfig) {
  TempDir tmp;
  std::string peer_id;
  {
    auto rt = start(tmp.path());
    ASSERT_TRUE(rt) << rt.error().full();
    peer_id = rt->identity.peer_id;
    EXPECT_EQ(peer_id.size(), 52u);
    EXPECT_TRUE(peer_id.starts_with("12D3KooW")) << peer_id;
    EXPECT_EQ(rt->identity.private_key.size(), 68u);
    auto kp = rt->identity.keypair();
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->peer_id().to_base58(), peer_id);
    EXPECT_EQ(rt->config.identity.peer_id, peer_id);
    EXPECT_EQ(identity_rows(*rt), 1);
    for (const char* rel : {"downloads/tmp", "downloads/final", "logs", "shares", "chunks"}) {
      EXPECT_TRUE(std::filesystem::is_directory(tmp / rel)) << rel;
    }
  }
  const auto cfg_file = tmp / "config/config.json";
  const std::string bytes = slurp(cfg_file);
  EXPECT_NE(bytes.find("\"peer_id\": \"" + peer_id + "\""), std::string::npos);
  // The inode is kept so that a rewrite by replacing the file would show even if its new bytes
  // were equal.
  struct stat before {};
  ::stat(cfg_file.c_str(), &before);

  auto rt = start(tmp.path());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->identity.peer_id, peer_id);
  EXPECT_EQ(identity_rows(*rt), 1);
  struct stat after {};
  ::stat(cfg_file.c_str(), &after);
  EXPECT_EQ(slurp(cfg_file), bytes);
  EXPECT_EQ(after.st_ino, before.st_ino) << "config must not be rewritten";
}

// A planted row with a NULL key must not become the identity: the first start adds a second row
// with a new peer id, and the next start picks that same row rather than making a third.
TEST(AppTest, RowWithoutKeyIsPassedOverAndTheNewRowIsKept) {
  TempDir tmp;
  {
    auto layout = HomeLayout::make(tmp.path());
    ASSERT_TRUE(layout.ensure());
    auto db = Database::open(layout);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->initialize_schema());
    ASSERT_TRUE(db->connection.execute(
        "INSERT INTO local_identity (peer_id, private_key, created_at_unix) VALUES ('12D3KooWlegacy', NULL, 1)"));
  }
  auto first = start(tmp.path());
  ASSERT_TRUE(first);
  const std::string id = first->identity.peer_id;
  EXPECT_NE(id, "12D3KooWlegacy");
  EXPECT_EQ(identity_rows(*first), 2);
  // Assigning an error destroys the first runtime, closing its database before the second start
  // opens the home.
  first = std::unexpected(ContextError("closed"));
  auto second = start(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity.peer_id, id);
  EXPECT_EQ(identity_rows(*second), 2);
}

TEST(AppTest, ConfigNamingAnotherNodeIsOverwritten) {
  TempDir tmp;
  // Written before any start, so the config loads with this foreign peer id and bootstrap must
  // replace it with the node's own.
  spit(tmp / "config/config.json", R"({"identity": {"peer_id": "12D3KooWsomeoneelse"}})");
  auto rt = start(tmp.path());
  ASSERT_TRUE(rt);
  EXPECT_NE(slurp(tmp / "config/config.json").find(rt->identity.peer_id), std::string::npos);
}

TEST(AppTest, DamagedStoredIdentityStopsTheStart) {
  const struct {
    const char* why;
    std::string key_hex;  // replaces the stored key; empty: keep it
    bool change_peer_id;
    std::string error;
  } kCases[] = {
      {"key too short", "08011220" + std::string(64, '0'), false, "expected 64 bytes"},
      {"public half of another key", "", false, "does not match the seed"},
      {"not a protobuf", "ff", false, "invalid key protobuf"},
      {"peer id of another key", "", true, "does not match the stored identity key"},
  };
  // Each case damages the row of a good start, then shows that LocalIdentity::load_or_create still
  // loads the bytes while bootstrap's own checks refuse them with the case's message.
  for (const auto& c : kCases) {
    TempDir tmp;
    std::string peer_id;
    {
      auto rt = start(tmp.path());
      ASSERT_TRUE(rt);
      peer_id = rt->identity.peer_id;
      Bytes key = rt->identity.private_key;
      // Flips the lowest bit of the stored key's last byte; this case expects the start to fail
      // with a mismatch against the seed.
      if (std::string_view(c.why) == "public half of another key") key.back() ^= 1;
      else if (!c.key_hex.empty()) key = *hex_decode(c.key_hex);
      ASSERT_TRUE(rt->database.connection.execute("UPDATE local_identity SET private_key = ?1", key));
      if (c.change_peer_id) {
        ASSERT_TRUE(rt->database.connection.execute(
            "UPDATE local_identity SET peer_id = '12D3KooWR2KSRQWyanR1dPvnZkXt296xgf3FFn8135szya3zYYwY'"));
      }
    }
    auto layout = HomeLayout::make(tmp.path());
    auto db = Database::open(layout);
    ASSERT_TRUE(db);
    auto loaded = LocalIdentity::load_or_create(*db);
    ASSERT_TRUE(loaded) << c.why << ": the stored bytes load as they are";
    auto rt = start(tmp.path());
    ASSERT_FALSE(rt) << c.why;
    EXPECT_NE(rt.error().full().find(c.error), std::string::npos) << c.why << ": " << rt.error().full();
  }
}

TEST(AppTest, HomeThatCannotBeCreatedFailsBeforeAnyDatabase) {
  TempDir tmp;
  auto cfg = AppConfig::load_or_create(tmp / "home");
  ASSERT_TRUE(cfg);
  // A regular file where the data directory goes makes creating the layout fail, and no database
  // file may appear under that path.
  spit(tmp / "home/data", "a file where the data folder goes");
  auto rt = AppRuntime::bootstrap(std::move(*cfg));
  ASSERT_FALSE(rt);
  EXPECT_FALSE(std::filesystem::exists(tmp / "home/data/app.db"));
}

}  // namespace
}  // namespace velquin
