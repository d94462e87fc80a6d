/*
 * Checks the SQLite wrapper against in-memory databases: binds matched by placeholder number
 * rather than column order, getters that refuse type conversions, errors that keep SQLite's text,
 * and the transaction guard under a failing statement, a failing commit and a guard dropped
 * uncommitted.
 */
#include "core/store/sqlite.hpp"

#include <gtest/gtest.h>

namespace velquin {
namespace {

// EXPECT is used because gtest's ASSERT macros only work in functions returning void; each call
// gives a fresh private database.
SqliteConnection memory_db() {
  auto db = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  return std::move(*db);
}

TEST(SqliteTest, PositionalBindsAndStrictGetters) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT)"));
  const Bytes blob{0, 1, 2};
  // Arguments bind as ?1 to ?4 in order, so -5 lands in i and "text" in s despite the column
  // order; the empty optional binds NULL.
  auto changed = db.execute("INSERT INTO t (s, i, b, n) VALUES (?2, ?1, ?3, ?4)", std::int64_t{-5}, "text", blob,
                            std::optional<std::string>{});
  ASSERT_TRUE(changed) << changed.error().full();
  EXPECT_EQ(*changed, 1);
  // Edge binds: a uint64_t cast to int64, an empty string stored as TEXT, and empty Bytes that
  // must read back as a BLOB in the second row.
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
  // The duplicate key is rejected when the insert steps, and execute passes SQLite's message
  // through.
  auto dup = db.execute("INSERT INTO u VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().what().find("UNIQUE constraint failed"), std::string::npos);
  auto nul = SqliteConnection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_FALSE(nul);
}

}  // namespace
// The rows of t as one text, in rowid order.
std::string rows(const SqliteConnection& db, const char* table) {
  // Over an empty table group_concat yields NULL, so get_text_opt gives nullopt and this returns
  // an empty string.
  auto st = db.prepare(std::string("SELECT group_concat(v, ',') FROM (SELECT v FROM ") + table + " ORDER BY rowid)");
  EXPECT_TRUE(st);
  EXPECT_TRUE(*st->step());
  auto v = st->get_text_opt(0);
  EXPECT_TRUE(v);
  return v && *v ? **v : "";
}

TEST(SqliteTest, TransactionGuardLandsAllOrNothing) {
  auto db = memory_db();
  // c's foreign key is deferred, so inserting 7 with no matching p row passes as a statement and
  // fails only at COMMIT.
  ASSERT_TRUE(
      db.exec("PRAGMA foreign_keys = ON; CREATE TABLE t (v TEXT UNIQUE); INSERT INTO t VALUES ('before');"
              "CREATE TABLE p (id INTEGER PRIMARY KEY);"
              "CREATE TABLE c (v INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  // An early return through VQ_TRY leaves tx in scope, so its destructor undoes the 'first' row as
  // well.
  const auto change = [&](const char* second) -> Result<void> {
    auto tx = SqliteTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    VQ_TRY(db.execute("INSERT INTO t VALUES ('first')"));
    VQ_TRY(db.exec(second));
    return tx->commit();
  };
  const struct {
    const char* why;
    const char* second;
    bool ok;
    const char* t_after;
  } kCases[] = {
      {"the second statement fails", "INSERT INTO t VALUES ('before')", false, "before"},
      {"the commit fails (a deferred foreign key)", "INSERT INTO c VALUES (7)", false, "before"},
      {"both succeed", "INSERT INTO t VALUES ('second')", true, "before,first,second"},
  };
  for (const auto& c : kCases) {
    auto r = change(c.second);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    EXPECT_EQ(rows(db, "t"), c.t_after) << c.why;
    EXPECT_EQ(rows(db, "c"), "") << c.why;
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << c.why << ": no transaction left open";
  }
  // A guard left without commit rolls back.
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("DELETE FROM t"));
    // BEGIN IMMEDIATE inside the open transaction fails; leaving the block then drops tx
    // uncommitted, undoing the DELETE.
    auto nested = SqliteTransaction::begin(db);
    EXPECT_FALSE(nested) << "transactions do not nest";
  }
  EXPECT_EQ(rows(db, "t"), "before,first,second");
}

}  // namespace velquin
