// A thin RAII wrapper over SQLite: one connection, prepared statements with
// positional binds (?1, ?2, ...), and strict typed getters that report a type
// mismatch instead of converting. Every error made here is of kind Internal
// (a statement that failed is the node's own fault); a caller that finds no
// row says so with its own error.
//
//   auto st = db.prepare("SELECT peer_id FROM local_identity WHERE private_key IS NOT NULL");
//   VQ_TRY(st);
//   while (true) {
//     auto row = st->step();          // Result<bool>: true while a row is ready
//     if (!row) return fail...; if (!*row) break;
//     auto id = st->get_text(0);      // Result<std::string>; an INTEGER there is an error
//   }
//
// Thread: a connection opened without SQLite's mutex is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/c_handle.hpp"
#include "base/error.hpp"
#include "base/utils.hpp"

namespace velquin {

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  // Positional binds; `index` starts at 1 as in "?1".
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, ByteView blob);
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> bind(int index, std::uint64_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Result<void> bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
  template <class T>
  [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // Binds every argument in order as ?1, ?2, ...
  template <class... Args>
  [[nodiscard]] Result<void> bind_all(const Args&... args) {
    int i = 0;
    Result<void> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done; for statements that return no rows.
  [[nodiscard]] Result<void> run();
  [[nodiscard]] Result<void> reset();

  // Strict getters: the column's stored type must match (NULL only for the optional forms).
  [[nodiscard]] Result<std::int64_t> get_int(int col) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> get_int_opt(int col) const;
  [[nodiscard]] Result<std::string> get_text(int col) const;
  [[nodiscard]] Result<std::optional<std::string>> get_text_opt(int col) const;
  [[nodiscard]] Result<Bytes> get_blob(int col) const;
  [[nodiscard]] Result<std::optional<Bytes>> get_blob_opt(int col) const;
  [[nodiscard]] Result<double> get_real(int col) const;
  int column_type(int col) const { return sqlite3_column_type(stmt_.get(), col); }

 private:
  [[nodiscard]] ContextError type_error(int col, int want) const;
  [[nodiscard]] Result<void> check_bind(int rc) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FreeWith<sqlite3_finalize>> stmt_;
};

class SqliteConnection {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*); extended result codes on.
  [[nodiscard]] static Result<SqliteConnection> open(const std::string& path, int flags);

  [[nodiscard]] Result<SqliteStatement> prepare(std::string_view sql) const;
  // Runs one or more statements with no parameters.
  [[nodiscard]] Result<void> exec(const std::string& sql) const;
  // Prepares, binds and runs one statement; returns the number of changed rows.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args) const {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return changes();
  }
  // The first row's column 0 as text (for pragmas); nullopt when no row.
  [[nodiscard]] Result<std::optional<std::string>> query_text(std::string_view sql) const;

  std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* handle() const { return db_.get(); }
  [[nodiscard]] ContextError last_error() const;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, FreeWith<sqlite3_close_v2>> db_;
};

// An open transaction that rolls back unless committed: every change made
// through the connection between begin() and commit() lands together or not
// at all, whichever way the scope is left.
//
//   auto tx = SqliteTransaction::begin(db);
//   VQ_TRY(tx);
//   VQ_TRY(db.execute("INSERT ...", ...));   // a failure here rolls back
//   VQ_TRY(db.execute("UPDATE ...", ...));
//   VQ_TRY(tx->commit());
//
// Requires: the connection outlives the guard; no other transaction is open
// on it (transactions do not nest). Move-only.
class SqliteTransaction {
 public:
  // BEGIN IMMEDIATE: the write lock is taken at once, so that the commit
  // cannot fail for a writer that came in between. Errors: the SQLite error.
  [[nodiscard]] static Result<SqliteTransaction> begin(const SqliteConnection& db);

  SqliteTransaction(SqliteTransaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  // Rolls back when neither commit() succeeded nor rollback() ran.
  ~SqliteTransaction();

  // COMMIT. On failure the transaction is still open and the destructor rolls it back.
  // Requires: not yet committed.
  [[nodiscard]] Result<void> commit();

 private:
  explicit SqliteTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null once committed or moved from
};

}  // namespace velquin
