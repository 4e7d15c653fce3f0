/*
 * Builds the daily usage report and the feature list from the database and sends both as traces.
 * SendMetrics drives it: it gathers Features and then Report, passes each result to Deliver under
 * its own back-off, and afterwards deletes connection and drive-failure rows from before the local
 * midnight. Report reads one figure after another, and a failed read leaves a marker or a gap, so
 * it returns an object in any case. The free functions do the parts that need more than a plain
 * count. Midnight supplies the day boundary to both the report and the cleanup.
 */
#include "internal/analytics/routine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <ctime>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "internal/analytics/connections.h"
#include "internal/model/analytics.h"
#include "internal/model/basic.h"
#include "internal/model/service.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pkg/tvorm/codec.h"

namespace tavix::analytics {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

namespace {

// Bounds are bound as instants and compared with the stored instants: the rows' stamps
// carry their zone, so the window holds the rows of the local day whatever the zone.
std::string Instant(Clock::time_point t) {
  return model::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// "SELECT count(*) ..." with bound parameters: the count, or the error.
template <typename... Args>
pellix::Result<std::int64_t> Count(const pellix::Context& ctx, pellix::database::Service& db, std::string_view sql,
                                   const Args&... args) {
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, sql, args...));
  if (!row) return std::int64_t{0};
  return (*row)[0].Int();
}

// The order is a contract: Report builds its sum columns from it and reads them back as v[0] to
// v[7] by position, so a new or moved name needs the matching change in the ConnectionRecord made
// there.
constexpr std::array<std::string_view, 8> kCounters{"times",      "request_size",  "response_size", "chrome_times",
                                                     "safari_times", "edge_times", "firefox_times", "other_browser_times"};

// Gives the place in the report for a type name, or null for a name it does not know; Report skips
// such rows.
std::optional<model::ConnectionRecord>* Slot(model::ReportConnections& r, std::string_view type) {
  if (type == "rtc_relay") return &r.conns.rtc_relay;
  if (type == "rtc_nat") return &r.conns.rtc_nat;
  if (type == "rtc_direct") return &r.conns.rtc_direct;
  if (type == "direct") return &r.conns.direct;
  if (type == "local") return &r.conns.local;
  if (type == "unknown") return &r.conns.unknown;
  if (type == "drop_rtc_relay") return &r.drop_conns.rtc_relay;
  if (type == "drop_rtc_nat") return &r.drop_conns.rtc_nat;
  if (type == "drop_rtc_direct") return &r.drop_conns.rtc_direct;
  if (type == "drop_direct") return &r.drop_conns.direct;
  if (type == "drop_unknown") return &r.drop_conns.unknown;
  return nullptr;
}

// Every known record present, with its type and zero counters.
model::ReportConnections ZeroConnections() {
  model::ReportConnections r;
  // The result of Slot is used without a test for null, so every name in kConnectionTypes needs
  // its line in Slot.
  for (auto type : kConnectionTypes) *Slot(r, type) = model::ConnectionRecord{.type = std::string(type)};
  return r;
}

}  // namespace

Clock::time_point LocalMidnight(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 makes mktime work out daylight saving for midnight itself. On a day when clocks go forward
  // at 02:00, a time of 14:30 has the flag set while midnight has not, and keeping it would put
  // the result an hour off.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The comma runs Check first, so options with a required member missing throw before they are
// moved in. now and day_start get defaults, so the methods below call them without a test.
Routine::Routine(RoutineOptions o) : o_((pellix::MustHave(o.Check()), std::move(o))) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
  if (!o_.day_start) o_.day_start = LocalMidnight;
}

Clock::time_point Routine::Midnight() const { return o_.day_start(o_.now()); }

namespace {

// These five start at 0 in both counters, so the report names them even when no job failed; other
// codes found are counted too.
constexpr std::array<std::string_view, 5> kACLCodes{"ACL_NAME_COLLISION", "ACL_NO_SPACE", "ACL_BACKEND_UNAVAILABLE",
                                                     "ACL_WORM_RETENTION", "ACL_INTERNAL"};
// Serves two ends: lists of this size or more fall in gte_10mb and are also not read.
constexpr std::uintmax_t kListReadLimit = 10485760;

std::string_view ListSizeKey(std::uintmax_t size) {
  if (size < 10240) return "lt_10kb";
  if (size < 1048576) return "lt_1mb";
  if (size < kListReadLimit) return "lt_10mb";
  return "gte_10mb";
}

}  // namespace

// Splits CSV text in one pass over the characters. Inside quotes, commas and line ends are text
// and a doubled quote is one quote; outside, they end a cell or a record. any remembers that the
// record has begun, which keeps empty cells: "a," gives two cells, the second empty, while a blank
// line gives no record. Text without a final line end still yields its last record.
std::vector<std::vector<std::string>> CSVRecords(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> record;
  std::string cell;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch != '"') {
        cell += ch;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (ch == '"') {
      quoted = any = true;
    } else if (ch == ',') {
      record.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (ch == '\n' || (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (ch == '\r') ++i;
      if (any || !cell.empty()) record.push_back(std::move(cell));
      if (!record.empty()) out.push_back(std::move(record));
      record.clear();
      cell.clear();
      any = false;
    } else {
      cell += ch;
      any = true;
    }
  }
  if (any || !cell.empty()) record.push_back(std::move(cell));
  if (!record.empty()) out.push_back(std::move(record));
  return out;
}

// Finds the column named Code in the first record and counts the non-empty cells below it. With
// the header Path,Code and a row /a,ACL_NO_SPACE the column is 1 and ACL_NO_SPACE goes up by one.
// Rows too short to have the column are passed over. A failure comes before anything is counted,
// so codes is then unchanged.
pellix::Status CountListCodes(std::string_view text, model::Counter& codes) {
  auto records = CSVRecords(text);
  if (records.empty()) return pellix::Failf("no Code column");
  std::optional<std::size_t> column;
  for (std::size_t i = 0; i < records.front().size(); ++i) {
    std::string_view cell = records.front()[i];
    // A UTF-8 byte order mark at the start of the file sticks to the first header cell and would
    // hide its name.
    if (cell.starts_with("\xEF\xBB\xBF")) cell.remove_prefix(3);
    if (cell == "Code") {
      column = i;
      break;
    }
  }
  if (!column) return pellix::Failf("no Code column");
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].size() > *column && !records[r][*column].empty()) codes.Inc(records[r][*column]);
  }
  return pellix::Ok();
}

// Works in two halves with different rules. The totals from the database must succeed or the call
// fails; the scan of list files from the last 24 hours is extra, and trouble there is logged or
// passed over and leaves the totals standing. Without list_path only the totals are filled.
pellix::Result<model::ACLJobErrorStats> ACLJobErrorStatsOf(
    const pellix::Context& ctx, pellix::database::Service& db, Clock::time_point now,
    const std::function<std::string(std::string_view, std::string_view)>& list_path, const pellix::logger::Logger& log) {
  model::ACLJobErrorStats a;
  for (auto code : kACLCodes) {
    a.code_counts.Add(std::string(code), 0);
    a.file_code_counts_24h.Add(std::string(code), 0);
  }
  for (auto key : {"lt_10kb", "lt_1mb", "lt_10mb", "gte_10mb"}) a.list_size_dist_24h.Add(key, 0);
  auto rows = db.Query(ctx,
                       "SELECT error_code, count(*), count(*) FILTER (WHERE error_list_path <> '') FROM acl_jobs "
                       "WHERE error_code <> '' OR error_list_path <> '' GROUP BY error_code");
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "scan acl job errors"));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const std::string code((*rows)[i][0].Text());
    auto jobs = (*rows)[i][1].Int();
    auto with_list = (*rows)[i][2].Int();
    if (!jobs || !with_list) return pellix::Fail(pellix::Wrap(!jobs ? jobs.error() : with_list.error(), "scan acl job errors"));
    // Take a code with 3 jobs, 1 of them with a list, and a group of 2 jobs that have a list but
    // an empty code: jobs_with_errors is 5, jobs_with_error_list is 3, and code_counts gets only
    // the first 3.
    a.jobs_with_errors += *jobs;
    a.jobs_with_error_list += *with_list;
    if (!code.empty()) a.code_counts.Add(code, *jobs);
  }
  if (!list_path) return a;
  // The stamps carry their zone: the bound is an instant, whatever the session's zone.
  auto lists = db.Query(ctx,
                        "SELECT j.error_list_path, d.storage_pool_id FROM acl_jobs j JOIN shared_drives d ON d.id = j.drive_id "
                        "WHERE j.error_list_path <> '' AND j.finished_at >= $1::timestamptz",
                        Instant(now - std::chrono::hours(24)));
  if (!lists) {
    log.Warn("acl error list stats: query recent lists: {}", lists.error());
    return a;
  }
  for (std::size_t i = 0; i < lists->size(); ++i) {
    if ((*lists)[i][1].Text().empty()) continue;  // a drive without a pool keeps no list
    const std::string file = list_path((*lists)[i][1].Text(), (*lists)[i][0].Text());
    // Only the daemon's own regular files, opened once: a link planted in their place is
    // not followed, and what is read is the file whose size was taken.
    pellix::fileio::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then turns away. A missing
    // or odd file is skipped without a log line.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // Counted before the read, so a list that is too large or unreadable still shows in the number
    // and the sizes.
    ++a.lists_scanned_24h;
    a.list_size_dist_24h.Inc(std::string(ListSizeKey(size)));
    if (size >= kListReadLimit) continue;
    auto text = pellix::fileio::ReadAll(fd.get(), kListReadLimit);
    if (!text) {
      log.Warn("acl error list stats: read {}: {}", file, text.error());
      continue;
    }
    if (auto counted = CountListCodes(*text, a.file_code_counts_24h); !counted) {
      log.Warn("acl error list stats: read {}: {}", file, counted.error());
    }
  }
  return a;
}

// A single unreadable row fails the whole list; SendMetrics then treats it as a failed try and may
// ask again. enable is cast to an int in the query because it is read with Int.
pellix::Result<json::object> Routine::Features(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto rows, o_.db->Query(ctx, "SELECT name, enable::int FROM services ORDER BY name"));
  std::vector<model::Service> services;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    model::Service s;
    PX_ASSIGN_OR_RETURN(s.name, rows[i][0].String());
    PX_ASSIGN_OR_RETURN(auto enable, rows[i][1].Int());
    s.enable = enable != 0;
    services.push_back(std::move(s));
  }
  return model::FeaturesMetric(services);
}

namespace {
// The three places are there from the start, so a place without disks is reported as 0.
model::Counter PresetPlaces() { return model::Counter{{{"console", 0}, {"enclosure1", 0}, {"enclosure2", 0}}}; }
}  // namespace

// Counts disks by pool and place first, then walks the pools, so a pool without disks still
// appears and a disk naming an unlisted pool does not. Hot spares are not counted. A pool with
// four disks in main and two in exp-1 gives console 4, enclosure1 2, enclosure2 0 and a disk_count
// of 6.
model::StoragePoolStats StoragePoolStatsOf(const pkg::storage::Storage& storage) {
  model::StoragePoolStats out;
  out.pool_count = static_cast<std::int64_t>(storage.pools.size());
  std::map<std::string, model::Counter> places;
  for (const auto& d : storage.disks) {
    if (d.is_global_hot_spare || d.is_local_hot_spare || d.pool_id.empty()) continue;
    auto [it, added] = places.try_emplace(d.pool_id, PresetPlaces());
    std::string key = "other";
    if (d.location.empty() || d.location == "main") {
      key = "console";
    } else if (d.location.starts_with("exp-")) {
      // Whatever follows exp- is taken over, so exp-3 becomes enclosure3, a key beyond the
      // presets.
      key = "enclosure" + d.location.substr(4);
    }
    it->second.Inc(key);
  }
  for (const auto& p : storage.pools) {
    model::PoolInfo info;
    info.raid_type = p.prefer_level.empty() ? "other" : p.prefer_level;
    auto it = places.find(p.id);
    info.location = it != places.end() ? it->second : PresetPlaces();
    for (const auto& [k, n] : info.location.counts) info.disk_count += n;
    out.pools.push_back(std::move(info));
  }
  return out;
}

// Gathers the figures in numbered steps; a failing one is logged and the rest go on. -1 stands for
// a count that could not be read, which keeps it apart from a true 0.
json::object Routine::Report(const pellix::Context& ctx) {
  auto& db = *o_.db;
  const auto& log = o_.log;
  const Clock::time_point midnight = Midnight();
  // The window is half open: the queries take rows at or after from and before until, so a row
  // stamped exactly at midnight is left to the next report.
  const std::string until = Instant(midnight), from = Instant(midnight - std::chrono::hours(24));
  model::ReportMetric m;

  // 1. Managers, then everyone else.
  if (auto n = Count(ctx, db, "SELECT count(DISTINCT user_id) FROM groups_users WHERE group_id = $1::uuid",
                     tvorm::ToString(model::kManagerGroupID));
      !n) {
    log->Error("get manager count err: {}", n.error());
    // user_count is the total less the managers, 12 users with 2 managers giving 10, so without
    // the manager count it is unknown too.
    m.manager_count = m.user_count = -1;
  } else {
    m.manager_count = *n;
    if (auto total = Count(ctx, db, "SELECT count(*) FROM users"); !total) {
      log->Error("get total user count err: {}", total.error());
      m.user_count = -1;
    } else {
      m.user_count = *total - m.manager_count;
    }
  }

  // 2. Encrypted personal drives: of deleted users, deactivated ones, active ones.
  {
    // The left join keeps a policy that no user has any more, and its NULL user_id marks a deleted
    // user's drive. A user with a quota of 0 who is not deactivated falls in none of the three
    // groups. IS DISTINCT FROM lets a NULL status pass as not deactivated, where <> would lose the
    // row.
    constexpr std::string_view kSQL = R"(
      WITH e AS (
        SELECT u.id AS user_id, u.status, p.enable, p.quota
        FROM personal_drive_encryptions pe
        JOIN policies p ON p.id::text = pe.policy_id
        LEFT JOIN users u ON u.applied_policy_id = p.id
        WHERE pe.status IN ('decrypting', 'encrypted'))
      SELECT
        count(*) FILTER (WHERE user_id IS NULL),
        count(*) FILTER (WHERE user_id IS NOT NULL AND (status = 'deactivated' OR (NOT coalesce(enable, false) AND coalesce(quota, 0) <> 0))),
        count(*) FILTER (WHERE user_id IS NOT NULL AND status IS DISTINCT FROM 'deactivated' AND coalesce(enable, false) AND coalesce(quota, 0) <> 0)
      FROM e)";
    auto row = db.QueryRow(ctx, kSQL);
    // The -1 fills in when the query failed or gave no row. It is a valid Result, so the test
    // below looks at row first and takes its error before those of the cells.
    pellix::Result<std::int64_t> deleted = row && *row ? (**row)[0].Int() : pellix::Result<std::int64_t>(-1);
    pellix::Result<std::int64_t> deactivated = row && *row ? (**row)[1].Int() : pellix::Result<std::int64_t>(-1);
    pellix::Result<std::int64_t> active = row && *row ? (**row)[2].Int() : pellix::Result<std::int64_t>(-1);
    if (!row || !deleted || !deactivated || !active) {
      log->Error("get encrypted personal drive count err: {}",
                 !row ? row.error() : !deleted ? deleted.error() : !deactivated ? deactivated.error() : active.error());
      m.personal_drive_encrypted_count = m.deactivated_personal_drive_encrypted_count =
          m.deleted_user_personal_drive_encrypted_count = -1;
    } else {
      m.deleted_user_personal_drive_encrypted_count = *deleted;
      m.deactivated_personal_drive_encrypted_count = *deactivated;
      m.personal_drive_encrypted_count = *active;
    }
  }

  // 3. Encrypted shared drives.
  {
    auto row = db.QueryRow(ctx, R"(
      SELECT count(*) FILTER (WHERE d.status IS DISTINCT FROM 'deactivated'), count(*) FILTER (WHERE d.status = 'deactivated')
      FROM shared_drive_encryptions se JOIN shared_drives d ON d.id::text = se.shared_drive_id
      WHERE se.status IN ('decrypting', 'encrypted'))");
    pellix::Result<std::int64_t> active = row && *row ? (**row)[0].Int() : pellix::Result<std::int64_t>(-1);
    pellix::Result<std::int64_t> deactivated = row && *row ? (**row)[1].Int() : pellix::Result<std::int64_t>(-1);
    if (!row || !active || !deactivated) {
      log->Error("get encrypted shared drive count err: {}", !row ? row.error() : !active ? active.error() : deactivated.error());
      m.shared_drive_encrypted_count = m.deactivated_shared_drive_encrypted_count = -1;
    } else {
      m.shared_drive_encrypted_count = *active;
      m.deactivated_shared_drive_encrypted_count = *deactivated;
    }
  }

  // 4. The encryption-mode migration.
  m.need_encryption_migration = false;
  // Set before the source is asked, so both failing branches below leave -1 in place.
  m.encryption_migration_report = {.drive_count = -1, .snapshot_count = -1};
  if (!o_.encryption_migration) {
    log->Error("failed to get encryption migration analytics report: {}", "no encryption migration source");
  } else if (auto mig = o_.encryption_migration(ctx); !mig) {
    log->Error("failed to get encryption migration analytics report: {}", mig.error());
  } else {
    m.need_encryption_migration = mig->need_migration;
    m.encryption_migration_report = std::move(mig->report);
  }

  // 5, 6. Drives.
  if (auto n = Count(ctx, db, "SELECT count(*) FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE p.quota <> 0"); !n) {
    log->Error("get personal drive count err: {}", n.error());
    m.personal_drive_count = -1;
  } else {
    m.personal_drive_count = *n;
  }
  if (auto n = Count(ctx, db, "SELECT count(*) FROM shared_drives"); !n) {
    log->Error("get shared drive count err: {}", n.error());
    m.shared_drive_count = -1;
  } else {
    m.shared_drive_count = *n;
  }

  // 7. Storage profiles by kind, always in this order.
  for (const auto& [type, cond] : {std::pair{"unlimited", "p.quota = -1"}, std::pair{"limited", "p.quota NOT IN (-1, 0)"},
                                   std::pair{"no_personal_drive", "p.quota = 0"}}) {
    // cond comes from the literals in this loop, which is why it may be pasted into the statement.
    // A failed count still adds its entry, with -1, so the list has three entries in any case.
    auto n = Count(ctx, db, fmt::format("SELECT count(*) FROM users u JOIN policies p ON p.id = u.applied_policy_id WHERE {}", cond));
    if (!n) log->Error("get personal drive type [{}] count err: {}", type, n.error());
    m.personal_drive_storage.push_back({.type = type, .count = n ? *n : -1});
  }

  // 8. Yesterday's connections, summed per type.
  {
    // Starts from zeros, so a type without rows, or a failed query, is still reported with its
    // name and zero counters.
    model::ReportConnections conns = ZeroConnections();
    std::string sums;
    // Yields result columns 1 to 8 in the order of kCounters; column 0 is the type and column 9
    // the time of the query.
    for (auto key : kCounters) sums += fmt::format(", coalesce(sum((record->>'{}')::numeric), 0)::bigint", key);
    auto rows = db.Query(ctx,
                         fmt::format("SELECT record->>'type'{}, to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM connections "
                                     "WHERE (record->>'created_at')::timestamptz >= $1::timestamptz "
                                     "AND (record->>'created_at')::timestamptz < $2::timestamptz GROUP BY 1",
                                     sums),
                         from, until);
    if (!rows) {
      log->Error("get connections err: {}", rows.error());
    } else {
      for (std::size_t i = 0; i < rows->size(); ++i) {
        auto type = (*rows)[i][0].String();
        if (!type) continue;
        auto* slot = Slot(conns, *type);
        if (slot == nullptr) continue;
        std::array<std::uint64_t, kCounters.size()> v{};
        for (std::size_t k = 0; k < kCounters.size(); ++k) {
          auto n = (*rows)[i][k + 1].Int();
          // The counters are unsigned: a negative sum cast as it is would become a huge number, so
          // it is taken as 0, as is one that cannot be read.
          v[k] = n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
        }
        model::ConnectionRecord r{.type = *type, .times = v[0], .request_size = v[1], .response_size = v[2],
                                  .chrome_times = v[3], .safari_times = v[4], .edge_times = v[5],
                                  .firefox_times = v[6], .other_browser_times = v[7]};
        if (auto at = (*rows)[i][kCounters.size() + 1].String()) {
          if (auto t = tvorm::ParseTimestamp(*at)) r.created_at = *t;
        }
        *slot = r;
      }
    }
    try {
      m.connections = json::serialize(json::value_from(conns));
    } catch (const std::exception& e) {
      log->Error("transform to jsonb err: {}", e.what());
    }
  }

  // 9. The file-type census.
  if (auto row = db.QueryRow(ctx, "SELECT record::text, extract(epoch FROM updated_at)::bigint FROM file_type_stats "
                                  "ORDER BY updated_at DESC NULLS LAST LIMIT 1");
      !row) {
    log->Error("failed to get file types report: {}", row.error());
  } else if (!*row) {
    // A fresh console, or the first census still to run: nothing to report yet.
    log->Info("file types report: record not found, the census has not run yet");
  } else if (auto text = (**row)[0].String(); !text) {
    log->Error("failed to get file types report: {}", text.error());
  } else if (auto rec = model::ParseFileTypesRecord(*text); !rec) {
    log->Error("failed to unmarshal file types record: {}", rec.error());
  } else {
    m.file_types = *rec;
    auto at = (**row)[1].Int();
    m.file_types_updated_at = at ? *at : 0;
  }

  // 10. Share links.
  if (auto n = Count(ctx, db, "SELECT count(*) FROM file_sharings"); !n) {
    log->Error("get shared link count failed: {}", n.error());
    m.shared_link_count = -1;
  } else {
    m.shared_link_count = *n;
  }

  // 11. Yesterday's drive failures.
  bool failures_failed = false;
  if (auto rows = db.Query(ctx,
                           "SELECT info->>'model', coalesce(info->>'firmware_version', ''), info->>'status', info->>'created_at' "
                           "FROM analytics_drive_records "
                           "WHERE (info->>'created_at')::timestamptz >= $1::timestamptz "
                           "AND (info->>'created_at')::timestamptz < $2::timestamptz "
                           "AND info->>'status' IN ('atRisk', 'failed')",
                           from, until);
      !rows) {
    log->Error("get drive failure record infos err: {}", rows.error());
    // An empty list would read as a day without failures; the flag has the key set to null at the
    // end instead.
    failures_failed = true;
  } else {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      model::AnalyticsDriveRecordInfo info;
      info.model = (*rows)[i][0].String().value_or("");
      info.firmware_version = (*rows)[i][1].String().value_or("");
      info.status = (*rows)[i][2].String().value_or("");
      if (auto t = tvorm::ParseTimestamp((*rows)[i][3].String().value_or(""))) info.created_at = *t;
      m.drive_failures.push_back(std::move(info));
    }
  }

  // 12. Feature statistics, each on its own: one that fails is logged and left out.
  {
    // One limit of 10 s covers the database reads of the whole step, so a slow one leaves less
    // time for those after it. o_.storage gets no context and is not bound by it.
    auto [fctx, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(10));
    if (auto s = SnapshotStatsOf(fctx, db, "personal", *log); !s) {
      log->Warn("collect personal snapshot stats failed: {}", s.error());
    } else {
      m.personal_snapshot = std::move(*s);
    }
    if (auto s = SnapshotStatsOf(fctx, db, "shared", *log); !s) {
      log->Warn("collect shared snapshot stats failed: {}", s.error());
    } else {
      m.shared_snapshot = std::move(*s);
    }
    if (auto b = BackupTaskStatsOf(fctx, db, o_.m365_tasks); !b) {
      log->Warn("collect backup stats failed: {}", b.error());
    } else {
      m.backup_task = std::move(*b);
    }
    if (!o_.storage) {
      log->Warn("collect storage pool stats failed: {}", "no storage pool service");
    } else if (auto st = o_.storage(); !st) {
      log->Warn("collect storage pool stats failed: {}", pellix::Wrap(st.error(), "get storage"));
    } else {
      m.storage_pool = StoragePoolStatsOf(*st);
    }
    if (auto acl = ACLJobErrorStatsOf(fctx, db, o_.now(), o_.acl_error_list_path, *log); !acl) {
      log->Warn("collect acl job error stats failed: {}", acl.error());
    } else {
      m.acl_job_errors = std::move(*acl);
    }
    if (o_.trusted_domains) {
      if (auto [count, known] = o_.trusted_domains(fctx); known) m.trusted_domain_count = count;
    }
    cancel();
    log->Info("feature stats collected: personal_snapshot={} shared_snapshot={} backup={} storage_pool={} acl_job_errors={}",
              m.personal_snapshot.has_value(), m.shared_snapshot.has_value(), m.backup_task.has_value(),
              m.storage_pool.has_value(), m.acl_job_errors.has_value());
  }

  auto out = m.ToJson();
  if (!out) {
    log->Error("transform to jsonb err: {}", out.error());
    // The second try goes without the connections text, so a fault in that part alone does not
    // cost the other figures; if it fails as well, the report starts as an empty object.
    m.connections.clear();
    out = m.ToJson();
  }
  json::object report = out ? std::move(*out) : json::object{};
  if (failures_failed) report["drive_failures"] = nullptr;
  return report;
}

// The features trace goes first, and its failure does not hold back the report. A try here is one
// gathering plus one delivery, so a retry reads the database again and sends fresh figures. With a
// retry limit of 2 a payload is gathered at most three times.
void Routine::SendMetrics(const pellix::Context& ctx) {
  const auto& log = o_.log;
  log->Info("start sending metrics");
  // Both sends follow the standard back-off, each from its start; a failing read of the
  // services fails a try of the features trace as a failing send does.
  auto send = [&](Namespace ns, const std::function<pellix::Result<json::object>()>& gather) -> pellix::Status {
    pellix::clock::Clock& clock = o_.deliver.clock != nullptr ? *o_.deliver.clock : pellix::clock::System();
    DeliverOptions once = o_.deliver;
    // Deliver must not retry by itself: a limit of 2 there inside a limit of 2 here would allow up
    // to nine sends.
    once.retry_limit = 0;
    once.clock = &clock;
    // The same figures as kBackoff in manager.cpp, which is local to that file; a change to one
    // needs the same change in the other to keep the timing alike.
    pellix::clock::Backoff backoff({.initial = std::chrono::milliseconds(500),
                                    .max = std::chrono::seconds(60),
                                    .multiplier = 1.5,
                                    .jitter = 0.5,
                                    .budget = std::chrono::minutes(15)},
                                   clock, o_.deliver.rand01);
    pellix::Status last = pellix::Ok();
    for (std::int64_t retries = 0;; ++retries) {
      auto payload = gather();
      if (payload) {
        const auto d = Deliver(ctx, once, TraceNamespace(ns), kTraceType, *payload);
        if (d.outcome == Delivery::Outcome::kDisabled) {
          log->Info("analytics disabled, skip sending {} trace", ns);
          return pellix::Ok();
        }
        if (d.outcome == Delivery::Outcome::kSent) return pellix::Ok();
        log->Error("send {} trace err: {}", ns, *d.last);
        last = pellix::Fail(*d.last);
      } else {
        last = pellix::Fail(payload.error());
      }
      if (o_.deliver.retry_limit >= 0 && retries >= o_.deliver.retry_limit) return last;
      auto wait = backoff.Next();
      // Stops when the budget is used up or ctx ends the sleep; last then holds the error of the
      // latest try, from reading or from sending.
      if (!wait || !clock.Sleep(ctx, *wait)) return last;
    }
  };
  if (auto st = send(kFeaturesNamespace, [&]() -> pellix::Result<json::object> {
        auto f = Features(ctx);
        if (!f) log->Error("get features err: {}", f.error());
        return f;
      });
      !st) {
    log->Error("send features metric err: {}", st.error());
  }
  if (auto st = send(kReportNamespace, [&]() -> pellix::Result<json::object> { return Report(ctx); }); !st) {
    log->Error("send report metric err: {}", st.error());
  }

  // The cleanup comes after the report because the report reads these rows; rows of the current
  // day stay for the next one. A failed delete is only logged, and the condition of the next run
  // covers what was left.
  const std::string midnight = Instant(Midnight());
  if (auto n = o_.db->Query(ctx, "DELETE FROM connections WHERE (record->>'created_at')::timestamptz < $1::timestamptz", midnight);
      !n) {
    log->Warn("cleanup connections err: {}", n.error());
  }
  if (auto n = o_.db->Query(ctx, "DELETE FROM analytics_drive_records WHERE (info->>'created_at')::timestamptz < $1::timestamptz",
                            midnight);
      !n) {
    log->Warn("cleanup drive failures err: {}", n.error());
  }
}

}  // namespace tavix::analytics
