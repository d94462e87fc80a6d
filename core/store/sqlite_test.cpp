#include "core/store/sqlite.hpp"

#include <gtest/gtest.h>

namespace velquin {
namespace {

SqliteConnection memory_db() {
  auto db = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  return std::move(*db);
}

TEST(SqliteTest, PositionalBindsAndStrictGetters) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT)"));
  const Bytes blob{0, 1, 2};
  auto changed = db.execute("INSERT INTO t (s, i, b, n) VALUES (?2, ?1, ?3, ?4)", std::int64_t{-5}, "text", blob,
                            std::optional<std::string>{});
  ASSERT_TRUE(changed) << changed.error().full();
  EXPECT_EQ(*changed, 1);
  ASSERT_TRUE(db.execute("INSERT INTO t (i, s, b, n) VALUES (?1, ?2, ?3, ?4)", std::uint64_t{7}, std::string(""),
                         Bytes{}, std::optional<std::string>("x")));

  auto st = db.prepare("SELECT i, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_int(0), -5);
  EXPECT_EQ(*st->get_text(1), "text");
  EXPECT_EQ(*st->get_blob(2), blob);
  EXPECT_EQ(*st->get_text_opt(3), std::nullopt);

  // Type mismatches are errors, not conversions.
  auto as_text = st->get_text(0);
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().what(), "Invalid column type Integer at index: 0, name: i");
  EXPECT_FALSE(st->get_int(1));
  EXPECT_FALSE(st->get_text(3)) << "NULL is not text";
  EXPECT_FALSE(st->get_blob(1)) << "text is not a blob";

  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_blob(2), Bytes{}) << "an empty blob stays a blob";
  EXPECT_EQ(*st->get_text_opt(3), "x");
  EXPECT_FALSE(*st->step());
}

TEST(SqliteTest, ErrorsCarrySqliteText) {
  auto db = memory_db();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("syntax error"), std::string::npos);
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO u VALUES (?1)", "a"));
  auto dup = db.execute("INSERT INTO u VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().what().find("UNIQUE constraint failed"), std::string::npos);
  auto nul = SqliteConnection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_FALSE(nul);
}

}  // namespace
}  // namespace velquin
