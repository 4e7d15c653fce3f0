#include "pkg/safesqlite/safesqlite.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tavix::safesqlite {

namespace {

pellix::Result<std::uint64_t> StatFS(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return pellix::Failf("statfs {}: {}", dir.string(), std::strerror(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A prepared statement, finalized on every way out.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

std::array<std::mutex, 256>& PathLocks() {
  static std::array<std::mutex, 256> locks;
  return locks;
}

}  // namespace

pellix::Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string text = fmt::format("{}: {} (SQLite result {})", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
      return pellix::Error(kBusy, std::move(text));
    case SQLITE_LOCKED:
      return pellix::Error(kLocked, std::move(text));
    default:
      return pellix::Error(std::move(text));
  }
}

Option WithWAL() {
  return [](Config& c) { c.journal_mode = "WAL"; };
}
Option WithBusyTimeout(int ms) {
  return [ms](Config& c) { c.busy_timeout_ms = ms; };
}
Option WithMinFree(std::uint64_t bytes) {
  return [bytes](Config& c) { c.min_free = bytes; };
}
Option WithFreeSpaceProbe(std::function<pellix::Result<std::uint64_t>(const std::filesystem::path&)> probe) {
  return [probe = std::move(probe)](Config& c) { c.free_space = probe; };
}

DB::~DB() { sqlite3_close_v2(db_); }

pellix::Status DB::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) return pellix::Fail(SqliteError(db_, rc, "exec"));
  return pellix::Ok();
}

pellix::Result<std::int64_t> DB::QueryInt(std::string_view sql, const std::vector<std::string>& params) {
  Stmt st;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) return pellix::Fail(SqliteError(db_, rc, "prepare"));
  for (std::size_t i = 0; i < params.size(); ++i) {
    rc = sqlite3_bind_text(st.s, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                           SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return pellix::Fail(SqliteError(db_, rc, "bind"));
  }
  rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(st.s, 0));
  if (rc == SQLITE_DONE) return pellix::Failf("query returned no row");
  return pellix::Fail(SqliteError(db_, rc, "step"));
}

pellix::Result<Statement> Statement::Prepare(DB& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return pellix::Fail(SqliteError(db.handle(), rc, "prepare"));
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_err_(std::move(other.bind_err_)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_->handle(), rc, "bind");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_->handle(), rc, "bind");
  return *this;
}

Statement& Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_->handle(), rc, "bind");
  return *this;
}

pellix::Result<bool> Statement::Step() {
  if (bind_err_) return pellix::Fail(*bind_err_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return pellix::Fail(SqliteError(db_->handle(), rc, "step"));
}

pellix::Status Statement::Run() {
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return pellix::Ok();
  }
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
std::string Statement::Text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

pellix::Status InTransaction(DB& db, const std::function<pellix::Status()>& fn) {
  PX_TRY(db.Exec("BEGIN IMMEDIATE"));
  auto st = fn();
  if (st) st = db.Exec("COMMIT");
  if (!st) (void)db.Exec("ROLLBACK");  // nothing of a failed transaction stays
  return st;
}

pellix::Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path, const std::vector<Option>& options) {
  Config cfg;
  for (const auto& o : options) o(cfg);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto free = cfg.free_space ? cfg.free_space(dir) : StatFS(dir);
  if (!free) return pellix::Fail(free.error());
  if (*free < cfg.min_free) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(kNoSpace), "insufficient space at {}: require {} bytes, have {}",
                                      dir.string(), cfg.min_free, *free));
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto db = std::make_unique<DB>(handle);  // closes the handle on every way out
  if (rc != SQLITE_OK) return pellix::Fail(SqliteError(handle, rc, "open " + path.string()));
  if (cfg.busy_timeout_ms) sqlite3_busy_timeout(handle, *cfg.busy_timeout_ms);
  // Pragma values cannot be bound; only plain words pass.
  auto safe = [](const std::string& v) {
    return v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") == std::string::npos;
  };
  if (!cfg.journal_mode.empty()) {
    if (!safe(cfg.journal_mode)) return pellix::Failf("invalid journal mode {}", cfg.journal_mode);
    PX_TRY(db->Exec("PRAGMA journal_mode = " + cfg.journal_mode));
  }
  if (!cfg.sync_mode.empty()) {
    if (!safe(cfg.sync_mode)) return pellix::Failf("invalid synchronous setting {}", cfg.sync_mode);
    PX_TRY(db->Exec("PRAGMA synchronous = " + cfg.sync_mode));
  }
  return db;
}

std::function<pellix::Status(DB&)> ExecSQL(std::string sql) {
  return [sql = std::move(sql)](DB& db) { return db.Exec(sql); };
}

unsigned LockIndex(std::string_view path) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : path) crc = kTable[(crc ^ ch) & 0xff] ^ (crc >> 8);
  return (crc ^ 0xFFFFFFFFu) & 0xff;
}

namespace {

pellix::Status ApplyOnce(DB& db, const Step& step) {
  PX_TRY(db.Exec("BEGIN"));
  auto body = [&]() -> pellix::Status {
    if (step.apply) PX_TRY(step.apply(db));
    if (auto st = db.Exec(fmt::format("PRAGMA user_version = {}", step.version)); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "set user_version to {}", step.version));
    }
    return db.Exec("COMMIT");
  }();
  if (!body) {
    (void)db.Exec("ROLLBACK");  // nothing of the step stays; the failure is what counts
  }
  return body;
}

}  // namespace

pellix::Status Migrate(DB& db, const std::filesystem::path& path, const std::vector<Step>& schema,
                       const MigrateOptions& options) {
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema[i].version != i + 1) {
      return pellix::Fail(pellix::Wrap(pellix::Errorf("step has version {}, want {}", schema[i].version, i + 1),
                                       "invalid schema"));
    }
  }
  const auto logger = options.logger ? options.logger : pellix::logger::Discard();
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::lock_guard lock(PathLocks()[LockIndex(path.string())]);

  PX_ASSIGN_OR_RETURN(std::int64_t current, db.QueryInt("PRAGMA user_version"));
  const unsigned target = schema.empty() ? 0 : schema.back().version;
  if (current == target) return pellix::Ok();
  if (current > target) {
    logger->Warn("safesqlite: path \"{}\" is at schema version {}, newer than supported {}, opening anyway",
                 path.string(), current, target);
    return pellix::Ok();
  }
  for (const auto& step : schema) {
    if (step.version <= current) continue;
    constexpr int kAttempts = 4;
    for (int attempt = 0;; ++attempt) {
      auto st = ApplyOnce(db, step);
      if (st) break;
      bool retry = (pellix::Is(st.error(), kBusy) || pellix::Is(st.error(), kLocked)) && attempt + 1 < kAttempts;
      if (!retry) return pellix::Fail(pellix::Wrapf(st.error(), "apply step {}", step.version));
      sleep(std::chrono::milliseconds{250} * (1 << attempt));
    }
  }
  return pellix::Ok();
}

pellix::Result<bool> ColumnExists(DB& db, std::string_view table, std::string_view column) {
  auto n = db.QueryInt("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                       {std::string(table), std::string(column)});
  if (!n) return pellix::Fail(pellix::Wrapf(n.error(), "inspect {}.{}", table, column));
  return *n > 0;
}

}  // namespace tavix::safesqlite
