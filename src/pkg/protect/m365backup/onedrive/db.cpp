#include "pkg/protect/m365backup/onedrive/db.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "pkg/protect/m365backup/onedrive/migrations/migrations.h"

namespace tavix::protect::m365backup::onedrive {

namespace sq = safesqlite;

namespace {

constexpr const char* kVersionColumns = "item_id, version, change_type, parent_id, size, item_type";

// The children of folder ?1 at version ?2: each item's row valid then that names the
// folder and is not a deletion.
constexpr const char* kChildrenAtVersion = R"sql(
SELECT r.item_id, r.version, r.change_type, r.parent_id, r.size, r.item_type
FROM item_versions r
JOIN (SELECT item_id, MAX(version) AS mv FROM item_versions
      WHERE parent_id = ?1 AND version <= ?2 GROUP BY item_id) m
  ON r.item_id = m.item_id AND r.version = m.mv
WHERE r.change_type <> 4
  AND NOT EXISTS (SELECT 1 FROM item_versions l
                  WHERE l.item_id = r.item_id AND l.version > r.version AND l.version <= ?2)
)sql";

std::int64_t I(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t U(std::int64_t v) { return static_cast<std::uint64_t>(v); }

ItemVersion ReadVersion(const sq::Statement& st, int first = 0) {
  ItemVersion v;
  v.item_id = st.Text(first);
  v.version = U(st.Int(first + 1));
  v.change_type = static_cast<ChangeType>(st.Int(first + 2));
  v.parent_id = st.Text(first + 3);
  if (!st.IsNull(first + 4)) v.size = st.Int(first + 4);
  if (!st.IsNull(first + 5)) v.item_type = static_cast<ItemType>(st.Int(first + 5));
  return v;
}

pellix::Result<std::vector<ItemVersion>> CollectVersions(sq::Statement& st) {
  std::vector<ItemVersion> out;
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ReadVersion(st));
  }
}

pellix::Result<std::vector<ItemVersion>> CollectKeys(sq::Statement& st) {
  std::vector<ItemVersion> out;
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    ItemVersion v;
    v.item_id = st.Text(0);
    v.version = U(st.Int(1));
    out.push_back(std::move(v));
  }
}

pellix::Status UpsertState(sq::DB& db, const ItemState& s) {
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(db,
                                                      "INSERT INTO item_states (item_id, etag, ctag, version) "
                                                      "VALUES (?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET "
                                                      "etag = excluded.etag, ctag = excluded.ctag, version = excluded.version"));
  st.Bind(1, s.item_id).Bind(2, s.etag).Bind(3, s.ctag).Bind(4, I(s.version));
  return st.Run();
}

// The six columns of a version row, in table order.
sq::Statement& BindVersion(sq::Statement& st, const ItemVersion& v) {
  st.Bind(1, v.item_id).Bind(2, I(v.version)).Bind(3, static_cast<std::int64_t>(v.change_type)).Bind(4, v.parent_id);
  if (v.size) st.Bind(5, *v.size); else st.BindNull(5);
  if (v.item_type) st.Bind(6, static_cast<std::int64_t>(*v.item_type)); else st.BindNull(6);
  return st;
}

pellix::Status UpsertVersion(sq::DB& db, const ItemVersion& v) {
  PX_ASSIGN_OR_RETURN(
      auto st, sq::Statement::Prepare(db,
                                      "INSERT INTO item_versions (item_id, version, change_type, parent_id, size, item_type) "
                                      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (item_id, version) DO UPDATE SET "
                                      "change_type = excluded.change_type, parent_id = excluded.parent_id, "
                                      "size = excluded.size, item_type = excluded.item_type"));
  return BindVersion(st, v).Run();
}

pellix::Status UpsertBackupState(sq::DB& db, const BackupState& s) {
  PX_ASSIGN_OR_RETURN(
      auto st, sq::Statement::Prepare(
                   db,
                   "INSERT INTO backup_state (id, version, delta_link, delta_drained, cleanup_before_version, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET version = excluded.version, "
                   "delta_link = excluded.delta_link, delta_drained = excluded.delta_drained, "
                   "cleanup_before_version = excluded.cleanup_before_version, updated_at = excluded.updated_at"));
  st.Bind(1, s.id).Bind(2, I(s.version)).Bind(3, s.delta_link).Bind(4, std::int64_t{s.delta_drained ? 1 : 0});
  if (s.cleanup_before_version) st.Bind(5, I(*s.cleanup_before_version)); else st.BindNull(5);
  st.Bind(6, FormatDBTime(s.updated_at));
  return st.Run();
}

pellix::Status UpsertRetry(sq::DB& db, const FailedRetryItem& f) {
  PX_ASSIGN_OR_RETURN(
      auto st, sq::Statement::Prepare(
                   db,
                   "INSERT INTO failed_retry_items (item_id, version, error, retry_count, last_attempt, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET version = excluded.version, "
                   "error = excluded.error, retry_count = excluded.retry_count, "
                   "last_attempt = excluded.last_attempt, created_at = excluded.created_at"));
  st.Bind(1, f.item_id).Bind(2, I(f.version)).Bind(3, f.error).Bind(4, f.retry_count);
  st.Bind(5, FormatDBTime(f.last_attempt)).Bind(6, FormatDBTime(f.created_at));
  return st.Run();
}

// "(?2),(?3),..." for n values numbered from `first`.
std::string Placeholders(std::size_t n, std::size_t first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{}(?{})", i ? "," : "", first + i);
  return s;
}

// The steps shared by the synchronisation page and its count: the rows "changed" and
// "parents" united as "sendable". Parameters: ?1 from, ?2 to, ?3 after.
constexpr const char* kSyncRows = R"sql(
WITH changed AS (
  SELECT t1.item_id, t1.version, t1.change_type, t1.parent_id, t1.size, t1.item_type
  FROM item_versions t1
  WHERE t1.version > ?1 AND t1.version <= ?2
    AND (?1 > 0 OR t1.item_id > ?3)
    AND NOT EXISTS (SELECT 1 FROM item_versions x
                    WHERE x.item_id = t1.item_id AND x.version > t1.version AND x.version <= ?2)
),
prev AS (
  SELECT p.item_id, p.change_type, p.parent_id
  FROM changed c JOIN item_versions p ON p.item_id = c.item_id
  WHERE ?1 > 0 AND p.version = (SELECT MAX(q.version) FROM item_versions q
                                WHERE q.item_id = c.item_id AND q.version <= ?1)
),
affected AS (
  SELECT parent_id AS id FROM changed WHERE ?1 > 0 AND COALESCE(parent_id, '') <> ''
  UNION
  SELECT parent_id FROM prev WHERE COALESCE(parent_id, '') <> '' AND change_type <> 4
),
parents AS (
  SELECT v.item_id, v.version, v.change_type, v.parent_id, v.size, v.item_type
  FROM affected a JOIN item_versions v ON v.item_id = a.id
  WHERE v.version = (SELECT MAX(w.version) FROM item_versions w WHERE w.item_id = a.id AND w.version <= ?2)
    AND v.version <= ?1 AND v.change_type <> 4
),
sendable AS (
  SELECT * FROM changed WHERE item_id > ?3
  UNION ALL
  SELECT * FROM parents WHERE item_id > ?3
)
)sql";

}  // namespace

std::string_view ChangeTypeText(ChangeType t) {
  switch (t) {
    case ChangeType::kAdded: return "Added";
    case ChangeType::kModified: return "Modified";
    case ChangeType::kUnchanged: return "Unchanged";
    case ChangeType::kDeleted: return "Deleted";
    default: return "Unknown";
  }
}

std::string_view ItemTypeText(ItemType t) {
  switch (t) {
    case ItemType::kFile: return "file";
    case ItemType::kFolder: return "folder";
    case ItemType::kOneNote: return "onenote";
    default: return "unknown";
  }
}

std::string ItemObjectID(std::string_view item_id, std::uint64_t version) {
  return fmt::format("/items/{}:{}", item_id, version);
}

std::string FormatDBTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

TimePoint ParseDBTime(std::string_view text) {
  std::tm tm{};
  long frac = 0;
  std::string s(text);
  int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                      &tm.tm_sec, &frac);
  if (n < 6) return {};
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(n == 7 ? frac : 0)));
}

pellix::Result<std::unique_ptr<OneDriveDB>> OpenDatabase(const std::filesystem::path& path, const OpenOptions& options) {
  std::vector<sq::Option> opts{sq::WithWAL(), sq::WithBusyTimeout(60000)};
  opts.insert(opts.end(), options.open_options.begin(), options.open_options.end());
  auto db = sq::Open(path, opts);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open database"));
  sq::MigrateOptions mo{.logger = options.logger, .sleep = {}};
  if (auto st = sq::Migrate(**db, path, migrations::Steps(), mo); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "migrate {}", path.string()));
  }
  return std::make_unique<OneDriveDB>(std::move(*db));
}

pellix::Result<sq::DB*> OneDriveDB::Conn() {
  if (!db_) return pellix::Failf("database is closed");
  return db_.get();
}

pellix::Status OneDriveDB::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
  return pellix::Ok();
}

pellix::Result<BackupState> OneDriveDB::GetBackupState() {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db,
                                                      "SELECT id, version, delta_link, delta_drained, "
                                                      "cleanup_before_version, updated_at FROM backup_state LIMIT 1"));
  PX_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return pellix::Fail(kErrRecordNotFound);
  BackupState s;
  s.id = st.Int(0);
  s.version = U(st.Int(1));
  s.delta_link = st.Text(2);
  s.delta_drained = st.IsNull(3) || st.Int(3) != 0;
  if (!st.IsNull(4)) s.cleanup_before_version = U(st.Int(4));
  s.updated_at = ParseDBTime(st.Text(5));
  return s;
}

pellix::Status OneDriveDB::SaveBackupState(BackupState& state) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  state.id = 1;
  state.updated_at = std::chrono::system_clock::now();
  return UpsertBackupState(*db, state);
}

pellix::Status OneDriveDB::SaveBackupStateWithVersion(BackupState& state, std::uint64_t version, bool mark_cleanup) {
  std::lock_guard lock(mu_);
  auto db = Conn();
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "save backup state failed"));
  BackupState next = state;
  next.id = 1;
  next.version = version;
  next.updated_at = std::chrono::system_clock::now();
  if (mark_cleanup) next.cleanup_before_version = version;
  if (auto st = sq::InTransaction(**db, [&] { return UpsertBackupState(**db, next); }); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "save backup state failed"));
  }
  state = next;
  return pellix::Ok();
}

pellix::Status OneDriveDB::SaveItem(const ItemState& state, const ItemVersion& version) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  return sq::InTransaction(*db, [&]() -> pellix::Status {
    if (auto st = UpsertState(*db, state); !st) return pellix::Fail(pellix::Wrap(st.error(), "save current item"));
    if (auto st = UpsertVersion(*db, version); !st) return pellix::Fail(pellix::Wrap(st.error(), "save version"));
    return pellix::Ok();
  });
}

pellix::Status OneDriveDB::DeleteItem(std::string_view item_id, const ItemVersion& deletion) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  return sq::InTransaction(*db, [&]() -> pellix::Status {
    auto del = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, "DELETE FROM item_states WHERE item_id = ?"));
      st.Bind(1, item_id);
      return st.Run();
    }();
    if (!del) return pellix::Fail(pellix::Wrap(del.error(), "delete item state"));
    if (auto st = UpsertVersion(*db, deletion); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save deletion version"));
    }
    return pellix::Ok();
  });
}

pellix::Status OneDriveDB::InsertVersionIfAbsent(const ItemVersion& v) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(
      auto st, sq::Statement::Prepare(*db,
                                      "INSERT INTO item_versions (item_id, version, change_type, parent_id, size, item_type) "
                                      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (item_id, version) DO NOTHING"));
  return BindVersion(st, v).Run();
}

pellix::Status OneDriveDB::UpdateItemStateVersion(std::string_view item_id, std::uint64_t version) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, "UPDATE item_states SET version = ? WHERE item_id = ?"));
  st.Bind(1, I(version)).Bind(2, item_id);
  return st.Run();
}

pellix::Result<ItemState> OneDriveDB::GetItemState(std::string_view item_id) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(
                                   *db, "SELECT item_id, etag, ctag, version FROM item_states WHERE item_id = ?"));
  st.Bind(1, item_id);
  PX_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return pellix::Fail(kErrRecordNotFound);
  return ItemState{st.Text(0), st.Text(1), st.Text(2), U(st.Int(3))};
}

pellix::Result<std::vector<ItemState>> OneDriveDB::GetItemStateBeforeVersion(std::uint64_t version) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(
                                   *db, "SELECT item_id, etag, ctag, version FROM item_states WHERE version < ?"));
  st.Bind(1, I(version));
  std::vector<ItemState> out;
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(ItemState{st.Text(0), st.Text(1), st.Text(2), U(st.Int(3))});
  }
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::ListVersions(std::string_view item_id) {
  std::lock_guard lock(mu_);
  auto run = [&]() -> pellix::Result<std::vector<ItemVersion>> {
    PX_ASSIGN_OR_RETURN(auto* db, Conn());
    PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, fmt::format("SELECT {} FROM item_versions WHERE item_id = ? "
                                                                          "ORDER BY version DESC",
                                                                          kVersionColumns)));
    st.Bind(1, item_id);
    return CollectVersions(st);
  }();
  if (!run) return pellix::Fail(pellix::Wrap(run.error(), "list versions"));
  return run;
}

pellix::Result<ItemVersion> OneDriveDB::GetItemAtVersion(const pellix::Context& ctx, std::string_view item_id,
                                                         std::uint64_t version) {
  PX_TRY(ctx.Check());
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, fmt::format("SELECT {} FROM item_versions WHERE item_id = ? "
                                                                        "AND version <= ? ORDER BY version DESC LIMIT 1",
                                                                        kVersionColumns)));
  st.Bind(1, item_id).Bind(2, I(version));
  PX_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return pellix::Fail(kErrRecordNotFound);
  ItemVersion v = ReadVersion(st);
  if (v.change_type == ChangeType::kDeleted) return pellix::Fail(kErrRecordNotFound);
  return v;
}

pellix::Result<ItemVersion> OneDriveDB::GetRootItemVersion(std::uint64_t version) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, fmt::format("SELECT {} FROM item_versions WHERE "
                                                                        "COALESCE(parent_id, '') = '' AND version <= ? "
                                                                        "ORDER BY version DESC, item_id ASC LIMIT 1",
                                                                        kVersionColumns)));
  st.Bind(1, I(version));
  PX_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return pellix::Fail(kErrRecordNotFound);
  return ReadVersion(st);
}

pellix::Result<std::int64_t> OneDriveDB::GetTotalSize() {
  std::lock_guard lock(mu_);
  auto run = [&]() -> pellix::Result<std::int64_t> {
    PX_ASSIGN_OR_RETURN(auto* db, Conn());
    return db->QueryInt("SELECT COALESCE(SUM(size), 0) FROM item_versions WHERE item_type = 1");
  }();
  if (!run) return pellix::Fail(pellix::Wrap(run.error(), "get total size"));
  return run;
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::ListChildrenByVersion(const pellix::Context& ctx,
                                                                           std::string_view parent_id,
                                                                           std::uint64_t version) {
  PX_TRY(ctx.Check());
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, kChildrenAtVersion));
  st.Bind(1, parent_id).Bind(2, I(version));
  return CollectVersions(st);
}

pellix::Status OneDriveDB::ForEachChildByVersion(const pellix::Context& ctx, std::string_view parent_id,
                                                 std::uint64_t version, const VersionVisitor& visit) {
  PX_TRY(ctx.Check());
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, kChildrenAtVersion));
  st.Bind(1, parent_id).Bind(2, I(version));
  for (;;) {
    PX_TRY(ctx.Check());
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return pellix::Ok();
    PX_TRY(visit(ReadVersion(st)));
  }
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::ChildrenBatch(const std::string* ids, std::size_t n,
                                                                   std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  std::string sql = fmt::format(R"sql(
WITH ids(id) AS (VALUES {}),
cand AS (SELECT DISTINCT item_id FROM item_versions
         WHERE parent_id IN (SELECT id FROM ids) AND version <= ?1),
ranked AS (
  SELECT v.item_id, v.version, v.change_type, v.parent_id, v.size, v.item_type,
         ROW_NUMBER() OVER (PARTITION BY v.item_id ORDER BY v.version DESC) AS rn
  FROM item_versions v JOIN cand c ON v.item_id = c.item_id
  WHERE v.version <= ?1)
SELECT item_id, version, change_type, parent_id, size, item_type FROM ranked
WHERE rn = 1 AND parent_id IN (SELECT id FROM ids) AND change_type <> 4
)sql",
                                Placeholders(n, 2));
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, sql));
  st.Bind(1, I(version));
  for (std::size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 2), ids[i]);
  return CollectVersions(st);
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::ListChildrenByParentIDs(const pellix::Context& ctx,
                                                                             const std::vector<std::string>& parent_ids,
                                                                             std::uint64_t version) {
  std::vector<ItemVersion> out;
  if (parent_ids.empty()) return out;
  for (std::size_t start = 0; start < parent_ids.size(); start += kParentBatch) {
    if (auto st = ctx.Check(); !st) return pellix::Fail(pellix::Wrap(st.error(), "list children by parent IDs"));
    std::size_t n = std::min(kParentBatch, parent_ids.size() - start);
    std::lock_guard lock(mu_);
    auto batch = ChildrenBatch(parent_ids.data() + start, n, version);
    if (!batch) return pellix::Fail(pellix::Wrap(batch.error(), "list children by parent IDs"));
    out.insert(out.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
  }
  return out;
}

pellix::Status OneDriveDB::CreateFailedRetryItem(std::string_view item_id, const pellix::Error& err,
                                                 std::uint64_t version) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  auto now = std::chrono::system_clock::now();
  return UpsertRetry(*db, FailedRetryItem{std::string(item_id), version, err.message(), 0, now, now});
}

pellix::Result<std::vector<FailedRetryItem>> OneDriveDB::GetFailedRetryItems(int limit) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db,
                                                      "SELECT item_id, version, error, retry_count, last_attempt, "
                                                      "created_at FROM failed_retry_items ORDER BY created_at ASC, "
                                                      "item_id ASC LIMIT ?"));
  st.Bind(1, std::int64_t{limit});
  std::vector<FailedRetryItem> out;
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(FailedRetryItem{st.Text(0), U(st.Int(1)), st.Text(2), st.Int(3), ParseDBTime(st.Text(4)),
                                  ParseDBTime(st.Text(5))});
  }
}

pellix::Status OneDriveDB::SaveFailedRetryItem(const FailedRetryItem& item) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  return UpsertRetry(*db, item);
}

pellix::Status OneDriveDB::RemoveFailedRetryItem(std::string_view item_id) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, "DELETE FROM failed_retry_items WHERE item_id = ?"));
  st.Bind(1, item_id);
  return st.Run();
}

pellix::Result<std::vector<FailedPermanentItem>> OneDriveDB::GetFailedPermanentItems() {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db,
                                                      "SELECT item_id, version, error, created_at FROM "
                                                      "failed_permanent_items ORDER BY created_at ASC, item_id ASC"));
  std::vector<FailedPermanentItem> out;
  for (;;) {
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(FailedPermanentItem{st.Text(0), U(st.Int(1)), st.Text(2), ParseDBTime(st.Text(3))});
  }
}

pellix::Status OneDriveDB::MoveToPermantentFailures(std::string_view item_id) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  return sq::InTransaction(*db, [&]() -> pellix::Status {
    auto fetched = [&]() -> pellix::Result<FailedPermanentItem> {
      PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(
                                       *db, "SELECT item_id, version, error FROM failed_retry_items WHERE item_id = ?"));
      st.Bind(1, item_id);
      PX_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return pellix::Fail(kErrRecordNotFound);
      return FailedPermanentItem{st.Text(0), U(st.Int(1)), st.Text(2), std::chrono::system_clock::now()};
    }();
    if (!fetched) return pellix::Fail(pellix::Wrap(fetched.error(), "fetch retry item"));
    auto saved = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db,
                                                          "INSERT INTO failed_permanent_items (item_id, version, error, "
                                                          "created_at) VALUES (?, ?, ?, ?) ON CONFLICT (item_id) DO "
                                                          "UPDATE SET version = excluded.version, error = excluded.error, "
                                                          "created_at = excluded.created_at"));
      st.Bind(1, fetched->item_id).Bind(2, I(fetched->version)).Bind(3, fetched->error);
      st.Bind(4, FormatDBTime(fetched->created_at));
      return st.Run();
    }();
    if (!saved) return pellix::Fail(pellix::Wrap(saved.error(), "save permanent item"));
    auto deleted = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, "DELETE FROM failed_retry_items WHERE item_id = ?"));
      st.Bind(1, item_id);
      return st.Run();
    }();
    if (!deleted) return pellix::Fail(pellix::Wrap(deleted.error(), "delete retry item"));
    return pellix::Ok();
  });
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::GetDeletableItemsInVersionRange(std::uint64_t from,
                                                                                     std::uint64_t to, int limit) {
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  std::string sql =
      "SELECT a.item_id, a.version FROM item_versions a WHERE a.version > ?1 AND a.version < ?2 AND EXISTS "
      "(SELECT 1 FROM item_versions b WHERE b.item_id = a.item_id AND b.version > a.version AND b.version <= ?2)";
  if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
  PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, sql));
  st.Bind(1, I(from)).Bind(2, I(to));
  return CollectKeys(st);
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::GetUnreferencedItemsBeforeVersion(std::uint64_t version,
                                                                                       int limit) {
  std::lock_guard lock(mu_);
  auto run = [&]() -> pellix::Result<std::vector<ItemVersion>> {
    PX_ASSIGN_OR_RETURN(auto* db, Conn());
    std::string sql =
        "SELECT a.item_id, a.version FROM item_versions a WHERE a.version < ?1 AND EXISTS "
        "(SELECT 1 FROM item_versions b WHERE b.item_id = a.item_id AND b.version > a.version AND b.version <= ?1)";
    if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
    PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, sql));
    st.Bind(1, I(version));
    return CollectKeys(st);
  }();
  if (!run) return pellix::Fail(pellix::Wrap(run.error(), "query items to delete"));
  return run;
}

pellix::Status OneDriveDB::DeleteItems(const std::vector<ItemVersion>& rows) {
  if (rows.empty()) return pellix::Ok();
  std::lock_guard lock(mu_);
  PX_ASSIGN_OR_RETURN(auto* db, Conn());
  return sq::InTransaction(*db, [&]() -> pellix::Status {
    for (const auto& r : rows) {
      PX_ASSIGN_OR_RETURN(auto st,
                          sq::Statement::Prepare(*db, "DELETE FROM item_versions WHERE item_id = ? AND version = ?"));
      st.Bind(1, r.item_id).Bind(2, I(r.version));
      PX_TRY(st.Run());
    }
    return pellix::Ok();
  });
}

pellix::Result<std::vector<ItemVersion>> OneDriveDB::ListItemVersionsBetweenVersions(const pellix::Context& ctx,
                                                                                     std::uint64_t from,
                                                                                     std::uint64_t to,
                                                                                     std::string_view after, int limit) {
  auto run = [&]() -> pellix::Result<std::vector<ItemVersion>> {
    PX_TRY(ctx.Check());
    std::lock_guard lock(mu_);
    PX_ASSIGN_OR_RETURN(auto* db, Conn());
    std::string sql = std::string(kSyncRows) +
                      "SELECT item_id, version, change_type, parent_id, size, item_type FROM sendable "
                      "ORDER BY item_id";
    if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
    PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, sql));
    st.Bind(1, I(from)).Bind(2, I(to)).Bind(3, after);
    return CollectVersions(st);
  }();
  if (!run) return pellix::Fail(pellix::Wrapf(run.error(), "list item versions between {} and {}", from, to));
  return run;
}

pellix::Result<VersionRangeCount> OneDriveDB::CountItemVersionsBetweenVersions(const pellix::Context& ctx,
                                                                               std::uint64_t from, std::uint64_t to) {
  auto run = [&]() -> pellix::Result<VersionRangeCount> {
    PX_TRY(ctx.Check());
    std::lock_guard lock(mu_);
    PX_ASSIGN_OR_RETURN(auto* db, Conn());
    std::string sql = std::string(kSyncRows) +
                      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN item_type = 1 THEN size END), 0) FROM sendable";
    PX_ASSIGN_OR_RETURN(auto st, sq::Statement::Prepare(*db, sql));
    st.Bind(1, I(from)).Bind(2, I(to)).Bind(3, std::string_view{});
    PX_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return VersionRangeCount{};
    return VersionRangeCount{st.Int(0), st.Int(1)};
  }();
  if (!run) return pellix::Fail(pellix::Wrapf(run.error(), "count item versions between {} and {}", from, to));
  return run;
}

}  // namespace tavix::protect::m365backup::onedrive
