/*
 * Implements the SQLite wrapper: statements are prepared from a connection and keep its raw handle
 * for error text, and each failure becomes an Internal ContextError carrying SQLite's own message.
 * Typed getters check sqlite3_column_type before reading, and the _opt forms turn NULL into
 * nullopt. A transaction issues BEGIN IMMEDIATE and holds the raw handle until commit() clears it;
 * otherwise its destructor rolls back. Neither statements nor transactions may outlive their
 * connection, since both keep its raw pointer.
 */
#include "core/store/sqlite.hpp"

namespace velquin {

namespace {
// Maps a storage class to the word used in type-mismatch messages; SQLITE_NULL and any unknown
// code read as Null.
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A failed statement is the node's own fault, whatever the request was.
ContextError database_error(std::string text) { return ContextError(ErrorKind::Internal, std::move(text)); }
}  // namespace

ContextError SqliteConnection::last_error() const { return database_error(sqlite3_errmsg(db_.get())); }

Result<SqliteConnection> SqliteConnection::open(const std::string& path, int flags) {
  // c_str() would end at the nul, so SQLite would open a shorter path than the one asked for.
  if (path.find('\0') != std::string::npos) return fail(ErrorKind::Internal, "path contains a nul byte: " + path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection conn(raw);  // closes on every path below
  if (rc != SQLITE_OK) {
    return std::unexpected(database_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets sql be an unterminated view; only its first statement is compiled and
  // any text after it is ignored.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return SqliteStatement(db_.get(), stmt);
}

Result<void> SqliteConnection::exec(const std::string& sql) const {
  char* err = nullptr;
  // Runs every statement in sql in order and stops at the first failure; statements before it stay
  // applied unless a transaction undoes them.
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    return std::unexpected(database_error(std::move(text)));
  }
  return {};
}

Result<std::optional<std::string>> SqliteConnection::query_text(std::string_view sql) const {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  if (st->column_type(0) == SQLITE_INTEGER) {
    auto v = st->get_int(0);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::to_string(*v));
  }
  auto t = st->get_text(0);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<void> SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(database_error(sqlite3_errmsg(db_)));
  return {};
}

Result<void> SqliteStatement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}
Result<void> SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view may end with this call; the size
  // is in bytes, keeping embedded nul characters.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> SqliteStatement::bind(int index, ByteView blob) {
  // A zero-length blob must still be a BLOB, not NULL: pass a non-null pointer.
  static const std::uint8_t empty = 0;
  return check_bind(
      sqlite3_bind_blob64(stmt_.get(), index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT));
}
Result<void> SqliteStatement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the busy time-out or a constraint failure, is an
  // error; constraint violations surface here, not at prepare.
  return std::unexpected(database_error(sqlite3_errmsg(db_)));
}

Result<void> SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Result<void> SqliteStatement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  return {};
}

ContextError SqliteStatement::type_error(int col, int) const {
  const char* name = sqlite3_column_name(stmt_.get(), col);
  // The message names the type found, not the one wanted: reading INTEGER column 0 named i as text
  // gives "Invalid column type Integer at index: 0, name: i".
  return database_error(std::string("Invalid column type ") + type_name(column_type(col)) +
                        " at index: " + std::to_string(col) + ", name: " + (name ? name : "?"));
}

Result<std::int64_t> SqliteStatement::get_int(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return std::unexpected(type_error(col, SQLITE_INTEGER));
  return sqlite3_column_int64(stmt_.get(), col);
}
Result<std::optional<std::int64_t>> SqliteStatement::get_int_opt(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = get_int(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}
Result<std::string> SqliteStatement::get_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return std::unexpected(type_error(col, SQLITE_TEXT));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  // The text pointer is fetched before the byte count so the count describes that text; the count,
  // not a nul, sets the length.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)));
}
Result<std::optional<std::string>> SqliteStatement::get_text_opt(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = get_text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}
Result<Bytes> SqliteStatement::get_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) return std::unexpected(type_error(col, SQLITE_BLOB));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col));
  return Bytes(p, p + n);
}
Result<std::optional<Bytes>> SqliteStatement::get_blob_opt(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<Bytes>{};
  auto v = get_blob(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<Bytes>(std::move(*v));
}
Result<double> SqliteStatement::get_real(int col) const {
  if (column_type(col) != SQLITE_FLOAT) return std::unexpected(type_error(col, SQLITE_FLOAT));
  return sqlite3_column_double(stmt_.get(), col);
}

Result<SqliteTransaction> SqliteTransaction::begin(const SqliteConnection& db) {
  // Fails while another transaction is open on this connection, or when the write lock stays taken
  // past the busy time-out.
  VQ_TRY(db.exec("BEGIN IMMEDIATE"));
  return SqliteTransaction(db.handle());
}

Result<void> SqliteTransaction::commit() {
  // A deferred foreign key that is still broken fails here; db_ then stays set, so the destructor
  // rolls the open transaction back.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(database_error(sqlite3_errmsg(db_)));
  }
  // Only a successful COMMIT clears the handle, telling the destructor there is nothing left to
  // undo.
  db_ = nullptr;
  return {};
}

SqliteTransaction::~SqliteTransaction() {
  // Nothing can be reported from here; a rollback that fails leaves SQLite to
  // roll the transaction back when the connection closes. sqlite3_get_autocommit
  // is true when SQLite already ended the transaction itself (some errors do).
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace velquin
