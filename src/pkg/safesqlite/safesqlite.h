// Guarded SQLite state files: opened only when their file system has room, and brought
// to the schema version their owner knows by numbered steps, each applied with its
// version bump in one transaction, retried while the file is busy, one migration of a
// path at a time in this process.
//
//   PX_ASSIGN_OR_RETURN(auto db, safesqlite::Open(path, {safesqlite::WithWAL(), safesqlite::WithBusyTimeout(60000)}));
//   PX_TRY(safesqlite::Migrate(*db, path, {{1, safesqlite::ExecSQL("CREATE TABLE t (x)")}}));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavix::safesqlite {

// SQLite result classes callers branch on; every SQLite failure names its result code.
inline constexpr pellix::Sentinel kBusy{"database is locked", pellix::Kind::kUnavailable};          // SQLITE_BUSY
inline constexpr pellix::Sentinel kLocked{"database table is locked", pellix::Kind::kUnavailable};  // SQLITE_LOCKED
// The file system lacks the required free space (ENOSPC).
inline constexpr pellix::Sentinel kNoSpace{"no space left on device"};
// A lookup by key found no row.
inline constexpr pellix::Sentinel kRecordNotFound{"record not found", pellix::Kind::kNotFound};

inline constexpr std::uint64_t kDefaultMinFree = 64ull << 20;

// Required: none (filled by the options; each member left empty takes its default).
struct Config {
  std::string journal_mode;  // empty: SQLite's default
  std::string sync_mode;     // empty: SQLite's default
  std::optional<int> busy_timeout_ms;
  std::uint64_t min_free = kDefaultMinFree;
  // Free bytes of the file system holding a folder; statfs by default.
  std::function<pellix::Result<std::uint64_t>(const std::filesystem::path&)> free_space;
};
using Option = std::function<void(Config&)>;
[[nodiscard]] Option WithWAL();
[[nodiscard]] Option WithBusyTimeout(int milliseconds);
[[nodiscard]] Option WithMinFree(std::uint64_t bytes);
[[nodiscard]] Option WithFreeSpaceProbe(std::function<pellix::Result<std::uint64_t>(const std::filesystem::path&)> probe);

// One open database file.
class DB {
 public:
  explicit DB(sqlite3* handle) : db_(handle) {}
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a batch of statements without parameters.
  [[nodiscard]] pellix::Status Exec(std::string_view sql);
  // The first column of the first row of a query with text parameters, as an integer.
  [[nodiscard]] pellix::Result<std::int64_t> QueryInt(std::string_view sql, const std::vector<std::string>& params = {});
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

// A prepared statement with bound parameters (1-based, as in SQL), finalized when it goes.
//
//   PX_ASSIGN_OR_RETURN(auto st, safesqlite::Statement::Prepare(db, "SELECT x FROM t WHERE id = ?"));
//   st.Bind(1, id);
//   PX_ASSIGN_OR_RETURN(bool row, st.Step());
//   if (row) x = st.Int(0);
class Statement {
 public:
  [[nodiscard]] static pellix::Result<Statement> Prepare(DB& db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view value);
  Statement& BindNull(int index);
  // True with a row to read, false once the statement is done.
  [[nodiscard]] pellix::Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] pellix::Status Run();

  [[nodiscard]] bool IsNull(int column) const;
  [[nodiscard]] std::int64_t Int(int column) const;
  [[nodiscard]] std::string Text(int column) const;

 private:
  Statement(DB& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  DB* db_;
  sqlite3_stmt* stmt_;
  std::optional<pellix::Error> bind_err_;
};

// Runs fn in one transaction (BEGIN IMMEDIATE, so a writer waits for the lock up front
// instead of failing half-way): committed when fn succeeds, rolled back otherwise.
[[nodiscard]] pellix::Status InTransaction(DB& db, const std::function<pellix::Status()>& fn);

// Checks the free space of the file's folder, then opens (creating) the file and applies
// the journal mode, synchronous setting and busy timeout.
[[nodiscard]] pellix::Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path,
                                                       const std::vector<Option>& options = {});

struct Step {
  unsigned version = 0;
  std::function<pellix::Status(DB&)> apply;  // may be empty
};
// A step body that runs `sql` as one batch.
[[nodiscard]] std::function<pellix::Status(DB&)> ExecSQL(std::string sql);

// Required: none (each member says what its absence means).
struct MigrateOptions {
  pellix::logger::LoggerPtr logger;  // Discard() when null
  // How a retry waits; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Validates the schema (versions 1, 2, 3 ... in order) and applies the steps above the
// file's user_version. A file at a newer version is used as it is, with a warning.
[[nodiscard]] pellix::Status Migrate(DB& db, const std::filesystem::path& path, const std::vector<Step>& schema,
                                     const MigrateOptions& options = {});

// The error of a failed SQLite call: what failed, SQLite's message and result code, with
// kBusy or kLocked as its identity when the result is one of those.
[[nodiscard]] pellix::Error SqliteError(sqlite3* db, int rc, std::string_view what);

// Whether the table has the column; false for an unknown table.
[[nodiscard]] pellix::Result<bool> ColumnExists(DB& db, std::string_view table, std::string_view column);

// The index of a path's migration lock (low 8 bits of the CRC-32 of its bytes).
[[nodiscard]] unsigned LockIndex(std::string_view path);

}  // namespace tavix::safesqlite
