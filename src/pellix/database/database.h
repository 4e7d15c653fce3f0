// PostgreSQL access: a pool of connections, statements with bound parameters,
// explicit transactions with savepoints, and rows read without libpqxx in sight.
//
//   PX_ASSIGN_OR_RETURN(auto svc, database::Open({.dsn = dsn, .logger = log}));
//   PX_ASSIGN_OR_RETURN(auto tx, svc->Begin(ctx));
//   PX_ASSIGN_OR_RETURN(auto rows, tx.Query("SELECT id FROM users WHERE name = $1", name));
//   PX_TRY(tx.Commit());                  // a Tx that is not committed rolls back
//
// Every value reaches the server as a bound parameter; statements are never built
// from values. Every connection runs with TimeZone=UTC. libpqxx exceptions never
// leave this package: they become pellix::Error values that keep the SQLSTATE
// (a ServerError detail; SqlState(err)) and carry a sentinel for the states callers commonly branch on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::database {

// Failures of this package.
inline constexpr Sentinel kUnsupportedDialect{"Unsupported Dialect", Kind::kInvalid};
inline constexpr Sentinel kMissingConnectionInstance{"Missing Connection Instance", Kind::kInternal};
inline constexpr Sentinel kResourceNotFound{"Resource Not Found", Kind::kNotFound};
inline constexpr Sentinel kClosed{"database service closed", Kind::kUnavailable};
inline constexpr Sentinel kTxDone{"transaction already committed or rolled back", Kind::kInternal};
// Server states callers branch on (the full SQLSTATE stays available through SqlState).
// Kinds: a broken connection is unavailable; a duplicate, a key still referenced, a
// serialization failure or a deadlock is a conflict (the state did not allow it now);
// a NULL, a value that fails a check or text the database cannot hold is invalid input.
inline constexpr Sentinel kConnectionFailure{"database connection failure", Kind::kUnavailable}; // class 08, broken connection
inline constexpr Sentinel kUniqueViolation{"unique violation", Kind::kConflict}; // 23505
inline constexpr Sentinel kForeignKeyViolation{"foreign key violation", Kind::kConflict}; // 23503
inline constexpr Sentinel kNotNullViolation{"not null violation", Kind::kInvalid}; // 23502
inline constexpr Sentinel kCheckViolation{"check violation", Kind::kInvalid}; // 23514
// 22021: text that is not UTF-8. A parameter holding a NUL byte fails with it too, before
// it is sent (the server would read the text only up to the NUL).
inline constexpr Sentinel kCharacterNotInRepertoire{"character not in repertoire", Kind::kInvalid};
// 22P05: a character the column's type cannot keep (\u0000 in a jsonb text).
inline constexpr Sentinel kUntranslatableCharacter{"untranslatable character", Kind::kInvalid};
inline constexpr Sentinel kSerializationFailure{"serialization failure", Kind::kConflict}; // 40001
inline constexpr Sentinel kDeadlockDetected{"deadlock detected", Kind::kConflict}; // 40P01
inline constexpr Sentinel kQueryCanceled{"query canceled", Kind::kCanceled}; // 57014
inline constexpr Sentinel kUndefinedTable{"undefined table", Kind::kInternal}; // 42P01

// The detail every server error carries: DetailOf<ServerError>(err)->sqlstate.
struct ServerError {
  std::string sqlstate;  // five characters, "23505"
};

// The five-character SQLSTATE of a server error anywhere in the chain, or "".
[[nodiscard]] std::string SqlState(const Error& err);

// Whether a text column can hold the bytes as they are: valid UTF-8 (the database's
// encoding) with no NUL byte. A store tests keys that come from outside with it before it
// looks them up, so that such a key is simply absent (or refused as bad input) instead of
// failing in the server.
[[nodiscard]] bool ValidText(std::string_view text);
// The texts of `list` that a text column can hold (ValidText), in their order: a filter
// by such a list matches only what the kept texts match.
template <typename Range>
[[nodiscard]] std::vector<std::string> ValidTexts(const Range& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    if (ValidText(t)) out.emplace_back(t);
  }
  return out;
}

using Bytes = std::vector<std::byte>;

// One bound parameter, sent in PostgreSQL's text form. Lists become array literals,
// so `WHERE id = ANY($1)` takes a std::vector; bytes travel as bytea hex.
class Param {
 public:
  Param(std::nullptr_t) {}                        // NOLINT: NULL
  Param(std::nullopt_t) {}                        // NOLINT: NULL
  Param(bool v) : text_(v ? "t" : "f") {}         // NOLINT
  Param(int v) : text_(std::to_string(v)) {}      // NOLINT
  Param(unsigned v) : text_(std::to_string(v)) {}  // NOLINT
  Param(long v) : text_(std::to_string(v)) {}     // NOLINT
  Param(unsigned long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(long long v) : text_(std::to_string(v)) {}      // NOLINT
  Param(unsigned long long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(double v);                                // NOLINT
  Param(std::string v) : text_(std::move(v)) {}   // NOLINT
  Param(std::string_view v) : text_(std::string(v)) {}  // NOLINT
  Param(const char* v) : text_(v ? std::optional<std::string>(v) : std::nullopt) {}  // NOLINT
  Param(const Bytes& v);                          // NOLINT: bytea
  Param(std::chrono::system_clock::time_point v);  // NOLINT: timestamptz, UTC
  Param(const std::vector<std::string>& v);        // NOLINT: text[]
  Param(const std::vector<std::int64_t>& v);       // NOLINT: bigint[]
  template <typename T>
  Param(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Param(*v);
  }

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

class Row;

// The result of one statement. Cheap to copy (shared); rows and fields taken from it
// share it too, so they stay valid on their own.
class Rows {
 public:
  struct Impl;
  Rows();
  explicit Rows(std::shared_ptr<const Impl> impl);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t row) const;
  std::size_t columns() const;
  std::string_view ColumnName(std::size_t col) const;
  // Rows written by INSERT/UPDATE/DELETE.
  std::int64_t affected() const;

  class Iterator {
   public:
    Row operator*() const;
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    const Rows* rows_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// One value of a row.
class Field {
 public:
  bool IsNull() const;
  std::string_view name() const;
  // The value's text form ("" for NULL).
  std::string_view Text() const;
  // Typed reads; a NULL or an unparsable value is an error naming the column.
  [[nodiscard]] Result<std::string> String() const;
  [[nodiscard]] Result<std::int64_t> Int() const;
  [[nodiscard]] Result<double> Double() const;
  [[nodiscard]] Result<bool> Bool() const;
  [[nodiscard]] Result<Bytes> Blob() const;  // bytea

 private:
  friend class Row;
  Field(Rows rows, std::size_t row, std::size_t col) : rows_(std::move(rows)), row_(row), col_(col) {}
  Rows rows_;
  std::size_t row_, col_;
};

class Row {
 public:
  std::size_t size() const;
  Field operator[](std::size_t col) const;
  // The column of that name; kNotFound when the result has none.
  [[nodiscard]] Result<Field> Get(std::string_view column) const;

 private:
  friend class Rows;
  Row(Rows rows, std::size_t row) : rows_(std::move(rows)), row_(row) {}
  Rows rows_;
  std::size_t row_;
};

// Something that runs statements: a pooled connection or a transaction. A statement
// stops when the context it runs under is cancelled or passes its deadline.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement with its parameters ($1, $2, ...).
  [[nodiscard]] virtual Result<Rows> Exec(std::string_view sql, std::span<const Param> params) = 0;
  // Runs a script of several statements without parameters (migrations, staging).
  [[nodiscard]] virtual Status ExecScript(std::string_view sql) = 0;

  template <typename... Args>
  [[nodiscard]] Result<Rows> Query(std::string_view sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return Exec(sql, {});
    } else {
      const Param params[] = {Param(args)...};
      return Exec(sql, params);
    }
  }
  // The first row, or kResourceNotFound.
  template <typename... Args>
  [[nodiscard]] Result<Rows> QueryOne(std::string_view sql, const Args&... args) {
    auto rows = Query(sql, args...);
    if (rows && rows->empty()) return Fail(kResourceNotFound);
    return rows;
  }
  // The first row, or nullopt when there is none.
  template <typename... Args>
  [[nodiscard]] Result<std::optional<Row>> QueryRow(std::string_view sql, const Args&... args) {
    PX_ASSIGN_OR_RETURN(auto rows, Query(sql, args...));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(rows[0]);
  }
};

class Pool;
class Tx;

// A connection taken from the pool; it goes back when the Conn is destroyed.
// Statements are bound to the Context given at Acquire: cancelling it cancels the
// running statement.
class Conn final : public Querier {
 public:
  struct Slot;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  [[nodiscard]] Result<Rows> Exec(std::string_view sql, std::span<const Param> params) override;
  [[nodiscard]] Status ExecScript(std::string_view sql) override;
  // Starts a transaction that owns this connection until it ends.
  [[nodiscard]] Result<Tx> Begin() &&;

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, Context ctx);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  Context ctx_;
};

// A transaction: Commit makes it durable; destroying it without Commit (or calling
// Rollback) rolls it back. Savepoints nest inside it.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  [[nodiscard]] Result<Rows> Exec(std::string_view sql, std::span<const Param> params) override;
  [[nodiscard]] Status ExecScript(std::string_view sql) override;
  [[nodiscard]] Status Commit();
  [[nodiscard]] Status Rollback();

  // A savepoint: Release keeps what was done since it; destroying it unreleased
  // (or Rollback) undoes that work and leaves the transaction usable.
  class Savepoint {
   public:
    Savepoint(Savepoint&&) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    [[nodiscard]] Status Release();
    [[nodiscard]] Status Rollback();

   private:
    friend class Tx;
    Savepoint(Tx* tx, std::string name) : tx_(tx), name_(std::move(name)) {}
    Tx* tx_;
    std::string name_;
  };
  [[nodiscard]] Result<Savepoint> BeginSavepoint();

 private:
  friend class Conn;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  std::optional<Conn> conn_;
  int savepoints_ = 0;
};

// Statement observer: the database's own messages (failed statements, slow ones).
// Installed with Service::SetLogAdapter.
class LogAdapter {
 public:
  virtual ~LogAdapter() = default;
  // Called after each statement with its text, duration, affected/returned rows
  // and failure (null when it succeeded).
  virtual void Trace(std::string_view sql, std::chrono::steady_clock::duration elapsed, std::int64_t rows,
                     const Error* err) = 0;
};

// Connection settings as the configuration gives them.
struct Settings {
  std::string dialect = "postgres";
  std::string hostname;
  int port = 5432;
  std::string username;
  std::string password;
  std::string database;
  std::string change_channel;  // Options::change_channel
  // Builds a libpq connection string with each value quoted ('' and \ escaped).
  std::string Dsn() const;
};

// Required: none (each member says what its absence means).
struct Options {
  std::string dsn;                 // a libpq connection string; empty: libpq's defaults
  logger::LoggerPtr logger;        // the "database" topic; Discard() when null
  int max_open_conns = 10;         // 0: unlimited
  int max_idle_conns = 2;
  std::chrono::milliseconds connect_timeout{10'000};
  // A notification channel whose messages announce changes of the data (triggers send
  // them); empty: none is watched. See Service::Changes.
  std::string change_channel;
};

// What the service heard of changes on its change channel.
struct ChangeState {
  // The service's own listening session is connected and listening: changes made
  // anywhere reach it. While it is not, nothing heard can be trusted.
  bool live = false;
  // Moves on whenever the listening session starts or stops listening.
  std::uint64_t epoch = 0;
  // Moves on with every change heard: by the listening session (changes of any client,
  // a moment after they commit) and by the pooled connections (changes this service
  // made itself, before the statement or commit that made them returns).
  std::uint64_t changes = 0;
  bool operator==(const ChangeState&) const = default;
};

// The pool and the entry to the database.
class Service {
 public:
  virtual ~Service() = default;

  // Opens connections with bounded retries (0.5 s first wait, ×1.5, ±50 % jitter,
  // 6 attempts); logs "Connection establishing failed." and returns the error when
  // all fail.
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  // Closes idle connections and refuses new acquisitions; busy ones close when returned.
  virtual void Stop() = 0;

  virtual void SetMaxOpenConns(int n) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  struct Stats {
    int open = 0;
    int idle = 0;
    int in_use = 0;
    int max_open = 0;
    int max_idle = 0;
  };
  virtual Stats GetStats() const = 0;

  // Waits for a free connection (or the right to open one) until ctx ends.
  [[nodiscard]] virtual Result<Conn> Acquire(const Context& ctx) = 0;
  // Acquire followed by BEGIN.
  [[nodiscard]] virtual Result<Tx> Begin(const Context& ctx) = 0;
  // Runs fn in a transaction: commits when it succeeds, rolls back when it fails.
  [[nodiscard]] virtual Status WithTx(const Context& ctx, const std::function<Status(Tx&)>& fn) = 0;

  // One statement on a pooled connection, outside any transaction.
  template <typename... Args>
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view sql, const Args&... args) {
    PX_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
    return conn.Query(sql, args...);
  }
  template <typename... Args>
  [[nodiscard]] Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Args&... args) {
    PX_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
    return conn.QueryRow(sql, args...);
  }

  // The changes heard on Options::change_channel; never live without a channel.
  [[nodiscard]] virtual ChangeState Changes() const = 0;

  // Replaces the statement observer (null removes it).
  virtual void SetLogAdapter(std::shared_ptr<LogAdapter> adapter) = 0;
  virtual const logger::LoggerPtr& Logger() const = 0;
};

// A service over the pool described by options; nothing is connected before Start.
[[nodiscard]] std::shared_ptr<Service> New(Options options);

// The service for a dialect: only "postgres" is known; others fail with kUnsupportedDialect.
[[nodiscard]] Result<std::shared_ptr<Service>> GetDatabaseService(const Settings& settings, logger::LoggerPtr logger);

// New followed by Start.
[[nodiscard]] Result<std::shared_ptr<Service>> Open(Options options, const Context& ctx = Context::Background());

}  // namespace pellix::database
