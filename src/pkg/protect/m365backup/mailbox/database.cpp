#include "pkg/protect/m365backup/mailbox/database.h"

#include <sqlite3.h>

#include <charconv>
#include <functional>
#include <stop_token>
#include <variant>

#include "pkg/protect/m365backup/mailbox/migrations/migrations.h"

namespace tavix::protect::m365backup::mailbox {

namespace {

using safesqlite::kRecordNotFound;
using safesqlite::SqliteError;
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

Value V(std::uint64_t v) { return static_cast<std::int64_t>(v); }
Value V(std::int64_t v) { return v; }
Value V(int v) { return static_cast<std::int64_t>(v); }
Value V(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
Value V(std::string_view v) { return std::string(v); }
Value V(const std::string& v) { return v; }
Value V(ChangeType c) { return static_cast<std::int64_t>(c); }
Value V(Time t) { return FormatTime(t); }
Value V(const std::optional<std::uint64_t>& v) { return v ? Value(static_cast<std::int64_t>(*v)) : Value(nullptr); }

// One row of a result, read by column index.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  std::int64_t Int(int i) const { return sqlite3_column_int64(s_, i); }
  std::uint64_t U64(int i) const { return static_cast<std::uint64_t>(Int(i)); }
  bool Bool(int i) const { return Int(i) != 0; }
  bool Null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string Text(int i) const {
    const auto* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  Time Timestamp(int i) const { return ParseTime(Text(i)).value_or(ZeroTime()); }
  std::optional<std::uint64_t> OptU64(int i) const {
    if (Null(i)) return std::nullopt;
    return U64(i);
  }

 private:
  sqlite3_stmt* s_;
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Runs one statement with bound values, handing every row to on_row until it fails. A
// cancelled ctx interrupts the statement and the call returns the context's error.
pellix::Status RunUntil(sqlite3* db, std::string_view sql, const std::vector<Value>& values,
                        const std::function<pellix::Status(const Row&)>& on_row, const pellix::Context* ctx) {
  if (db == nullptr) return pellix::Failf("sql: database is closed");
  if (ctx != nullptr) PX_TRY(ctx->Check());
  Stmt st;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) return pellix::Fail(SqliteError(db, rc, "prepare"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(st.s, at, *n);
    } else if (const auto* t = std::get_if<std::string>(&values[i])) {
      rc = sqlite3_bind_text(st.s, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st.s, at);
    }
    if (rc != SQLITE_OK) return pellix::Fail(SqliteError(db, rc, "bind"));
  }
  std::optional<std::stop_callback<std::function<void()>>> interrupt;
  if (ctx != nullptr) interrupt.emplace(ctx->token(), std::function<void()>([db] { sqlite3_interrupt(db); }));
  while (true) {
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
      if (on_row) PX_TRY(on_row(Row(st.s)));
      continue;
    }
    if (rc == SQLITE_DONE) return pellix::Ok();
    if (ctx != nullptr && (rc == SQLITE_INTERRUPT || ctx->Done())) return pellix::Fail(ctx->Err());
    return pellix::Fail(SqliteError(db, rc, "step"));
  }
}

// The same with a row handler that cannot fail.
pellix::Status Run(sqlite3* db, std::string_view sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& on_row = nullptr, const pellix::Context* ctx = nullptr) {
  if (!on_row) return RunUntil(db, sql, values, nullptr, ctx);
  return RunUntil(
      db, sql, values,
      [&](const Row& r) {
        on_row(r);
        return pellix::Ok();
      },
      ctx);
}

// Runs fn in one write transaction; a failure rolls everything back.
pellix::Status Tx(sqlite3* db, const std::function<pellix::Status()>& fn) {
  PX_TRY(Run(db, "BEGIN IMMEDIATE", {}));
  auto st = fn();
  if (!st) {
    (void)Run(db, "ROLLBACK", {});  // the failure of the body is the one reported
    return st;
  }
  if (auto c = Run(db, "COMMIT", {}); !c) {
    (void)Run(db, "ROLLBACK", {});  // as above: the commit failure is reported
    return c;
  }
  return pellix::Ok();
}

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

constexpr std::string_view kFolderVersionCols =
    "t1.folder_id, t1.version, t1.change_type, t1.parent_folder_id, t1.display_name, t1.is_hidden, t1.well_known_name";
constexpr std::string_view kMessageVersionCols =
    "t1.message_id, t1.version, t1.change_type, t1.folder_id, t1.received_date_time";

FolderVersion ReadFolderVersion(const Row& r) {
  return FolderVersion{r.Text(0), r.U64(1), static_cast<ChangeType>(r.Int(2)), r.Text(3), r.Text(4), r.Bool(5),
                       r.Text(6)};
}
MessageVersion ReadMessageVersion(const Row& r) {
  return MessageVersion{r.Text(0), r.U64(1), static_cast<ChangeType>(r.Int(2)), r.Text(3), r.Timestamp(4)};
}
FolderState ReadFolderState(const Row& r) {
  return FolderState{r.Text(0), r.Text(1), r.Text(2), r.Bool(3), r.Text(4), r.Bool(5), r.OptU64(6), r.U64(7)};
}
constexpr std::string_view kFolderStateCols =
    "folder_id, display_name, parent_folder_id, is_hidden, message_delta_link, message_delta_drained, "
    "cleanup_before_version, version";

// The rows of a versioned table as of V: per item, the highest version not above V among
// the rows matching `cond`, kept only when no row of the item anywhere lies above it and
// not above V.
std::string AsOfQuery(std::string_view table, std::string_view id_col, std::string_view cols, std::string_view cond,
                      bool skip_tombstones, bool count) {
  return fmt::format(
      "SELECT {} FROM `{}` t1 WHERE (t1.{}, t1.version) IN (SELECT {}, MAX(version) FROM `{}` WHERE {} AND version <= ? "
      "GROUP BY {}) AND NOT EXISTS (SELECT 1 FROM `{}` t2 WHERE t2.{} = t1.{} AND t2.version > t1.version AND "
      "t2.version <= ?){}",
      count ? "count(*)" : cols, table, id_col, id_col, table, cond, id_col, table, id_col, id_col,
      skip_tombstones ? " AND t1.change_type != 3" : "");
}

constexpr std::string_view kUpsertFolderVersion =
    "INSERT INTO `folder_versions` (folder_id, version, change_type, parent_folder_id, display_name, is_hidden, "
    "well_known_name) VALUES ";
constexpr std::string_view kUpsertFolderVersionTail =
    " ON CONFLICT(folder_id, version) DO UPDATE SET change_type = excluded.change_type, parent_folder_id = "
    "excluded.parent_folder_id, display_name = excluded.display_name, is_hidden = excluded.is_hidden, "
    "well_known_name = excluded.well_known_name";

void AppendFolderVersion(std::vector<Value>& v, const FolderVersion& row) {
  v.insert(v.end(), {V(row.FolderID), V(row.Version), V(row.Change), V(row.ParentFolderID), V(row.DisplayName),
                     V(row.IsHidden), V(row.WellKnownName)});
}

pellix::Status UpsertFolderVersions(sqlite3* db, const std::vector<FolderVersion>& rows) {
  constexpr std::size_t kPerStatement = 500;
  for (std::size_t at = 0; at < rows.size(); at += kPerStatement) {
    std::size_t n = std::min(kPerStatement, rows.size() - at);
    std::string sql(kUpsertFolderVersion);
    std::vector<Value> values;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
      AppendFolderVersion(values, rows[at + i]);
    }
    sql += kUpsertFolderVersionTail;
    PX_TRY(Run(db, sql, values));
  }
  return pellix::Ok();
}

pellix::Status UpsertMessageVersion(sqlite3* db, const MessageVersion& row) {
  return Run(db,
             "INSERT INTO `message_versions` (message_id, version, change_type, folder_id, received_date_time) VALUES "
             "(?,?,?,?,?) ON CONFLICT(message_id, version) DO UPDATE SET change_type = excluded.change_type, "
             "folder_id = excluded.folder_id, received_date_time = excluded.received_date_time",
             {V(row.MessageID), V(row.Version), V(row.Change), V(row.FolderID), V(row.ReceivedDateTime)});
}

std::string Digits(std::int64_t v, int width) { return fmt::format("{:0{}d}", v, width); }

}  // namespace

Time ZeroTime() {
  using namespace std::chrono;
  return Time(duration_cast<microseconds>(sys_days(year{1} / January / 1).time_since_epoch()));
}

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto us = (tod - h - m - s).count();
  std::string out = fmt::format("{}-{}-{} {}:{}:{}", Digits(static_cast<int>(ymd.year()), 4),
                                Digits(static_cast<unsigned>(ymd.month()), 2), Digits(static_cast<unsigned>(ymd.day()), 2),
                                Digits(h.count(), 2), Digits(m.count(), 2), Digits(s.count(), 2));
  if (us > 0) {
    std::string frac = Digits(us, 6);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "+00:00";
}

std::optional<Time> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || text[at + 3] != ':') return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  Time t = Time(duration_cast<microseconds>(sys_days(ymd).time_since_epoch())) + hours{*h} + minutes{*mi} +
           seconds{*s} + microseconds{micros} - offset;
  return t;
}

std::string String(ChangeType c) {
  switch (c) {
    case ChangeType::kUnknown:
      return "Unknown";
    case ChangeType::kAdded:
      return "Added";
    case ChangeType::kModified:
      return "Modified";
    case ChangeType::kDeleted:
      return "Deleted";
  }
  return fmt::format("Unknown({})", static_cast<int>(c));
}

pellix::Result<std::unique_ptr<mailboxDB>> openDatabase(const std::filesystem::path& path,
                                                        pellix::logger::LoggerPtr logger,
                                                        const std::vector<safesqlite::Option>& extra_options) {
  std::vector<safesqlite::Option> options = {safesqlite::WithWAL(), safesqlite::WithBusyTimeout(60000)};
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  auto db = safesqlite::Open(path, options);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open database"));
  if (auto st = safesqlite::Migrate(**db, path, migrations::Steps(), {.logger = logger, .sleep = nullptr}); !st) {
    db->reset();  // closes the file
    return pellix::Fail(pellix::Wrapf(st.error(), "migrate {}", path.string()));
  }
  return std::make_unique<mailboxDB>(std::move(*db));
}

pellix::Status mailboxDB::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
  return pellix::Ok();
}

#define MAILBOX_DB_HANDLE                 \
  std::lock_guard lock(mu_);              \
  sqlite3* db = db_ ? db_->handle() : nullptr

pellix::Result<BackupState> mailboxDB::GetBackupState() {
  MAILBOX_DB_HANDLE;
  std::optional<BackupState> out;
  PX_TRY(Run(db,
             "SELECT id, version, folder_delta_link, folder_delta_drained, folder_cleanup_before_version, updated_at "
             "FROM `backup_states` ORDER BY id LIMIT 1",
             {}, [&](const Row& r) {
               out = BackupState{r.Int(0), r.U64(1), r.Text(2), r.Bool(3), r.OptU64(4), r.Timestamp(5)};
             }));
  if (!out) return pellix::Fail(kRecordNotFound);
  return *out;
}

namespace {
pellix::Status SaveState(sqlite3* db, const BackupState& s) {
  return Run(db,
             "INSERT INTO `backup_states` (id, version, folder_delta_link, folder_delta_drained, "
             "folder_cleanup_before_version, updated_at) VALUES (?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
             "version = excluded.version, folder_delta_link = excluded.folder_delta_link, folder_delta_drained = "
             "excluded.folder_delta_drained, folder_cleanup_before_version = excluded.folder_cleanup_before_version, "
             "updated_at = excluded.updated_at",
             {V(s.ID), V(s.Version), V(s.FolderDeltaLink), V(s.FolderDeltaDrained), V(s.FolderCleanupBeforeVersion),
              V(s.UpdatedAt)});
}
Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
}  // namespace

pellix::Status mailboxDB::SaveBackupState(BackupState& state) {
  MAILBOX_DB_HANDLE;
  state.ID = 1;
  state.UpdatedAt = Now();
  return SaveState(db, state);
}

pellix::Status mailboxDB::SaveBackupStateWithVersion(BackupState& state, std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  state.ID = 1;
  state.Version = version;
  state.UpdatedAt = Now();
  if (auto st = Tx(db, [&] { return SaveState(db, state); }); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "save backup state failed"));
  }
  return pellix::Ok();
}

pellix::Result<std::vector<FolderState>> mailboxDB::GetAllFolderStates() {
  MAILBOX_DB_HANDLE;
  std::vector<FolderState> out;
  PX_TRY(Run(db, fmt::format("SELECT {} FROM `folder_states`", kFolderStateCols), {},
             [&](const Row& r) { out.push_back(ReadFolderState(r)); }));
  return out;
}

pellix::Result<FolderState> mailboxDB::GetFolderState(std::string_view folder_id) {
  MAILBOX_DB_HANDLE;
  std::optional<FolderState> out;
  PX_TRY(Run(db, fmt::format("SELECT {} FROM `folder_states` WHERE folder_id = ? LIMIT 1", kFolderStateCols),
             {V(folder_id)}, [&](const Row& r) { out = ReadFolderState(r); }));
  if (!out) return pellix::Fail(kRecordNotFound);
  return *out;
}

pellix::Status mailboxDB::SaveFolderState(const FolderState& s) {
  MAILBOX_DB_HANDLE;
  return Run(db,
             "INSERT INTO `folder_states` (folder_id, display_name, parent_folder_id, is_hidden, message_delta_link, "
             "message_delta_drained, cleanup_before_version, version) VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(folder_id) "
             "DO UPDATE SET display_name = excluded.display_name, parent_folder_id = excluded.parent_folder_id, "
             "is_hidden = excluded.is_hidden, message_delta_link = excluded.message_delta_link, message_delta_drained "
             "= excluded.message_delta_drained, cleanup_before_version = excluded.cleanup_before_version, version = "
             "excluded.version",
             {V(s.FolderID), V(s.DisplayName), V(s.ParentFolderID), V(s.IsHidden), V(s.MessageDeltaLink),
              V(s.MessageDeltaDrained), V(s.CleanupBeforeVersion), V(s.Version)});
}

pellix::Status mailboxDB::SaveFolderVersion(const FolderVersion& row) {
  MAILBOX_DB_HANDLE;
  return UpsertFolderVersions(db, {row});
}

pellix::Status mailboxDB::DeleteFolder(std::string_view folder_id, std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  return Tx(db, [&]() -> pellix::Status {
    if (auto st = Run(db, "DELETE FROM `folder_states` WHERE folder_id = ?", {V(folder_id)}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete folder state failed"));
    }
    FolderVersion tomb{std::string(folder_id), version, ChangeType::kDeleted, "", "", false, ""};
    if (auto st = UpsertFolderVersions(db, {tomb}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save folder version failed"));
    }
    return pellix::Ok();
  });
}

pellix::Status mailboxDB::ClearFolderCleanupThreshold(std::string_view folder_id) {
  MAILBOX_DB_HANDLE;
  return Run(db, "UPDATE `folder_states` SET cleanup_before_version = NULL WHERE folder_id = ?", {V(folder_id)});
}

pellix::Status mailboxDB::ExecuteFolderCleanupBeforeVersion(std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  return Tx(db, [&]() -> pellix::Status {
    std::vector<FolderVersion> tombs;
    auto st = Run(db,
                  "DELETE FROM `folder_states` WHERE version < COALESCE((SELECT folder_cleanup_before_version FROM "
                  "`backup_states` ORDER BY id LIMIT 1), 0) RETURNING folder_id",
                  {}, [&](const Row& r) {
                    tombs.push_back(FolderVersion{r.Text(0), version, ChangeType::kDeleted, "", "", false, ""});
                  });
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "delete outdated folder states failed"));
    if (!tombs.empty()) {
      if (auto t = UpsertFolderVersions(db, tombs); !t) {
        return pellix::Fail(pellix::Wrap(t.error(), "create tombstones failed"));
      }
    }
    if (auto c = Run(db, "UPDATE `backup_states` SET folder_cleanup_before_version = NULL", {}); !c) {
      return pellix::Fail(pellix::Wrap(c.error(), "clear folder cleanup threshold failed"));
    }
    return pellix::Ok();
  });
}

pellix::Result<MessageState> mailboxDB::GetMessageState(std::string_view message_id) {
  MAILBOX_DB_HANDLE;
  std::optional<MessageState> out;
  PX_TRY(Run(db, "SELECT message_id, folder_id, e_tag, version FROM `message_states` WHERE message_id = ? LIMIT 1",
             {V(message_id)}, [&](const Row& r) { out = MessageState{r.Text(0), r.Text(1), r.Text(2), r.U64(3)}; }));
  if (!out) return pellix::Fail(kRecordNotFound);
  return *out;
}

pellix::Status mailboxDB::SaveMessage(const MessageState& s, const MessageVersion& row) {
  MAILBOX_DB_HANDLE;
  return Tx(db, [&]() -> pellix::Status {
    if (auto st = Run(db,
                      "INSERT INTO `message_states` (message_id, folder_id, e_tag, version) VALUES (?,?,?,?) ON "
                      "CONFLICT(message_id) DO UPDATE SET folder_id = excluded.folder_id, e_tag = excluded.e_tag, "
                      "version = excluded.version",
                      {V(s.MessageID), V(s.FolderID), V(s.ETag), V(s.Version)});
        !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save message state"));
    }
    if (auto st = UpsertMessageVersion(db, row); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save message version"));
    }
    return pellix::Ok();
  });
}

pellix::Status mailboxDB::DeleteMessage(std::string_view message_id, std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  return Tx(db, [&]() -> pellix::Status {
    std::optional<std::string> folder;
    if (auto st = Run(db, "DELETE FROM `message_states` WHERE message_id = ? RETURNING folder_id", {V(message_id)},
                      [&](const Row& r) { folder = r.Text(0); });
        !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete message state failed"));
    }
    if (!folder) return pellix::Ok();
    MessageVersion tomb{std::string(message_id), version, ChangeType::kDeleted, *folder, ZeroTime()};
    if (auto st = UpsertMessageVersion(db, tomb); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save deletion version failed"));
    }
    return pellix::Ok();
  });
}

pellix::Status mailboxDB::UpdateMessageStateVersion(std::string_view message_id, std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  return Run(db, "UPDATE `message_states` SET version = ? WHERE message_id = ?", {V(version), V(message_id)});
}

pellix::Result<std::vector<MessageState>> mailboxDB::GetMessageStateBeforeVersionForFolder(std::string_view folder_id,
                                                                                          std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::vector<MessageState> out;
  PX_TRY(Run(db, "SELECT message_id, folder_id, e_tag, version FROM `message_states` WHERE folder_id = ? AND version < ?",
             {V(folder_id), V(version)},
             [&](const Row& r) { out.push_back(MessageState{r.Text(0), r.Text(1), r.Text(2), r.U64(3)}); }));
  return out;
}

namespace {

// The query of a folder's messages as of a version within the filter's bounds.
std::string FolderMessagesQuery(std::string_view folder_id, std::uint64_t version,
                                const std::optional<MessageFilter>& filter, std::vector<Value>& values) {
  std::string sql = AsOfQuery("message_versions", "message_id", kMessageVersionCols, "folder_id = ?", true, false);
  values = {V(folder_id), V(version), V(version)};
  if (filter && filter->StartTime != ZeroTime()) {
    sql += " AND t1.received_date_time >= ?";
    values.push_back(V(filter->StartTime));
  }
  if (filter && filter->EndTime != ZeroTime()) {
    sql += " AND t1.received_date_time <= ?";
    values.push_back(V(filter->EndTime));
  }
  return sql;
}

}  // namespace

pellix::Result<std::vector<MessageVersion>> mailboxDB::ListMessagesByFolder(const pellix::Context& ctx,
                                                                           std::string_view folder_id,
                                                                           std::uint64_t version,
                                                                           const std::optional<MessageFilter>& filter) {
  MAILBOX_DB_HANDLE;
  std::vector<Value> values;
  const std::string sql = FolderMessagesQuery(folder_id, version, filter, values);
  std::vector<MessageVersion> out;
  PX_TRY(Run(db, sql, values, [&](const Row& r) { out.push_back(ReadMessageVersion(r)); }, &ctx));
  return out;
}

pellix::Status mailboxDB::ForEachMessageByFolder(const pellix::Context& ctx, std::string_view folder_id,
                                                 std::uint64_t version, const std::optional<MessageFilter>& filter,
                                                 const MessageVisitor& visit) {
  MAILBOX_DB_HANDLE;
  std::vector<Value> values;
  const std::string sql = FolderMessagesQuery(folder_id, version, filter, values);
  return RunUntil(db, sql, values, [&](const Row& r) { return visit(ReadMessageVersion(r)); }, &ctx);
}

pellix::Result<std::vector<MessageVersion>> mailboxDB::ListMessagesByFolders(const pellix::Context& ctx,
                                                                            const std::vector<std::string>& folder_ids,
                                                                            std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::vector<MessageVersion> out;
  if (folder_ids.empty()) return out;
  std::vector<Value> values(folder_ids.begin(), folder_ids.end());
  values.push_back(V(version));
  values.push_back(V(version));
  std::string sql = AsOfQuery("message_versions", "message_id", kMessageVersionCols,
                              "folder_id IN (" + Placeholders(folder_ids.size()) + ")", true, false);
  PX_TRY(Run(db, sql, values, [&](const Row& r) { out.push_back(ReadMessageVersion(r)); }, &ctx));
  return out;
}

pellix::Result<std::int64_t> mailboxDB::CountMessagesByFolders(const pellix::Context& ctx,
                                                              const std::vector<std::string>& folder_ids,
                                                              std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::int64_t n = 0;
  if (folder_ids.empty()) return n;
  std::vector<Value> values(folder_ids.begin(), folder_ids.end());
  values.push_back(V(version));
  values.push_back(V(version));
  std::string sql = AsOfQuery("message_versions", "message_id", kMessageVersionCols,
                              "folder_id IN (" + Placeholders(folder_ids.size()) + ")", true, true);
  PX_TRY(Run(db, sql, values, [&](const Row& r) { n = r.Int(0); }, &ctx));
  return n;
}

pellix::Result<std::vector<FolderVersion>> mailboxDB::ListFoldersByParents(const pellix::Context& ctx,
                                                                          const std::vector<std::string>& parent_ids,
                                                                          std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::vector<FolderVersion> out;
  if (parent_ids.empty()) return out;
  std::vector<Value> values(parent_ids.begin(), parent_ids.end());
  values.push_back(V(version));
  values.push_back(V(version));
  std::string sql = AsOfQuery("folder_versions", "folder_id", kFolderVersionCols,
                              "parent_folder_id IN (" + Placeholders(parent_ids.size()) + ")", true, false);
  PX_TRY(Run(db, sql, values, [&](const Row& r) { out.push_back(ReadFolderVersion(r)); }, &ctx));
  return out;
}

pellix::Result<std::vector<FolderVersion>> mailboxDB::ListRootFolders(const pellix::Context& ctx,
                                                                     std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::vector<FolderVersion> out;
  std::string sql = AsOfQuery("folder_versions", "folder_id", kFolderVersionCols,
                              "parent_folder_id NOT IN (SELECT folder_id FROM `folder_versions`)", true, false);
  PX_TRY(Run(db, sql, {V(version), V(version)}, [&](const Row& r) { out.push_back(ReadFolderVersion(r)); }, &ctx));
  return out;
}

pellix::Result<MessageVersion> mailboxDB::GetMessageVersion(const pellix::Context& ctx, std::string_view message_id,
                                                            std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::optional<MessageVersion> out;
  std::string sql = AsOfQuery("message_versions", "message_id", kMessageVersionCols, "message_id = ?", false, false);
  PX_TRY(Run(db, sql, {V(message_id), V(version), V(version)}, [&](const Row& r) { out = ReadMessageVersion(r); },
             &ctx));
  if (!out) return pellix::Fail(kRecordNotFound);
  return *out;
}

pellix::Result<FolderVersion> mailboxDB::GetFolderVersion(const pellix::Context& ctx, std::string_view folder_id,
                                                          std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  std::optional<FolderVersion> out;
  std::string sql = AsOfQuery("folder_versions", "folder_id", kFolderVersionCols, "folder_id = ?", false, false);
  PX_TRY(Run(db, sql, {V(folder_id), V(version), V(version)}, [&](const Row& r) { out = ReadFolderVersion(r); }, &ctx));
  if (!out) return pellix::Fail(kRecordNotFound);
  return *out;
}

namespace {
pellix::Status SaveRetry(sqlite3* db, const FailedRetryMessage& e) {
  return Run(db,
             "INSERT INTO `failed_retry_messages` (message_id, version, error, retry_count, last_attempt, created_at) "
             "VALUES (?,?,?,?,?,?) ON CONFLICT(message_id) DO UPDATE SET version = excluded.version, error = "
             "excluded.error, retry_count = excluded.retry_count, last_attempt = excluded.last_attempt, created_at = "
             "excluded.created_at",
             {V(e.MessageID), V(e.Version), V(e.Error), V(e.RetryCount), V(e.LastAttempt), V(e.CreatedAt)});
}
}  // namespace

pellix::Status mailboxDB::CreateFailedRetryMessage(std::string_view message_id, std::string_view error,
                                                   std::uint64_t version) {
  MAILBOX_DB_HANDLE;
  Time now = Now();
  return SaveRetry(db, FailedRetryMessage{std::string(message_id), version, std::string(error), 0, now, now});
}

pellix::Result<std::vector<FailedRetryMessage>> mailboxDB::GetFailedRetryMessages(int limit) {
  MAILBOX_DB_HANDLE;
  std::vector<FailedRetryMessage> out;
  PX_TRY(Run(db,
             "SELECT message_id, version, error, retry_count, last_attempt, created_at FROM `failed_retry_messages` "
             "ORDER BY created_at ASC LIMIT ?",
             {V(limit)}, [&](const Row& r) {
               out.push_back(FailedRetryMessage{r.Text(0), r.U64(1), r.Text(2), r.Int(3), r.Timestamp(4), r.Timestamp(5)});
             }));
  return out;
}

pellix::Status mailboxDB::RemoveFailedRetryMessage(std::string_view message_id) {
  MAILBOX_DB_HANDLE;
  return Run(db, "DELETE FROM `failed_retry_messages` WHERE message_id = ?", {V(message_id)});
}

pellix::Status mailboxDB::SaveFailedRetryMessage(const FailedRetryMessage& entry) {
  MAILBOX_DB_HANDLE;
  return SaveRetry(db, entry);
}

pellix::Status mailboxDB::MoveToPermanentFailures(std::string_view message_id) {
  MAILBOX_DB_HANDLE;
  return Tx(db, [&]() -> pellix::Status {
    std::optional<FailedPermanentMessage> perm;
    auto st = Run(db, "SELECT message_id, version, error FROM `failed_retry_messages` WHERE message_id = ? LIMIT 1",
                  {V(message_id)},
                  [&](const Row& r) { perm = FailedPermanentMessage{r.Text(0), r.U64(1), r.Text(2), Now()}; });
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "fetch retry message"));
    if (!perm) return pellix::Fail(pellix::Wrap(pellix::Error(kRecordNotFound), "fetch retry message"));
    if (auto s = Run(db,
                     "INSERT INTO `failed_permanent_messages` (message_id, version, error, created_at) VALUES (?,?,?,?) "
                     "ON CONFLICT(message_id) DO UPDATE SET version = excluded.version, error = excluded.error, "
                     "created_at = excluded.created_at",
                     {V(perm->MessageID), V(perm->Version), V(perm->Error), V(perm->CreatedAt)});
        !s) {
      return pellix::Fail(pellix::Wrap(s.error(), "save permanent message"));
    }
    if (auto s = Run(db, "DELETE FROM `failed_retry_messages` WHERE message_id = ?", {V(message_id)}); !s) {
      return pellix::Fail(pellix::Wrap(s.error(), "delete retry message"));
    }
    return pellix::Ok();
  });
}

pellix::Result<std::vector<MessageVersion>> mailboxDB::GetDeletableMessagesInVersionRange(std::uint64_t from,
                                                                                         std::uint64_t to, int limit) {
  MAILBOX_DB_HANDLE;
  std::vector<MessageVersion> out;
  PX_TRY(Run(db,
             "SELECT t1.message_id, t1.version, t1.folder_id FROM `message_versions` t1 WHERE t1.version > ? AND "
             "t1.version < ? AND EXISTS (SELECT 1 FROM `message_versions` t2 WHERE t2.message_id = t1.message_id AND "
             "t2.version > t1.version AND t2.version <= ?) LIMIT ?",
             {V(from), V(to), V(to), V(limit > 0 ? limit : -1)}, [&](const Row& r) {
               MessageVersion row;
               row.MessageID = r.Text(0);
               row.Version = r.U64(1);
               row.FolderID = r.Text(2);
               out.push_back(std::move(row));
             }));
  return out;
}

pellix::Result<std::vector<FolderVersion>> mailboxDB::GetDeletableFolderVersionsInVersionRange(std::uint64_t from,
                                                                                              std::uint64_t to,
                                                                                              int limit) {
  MAILBOX_DB_HANDLE;
  std::vector<FolderVersion> out;
  PX_TRY(Run(db,
             "SELECT t1.folder_id, t1.version, t1.parent_folder_id FROM `folder_versions` t1 WHERE t1.version > ? AND "
             "t1.version < ? AND EXISTS (SELECT 1 FROM `folder_versions` t2 WHERE t2.folder_id = t1.folder_id AND "
             "t2.version > t1.version AND t2.version <= ?) LIMIT ?",
             {V(from), V(to), V(to), V(limit > 0 ? limit : -1)}, [&](const Row& r) {
               FolderVersion row;
               row.FolderID = r.Text(0);
               row.Version = r.U64(1);
               row.ParentFolderID = r.Text(2);
               out.push_back(std::move(row));
             }));
  return out;
}

namespace {
template <typename RowT, typename IdFn>
pellix::Status DeleteVersionRows(sqlite3* db, std::string_view table, std::string_view id_col,
                                 const std::vector<RowT>& rows, IdFn id) {
  constexpr std::size_t kPerStatement = 400;
  for (std::size_t at = 0; at < rows.size(); at += kPerStatement) {
    std::size_t n = std::min(kPerStatement, rows.size() - at);
    std::string sql = fmt::format("DELETE FROM `{}` WHERE ({}, version) IN (VALUES ", table, id_col);
    std::vector<Value> values;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(?,?)" : ",(?,?)";
      values.push_back(V(id(rows[at + i])));
      values.push_back(V(rows[at + i].Version));
    }
    sql += ")";
    PX_TRY(Run(db, sql, values));
  }
  return pellix::Ok();
}
}  // namespace

pellix::Status mailboxDB::DeleteMessageVersions(const std::vector<MessageVersion>& rows) {
  MAILBOX_DB_HANDLE;
  if (rows.empty()) return pellix::Ok();
  return Tx(db, [&] {
    return DeleteVersionRows(db, "message_versions", "message_id", rows,
                             [](const MessageVersion& r) -> const std::string& { return r.MessageID; });
  });
}

pellix::Status mailboxDB::DeleteFolderVersions(const std::vector<FolderVersion>& rows) {
  MAILBOX_DB_HANDLE;
  if (rows.empty()) return pellix::Ok();
  return Tx(db, [&] {
    return DeleteVersionRows(db, "folder_versions", "folder_id", rows,
                             [](const FolderVersion& r) -> const std::string& { return r.FolderID; });
  });
}

#undef MAILBOX_DB_HANDLE

}  // namespace tavix::protect::m365backup::mailbox
