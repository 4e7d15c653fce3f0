/*
 * Stores backup tasks, per-entity backup states and snapshots in SQLite files, and keeps open task
 * databases in a cache keyed by path. Database calls go through a handle that holds its mutex
 * while one callback prepares, binds and runs a statement, and that reports a closed error once
 * the connection is gone. Column-list constants fix the order in which values are bound on write
 * and read back by index, so the lists, the binders and the readers have to change together. Times
 * travel as UTC text and optional structures as JSON text. The manager shares each cached database
 * with its callers, and an explicit close shuts the connection even while callers still hold the
 * object.
 */
#include "pkg/protect/m365backup/volumedb.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/protect/m365backup/migrations/migrations.h"

namespace tavix::m365backup {

using safesqlite::DB;
using safesqlite::Statement;

// ---- Time text -----------------------------------------------------------------------

std::string FormatVolumeTime(Time t) {
  // Floor, not truncation, picks the day, so the time of day stays non-negative before 1970 as
  // well: one second before the epoch becomes 1969-12-31 with 23:59:59, not 1970-01-01 with a
  // negative clock.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto us = tod.subseconds().count(); us != 0) {
    // Padding to six digits before trimming keeps the leading zeros that carry the value: 1500
    // microseconds becomes 001500, then .0015. Whole seconds get no fraction at all, and since the
    // count is non-zero here the trimming stops at a real digit.
    std::string frac = fmt::format("{:06}", us);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += "+00:00";
  return out;
}

// Accepts more than FormatVolumeTime writes: a space or T between date and time, a fraction of any
// length, an optional space before the zone, and a zone given as Z, as +hh:mm or -hh:mm, or left
// out. Without a zone the time is taken as UTC. Other text fails with an error that quotes the
// input.
pellix::Result<Time> ParseVolumeTime(std::string_view text) {
  const auto bad = [&] { return pellix::Failf("invalid time {:?}", std::string(text)); };
  // Succeeds only when the whole field of len characters is consumed, so a field such as "1x" is
  // refused instead of being read as 1.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test has to come first: it is what keeps the fixed index lookups after it, up to
  // text[16], inside the string.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) ||
      !num(14, 2, mi) || !num(17, 2, s)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // ok() checks the day against its month and year, so 2023-02-29 is refused. Second 60 is let
  // through as a leap second, and the sum at the end carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, so .1234567 yields 123456 microseconds,
      // cut off and not rounded. Longer fractions therefore still parse, and micros cannot
      // overflow.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    // A dot with no digit after it is an error, not a zero fraction.
    if (digits == 0) return bad();
    // Scales short fractions up to microseconds: .5 gives 5, then five multiplications make it
    // 500000.
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  std::chrono::minutes offset{0};
  if (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos < text.size()) {
    // Z must be the last character, and a numeric zone must fill exactly the remaining six, so
    // trailing text after either one is rejected.
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      // UTC
    } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
      int oh = 0, om = 0;
      if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || om > 59) return bad();
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      if (text[pos] == '-') offset = -offset;
    } else {
      return bad();
    }
  }
  // The text holds local time, which is UTC plus the offset, so the offset is subtracted:
  // 03:04:05+02:00 becomes 01:04:05 UTC.
  return Time{std::chrono::sys_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(mi) +
              std::chrono::seconds(s) + std::chrono::microseconds(micros) - offset};
}

namespace {

// ---- Column values -------------------------------------------------------------------

template <typename T>
std::string JsonOrNull(const std::optional<T>& v) {
  // An absent value becomes the four-letter JSON text null, not an SQL NULL. ParseOptionalJson
  // reads both forms back as absent.
  return v ? boost::json::serialize(boost::json::value_from(*v)) : std::string("null");
}

// An empty service list is stored as the JSON text null, like the other absent values.
std::string ServicesJson(const M365Services& s) {
  if (s.items.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (i > 0) out += ',';
    // Services are written as bare numbers, so a list holding 1 and 3 becomes [1,3], the integer
    // array that ParseServices decodes.
    out += std::to_string(s.items[i]);
  }
  return out + "]";
}

// Counterpart of ServicesJson. Empty text and null both give an empty list; anything else has to
// be a JSON array of 32-bit integers, or the decode error goes to the caller.
pellix::Result<M365Services> ParseServices(std::string_view text) {
  if (text.empty() || text == "null") return M365Services{};
  PX_ASSIGN_OR_RETURN(auto v, brevane::jsonwire::DecodeText<std::vector<std::int32_t>>(text));
  return M365Services{std::move(v)};
}

// Treats SQL NULL, empty text and the JSON text null alike as absent. Malformed JSON is an error
// and is never turned into an absent value, so a damaged column is not mistaken for an unset one.
template <typename T>
pellix::Result<std::optional<T>> ParseOptionalJson(const Statement& st, int col) {
  if (st.IsNull(col)) return std::optional<T>{};
  const std::string text = st.Text(col);
  if (text.empty() || text == "null") return std::optional<T>{};
  PX_ASSIGN_OR_RETURN(auto v, brevane::jsonwire::DecodeText<T>(text));
  return std::optional<T>{std::move(v)};
}

// Only SQL NULL means no time, matching what BindOptionalTime stores. Empty text reaches the
// parser and fails there.
pellix::Result<std::optional<Time>> OptionalTime(const Statement& st, int col) {
  if (st.IsNull(col)) return std::optional<Time>{};
  PX_ASSIGN_OR_RETURN(auto t, ParseVolumeTime(st.Text(col)));
  return std::optional<Time>{t};
}

// Gives rows whose caller left the timestamp at its zero value the current time, so the created
// and updated columns hold a real time.
Time NowOr(Time t) { return tvorm::IsZero(t) ? tvorm::Now() : t; }

// Uses up parameter i in both branches, so callers can advance their index without looking at
// whether the time is set.
void BindOptionalTime(Statement& st, int i, const std::optional<Time>& t) {
  if (t) {
    st.Bind(i, FormatVolumeTime(*t));
  } else {
    st.BindNull(i);
  }
}

// "(?,?,...)" repeated `rows` times, comma separated.
std::string Placeholders(std::size_t columns, std::size_t rows) {
  std::string one = "(";
  for (std::size_t i = 0; i < columns; ++i) one += i == 0 ? "?" : ",?";
  one += ')';
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ',';
    out += one;
  }
  return out;
}

// Builds the assignment list of an upsert. In SQLite, excluded names the row that failed to
// insert, so `name`=excluded.`name` takes the incoming value. Columns left out of the array keep
// what the stored row already has.
template <std::size_t N>
std::string UpsertSet(const std::array<std::string_view, N>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("`{0}`=excluded.`{0}`", columns[i]);
  }
  return out;
}

// WriteTask binds in this order and ListAllTasks reads by position in it. Inserting a column in
// the middle shifts every later index in both.
constexpr std::string_view kTaskColumns =
    "`id`,`name`,`tenant_id`,`storage_pool_id`,`services`,`schedule`,`last_trigger_time`,`retention_policy`,"
    "`immutability_enabled`,`auto_enable_new_users`,`cloud_backup_enabled`,`cloud_sync_at`,`cloud_backup_status`,"
    "`encryption_enabled`,`created_at`,`updated_at`,`created_by_user_id`";
// Must equal the number of names in kTaskColumns, since it sets how many placeholders a row gets;
// SQLite refuses to prepare an INSERT whose values and columns differ in number.
constexpr std::size_t kTaskColumnCount = 17;

// Order shared by BindState and ListAllBackupStates. The first three columns are the key that
// BindEntity fills.
constexpr std::string_view kStateColumns =
    "`entity_type`,`entity_id`,`service`,`enabled`,`data_deleting`,`status`,`last_backup_time`,`last_error`,"
    "`item_count`,`error_count`,`latest_version`,`total_size`,`updated_at`";
constexpr std::size_t kStateColumnCount = 13;

// Order shared by BindSnapshot and ReadSnapshot.
constexpr std::string_view kSnapshotColumns = "`entity_type`,`entity_id`,`service`,`version`,`created_at`";
constexpr std::size_t kSnapshotColumnCount = 5;

// Its three placeholders are filled by BindEntity in the same order. Where it opens the WHERE
// clause, further conditions start at parameter 4.
constexpr std::string_view kEntityWhere = "`entity_type` = ? AND `entity_id` = ? AND `service` = ?";

// Takes up three consecutive parameters beginning at first, so a caller has to move its own index
// on by 3 afterwards.
void BindEntity(Statement& st, int first, EntityType t, std::string_view id, M365Service s) {
  st.Bind(first, static_cast<std::int64_t>(t));
  st.Bind(first + 1, id);
  st.Bind(first + 2, static_cast<std::int64_t>(s));
}

// Binds one backup state from parameter `i` on; returns the next parameter index.
int BindState(Statement& st, int i, const VolumeBackupState& s) {
  BindEntity(st, i, s.entity_type, s.entity_id, s.service);
  i += 3;
  st.Bind(i++, std::int64_t{s.enabled});
  st.Bind(i++, std::int64_t{s.data_deleting});
  st.Bind(i++, static_cast<std::int64_t>(s.status));
  BindOptionalTime(st, i++, s.last_backup_time);
  st.Bind(i++, s.last_error.String());
  st.Bind(i++, s.item_count);
  st.Bind(i++, s.error_count);
  st.Bind(i++, static_cast<std::int64_t>(s.latest_version));
  st.Bind(i++, s.total_size);
  st.Bind(i++, FormatVolumeTime(NowOr(s.updated_at)));
  return i;
}

// Same contract as BindState: five parameters are bound from i on and the next free index is
// returned, which lets InsertBatches chain rows in one statement.
int BindSnapshot(Statement& st, int i, const VolumeSnapshot& s) {
  BindEntity(st, i, s.entity_type, s.entity_id, s.service);
  i += 3;
  st.Bind(i++, static_cast<std::int64_t>(s.version));
  st.Bind(i++, FormatVolumeTime(NowOr(s.created_at)));
  return i;
}

// Inserts rows in statements of at most kVolumeBatchRows, all in one transaction.
template <typename Row, typename BindFn>
pellix::Status InsertBatches(DB& db, const std::vector<Row>& rows, std::string_view head, std::size_t columns,
                             std::string_view tail, BindFn bind) {
  // Nothing to write means no transaction is started; it also keeps a statement without any value
  // rows from being built.
  if (rows.empty()) return pellix::Ok();
  return safesqlite::InTransaction(db, [&]() -> pellix::Status {
    for (std::size_t start = 0; start < rows.size(); start += kVolumeBatchRows) {
      const std::size_t n = std::min(kVolumeBatchRows, rows.size() - start);
      // Prepared anew for each batch because the last one may be shorter. With a batch size of
      // 100, for example, 250 rows go out as 100, 100 and 50.
      PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("{}{}{}", head, Placeholders(columns, n), tail)));
      int i = 1;
      // The index runs on across rows and does not restart: with 13 state columns the first row
      // uses parameters 1 to 13 and the second starts at 14.
      for (std::size_t r = start; r < start + n; ++r) i = bind(st, i, rows[r]);
      PX_TRY(st.Run());
    }
    return pellix::Ok();
  });
}

std::string StateInsertHead() { return fmt::format("INSERT INTO `backup_states` ({}) VALUES ", kStateColumns); }
// SQLite accepts this conflict target only if a unique index or primary key covers exactly these
// three columns, so the schema has to keep one.
std::string StateUpsertTail() {
  return " ON CONFLICT (`entity_type`,`entity_id`,`service`) DO UPDATE SET " +
         UpsertSet(kVolumeBackupStateUpsertColumns);
}
std::string SnapshotInsertHead() { return fmt::format("INSERT INTO `snapshots` ({}) VALUES ", kSnapshotColumns); }
// A snapshot that already exists is left as it is, so writing the same version again keeps the
// first created_at and raises no error.
constexpr std::string_view kSnapshotInsertTail =
    " ON CONFLICT (`entity_type`,`entity_id`,`service`,`version`) DO NOTHING";

// Shared opening path of both database kinds; only the schema differs. If migration fails, the
// connection is released on return and the caller gets just the error, with the path added, never
// a half-migrated database.
pellix::Result<std::unique_ptr<DB>> OpenAndMigrate(const std::filesystem::path& path,
                                                   const std::vector<safesqlite::Step>& schema,
                                                   const safesqlite::MigrateOptions& options,
                                                   const std::vector<safesqlite::Option>& extra) {
  std::vector<safesqlite::Option> opts{safesqlite::WithWAL(), safesqlite::WithBusyTimeout(kVolumeDBBusyTimeoutMs)};
  // Caller options are appended after the two defaults, so they are passed on last.
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto db = safesqlite::Open(path, opts);
  if (!db) return pellix::Fail(pellix::Wrap(std::move(db.error()), "open sqlite"));
  if (auto st = safesqlite::Migrate(**db, path, schema, options); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st.error()), "migrate {}", path.string()));
  }
  return std::move(*db);
}

}  // namespace

// ---- Handles -------------------------------------------------------------------------

namespace volumedb_detail {

// Returned by each operation that goes through With once the handle has been closed.
inline constexpr pellix::Sentinel kClosed{"volume database is closed", pellix::Kind::kUnavailable};

// Waits for a running With call, because both take the mutex. The pointer is moved out under the
// lock but destroyed after it is released, so closing the connection does not hold up other
// callers, who already find the handle empty. A second Close moves an empty pointer and does
// nothing.
pellix::Status Handle::Close() {
  std::unique_ptr<DB> db;
  {
    std::lock_guard lock(mu_);
    db = std::move(db_);
  }
  return pellix::Ok();  // the connection is released when db goes
}

// Holds the mutex for the whole callback, so operations on one handle run one at a time and Close
// cannot pull the connection away in the middle. The DB reference must not outlive fn, since a
// later Close may destroy it. Fn has to return a pellix result type that the closed error converts
// to.
template <typename Fn>
auto Handle::With(Fn&& fn) -> decltype(fn(std::declval<DB&>())) {
  std::lock_guard lock(mu_);
  if (!db_) return pellix::Fail(kClosed);
  return fn(*db_);
}

}  // namespace volumedb_detail

// Copies field by field. A new stored field has to be added here as well as to kTaskColumns, its
// count, the bindings in WriteTask and the reads in ListAllTasks. Designated initializers must
// follow the declaration order of the struct.
VolumeTask ToVolumeTask(const M365BackupTask& t) {
  return VolumeTask{
      .id = t.id,
      .name = t.name,
      .tenant_id = t.tenant_id,
      .storage_pool_id = t.storage_pool_id,
      .services = t.services,
      .schedule = t.schedule,
      .last_trigger_time = t.last_trigger_time,
      .retention_policy = t.retention_policy,
      .immutability_enabled = t.immutability_enabled,
      .auto_enable_new_users = t.auto_enable_new_users,
      .cloud_backup_enabled = t.cloud_backup_enabled,
      .cloud_sync_at = t.cloud_sync_at,
      .cloud_backup_status = t.cloud_backup_status,
      .encryption_enabled = t.encryption_enabled,
      .created_at = t.created_at,
      .updated_at = t.updated_at,
      .created_by_user_id = t.created_by_user_id,
  };
}

// Returns shared ownership because VolumeDBManager keeps one reference in its cache while callers
// hold others.
pellix::Result<std::shared_ptr<VolumeServiceDB>> VolumeServiceDB::Open(const std::filesystem::path& path,
                                                                      const safesqlite::MigrateOptions& options,
                                                                      const std::vector<safesqlite::Option>& extra) {
  PX_ASSIGN_OR_RETURN(auto db, OpenAndMigrate(path, migrations::VolumeSchema(), options, extra));
  return std::make_shared<VolumeServiceDB>(std::move(db));
}

// Inserts the task or, when its id is already stored, updates the columns named in
// kVolumeTaskUpsertColumns in a single statement, so no separate lookup is needed.
pellix::Status VolumeServiceDB::WriteTask(const M365BackupTask& task) {
  const VolumeTask v = ToVolumeTask(task);
  return handle_.With([&](DB& db) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("INSERT INTO `tasks` ({}) VALUES {} ON CONFLICT "
                                                                    "(`id`) DO UPDATE SET {}",
                                                                    kTaskColumns, Placeholders(kTaskColumnCount, 1),
                                                                    UpsertSet(kVolumeTaskUpsertColumns))));
    // Bind positions count from 1, while the column reads in ListAllTasks count from 0: created_at
    // is parameter 15 here and column 14 there.
    int i = 1;
    st.Bind(i++, tvorm::ToString(v.id));
    st.Bind(i++, v.name);
    st.Bind(i++, v.tenant_id);
    st.Bind(i++, v.storage_pool_id);
    st.Bind(i++, ServicesJson(v.services));
    st.Bind(i++, JsonOrNull(v.schedule));
    BindOptionalTime(st, i++, v.last_trigger_time);
    st.Bind(i++, JsonOrNull(v.retention_policy));
    st.Bind(i++, std::int64_t{v.immutability_enabled});
    st.Bind(i++, std::int64_t{v.auto_enable_new_users});
    st.Bind(i++, std::int64_t{v.cloud_backup_enabled});
    BindOptionalTime(st, i++, v.cloud_sync_at);
    st.Bind(i++, static_cast<std::int64_t>(v.cloud_backup_status));
    st.Bind(i++, std::int64_t{v.encryption_enabled});
    st.Bind(i++, FormatVolumeTime(NowOr(v.created_at)));
    st.Bind(i++, FormatVolumeTime(NowOr(v.updated_at)));
    if (v.created_by_user_id) {
      st.Bind(i++, tvorm::ToString(*v.created_by_user_id));
    } else {
      st.BindNull(i++);
    }
    return st.Run();
  });
}

pellix::Status VolumeServiceDB::DeleteTask(const Uuid& id) {
  return handle_.With([&](DB& db) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, "DELETE FROM `tasks` WHERE `id` = ?"));
    st.Bind(1, tvorm::ToString(id));
    return st.Run();
  });
}

// Stops at the first row that cannot be decoded and returns its error, not a partial list. No
// ORDER BY is given, so callers should not rely on the order of the tasks.
pellix::Result<std::vector<VolumeTask>> VolumeServiceDB::ListAllTasks() {
  return handle_.With([&](DB& db) -> pellix::Result<std::vector<VolumeTask>> {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("SELECT {} FROM `tasks`", kTaskColumns)));
    std::vector<VolumeTask> out;
    for (;;) {
      PX_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      VolumeTask t;
      PX_ASSIGN_OR_RETURN(t.id, tvorm::ParseUuid(st.Text(0)));
      t.name = st.Text(1);
      t.tenant_id = st.Text(2);
      t.storage_pool_id = st.Text(3);
      PX_ASSIGN_OR_RETURN(t.services, ParseServices(st.Text(4)));
      PX_ASSIGN_OR_RETURN(t.schedule, ParseOptionalJson<Schedule>(st, 5));
      PX_ASSIGN_OR_RETURN(t.last_trigger_time, OptionalTime(st, 6));
      PX_ASSIGN_OR_RETURN(t.retention_policy, ParseOptionalJson<RetentionPolicy>(st, 7));
      t.immutability_enabled = st.Int(8) != 0;
      t.auto_enable_new_users = st.Int(9) != 0;
      t.cloud_backup_enabled = st.Int(10) != 0;
      PX_ASSIGN_OR_RETURN(t.cloud_sync_at, OptionalTime(st, 11));
      t.cloud_backup_status = static_cast<Status>(st.Int(12));
      t.encryption_enabled = st.Int(13) != 0;
      PX_ASSIGN_OR_RETURN(t.created_at, ParseVolumeTime(st.Text(14)));
      PX_ASSIGN_OR_RETURN(t.updated_at, ParseVolumeTime(st.Text(15)));
      if (!st.IsNull(16)) {
        PX_ASSIGN_OR_RETURN(auto by, tvorm::ParseUuid(st.Text(16)));
        t.created_by_user_id = by;
      }
      out.push_back(std::move(t));
    }
    return out;
  });
}

// Unlike the volume database, this one is handed over with sole ownership and does not pass
// through the VolumeDBManager cache.
pellix::Result<std::unique_ptr<TaskVolumeDB>> TaskVolumeDB::Open(const std::filesystem::path& path,
                                                                const safesqlite::MigrateOptions& options,
                                                                const std::vector<safesqlite::Option>& extra) {
  PX_ASSIGN_OR_RETURN(auto db, OpenAndMigrate(path, migrations::TaskSchema(), options, extra));
  return std::make_unique<TaskVolumeDB>(std::move(db));
}

// Stamps the current time and takes the batch path with one row, so a single write follows the
// same duplicate rule as a bulk one.
pellix::Status TaskVolumeDB::WriteSnapshot(EntityType entity_type, std::string_view entity_id, M365Service service,
                                           std::uint64_t version) {
  return WriteSnapshots({VolumeSnapshot{entity_type, std::string(entity_id), service, version, tvorm::Now()}});
}

// The handle stays locked until all batches are done, so other calls on this database wait for the
// whole list.
pellix::Status TaskVolumeDB::WriteSnapshots(const std::vector<VolumeSnapshot>& snapshots) {
  return handle_.With([&](DB& db) {
    return InsertBatches(db, snapshots, SnapshotInsertHead(), kSnapshotColumnCount, kSnapshotInsertTail,
                         BindSnapshot);
  });
}

pellix::Status TaskVolumeDB::DeleteSnapshotsByVersions(EntityType entity_type, std::string_view entity_id,
                                                       M365Service service,
                                                       const std::vector<std::uint64_t>& versions) {
  // Needed because the placeholder list below starts with one question mark and so assumes at
  // least one version. This return comes before the handle is touched, so an empty list succeeds
  // even on a closed database.
  if (versions.empty()) return pellix::Ok();
  return handle_.With([&](DB& db) -> pellix::Status {
    // Three versions give ?,?,? and take parameters 4, 5 and 6, right after the entity key.
    std::string in = "?";
    for (std::size_t i = 1; i < versions.size(); ++i) in += ",?";
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("DELETE FROM `snapshots` WHERE {} AND `version` "
                                                                    "IN ({})",
                                                                    kEntityWhere, in)));
    BindEntity(st, 1, entity_type, entity_id, service);
    int i = 4;
    for (auto v : versions) st.Bind(i++, static_cast<std::int64_t>(v));
    return st.Run();
  });
}

pellix::Status TaskVolumeDB::DeleteAllSnapshots(EntityType entity_type, std::string_view entity_id,
                                                M365Service service) {
  return handle_.With([&](DB& db) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("DELETE FROM `snapshots` WHERE {}", kEntityWhere)));
    BindEntity(st, 1, entity_type, entity_id, service);
    return st.Run();
  });
}

namespace {
// Reads the current row in kSnapshotColumns order, so it may be called only after Step has
// reported a row.
pellix::Result<VolumeSnapshot> ReadSnapshot(const Statement& st) {
  VolumeSnapshot s;
  s.entity_type = static_cast<EntityType>(st.Int(0));
  s.entity_id = st.Text(1);
  s.service = static_cast<M365Service>(st.Int(2));
  // Undoes the signed cast made when the version was bound, since SQLite integers are signed
  // 64-bit.
  s.version = static_cast<std::uint64_t>(st.Int(3));
  PX_ASSIGN_OR_RETURN(s.created_at, ParseVolumeTime(st.Text(4)));
  return s;
}
}  // namespace

pellix::Result<VolumeSnapshot> TaskVolumeDB::GetSnapshot(EntityType entity_type, std::string_view entity_id,
                                                         M365Service service, std::uint64_t version) {
  return handle_.With([&](DB& db) -> pellix::Result<VolumeSnapshot> {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("SELECT {} FROM `snapshots` WHERE {} AND "
                                                                    "`version` = ? LIMIT 1",
                                                                    kSnapshotColumns, kEntityWhere)));
    BindEntity(st, 1, entity_type, entity_id, service);
    st.Bind(4, static_cast<std::int64_t>(version));
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    // No matching row is reported as kRecordNotFound, which lets callers tell an absent snapshot
    // from a failed query.
    if (!row) return pellix::Fail(safesqlite::kRecordNotFound);
    return ReadSnapshot(st);
  });
}

// Sorting by version last lists the snapshots of one entity and service together, in ascending
// stored version.
pellix::Result<std::vector<VolumeSnapshot>> TaskVolumeDB::ListAllSnapshots() {
  return handle_.With([&](DB& db) -> pellix::Result<std::vector<VolumeSnapshot>> {
    PX_ASSIGN_OR_RETURN(auto st, Statement::Prepare(db, fmt::format("SELECT {} FROM `snapshots` ORDER BY "
                                                                    "`entity_type`,`entity_id`,`service`,`version`",
                                                                    kSnapshotColumns)));
    std::vector<VolumeSnapshot> out;
    for (;;) {
      PX_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      PX_ASSIGN_OR_RETURN(auto s, ReadSnapshot(st));
      out.push_back(std::move(s));
    }
    return out;
  });
}

pellix::Status TaskVolumeDB::WriteBackupState(const VolumeBackupState& state) { return WriteBackupStates({state}); }

// A state whose entity type, id and service are already stored is updated in place, so each such
// key keeps one row. All batches share a transaction.
pellix::Status TaskVolumeDB::WriteBackupStates(const std::vector<VolumeBackupState>& states) {
  return handle_.With([&](DB& db) {
    return InsertBatches(db, states, StateInsertHead(), kStateColumnCount, StateUpsertTail(), BindState);
  });
}

pellix::Status TaskVolumeDB::DeleteBackupState(EntityType entity_type, std::string_view entity_id,
                                               M365Service service) {
  return handle_.With([&](DB& db) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto st,
                        Statement::Prepare(db, fmt::format("DELETE FROM `backup_states` WHERE {}", kEntityWhere)));
    BindEntity(st, 1, entity_type, entity_id, service);
    return st.Run();
  });
}

// Rows come back in no promised order, and one unreadable time fails the whole call.
pellix::Result<std::vector<VolumeBackupState>> TaskVolumeDB::ListAllBackupStates() {
  return handle_.With([&](DB& db) -> pellix::Result<std::vector<VolumeBackupState>> {
    PX_ASSIGN_OR_RETURN(auto st,
                        Statement::Prepare(db, fmt::format("SELECT {} FROM `backup_states`", kStateColumns)));
    std::vector<VolumeBackupState> out;
    for (;;) {
      PX_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      VolumeBackupState s;
      s.entity_type = static_cast<EntityType>(st.Int(0));
      s.entity_id = st.Text(1);
      s.service = static_cast<M365Service>(st.Int(2));
      s.enabled = st.Int(3) != 0;
      s.data_deleting = st.Int(4) != 0;
      s.status = static_cast<Status>(st.Int(5));
      PX_ASSIGN_OR_RETURN(s.last_backup_time, OptionalTime(st, 6));
      // NULL in the error text or in the counters and size is read as an empty code or 0, so those
      // columns may be unset. The updated_at column has no such fallback and must hold a valid
      // time.
      s.last_error = BackupErrorCode(st.IsNull(7) ? std::string() : st.Text(7));
      s.item_count = st.IsNull(8) ? 0 : st.Int(8);
      s.error_count = st.IsNull(9) ? 0 : st.Int(9);
      s.latest_version = static_cast<std::uint64_t>(st.Int(10));
      s.total_size = st.IsNull(11) ? 0 : st.Int(11);
      PX_ASSIGN_OR_RETURN(s.updated_at, ParseVolumeTime(st.Text(12)));
      out.push_back(std::move(s));
    }
    return out;
  });
}

// ---- Manager -------------------------------------------------------------------------

VolumeDBManager::VolumeDBManager(pellix::logger::LoggerPtr logger) : VolumeDBManager(std::move(logger), Options{}) {}

// A null logger is replaced by a discarding one, so later code can log without checking. When a
// clock is supplied it drives the expiry of both caches; otherwise the system clock does.
// Databases and path locks share a capacity but have separate lifetimes.
VolumeDBManager::VolumeDBManager(pellix::logger::LoggerPtr logger, Options options)
    : logger_(logger ? std::move(logger) : pellix::logger::Discard()),
      options_(std::move(options)),
      entries_(kCapacity, kEntryLifetime, options_.clock ? *options_.clock : pellix::clock::System(),
               [this](const std::string& path, std::shared_ptr<VolumeServiceDB>& db) {
                 // An entry that ages out or is pushed out only loses the cache's hold:
                 // a caller may still be using it, and the last one closes it.
                 if (!closing_) return;
                 // Reached only for removals made by CloseByPathAndLock and CloseAll. A failed
                 // close is logged and not passed on, so the remaining entries are still handled.
                 if (auto st = db->Close(); !st) {
                   logger_->Warn("failed to close volume db at {}: {}", path, st.error().message());
                 }
               }),
      volume_locks_(kCapacity, kLockLifetime, options_.clock ? *options_.clock : pellix::clock::System()) {}

// Closes cached databases even if callers still hold them. Their pointers stay valid, but further
// operations return the closed error.
VolumeDBManager::~VolumeDBManager() { CloseAll(); }

pellix::Result<std::shared_ptr<VolumeServiceDB>> VolumeDBManager::Open(const std::filesystem::path& path) {
  // The key is the path text as given, without normalization, so opening, closing and locking one
  // volume must all use the same spelling.
  const std::string key = path.string();
  std::lock_guard lock(mu_);
  // The cache forgets entries only when it sees them; a sweep on every open closes the
  // databases whose hour is up even when nobody asks for them again.
  entries_.PurgeExpired();
  // Checking the cache before the lock works because CloseByPathAndLock removes the entry and sets
  // the lock under the same mutex, leaving no cached database for a freshly locked path.
  if (auto hit = entries_.Get(key)) return hit->value;
  if (volume_locks_.Contains(key)) return pellix::Fail(kErrVolumeLocked);
  // The mutex stays held through opening and migration, so two threads asking for one path cannot
  // both migrate it: the second finds the cached entry. Opens of other paths wait too. A failed
  // open is not cached, so the next call tries again.
  PX_ASSIGN_OR_RETURN(auto db, VolumeServiceDB::Open(path, safesqlite::MigrateOptions{.logger = logger_},
                                                     options_.open_options));
  entries_.Put(key, db);
  return db;
}

// Shuts the database at this path and then blocks new opens of it. Doing both under one lock
// leaves no gap in which another thread could reopen the file.
void VolumeDBManager::CloseByPathAndLock(const std::filesystem::path& path) {
  const std::string key = path.string();
  std::lock_guard lock(mu_);
  // Tells the removal callback that this is a real close and not an expiry. It has to be set
  // before Remove and reset afterwards, or later expiries would close databases still in use.
  closing_ = true;
  entries_.Remove(key);
  closing_ = false;
  // The lock is set even when the path was not open. None of the manager's methods here lifts it;
  // it ends when its cache entry goes, at the latest expected after kLockLifetime.
  volume_locks_.Put(key, true);
}

// Path locks are left in place, so a locked volume stays refused afterwards, while other paths can
// be opened again.
void VolumeDBManager::CloseAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  entries_.RemoveIf([](std::string_view) { return true; });
  closing_ = false;
}

}  // namespace tavix::m365backup
