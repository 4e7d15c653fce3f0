/*
 * Reads and writes the backup bookkeeping tables with parameterised SQL, turning database rows
 * into the small structs and ids the callers work with. Nearly all statements go through Run,
 * which acquires a connection for that one call; GetRestoration instead loads a whole row through
 * the ORM. No transaction is opened here, so a caller that needs several steps to hold together
 * has to order them itself. The link between the run methods is the wipe marker: a stored run row
 * whose trigger and status decide which deletions are resumed and which deleted tasks still need a
 * wipe. Errors come back wrapped with the failed operation, and an update that finds no row still
 * counts as success.
 */
#include "internal/xqsbackup/stores.h"

#include <boost/json.hpp>

#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {

namespace db = pellix::database;
using pellix::Context;
using pellix::Status;
using tvorm::Bind;

namespace {

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Acquires a connection, runs one statement and hands back its rows; a failure of either step is
// returned unchanged, and the callers add the context. The connection leaves scope on return, so
// the callers read the rows without holding it.
template <typename... Args>
pellix::Result<db::Rows> Run(const DbPtr& d, const Context& ctx, std::string_view sql, const Args&... args) {
  PX_ASSIGN_OR_RETURN(auto conn, d->Acquire(ctx));
  return conn.Query(sql, args...);
}

// Ids are read in text form and then parsed, so both a field that can't be read as text and text
// that isn't an id end as an error, not as a nil id.
pellix::Result<Uuid> UuidOf(const db::Field& f) {
  PX_ASSIGN_OR_RETURN(auto text, f.String());
  return tvorm::ParseUuid(text);
}

// The id in the first column of each row.
pellix::Result<std::vector<Uuid>> FirstColumnIds(const db::Rows& rows) {
  std::vector<Uuid> out;
  for (const auto& row : rows) {
    // One unreadable id fails the whole list; callers never get a partial result that looks
    // complete.
    PX_ASSIGN_OR_RETURN(auto id, UuidOf(row[0]));
    out.push_back(id);
  }
  return out;
}

// The (task id, run id) of each row of a two-column answer.
pellix::Result<std::vector<std::pair<Uuid, Uuid>>> TaskRunPairs(const db::Rows& rows) {
  std::vector<std::pair<Uuid, Uuid>> out;
  for (const auto& row : rows) {
    // The column order matters: both columns are ids of the same type, so a SELECT that names the
    // run first would swap them unnoticed.
    PX_ASSIGN_OR_RETURN(auto task, UuidOf(row[0]));
    PX_ASSIGN_OR_RETURN(auto run, UuidOf(row[1]));
    out.emplace_back(task, run);
  }
  return out;
}

// "now" of the update columns: the current time in UTC.
db::Param NowParam() { return Bind(tvorm::Now()); }

// Absent becomes SQL NULL. The statements that take it cast the placeholder to timestamptz,
// because a bare NULL tested with IS NULL gives the server no type to infer.
db::Param OptionalTime(const std::optional<model::Time>& t) { return t ? Bind(*t) : db::Param(nullptr); }

// Soft-deleted tasks are found too, since the query doesn't look at deleted_at. An unknown id is
// no error but an empty name, so a caller can't tell it from a task whose stored name is empty.
pellix::Result<std::string> NameOf(const DbPtr& d, const Context& ctx, const Uuid& task_id) {
  auto rows = Run(d, ctx, "SELECT name FROM remote_backup_tasks WHERE id = $1 LIMIT 1", Bind(task_id));
  if (!rows) return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "xqsbackup: look up task name {}", S(task_id)));
  if (rows->empty()) return std::string();
  return std::string((*rows)[0][0].Text());
}

// Shared by both stores. It removes the task's restorations whatever their status, including
// queued and running ones, and succeeds when there are none.
Status DeleteRestorations(const DbPtr& d, const Context& ctx, const Uuid& task_id) {
  if (auto r = Run(d, ctx, "DELETE FROM remote_backup_restorations WHERE task_id = $1", Bind(task_id)); !r) {
    return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: delete restorations for task {}", S(task_id)));
  }
  return pellix::Ok();
}

// A failed wipe counts as in flight as well, so it stays resumable until its marker changes status
// or is deleted. The text has no placeholders and can follow "task_id = $1 AND" without shifting
// any numbering. Its columns are unqualified, which suits only queries on the runs table alone.
constexpr std::string_view kWipeInFlight = "trigger = 'wipe' AND status IN ('deleting', 'failed')";

}  // namespace

// ---- task runs ----

Status TaskRunsStore::InsertMarker(const Context& ctx, const Uuid& task_id, const Uuid& run_id, model::Time now) {
  auto r = Run(db_, ctx,
               "INSERT INTO remote_backup_task_runs (id, task_id, trigger, status, error_codes, created_at, updated_at) "
               "VALUES ($1, $2, 'wipe', 'deleting', '', $3, $3)",
               Bind(run_id), Bind(task_id), Bind(now));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: insert wipe marker run {}", S(run_id)));
  return pellix::Ok();
}

Status TaskRunsStore::UpdateMarker(const Context& ctx, const Uuid& run_id, const std::string& status,
                                   const std::vector<std::string>& error_codes, std::optional<model::Time> finished_at) {
  // An absent finished_at keeps the stored one: with 10:00 in the row, passing nothing leaves
  // 10:00, and passing 10:30 replaces it. A status other than 'deleting' or 'failed' takes the
  // marker out of the resumable set.
  auto r = Run(db_, ctx,
               "UPDATE remote_backup_task_runs SET status = $2, error_codes = $3, updated_at = $4, "
               "finished_at = CASE WHEN $5::timestamptz IS NULL THEN finished_at ELSE $5::timestamptz END WHERE id = $1",
               Bind(run_id), status, Bind(tvorm::SliceString{error_codes}), NowParam(), OptionalTime(finished_at));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: update marker run {}", S(run_id)));
  return pellix::Ok();
}

// Removes every run of the task but one, whatever its trigger or status, older wipe markers
// included. Pass the current marker as the one to keep, or the record that a wipe is under way
// goes too.
Status TaskRunsStore::DeleteOtherRunsForTask(const Context& ctx, const Uuid& task_id, const Uuid& keep) {
  auto r = Run(db_, ctx, "DELETE FROM remote_backup_task_runs WHERE task_id = $1 AND id <> $2", Bind(task_id), Bind(keep));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: delete other runs for task {}", S(task_id)));
  return pellix::Ok();
}

Status TaskRunsStore::DeleteRestorationsForTask(const Context& ctx, const Uuid& task_id) {
  return DeleteRestorations(db_, ctx, task_id);
}

pellix::Result<std::vector<InFlightDeletion>> TaskRunsStore::ListResumableDeletions(const Context& ctx) {
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "xqsbackup: list resumable deletions")); };
  auto rows = Run(db_, ctx, fmt::format("SELECT task_id, id FROM remote_backup_task_runs WHERE {}", kWipeInFlight));
  if (!rows) return fail(std::move(rows).error());
  // The SELECT names task_id before id, as TaskRunPairs expects.
  auto pairs = TaskRunPairs(*rows);
  if (!pairs) return fail(std::move(pairs).error());
  std::vector<InFlightDeletion> out;
  for (const auto& [task, run] : *pairs) out.push_back({task, run});
  return out;
}

pellix::Result<bool> TaskRunsStore::HasActiveOrStaleDeletion(const Context& ctx, const Uuid& task_id) {
  auto rows = Run(db_, ctx, fmt::format("SELECT count(*) FROM remote_backup_task_runs WHERE task_id = $1 AND {}", kWipeInFlight),
                  Bind(task_id));
  if (!rows) {
    return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "xqsbackup: query active/stale deletion for task {}", S(task_id)));
  }
  // A count without GROUP BY gives exactly one row, even for an unknown task, so the first field
  // is read without a check for an empty answer.
  auto n = (*rows)[0][0].Int();
  if (!n) return pellix::Fail(pellix::Wrapf(std::move(n).error(), "xqsbackup: query active/stale deletion for task {}", S(task_id)));
  return *n > 0;
}

// Finds cloud tasks that are soft-deleted, have no inheritance pending and have no wipe marker in
// flight. A marker in any other status doesn't hide the task, so it is listed again for as long as
// its row exists.
pellix::Result<std::vector<Uuid>> TaskRunsStore::ListSoftDeletedTasksWithoutWipe(const Context& ctx) {
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "xqsbackup: list soft-deleted xqs tasks")); };
  auto rows = Run(db_, ctx,
                  fmt::format("SELECT t.id FROM remote_backup_tasks t WHERE t.remote_type = 'xqs' AND t.deleted_at IS NOT NULL "
                              "AND NOT t.xqs_inheritance_pending AND NOT EXISTS (SELECT 1 FROM remote_backup_task_runs r "
                              "WHERE r.task_id = t.id AND r.{})",
                              "trigger = 'wipe' AND r.status IN ('deleting', 'failed')"));
  if (!rows) return fail(std::move(rows).error());
  auto ids = FirstColumnIds(*rows);
  if (!ids) return fail(std::move(ids).error());
  return ids;
}

// The test for soft deletion sits inside the DELETE, so no separate check can go stale before the
// row is removed. False covers both an unknown task and one that is still live.
pellix::Result<bool> TaskRunsStore::HardDeleteTaskIfSoftDeleted(const Context& ctx, const Uuid& task_id) {
  auto r = Run(db_, ctx, "DELETE FROM remote_backup_tasks WHERE id = $1 AND deleted_at IS NOT NULL", Bind(task_id));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: hard-delete soft-deleted task {}", S(task_id)));
  return r->affected() > 0;
}

// Removing a marker while its task is still soft-deleted makes ListSoftDeletedTasksWithoutWipe
// able to return that task again, as if no wipe had begun.
Status TaskRunsStore::HardDeleteRun(const Context& ctx, const Uuid& run_id) {
  auto r = Run(db_, ctx, "DELETE FROM remote_backup_task_runs WHERE id = $1", Bind(run_id));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: hard-delete run {}", S(run_id)));
  return pellix::Ok();
}

pellix::Result<std::optional<std::int64_t>> TaskRunsStore::StorageUsage(const Context& ctx, const Uuid& task_id) {
  auto fail = [&](pellix::Error e) {
    return pellix::Fail(pellix::Wrapf(std::move(e), "xqsbackup: read storage usage of task {}", S(task_id)));
  };
  auto rows = Run(db_, ctx, "SELECT storage_usage FROM remote_backup_tasks WHERE id = $1 LIMIT 1", Bind(task_id));
  if (!rows) return fail(std::move(rows).error());
  // A missing row and a NULL column both give an absent value; a stored 0 is a real measurement
  // and is returned as 0.
  if (rows->empty() || (*rows)[0][0].IsNull()) return std::optional<std::int64_t>();
  auto n = (*rows)[0][0].Int();
  if (!n) return fail(std::move(n).error());
  return std::optional<std::int64_t>(*n);
}

Status TaskRunsStore::SetStorageUsage(const Context& ctx, const Uuid& task_id, std::int64_t bytes) {
  auto r = Run(db_, ctx, "UPDATE remote_backup_tasks SET storage_usage = $2 WHERE id = $1", Bind(task_id), bytes);
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: set storage usage of task {}", S(task_id)));
  return pellix::Ok();
}

pellix::Result<std::string> TaskRunsStore::TaskName(const Context& ctx, const Uuid& task_id) { return NameOf(db_, ctx, task_id); }

pellix::Result<std::vector<InFlightRun>> TaskRunsStore::ListPendingXQSRuns(const Context& ctx,
                                                                         std::optional<model::Time> created_before) {
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "xqsbackup: list pending xqs runs")); };
  // Without a cutoff all pending runs of cloud tasks match. With one the comparison is strict, and
  // runs lacking a creation time are included: for a cutoff of 10:05, runs from 10:00 and with
  // NULL are returned, one from exactly 10:05 is not. The run id breaks ties, which keeps the
  // order stable.
  auto rows = Run(db_, ctx,
                  "SELECT r.task_id, r.id FROM remote_backup_task_runs r JOIN remote_backup_tasks t ON t.id = r.task_id "
                  "WHERE t.remote_type = 'xqs' AND r.status = 'pending' AND ($1::timestamptz IS NULL OR r.created_at IS NULL OR r.created_at < $1) "
                  "ORDER BY r.created_at, r.id",
                  OptionalTime(created_before));
  if (!rows) return fail(std::move(rows).error());
  auto pairs = TaskRunPairs(*rows);
  if (!pairs) return fail(std::move(pairs).error());
  std::vector<InFlightRun> out;
  for (const auto& [task, run] : *pairs) out.push_back({task, run});
  return out;
}

// Unlike UpdateMarker, this requires a finish time and overwrites the stored one, so it fits only
// the end of a run. The current status isn't tested; the last call wins.
Status TaskRunsStore::UpdateRunStatus(const Context& ctx, const Uuid& run_id, const std::string& status,
                                      const std::vector<std::string>& error_codes, model::Time finished_at) {
  auto r = Run(db_, ctx,
               "UPDATE remote_backup_task_runs SET status = $2, updated_at = $3, finished_at = $4, error_codes = $5 WHERE id = $1",
               Bind(run_id), status, NowParam(), Bind(finished_at), Bind(tvorm::SliceString{error_codes}));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: update run status {}", S(run_id)));
  return pellix::Ok();
}

// ---- restorations ----

Status RestoreStore::CreateRestoration(const Context& ctx, const RestorationRow& row) {
  auto r = Run(db_, ctx,
               "INSERT INTO remote_backup_restorations (id, task_id, source_version_id, source_snapshot_id, scope_type, "
               "scope_json, conflict_resolution, restore_path, status, triggered_by_user_id, created_at, updated_at) "
               "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9, $10, $11, $11)",
               Bind(row.id), Bind(row.task_id), static_cast<std::int64_t>(row.source_version_id), Bind(row.source_snapshot_id),
               row.scope_type, row.scope_json.empty() ? std::string("null") : row.scope_json, row.conflict_resolution,
               row.restore_path ? db::Param(*row.restore_path) : db::Param(nullptr), row.status, Bind(row.triggered_by_user_id),
               Bind(row.created_at));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: create restoration {}", S(row.id)));
  return pellix::Ok();
}

// Keeps the stored finish time when none is given, so a move between unfinished states needs no
// special call.
Status RestoreStore::UpdateRestorationStatus(const Context& ctx, const Uuid& id, const std::string& status,
                                             std::optional<model::Time> finished_at) {
  auto r = Run(db_, ctx,
               "UPDATE remote_backup_restorations SET status = $2, updated_at = $3, "
               "finished_at = CASE WHEN $4::timestamptz IS NULL THEN finished_at ELSE $4::timestamptz END WHERE id = $1",
               Bind(id), status, NowParam(), OptionalTime(finished_at));
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: update restoration status {}", S(id)));
  return pellix::Ok();
}

// The counts are absolute values, not increments: writing 10, 4, 1 and then 10, 6, 1 leaves 6
// processed, not 10. Repeating a call is therefore harmless to the counts.
Status RestoreStore::UpdateRestorationProgress(const Context& ctx, const Uuid& id, std::int64_t total, std::int64_t processed,
                                               std::int64_t failed) {
  auto r = Run(db_, ctx,
               "UPDATE remote_backup_restorations SET progress_total = $2, progress_processed = $3, progress_failed = $4, "
               "updated_at = $5 WHERE id = $1",
               Bind(id), total, processed, failed, NowParam());
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: update restoration progress {}", S(id)));
  return pellix::Ok();
}

Status RestoreStore::UpdateRestorationErrorLog(const Context& ctx, const Uuid& id, const std::string& path) {
  auto r = Run(db_, ctx, "UPDATE remote_backup_restorations SET error_log_path = $2, updated_at = $3 WHERE id = $1", Bind(id),
               path, NowParam());
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: update restoration error log {}", S(id)));
  return pellix::Ok();
}

pellix::Result<RestorationRow> RestoreStore::GetRestoration(const Context& ctx, const Uuid& id) {
  auto fail = [&](pellix::Error e) { return pellix::Fail(pellix::Wrapf(std::move(e), "xqsbackup: get restoration {}", S(id))); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(std::move(conn).error());
  auto found = tvorm::First(*conn, model::RemoteBackupRestorationTable(), "WHERE id = $1 ORDER BY id", id);
  if (!found) {
    // The ORM's general not-found error is replaced by this module's own sentinel, so callers can
    // tell an unknown restoration from a database failure without knowing the ORM.
    if (pellix::Is(found.error(), tvorm::kRecordNotFound)) {
      return pellix::Fail(pellix::Error(kErrRestorationNotFound, fmt::format("{}: {}", kErrRestorationNotFound.text(), S(id))));
    }
    return fail(std::move(found).error());
  }
  const auto& m = *found;
  RestorationRow row;
  row.id = m.id;
  row.task_id = m.task_id;
  row.source_version_id = m.source_version_id;
  row.source_snapshot_id = m.source_snapshot_id;
  row.scope_type = m.scope_type;
  row.scope_json = m.scope_json.text;
  row.conflict_resolution = m.conflict_resolution;
  row.restore_path = m.restore_path;
  row.status = m.status;
  row.progress_total = m.progress_total;
  row.progress_processed = m.progress_processed;
  row.progress_failed = m.progress_failed;
  // A NULL path becomes an empty string, while restore_path above stays optional and keeps NULL
  // apart from empty.
  row.error_log_path = m.error_log_path.value_or("");
  row.triggered_by_user_id = m.triggered_by_user_id;
  row.started_at = m.started_at;
  row.finished_at = m.finished_at;
  row.created_at = m.created_at;
  return row;
}

Status RestoreStore::DeleteRestorationsForTask(const Context& ctx, const Uuid& task_id) {
  return DeleteRestorations(db_, ctx, task_id);
}

pellix::Result<std::vector<Uuid>> RestoreStore::ListInFlightRestorations(const Context& ctx) {
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "xqsbackup: list in-flight restorations")); };
  // These two statuses also define an active restore in ActiveRestoreStatusForTask; a new
  // unfinished status has to be added to both queries.
  auto rows = Run(db_, ctx, "SELECT id FROM remote_backup_restorations WHERE status IN ('idle', 'inProgress')");
  if (!rows) return fail(std::move(rows).error());
  auto ids = FirstColumnIds(*rows);
  if (!ids) return fail(std::move(ids).error());
  return ids;
}

pellix::Result<std::string> RestoreStore::TaskName(const Context& ctx, const Uuid& task_id) { return NameOf(db_, ctx, task_id); }

pellix::Result<std::string> RestoreStore::ActiveRestoreStatusForTask(const Context& ctx, const Uuid& task_id) {
  auto rows = Run(db_, ctx,
                  "SELECT status FROM remote_backup_restorations WHERE task_id = $1 AND status IN ('idle', 'inProgress') "
                  "ORDER BY created_at DESC LIMIT 1",
                  Bind(task_id));
  if (!rows) {
    return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "xqsbackup: query active restore status for task {}", S(task_id)));
  }
  if (rows->empty()) return std::string();
  return std::string((*rows)[0][0].Text());
}

// Sets 'failed' whatever the current status is, so the caller must choose ids that are really
// abandoned, for instance from ListInFlightRestorations. The finish time is the caller's, while
// updated_at is the time of this write.
Status RestoreStore::MarkRestorationCrashed(const Context& ctx, const Uuid& id, model::Time finished_at) {
  auto r = Run(db_, ctx, "UPDATE remote_backup_restorations SET status = 'failed', finished_at = $2, updated_at = $3 WHERE id = $1",
               Bind(id), Bind(finished_at), NowParam());
  if (!r) return pellix::Fail(pellix::Wrapf(std::move(r).error(), "xqsbackup: mark restoration crashed {}", S(id)));
  return pellix::Ok();
}

// ---- drives ----

pellix::Result<Uuid> DriveLookupStore::SharedDriveIDByName(const Context& ctx, const std::string& name) {
  auto fail = [&](pellix::Error e) {
    return pellix::Fail(pellix::Wrapf(std::move(e), "xqsbackup: resolve shared drive {}", pellix::strconv::Quote(name)));
  };
  // Names match without regard to case, and the ordering picks one row, since false sorts before
  // true. Drives of type 'shared' come first, then the exact spelling, then the lowest id. Asked
  // for "Docs", a 'shared' drive called "docs" beats a drive of another type called "Docs";
  // between two 'shared' drives the exact "Docs" wins.
  auto rows = Run(db_, ctx, "SELECT id FROM shared_drives WHERE lower(name) = lower($1) "
                            "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                   name);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return fail(pellix::Error(tvorm::kRecordNotFound));
  auto id = UuidOf((*rows)[0][0]);
  if (!id) return fail(std::move(id).error());
  // A nil id is treated as no match, so a successful result here is never nil, unlike that of
  // PersonalDriveIDByUser.
  if (*id == tvorm::kNilUuid) return fail(pellix::Error(tvorm::kRecordNotFound));
  return *id;
}

pellix::Result<Uuid> DriveLookupStore::PersonalDriveIDByUser(const Context& ctx, const Uuid& user_id) {
  auto fail = [&](pellix::Error e) {
    return pellix::Fail(pellix::Wrapf(std::move(e), "xqsbackup: resolve personal drive for user {}", S(user_id)));
  };
  auto rows = Run(db_, ctx, "SELECT applied_policy_id FROM users WHERE id = $1 LIMIT 1", Bind(user_id));
  if (!rows) return fail(std::move(rows).error());
  // An unknown user is an error, but a known user without a profile succeeds with the nil id;
  // callers have to test for nil before using the result as a drive.
  if (rows->empty()) return fail(pellix::Error(tvorm::kRecordNotFound));
  if ((*rows)[0][0].IsNull()) return tvorm::kNilUuid;
  auto id = UuidOf((*rows)[0][0]);
  if (!id) return fail(std::move(id).error());
  return *id;
}

pellix::Result<std::map<Uuid, model::WormDriveConfig>> DriveLookupStore::LookupDriveWorm(const Context& ctx,
                                                                                         const std::vector<Uuid>& ids) {
  std::map<Uuid, model::WormDriveConfig> out;
  if (ids.empty()) return out;
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "xqsbackup: lookup drive worm")); };
  // Unknown drives and those with a NULL setting yield no row and are simply absent from the map.
  // The cast to text hands the parser plain JSON.
  auto rows = Run(db_, ctx, "SELECT id, worm::text FROM shared_drives WHERE id = ANY($1) AND worm IS NOT NULL", Bind(ids));
  if (!rows) return fail(std::move(rows).error());
  for (const auto& row : *rows) {
    auto id = UuidOf(row[0]);
    if (!id) return fail(std::move(id).error());
    boost::system::error_code ec;
    auto v = boost::json::parse(row[1].Text(), ec);
    // One setting that can't be parsed fails the whole lookup, and the error names the drive.
    // Skipping it would make the drive look as if it had no write-once setting.
    if (ec) return fail(pellix::Errorf("drive {}: {}", S(*id), ec.message()));
    if (v.is_null()) continue;  // a JSON null is no setting
    auto cfg = model::ParseWormDriveConfig(v);
    if (!cfg) return fail(pellix::Wrapf(std::move(cfg).error(), "drive {}", S(*id)));
    out.emplace(*id, std::move(*cfg));
  }
  return out;
}

}  // namespace tavix::xqsbackup
