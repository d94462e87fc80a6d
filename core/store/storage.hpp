// The home directory's layout and the node's one SQLite connection.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "core/store/sqlite.hpp"

namespace velquin {

struct HomeLayout {
  std::filesystem::path root;
  std::filesystem::path config_dir;           // config
  std::filesystem::path db_path;              // data/app.db
  std::filesystem::path downloads_tmp_dir;    // downloads/tmp
  std::filesystem::path downloads_final_dir;  // downloads/final
  std::filesystem::path logs_dir;             // logs
  std::filesystem::path shares_dir;           // shares
  std::filesystem::path chunks_dir;           // chunks

  // Pure path arithmetic.
  static HomeLayout make(const std::filesystem::path& home);
  // Creates every directory (and missing ancestors) in field order, each new
  // one with mode 0700 whatever the umask; the first failure stops and is
  // returned as the file-system error itself.
  [[nodiscard]] Result<void> ensure() const;
};

// The schema: nine tables, created in one batch.
extern const char* const kSchemaSql;
// A column added to a table of an older schema.
struct SchemaMigration {
  const char* table;
  const char* column;
  const char* sql;  // the ALTER TABLE that adds it
};
// Run one at a time after the batch, each only when its table lacks its column.
extern const SchemaMigration kMigrations[5];

struct Database {
  SqliteConnection connection;

  // Where the log's checkpoints run. By default a commit that takes the log
  // past 1000 pages copies the log into the database itself, syncing both
  // files (SQLite's automatic checkpoint). Once this is called, commits only
  // append: when one takes the log past `pages`, `schedule` is called (on the
  // committing thread) with a job that copies what it can through a
  // connection of its own (a passive checkpoint: it waits for nobody and
  // nobody waits for it) and syncs there; the next commit after a complete
  // copy starts the log over. One job at a time; the job may outlive this
  // Database. Thread: the committing thread calls `schedule`; the job runs
  // on whichever thread `schedule` gives it, never two at once.
  using CheckpointScheduler = std::function<void(std::function<void()> job)>;
  void checkpoint_elsewhere(CheckpointScheduler schedule, int pages = 1000);
  // Writes one page to the log now (a write that changes no value), so that
  // the log's creation and its first syncs (the file, its folder) happen
  // here and not in the next commit: the first commit of a process creates
  // the log, SQLite having removed it when the last connection closed.
  [[nodiscard]] Result<void> start_log() const;

  // Opens (creating) db_path read-write with URI names and no SQLite mutex;
  // the database and its -wal/-shm files are mode 0600; busy time-out 5000 ms;
  // journal_mode WAL (checked), synchronous NORMAL (a commit syncs nothing;
  // a checkpoint syncs the log), foreign_keys ON. Errors: the SQLite error itself.
  [[nodiscard]] static Result<Database> open(const HomeLayout& layout);
  [[nodiscard]] Result<void> initialize_schema() const;

  // ---- implementation details below; do not rely on them
  struct Checkpoints;

 private:
  explicit Database(SqliteConnection c) : connection(std::move(c)) {}
  std::shared_ptr<Checkpoints> checkpoints_;
};

}  // namespace velquin
