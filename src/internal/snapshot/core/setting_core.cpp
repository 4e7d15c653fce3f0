/*
 * Stores or removes a drive's snapshot setting in one database transaction, together with the
 * snapshot rows that have to go, and changes the drive's job separately through the schedule
 * manager. Inside the transaction the removed snapshots are also handed to the cleaner as targets;
 * once it has committed they become what Snapshots() returns, and a background task is started for
 * their resources. The schedule methods write nothing to the database. Each returns a function
 * that reads the stored schedule only when it runs, so it brings back the earlier schedule only
 * while the earlier row is still the stored one.
 */
#include "internal/snapshot/core/setting_core.h"

#include <fmt/format.h>

#include "internal/snapshot/core/recovery.h"
#include "internal/snapshot/core/retention.h"
#include "internal/snapshot/core/tables.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

using UuidList = std::vector<model::Uuid>;


// The order is fixed: Decode reads these columns by position. Statements on the personal table put
// NULL::jsonb in the seventh place instead of worm, so both drive kinds yield rows of the same
// shape.
constexpr std::string_view kColumns = "id::text, created_at, updated_at, name, description, locked, worm";

// Reads rows laid out as in kColumns. With rr set, it also appends one retention row per snapshot
// in the same order, and only then is the worm column decoded. One undecodable field fails the
// whole result, and rr may by then hold the rows before it.
pellix::Result<std::vector<model::Snapshot>> Decode(const pellix::database::Rows& rows, std::vector<RetentionRow>* rr) {
  std::vector<model::Snapshot> out;
  for (const auto& row : rows) {
    model::Snapshot s;
    PX_ASSIGN_OR_RETURN(s.id, tvorm::ParseUuid(row[0].Text()));
    // A NULL timestamp is not an error; the field keeps the value a new Snapshot has.
    if (!row[1].IsNull()) PX_TRY(tvorm::Codec<model::Time>::Decode(row[1], s.created_at));
    if (!row[2].IsNull()) PX_TRY(tvorm::Codec<model::Time>::Decode(row[2], s.updated_at));
    s.name = std::string(row[3].Text());
    s.description = std::string(row[4].Text());
    PX_ASSIGN_OR_RETURN(s.locked, row[5].Bool());
    if (rr) {
      RetentionRow r{.id = s.id, .locked = s.locked, .worm = std::nullopt, .created = s.created_at};
      PX_ASSIGN_OR_RETURN(r.worm, DecodeLock(row[6]));
      rr->push_back(std::move(r));
    }
    out.push_back(std::move(s));
  }
  return out;
}


// Reads the schedule that the database holds at the moment of the call, not the one in setting_. A
// drive without a setting row has to end in an error here, because rows[0] is read without a
// further check.
pellix::Result<model::SnapshotSchedule> StoredSchedule(pellix::database::Querier& q, bool personal, const model::Uuid& drive) {
  const auto t = TablesOf(personal);
  PX_ASSIGN_OR_RETURN(auto rows, q.QueryOne(fmt::format("SELECT schedule_interval, schedule_weekdays, schedule_monthdays, "
                                                        "schedule_first_run_time, schedule_last_run_time, schedule_enable "
                                                        "FROM {} WHERE {} = $1::uuid LIMIT 1",
                                                        t.settings, t.key),
                                            tvorm::ToString(drive)));
  model::SnapshotSchedule s;
  PX_ASSIGN_OR_RETURN(auto interval, rows[0][0].Int());
  s.interval = static_cast<std::int32_t>(interval);
  s.weekdays = std::string(rows[0][1].Text());
  s.monthdays = std::string(rows[0][2].Text());
  s.first_run_time = std::string(rows[0][3].Text());
  s.last_run_time = std::string(rows[0][4].Text());
  PX_ASSIGN_OR_RETURN(s.enable, rows[0][5].Bool());
  return s;
}

}  // namespace

SettingCore::SettingCore(Deps deps, bool personal, model::Uuid drive_id, std::optional<drivepath::PathHelper> ph,
                         std::optional<model::SnapshotSetting> setting, std::shared_ptr<ScheduleManager> schedules,
                         std::function<void()> job)
    : deps_(std::move(deps)),
      personal_(personal),
      drive_id_(drive_id),
      ph_(std::move(ph)),
      setting_(std::move(setting)),
      schedules_(std::move(schedules)),
      job_(std::move(job)) {
  // Later code logs through deps_.logger without testing it, so an absent logger is replaced once
  // here.
  if (!deps_.logger) deps_.logger = pellix::logger::Discard();
}

std::string SettingCore::DriveName() const { return DriveNameOf(personal_, ph_); }

// Builds the undo step for a schedule change. The members are copied into locals first so that the
// closure does not hold this and can still run after the core is gone. Nothing is read yet: the
// connection and the schedule are fetched when the step is called.
RollbackFn SettingCore::ReapplyStored() const {
  auto db = deps_.db;
  auto ctx = deps_.ctx;
  auto schedules = schedules_;
  auto job = job_;
  const bool personal = personal_;
  const auto drive = drive_id_;
  return [db, ctx, schedules, job, personal, drive]() -> pellix::Status {
    auto conn = db->Acquire(ctx);
    if (!conn) return pellix::Fail(std::move(conn).error());
    PX_ASSIGN_OR_RETURN(auto stored, StoredSchedule(*conn, personal, drive));
    return schedules->ApplySchedule(drive, stored, job);
  };
}

pellix::Result<RollbackFn> SettingCore::UpsertSnapshotSchedule() {
  if (!setting_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot setting"));
  // A failed apply returns here, so the caller gets an undo step only for a change that went
  // through.
  PX_TRY(schedules_->ApplySchedule(drive_id_, setting_->schedule, job_));
  return ReapplyStored();
}

pellix::Result<RollbackFn> SettingCore::DeleteSnapshotSchedule() {
  PX_TRY(schedules_->UnsetSchedule(drive_id_));
  return ReapplyStored();
}

// Starts the resource removal for the snapshots in snapshots_, so it has to run after that member
// is set. It does nothing when the list is empty, the path helper is absent or there is no
// background runner. The task works on copies and does not touch the core. Failures are only
// logged, since the rows are already gone from the database by then.
void SettingCore::DeleteResourcesLater() {
  if (snapshots_.empty() || !ph_ || deps_.background == nullptr) return;
  auto cleaner = deps_.cleaner;
  auto log = deps_.logger;
  auto ids = Ids(snapshots_);
  const bool personal = personal_;
  const auto drive = drive_id_;
  const auto ph = *ph_;
  auto st = deps_.background->Go([cleaner, log, ids, personal, drive, ph](const pellix::Context&) {
    auto r = personal ? cleaner->DeletePDSnapshotResources(drive, ph, false, true, ids)
                      : cleaner->DeleteSDSnapshotResources(drive, ph, false, true, ids);
    if (!r) log->Error("failed to delete snapshot resources: {}", r.error());
  });
  if (!st) deps_.logger->Error("failed to delete snapshot resources: {}", st.error());
}

// Replaces the setting row, checks the limits and deletes surplus snapshots, all in one
// transaction. Any error from the lambda undoes the whole set, so a refused setting leaves the
// earlier row and every snapshot in place.
pellix::Status SettingCore::UpsertDBSnapshotSettingWithRetention() {
  if (!setting_) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "missing snapshot setting"));
  const auto t = TablesOf(personal_);
  // The deadline covers the whole transaction, including the wait for the table locks below.
  auto [ctx, cancel] = pellix::WithTimeout(deps_.ctx, deps_.db_timeout);
  std::vector<model::Snapshot> removed;
  auto st = deps_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // The limit is a sum over both tables, so both are locked before anything is written.
    // Otherwise two upserts could each see a total that fits and together exceed it. Every upsert
    // takes the locks in this order, which keeps two of them from deadlocking on each other. Plain
    // reads still go through in this mode, while writes and FOR SHARE reads wait.
    PX_TRY(tx.Query("LOCK TABLE shared_drive_snapshot_settings IN EXCLUSIVE MODE"));
    PX_TRY(tx.Query("LOCK TABLE personal_drive_snapshot_settings IN EXCLUSIVE MODE"));
    // The old row goes before the sum is taken, so the drive is counted once, with its new
    // maximum. With 4000 elsewhere, a change from 10 to 96 gives 4096, not 4106.
    PX_TRY(tx.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid", t.settings, t.key), tvorm::ToString(drive_id_)));
    const auto& s = *setting_;
    // A setting that carries no id yet gets a fresh one; otherwise the given id is kept.
    const auto id = s.id == model::Uuid{} ? tvorm::NewUuid() : s.id;
    PX_TRY(tx.Query(fmt::format("INSERT INTO {} (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
                                "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, "
                                "max_snapshots, {}) VALUES ($1::uuid, now(), now(), $2, $3, $4, $5, $6, $7, $8, $9, $10::uuid)",
                                t.settings, t.key),
                    tvorm::ToString(id), s.schedule.interval, s.schedule.weekdays, s.schedule.monthdays,
                    s.schedule.first_run_time, s.schedule.last_run_time, s.schedule.enable, s.paused, s.max_snapshots,
                    tvorm::ToString(drive_id_)));
    PX_ASSIGN_OR_RETURN(auto sum, tx.Query("SELECT (SELECT COALESCE(SUM(max_snapshots), 0) FROM personal_drive_snapshot_settings) + "
                                           "(SELECT COALESCE(SUM(max_snapshots), 0) FROM shared_drive_snapshot_settings)"));
    PX_ASSIGN_OR_RETURN(auto total, sum[0][0].Int());
    if (total > kMaxSnapshotsSum) return pellix::Fail(kErrTotalSnapshotLimit);
    PX_ASSIGN_OR_RETURN(auto rows, tx.Query(fmt::format("SELECT {} FROM {} WHERE {} = $1::uuid", personal_ ? "id::text, created_at, "
                                                        "updated_at, name, description, locked, NULL::jsonb" : kColumns,
                                                        t.snapshots, t.key),
                                            tvorm::ToString(drive_id_)));
    std::vector<RetentionRow> rr;
    PX_ASSIGN_OR_RETURN(auto all, Decode(rows, &rr));
    // One instant serves both the lock check and the plan, so a lock cannot expire between the
    // two.
    const auto now = tvorm::Now();
    // Only shared drives can hold worm locks; for a personal drive the column is NULL in each row.
    // Five snapshots under such a lock refuse a maximum of 4 and allow one of 5.
    if (!personal_) {
      std::int64_t protected_count = 0;
      for (const auto& r : rr) protected_count += BlocksForcedDelete(r, now) ? 1 : 0;
      if (s.max_snapshots < protected_count) return pellix::Fail(kErrImmutableLockShortened);
    }
    const auto ids = PlanRetention(rr, s.max_snapshots, true, now);
    // Nothing to delete still commits the new setting, and removed stays empty.
    if (ids.empty()) return pellix::Ok();
    PX_ASSIGN_OR_RETURN(auto deleted, tx.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid AND id = ANY($2::uuid[]) "
                                                           "RETURNING {}",
                                                           t.snapshots, t.key,
                                                           personal_ ? "id::text, created_at, updated_at, name, description, "
                                                                       "locked, NULL::jsonb"
                                                                     : kColumns),
                                               tvorm::ToString(drive_id_), tvorm::Codec<UuidList>::Encode(ids)));
    // The list is built from the rows the DELETE returned, so it names what was really deleted
    // rather than what was planned.
    PX_ASSIGN_OR_RETURN(removed, Decode(deleted, nullptr));
    // Recording the targets in the same transaction means that rows never vanish without their
    // resources being noted for removal.
    return personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, Ids(removed))
                     : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, Ids(removed));
  });
  // Called before the status is looked at, so the timeout is released on failure too.
  cancel();
  if (!st) return st;
  // Set only after the commit; after a failure Snapshots() keeps its earlier value.
  snapshots_ = std::move(removed);
  DeleteResourcesLater();
  return pellix::Ok();
}

// Takes all of the drive's snapshots, locked and immutable ones included, as no retention plan or
// lock check is consulted. It does not need setting_, and it uses the caller's context without the
// extra timeout.
pellix::Status SettingCore::DeleteDBSnapshotSettingWithRetention() {
  const auto t = TablesOf(personal_);
  std::vector<model::Snapshot> removed;
  PX_TRY(deps_.db->WithTx(deps_.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto deleted, tx.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid RETURNING {}", t.snapshots, t.key,
                                                           personal_ ? "id::text, created_at, updated_at, name, description, "
                                                                       "locked, NULL::jsonb"
                                                                     : kColumns),
                                               tvorm::ToString(drive_id_)));
    PX_ASSIGN_OR_RETURN(removed, Decode(deleted, nullptr));
    if (!removed.empty()) {
      PX_TRY(personal_ ? deps_.cleaner->AddPDSnapshotResourceTargets(tx, drive_id_, Ids(removed))
                       : deps_.cleaner->AddSDSnapshotResourceTargets(tx, drive_id_, Ids(removed)));
    }
    PX_TRY(tx.Query(fmt::format("DELETE FROM {} WHERE {} = $1::uuid", t.settings, t.key), tvorm::ToString(drive_id_)));
    return pellix::Ok();
  }));
  snapshots_ = std::move(removed);
  DeleteResourcesLater();
  return pellix::Ok();
}

}  // namespace tavix::snapshot::core
