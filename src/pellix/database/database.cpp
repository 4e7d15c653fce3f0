/*
 * Implements the PostgreSQL service on libpqxx: a connection pool, the connections and
 * transactions it lends, and the conversion of parameters, rows and errors. A caller acquires a
 * Conn, or a Tx built on one; their statements pass through Run, which ties them to the context
 * and turns libpqxx exceptions into Errors. Destroying a Conn hands its slot to Pool::Release, and
 * destroying an open Tx rolls back first. Lent connections share ownership of the pool, so it
 * outlives them. With a change channel set, pooled connections and a background session feed one
 * change counter.
 */
#include "pellix/database/database.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <random>
#include <thread>

#include <fmt/chrono.h>

#include "pellix/clock/utc.h"
#include "pellix/strconv/strconv.h"
#include "pellix/thread/name.h"

namespace pellix::database {

// ---- errors ---------------------------------------------------------------

namespace {

constexpr std::string_view kStateMarker = " (SQLSTATE ";

// Maps a five-character SQLSTATE to the error callers test for with Is. Class 08 is matched by its
// prefix, so 08006 and 08003 both become kConnectionFailure; a state without an entry gives null
// and the error keeps only its text and detail.
const Sentinel* SentinelFor(std::string_view state) {
  if (state == "23505") return &kUniqueViolation;
  if (state == "23503") return &kForeignKeyViolation;
  if (state == "23502") return &kNotNullViolation;
  if (state == "23514") return &kCheckViolation;
  if (state == "22021") return &kCharacterNotInRepertoire;
  if (state == "22P05") return &kUntranslatableCharacter;
  if (state == "40001") return &kSerializationFailure;
  if (state == "40P01") return &kDeadlockDetected;
  if (state == "57014") return &kQueryCanceled;
  if (state == "42P01") return &kUndefinedTable;
  if (state.starts_with("08")) return &kConnectionFailure;
  return nullptr;
}

// Strips the server's line end and severity prefix: "ERROR:  deadlock detected\n" becomes
// "deadlock detected".
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with("ERROR:  ")) text.remove_prefix(8);
  return std::string(text);
}

// Turns a libpqxx exception into an Error. A server error carries its state twice, in the text as
// "... (SQLSTATE 23505)" and as a ServerError detail that SqlState reads back. A broken connection
// has no state but still maps to kConnectionFailure, which Run relies on to retire the slot.
Error FromException(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    const std::string& state = sql->sqlstate();
    std::string text = Trimmed(sql->what());
    if (!state.empty()) text += std::string(kStateMarker) + state + ")";
    Error err = SentinelFor(state) != nullptr ? Error(*SentinelFor(state), std::move(text)) : Error(std::move(text));
    if (state.empty()) return err;
    return WithDetail(std::move(err), ServerError{state});
  }
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    return Error(kConnectionFailure, Trimmed(e.what()));
  }
  return Error(Trimmed(e.what()));
}

}  // namespace

// Empty when the error did not come from the server with a state, for example a lost connection.
std::string SqlState(const Error& err) {
  const ServerError* server = DetailOf<ServerError>(err);
  return server != nullptr ? server->sqlstate : std::string();
}

// NUL is valid UTF-8, but PostgreSQL text cannot hold it, hence the separate test.
bool ValidText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && strconv::ValidUTF8(text);
}

// ---- parameters -----------------------------------------------------------

namespace {

// Quotes every element, so that commas, braces, an empty string or the word NULL stay plain text
// inside an array literal. Quotes and backslashes are escaped: a"b becomes "a\"b".
std::string ArrayElement(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Param::Param(double v) : text_(fmt::format("{}", v)) {}

// Writes the hex form of bytea, two digits a byte, high half first: the bytes 01 ff become \x01ff.
Param::Param(const Bytes& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "\\x";
  s.reserve(2 + v.size() * 2);
  for (std::byte b : v) {
    s += kHex[std::to_integer<unsigned>(b) >> 4];
    s += kHex[std::to_integer<unsigned>(b) & 0xf];
  }
  text_ = std::move(s);
}

Param::Param(std::chrono::system_clock::time_point v) {
  // Floor, not truncation, keeps the fraction positive before 1970: a quarter second before the
  // epoch gives second -1 and 750000 microseconds, written as 23:59:59.750000. Anything finer than
  // a microsecond is dropped.
  auto secs = std::chrono::floor<std::chrono::seconds>(v);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(v - secs).count();
  text_ = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", pellix::clock::UtcTm(secs), micros);
}

Param::Param(const std::vector<std::string>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + ArrayElement(v[i]);
  text_ = s + "}";
}

// The outer doubled braces print as literal ones, so 1, 2 gives {1,2} and an empty list gives {}.
Param::Param(const std::vector<std::int64_t>& v) : text_(fmt::format("{{{}}}", fmt::join(v, ","))) {}

// ---- rows -----------------------------------------------------------------

struct Rows::Impl {
  pqxx::result result;
};

// An empty result is allocated even here, so the accessors can use impl_ without a null test.
Rows::Rows() : impl_(std::make_shared<Impl>()) {}
Rows::Rows(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Row Rows::operator[](std::size_t row) const { return Row(*this, row); }
Row Rows::Iterator::operator*() const { return (*rows_)[i_]; }
std::size_t Rows::size() const { return impl_->result.size(); }
std::size_t Rows::columns() const { return static_cast<std::size_t>(impl_->result.columns()); }
std::string_view Rows::ColumnName(std::size_t col) const {
  return impl_->result.column_name(static_cast<pqxx::row::size_type>(col));
}
std::int64_t Rows::affected() const { return impl_->result.affected_rows(); }

std::size_t Row::size() const { return rows_.columns(); }
Field Row::operator[](std::size_t col) const { return Field(rows_, row_, col); }
// Compares names exactly, from left to right. When a join returns two columns of the same name,
// the first one wins; the other can be reached by index.
Result<Field> Row::Get(std::string_view column) const {
  for (std::size_t c = 0; c < rows_.columns(); ++c) {
    if (rows_.ColumnName(c) == column) return Field(rows_, row_, c);
  }
  return Fail(Error(kNotFound, fmt::format("column {}: not found", column)));
}

namespace {
const pqxx::field PqField(const Rows& rows, std::size_t row, std::size_t col) {
  return rows.impl().result[static_cast<pqxx::result::size_type>(row)][static_cast<pqxx::row::size_type>(col)];
}
}  // namespace

bool Field::IsNull() const { return PqField(rows_, row_, col_).is_null(); }
std::string_view Field::name() const { return rows_.ColumnName(col_); }
// The view points into the result's memory, not into the local field, so it lasts as long as a
// Rows that shares this result. NULL also reads as empty text; only IsNull tells the two apart.
std::string_view Field::Text() const {
  auto f = PqField(rows_, row_, col_);
  return std::string_view(f.c_str(), f.size());
}

Result<std::string> Field::String() const {
  if (IsNull()) return Failf("column {}: NULL", name());
  return std::string(Text());
}

Result<std::int64_t> Field::Int() const {
  if (IsNull()) return Failf("column {}: NULL", name());
  std::string_view t = Text();
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "12.5" stops at the dot and is refused, as is a number too
  // large for 64 bits.
  if (ec != std::errc() || p != t.data() + t.size()) return Failf("column {}: not an integer: {}", name(), t);
  return v;
}

Result<double> Field::Double() const {
  if (IsNull()) return Failf("column {}: NULL", name());
  try {
    return PqField(rows_, row_, col_).as<double>();
  } catch (const std::exception& e) {
    return Failf("column {}: {}", name(), e.what());
  }
}

// The server sends t and f; the long words cover values that a query has cast to text.
Result<bool> Field::Bool() const {
  if (IsNull()) return Failf("column {}: NULL", name());
  std::string_view t = Text();
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  return Failf("column {}: not a boolean: {}", name(), t);
}

// The server's escaped text is decoded by binarystring, and the bytes are copied out, so the
// returned blob does not depend on the rows.
Result<Bytes> Field::Blob() const {
  if (IsNull()) return Failf("column {}: NULL", name());
  try {
    pqxx::binarystring b(PqField(rows_, row_, col_));
    const auto* data = reinterpret_cast<const std::byte*>(b.data());
    return Bytes(data, data + b.size());
  } catch (const std::exception& e) {
    return Failf("column {}: {}", name(), e.what());
  }
}

// ---- settings -------------------------------------------------------------

std::string Settings::Dsn() const {
  auto quote = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  // Quoting lets values contain spaces, quotes and backslashes without ending the setting early:
  // the name o'neil is written as 'o\'neil'. The port is a number and needs none.
  std::string dsn = fmt::format("host={} port={} dbname={} user={}", quote(hostname), port, quote(database),
                                quote(username));
  if (!password.empty()) dsn += " password=" + quote(password);
  return dsn + " sslmode=disable";
}

// ---- pool -----------------------------------------------------------------

namespace {

// Counts the notifications of one channel on one connection.
class ChangeReceiver final : public pqxx::notification_receiver {
 public:
  ChangeReceiver(pqxx::connection_base& conn, const std::string& channel, std::atomic<std::uint64_t>& changes)
      : pqxx::notification_receiver(conn, channel), changes_(changes) {}
  // The sender's process id is ignored, so a notification counts whether it came from this
  // connection or another.
  void operator()(const std::string&, int) override { changes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t>& changes_;
};

}  // namespace

struct Conn::Slot {
  // Declared before watch because members are destroyed in reverse order: the receiver must
  // unregister while its connection still exists.
  std::unique_ptr<pqxx::connection> conn;
  // Listens on the change channel, so that a change this connection makes itself is
  // counted as soon as its statement returns. Goes before the connection.
  std::unique_ptr<ChangeReceiver> watch;
  bool broken = false;  // the connection failed under a statement: never reused
};

namespace {

// Spreads a delay over 0.5 to 1.5 times its base, so that processes which lost the database
// together do not all return at once: 500 ms becomes something between 250 and 750 ms.
std::chrono::milliseconds Jittered(std::chrono::milliseconds base) {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto rng_held = std::make_unique<std::mt19937>(std::random_device{}());
  std::mt19937& rng = *rng_held;
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  return std::chrono::milliseconds(static_cast<long>(base.count() * spread(rng)));
}

}  // namespace

// Lends connections under one count, open_, which covers idle slots, lent slots and those still
// connecting. Each increment must be paired with one decrement, when the slot is dropped or its
// connect fails. It must be owned by a shared_ptr, since Acquire passes shared_from_this to the
// Conn it returns.
class Pool final : public Service, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Options o) : opts_(std::move(o)) {
    if (!opts_.logger) opts_.logger = logger::Discard();
    max_open_ = opts_.max_open_conns;
    max_idle_ = opts_.max_idle_conns;
  }
  // Joins the watcher before any member it uses is destroyed.
  ~Pool() override { Stop(); }

  // Makes up to six attempts. The delays between them grow by half, from a base of 500 ms through
  // 750, 1125 and 1687 to 2530 ms, each jittered. If the context ends during a delay, its error is
  // returned instead of the last connect error.
  Status Start(const Context& ctx) override {
    auto wait = std::chrono::milliseconds(500);
    Error last("no attempt");
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (attempt > 0) {
        if (!ctx.SleepFor(Jittered(wait))) return Fail(ctx.Err());
        wait = std::min(std::chrono::milliseconds(60'000), wait * 3 / 2);
      }
      auto slot = Connect();
      if (slot) {
        {
          std::lock_guard lock(mu_);
          // Counted before Release, which takes it off again if the slot cannot be kept, for
          // example with no idle connections allowed.
          ++open_;
        }
        Release(std::move(*slot), true);
        opts_.logger->Info("Connected");
        if (!opts_.change_channel.empty() && !watcher_.joinable()) {
          watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
          pellix::thread::SetName(watcher_, "db-notify");
        }
        return Ok();
      }
      last = std::move(slot).error();
    }
    opts_.logger->Error("Connection establishing failed.");
    return Fail(Error(kMissingConnectionInstance, last.message()));
  }

  // Closes the idle connections and turns waiters away with kClosed, without waiting for lent
  // connections: those are closed when Release sees closed_. A second call finds nothing left to
  // do. The idle slots are moved to a local first, so closing them happens outside the lock.
  void Stop() override {
    std::deque<std::unique_ptr<Conn::Slot>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }

  // Zero, or a negative number, means no limit. Nothing is closed here when the limit drops;
  // Release does that as connections return. With 8 lent and a new limit of 5, the first 3
  // returned are closed.
  void SetMaxOpenConns(int n) override {
    {
      std::lock_guard lock(mu_);
      max_open_ = std::max(0, n);
      if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    }
    cv_.notify_all();
  }

  void SetMaxIdleConns(int n) override {
    std::deque<std::unique_ptr<Conn::Slot>> surplus;
    {
      std::lock_guard lock(mu_);
      max_idle_ = std::max(0, n);
      if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
      // Takes the most recently returned slots first, since Release appends at the back and
      // Acquire takes from the front. They are closed after the lock is released, and each frees a
      // place a waiter may use.
      while (static_cast<int>(idle_.size()) > max_idle_) {
        surplus.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --open_;
      }
    }
    cv_.notify_all();
  }

  Stats GetStats() const override {
    std::lock_guard lock(mu_);
    int idle = static_cast<int>(idle_.size());
    // The in_use figure includes connections that Acquire is still opening.
    return {.open = open_, .idle = idle, .in_use = open_ - idle, .max_open = max_open_, .max_idle = max_idle_};
  }

  // Tries an idle connection, then a new one if the limit allows, else waits and starts over. The
  // context is checked on every round, so a done context gets its own error even when a connection
  // is free.
  Result<Conn> Acquire(const Context& ctx) override {
    std::unique_lock lock(mu_);
    while (true) {
      PX_TRY(ctx.Check());
      if (closed_) return Fail(kClosed);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.front());
        // The slot stays counted in open_ while it is tested outside the lock, so no other caller
        // can take its place. Only a connection found closed gives the place up.
        idle_.pop_front();
        lock.unlock();
        if (slot->conn->is_open()) return Conn(shared_from_this(), std::move(slot), ctx);
        lock.lock();
        --open_;
        continue;
      }
      if (max_open_ == 0 || open_ < max_open_) {
        // The place is taken before the lock is released. Connecting may take seconds, and without
        // this several callers could pass the limit test together and open too many.
        ++open_;
        lock.unlock();
        auto slot = Connect();
        if (!slot) {
          Forget();
          return Fail(std::move(slot).error());
        }
        return Conn(shared_from_this(), std::move(*slot), ctx);
      }
      // Wake on a returned connection, a cancellation or the deadline.
      Wait(ctx, cv_, lock, [this] { return closed_ || !idle_.empty() || max_open_ == 0 || open_ < max_open_; });
    }
  }

  Result<Tx> Begin(const Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
    return std::move(conn).Begin();
  }

  Status WithTx(const Context& ctx, const std::function<Status(Tx&)>& fn) override {
    PX_ASSIGN_OR_RETURN(auto tx, Begin(ctx));
    // An error returned here leaves tx uncommitted, and its destructor rolls back. An exception
    // from fn has the same effect.
    PX_TRY(fn(tx));
    return tx.Commit();
  }

  void SetLogAdapter(std::shared_ptr<LogAdapter> adapter) override {
    std::lock_guard lock(mu_);
    adapter_ = std::move(adapter);
  }
  std::shared_ptr<LogAdapter> adapter() const {
    // Returns a shared copy, so an adapter replaced during a Trace call lives until that call
    // returns.
    std::lock_guard lock(mu_);
    return adapter_;
  }

  const logger::LoggerPtr& Logger() const override { return opts_.logger; }

  // Read by every cached read of every request: no lock of its own.
  ChangeState Changes() const override {
    const std::uint64_t session = session_.load(std::memory_order_acquire);
    // One atomic holds both the flag and the epoch, so they are read as a pair: 7 is live in epoch
    // 3, and 8 is not live in epoch 4.
    return {.live = (session & 1) != 0, .epoch = session >> 1, .changes = changes_.load(std::memory_order_acquire)};
  }

  // Gives a connection back: kept idle while there is room, else closed.
  void Release(std::unique_ptr<Conn::Slot> slot, bool healthy) {
    {
      std::lock_guard lock(mu_);
      // The healthy flag is only the caller's word; the slot's own state is checked too. A slot
      // that is not kept is closed when the parameter is destroyed, after the lock is released.
      if (healthy && !closed_ && !slot->broken && slot->conn->is_open() && static_cast<int>(idle_.size()) < max_idle_ &&
          (max_open_ == 0 || open_ <= max_open_)) {
        idle_.push_back(std::move(slot));
      } else {
        --open_;
      }
    }
    cv_.notify_one();
  }

 private:
  // Gives back the place Acquire took for a connection that could not be opened, and wakes a
  // waiter who may try in its turn.
  void Forget() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  Result<std::unique_ptr<Conn::Slot>> Connect() {
    try {
      std::string dsn = opts_.dsn;
      // Whole seconds, rounded down but at least one: 2500 gives 2 and 400 gives 1. libpq reads 0
      // as no limit. Appending this way requires a DSN in key=value form, as Settings::Dsn writes
      // it.
      dsn += fmt::format(" connect_timeout={}", std::max<long>(1, opts_.connect_timeout.count() / 1000));
      auto slot = std::make_unique<Conn::Slot>();
      slot->conn = std::make_unique<pqxx::connection>(dsn);
      {
        // The inner block ends this transaction object before the receiver is set up; libpqxx
        // allows only one at a time on a connection.
        pqxx::nontransaction tx(*slot->conn);
        tx.exec0("SET TimeZone = 'UTC'");
      }
      if (!opts_.change_channel.empty()) {
        slot->watch = std::make_unique<ChangeReceiver>(*slot->conn, opts_.change_channel, changes_);
      }
      return slot;
    } catch (const std::exception& e) {
      return Fail(Wrap(FromException(e), "connect to database"));
    }
  }

  void SetLive(bool live) {
    std::lock_guard lock(watch_mu_);
    const std::uint64_t session = session_.load(std::memory_order_relaxed);
    // A repeated call with the same state leaves the epoch alone. Otherwise it moves by one: from
    // 0, going live stores 3 (epoch 1), and losing the session stores 4 (epoch 2). A reader can
    // thus tell that a gap lay between two looks, even if the change count is the same.
    if (((session & 1) != 0) == live) return;
    session_.store((((session >> 1) + 1) << 1) | (live ? 1 : 0), std::memory_order_release);
  }

  // The listening session: connected, listening, and waiting for notifications until
  // the stop; a lost session is opened again after a second.
  void Watch(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      try {
        pqxx::connection conn(opts_.dsn);
        // Live is set only once the receiver is registered, so that readers do not rely on
        // notifications before they can arrive. This connection is outside the pool and not
        // counted in open_.
        ChangeReceiver receiver(conn, opts_.change_channel, changes_);
        SetLive(true);
        while (!stop.stop_requested()) conn.await_notification(0, 200'000);
        // The wait above returns at least every 200 ms to look at the stop token, which bounds how
        // long Stop has to wait for an idle session.
        SetLive(false);
        return;
      } catch (const std::exception& e) {
        // Tested before SetLive clears the flag: losing a working session is logged once, while
        // failed attempts to reopen it stay quiet.
        if (Changes().live) opts_.logger->Warn("change notifications of {} lost: {}", opts_.change_channel, e.what());
        SetLive(false);
      }
      // The second is slept in ten pieces so that a stop is noticed within about 100 ms.
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  Options opts_;
  mutable std::mutex watch_mu_;
  // The listening session's epoch (moved on each start and stop) above whether it is
  // live (the lowest bit); written under watch_mu_.
  std::atomic<std::uint64_t> session_{0};
  // Tells that something changed, not how often: one notification can be counted by the watcher
  // and again by each pooled connection that receives it. Readers should compare values for
  // equality only.
  std::atomic<std::uint64_t> changes_{0};
  std::jthread watcher_;       // the listening session, with a change channel only
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<Conn::Slot>> idle_;
  int open_ = 0;  // idle plus in use
  int max_open_;
  int max_idle_;
  bool closed_ = false;
  std::shared_ptr<LogAdapter> adapter_;
};

// ---- connections and transactions ----------------------------------------

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, Context ctx)
    : pool_(std::move(pool)), slot_(std::move(slot)), ctx_(std::move(ctx)) {}
// Moving empties the source's slot_, so its destructor gives nothing back.
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The old slot goes back to its own pool, so this has to come before pool_ is overwritten.
    if (slot_) pool_->Release(std::move(slot_), true);
    pool_ = std::move(o.pool_);
    slot_ = std::move(o.slot_);
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}
Conn::~Conn() {
  if (slot_) pool_->Release(std::move(slot_), true);
}

namespace {

// Runs one statement (with parameters) or a script (without), with cancellation
// and the statement observer.
Result<Rows> Run(Pool& pool, Conn::Slot& slot, const Context& ctx, std::string_view sql,
                 std::span<const Param> params, bool script) {
  // A context that is already done stops the statement before anything reaches the server.
  PX_TRY(ctx.Check());
  // A lost connection stays lost: libpqxx would reconnect silently, without the
  // session's settings (the time zone) and outside the transaction in progress.
  if (slot.broken) return Fail(Error(kConnectionFailure, "database connection lost"));
  // Parameters travel as C strings: a NUL would end the text early, and the statement
  // would run on the shorter value.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].text() && params[i].text()->find('\0') != std::string::npos) {
      return Fail(Error(kCharacterNotInRepertoire,
                        fmt::format("invalid byte sequence for encoding \"UTF8\": 0x00 (parameter ${})", i + 1)));
    }
  }
  pqxx::connection& conn = *slot.conn;
  auto started = std::chrono::steady_clock::now();
  Result<Rows> out = Rows();
  {
    // The context's stop (a cancel or its deadline) cancels the statement on the server.
    std::stop_callback cancel(ctx.token(), [&conn] {
      // The callback runs on the thread that requests the stop, where an escaping exception would
      // end the process. Its destructor waits for a running call, so no cancel is issued from here
      // once the enclosing block has been left.
      try {
        conn.cancel_query();
      } catch (...) {
        // The statement then runs to its end; nothing else can be done here.
      }
    });
    try {
      // A nontransaction sends no BEGIN or COMMIT of its own. The transactions here are plain
      // statements sent by Conn::Begin and Tx, and a libpqxx transaction object would interfere
      // with them.
      pqxx::nontransaction tx(conn);
      auto impl = std::make_shared<Rows::Impl>();
      // A script may hold several statements separated by semicolons; the parameterised form
      // accepts just one.
      if (script) {
        impl->result = tx.exec(std::string(sql));
      } else {
        // An empty optional is sent as SQL NULL. The vector must live through the call, because
        // the dynamic parameters refer to its elements.
        std::vector<std::optional<std::string>> values;
        values.reserve(params.size());
        for (const Param& p : params) values.push_back(p.text());
        impl->result = tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
      }
      out = Rows(std::move(impl));
    } catch (const std::exception& e) {
      out = Fail(FromException(e));
      if (Is(out.error(), kConnectionFailure)) slot.broken = true;
    }
  }
  // The notifications that came with the answer: a change this statement (or the
  // commit it was) made is counted before the caller goes on.
  if (slot.watch && !slot.broken) {
    try {
      conn.get_notifs();
    } catch (const std::exception&) {
      slot.broken = true;
    }
  }
  // The server reports a cancelled statement as 57014. The caller gets the context's reason
  // instead, cancel or deadline, with the server's text added. A statement that succeeded keeps
  // its result even if the context ended meanwhile.
  if (!out && ctx.Done()) out = Fail(Wrap(ctx.Err(), out.error().message()));
  if (auto adapter = pool.adapter()) {
    // Reports the affected rows, else the number of rows returned, and -1 for a failure: an UPDATE
    // of three rows gives 3, one that matches nothing gives 0.
    std::int64_t rows = out ? (out->affected() > 0 ? out->affected() : static_cast<std::int64_t>(out->size())) : -1;
    adapter->Trace(sql, std::chrono::steady_clock::now() - started, rows, out ? nullptr : &out.error());
  }
  return out;
}

}  // namespace

Result<Rows> Conn::Exec(std::string_view sql, std::span<const Param> params) {
  if (!slot_) return Fail(kTxDone);
  return Run(*pool_, *slot_, ctx_, sql, params, false);
}

Status Conn::ExecScript(std::string_view sql) {
  if (!slot_) return Fail(kTxDone);
  PX_TRY(Run(*pool_, *slot_, ctx_, sql, {}, true));
  return Ok();
}

// Consumes the connection only on success. If BEGIN fails, the slot stays with this Conn, whose
// destructor returns it.
Result<Tx> Conn::Begin() && {
  PX_TRY(ExecScript("BEGIN"));
  return Tx(std::move(*this));
}

// Moving from an optional leaves it engaged, so the source is reset by hand; otherwise its
// destructor would try to roll back a transaction it no longer owns.
Tx::Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)), savepoints_(o.savepoints_) { o.conn_.reset(); }
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (conn_) (void)Rollback();
    conn_ = std::move(o.conn_);
    o.conn_.reset();
    savepoints_ = o.savepoints_;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Result<Rows> Tx::Exec(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Fail(kTxDone);
  return conn_->Exec(sql, params);
}

Status Tx::ExecScript(std::string_view sql) {
  if (!conn_) return Fail(kTxDone);
  return conn_->ExecScript(sql);
}

// Ends the Tx whatever the result: a later call gets kTxDone. If the context is already done,
// COMMIT is not sent at all; the connection is then closed, and the server discards the
// transaction.
Status Tx::Commit() {
  if (!conn_) return Fail(kTxDone);
  auto st = conn_->ExecScript("COMMIT");
  if (!st) {
    // The server ends the transaction whatever the outcome; a connection in an
    // unknown state is not reused.
    conn_->pool_->Release(std::move(conn_->slot_), false);
  }
  // After a success this returns the connection to the pool. After a failure the slot has already
  // been moved out, and nothing more is released.
  conn_.reset();
  if (!st) return Fail(Wrap(std::move(st).error(), "commit"));
  return Ok();
}

Status Tx::Rollback() {
  if (!conn_) return Fail(kTxDone);
  // Cancellation of the context must not keep the rollback from running.
  Conn conn = std::move(*conn_);
  // The Tx counts as done from here on, even if the statement below fails. The local conn returns
  // its slot on success; on failure the slot is released as unhealthy and closed.
  conn_.reset();
  conn.ctx_ = Context::Background();
  auto st = conn.ExecScript("ROLLBACK");
  if (!st) {
    conn.pool_->Release(std::move(conn.slot_), false);
    return Fail(Wrap(std::move(st).error(), "rollback"));
  }
  return Ok();
}

Result<Tx::Savepoint> Tx::BeginSavepoint() {
  // The counter only grows, so nested or successive savepoints of one transaction get different
  // names: px_sp_1, px_sp_2. The Savepoint keeps a pointer to this Tx, which must therefore stay
  // in place and outlive it.
  std::string name = fmt::format("px_sp_{}", ++savepoints_);
  PX_TRY(ExecScript("SAVEPOINT " + name));
  return Savepoint(this, std::move(name));
}

Tx::Savepoint::Savepoint(Savepoint&& o) noexcept : tx_(o.tx_), name_(std::move(o.name_)) { o.tx_ = nullptr; }

Tx::Savepoint::~Savepoint() {
  // Skipped once the transaction has ended, since the savepoint ended with it.
  if (tx_ && tx_->conn_) (void)Rollback();
}

Status Tx::Savepoint::Release() {
  if (!tx_) return Fail(kTxDone);
  // Cleared before the statement runs, so the savepoint is finished even on an error and the
  // destructor does not try again.
  Tx* tx = std::exchange(tx_, nullptr);
  return tx->ExecScript("RELEASE SAVEPOINT " + name_);
}

Status Tx::Savepoint::Rollback() {
  if (!tx_) return Fail(kTxDone);
  Tx* tx = std::exchange(tx_, nullptr);
  // Rolling back to a savepoint undoes the later work but keeps the savepoint itself, so it is
  // released as a second step.
  PX_TRY(tx->ExecScript("ROLLBACK TO SAVEPOINT " + name_));
  return tx->ExecScript("RELEASE SAVEPOINT " + name_);
}

// ---- construction ---------------------------------------------------------

std::shared_ptr<Service> New(Options options) { return std::make_shared<Pool>(std::move(options)); }

// Only builds the service. Start, which the caller still has to call, makes the first connection
// and begins listening on the change channel.
Result<std::shared_ptr<Service>> GetDatabaseService(const Settings& settings, logger::LoggerPtr logger) {
  if (settings.dialect != "postgres") return Fail(kUnsupportedDialect);
  return New({.dsn = settings.Dsn(), .logger = std::move(logger), .change_channel = settings.change_channel});
}

// Builds and starts in one step; if Start fails, the service is destroyed and only the error is
// returned.
Result<std::shared_ptr<Service>> Open(Options options, const Context& ctx) {
  auto svc = New(std::move(options));
  PX_TRY(svc->Start(ctx));
  return svc;
}

}  // namespace pellix::database
