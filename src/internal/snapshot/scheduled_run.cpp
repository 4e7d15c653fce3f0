/*
 * Carries a scheduled snapshot from the firing of a job to its reports. The job function enters
 * RunAndHandle, which calls Run; Run reads the drive, then starts the take and hands over a
 * callback that leads to Completed. Failures therefore arrive by two routes: those before the take
 * starts return through Run and decide what happens to the job, while the outcome of a started
 * take goes to Completed and on to the reporter. ScheduledJobs stores nothing per run, because the
 * drive and snapshot travel by value inside the callback.
 */
#include "internal/snapshot/scheduled_run.h"

#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

const model::Uuid kNilUser{};

// Two kinds of error count as full storage: the storage pool error itself, and a pause whose
// reason is kPauseStorageLow. A pause for another reason does not count.
bool IsStorageFull(const pellix::Error& err) {
  if (pellix::Is(err, errors::kErrStoragePoolFull)) return true;
  auto pause = errors::AsPausedError(err);
  return pause && pause->reason == kPauseStorageLow;
}

}  // namespace

// The snapshot id is part of the path, so it must be set before the call. When the path or the
// controller cannot be obtained, the error is returned and done is not called. The background
// context keeps the take free of any deadline of the caller.
pellix::Status ControllerTakeStarter::TakeSnapshot(bool personal, const ScheduledDrive& drive, std::string_view trigger,
                                                  const model::Snapshot& snapshot, task::Callback done) {
  const auto id = tvorm::ToString(snapshot.id);
  auto ph = personal ? drivepath::NewPathHelperFromMyDriveSnapshot(drive.name, id, "")
                     : drivepath::NewPathHelperFromSharedDriveSnapshot(drive.name, id, "");
  if (!ph) return pellix::Fail(ph.error());
  PX_ASSIGN_OR_RETURN(auto controller, manager_.DriveController(*ph));
  return controller->TakeSnapshot(pellix::Context::Background(), trigger, snapshot, {WithCallback(std::move(done))});
}

// Maps an outcome to an event; a shared drive that succeeds gives
// "scheduledSharedDriveSnapshotTaken". The snapshot is attached on success alone.
ScheduledTakeEvent ScheduledTakeEventFor(bool personal, const pellix::Status& result, const model::Snapshot& snapshot,
                                         std::string drive_label, std::string panel_id) {
  ScheduledTakeEvent e{.drive_label = std::move(drive_label), .panel_id = std::move(panel_id)};
  const char* kind = personal ? "PersonalDrive" : "SharedDrive";
  if (result) {
    e.legacy_name = fmt::format("scheduled{}SnapshotTaken", kind);
    e.message = "SnapshotCreatedScheduledV1";
    e.snapshots = {snapshot};
  } else if (pellix::Is(result.error(), errors::kErrRetention)) {
    e.legacy_name = fmt::format("scheduled{}SnapshotFailedAllLocked", kind);
    e.message = "SnapshotCreationFailedSnapshotsLockedV1";
  } else if (IsStorageFull(result.error())) {
    e.legacy_name = fmt::format("scheduled{}SnapshotFailedStorageFull", kind);
    e.message = "SnapshotCreationFailedInsufficientStorageV1";
  } else {
    // Clearing both fields leaves an event equal to a default one. The empty legacy name is what
    // makes Completed send nothing.
    e.drive_label.clear();
    e.panel_id.clear();
  }
  return e;
}

ScheduledJobs::ScheduledJobs(bool personal, std::shared_ptr<pellix::database::Service> db,
                             std::shared_ptr<TakeStarter> starter, std::shared_ptr<ScheduledRunReporter> reporter,
                             std::shared_ptr<core::ScheduleManager> schedules, PersonalFacts facts,
                             pellix::logger::LoggerPtr logger)
    : personal_(personal),
      db_(std::move(db)),
      starter_(std::move(starter)),
      reporter_(std::move(reporter)),
      schedules_(std::move(schedules)),
      facts_(std::move(facts)),
      logger_(std::move(logger)) {}

std::function<void()> ScheduledJobs::GetScheduleJobFn(const model::Uuid& drive_id) {
  // The function holds a plain this pointer, so this object must outlive every job registered with
  // it.
  return [this, drive_id] { RunAndHandle(drive_id); };
}

void ScheduledJobs::RunAndHandle(const model::Uuid& drive_id) {
  auto st = Run(drive_id);
  if (st) return;
  const auto id = tvorm::ToString(drive_id);
  // A pause is temporary, so the job stays registered and its next firing tries again.
  if (errors::AsPausedError(st.error())) {
    if (personal_) {
      logger_->Warn("skipping scheduled snapshot for personal drive {} because snapshot creation is currently paused", id);
    } else {
      logger_->Warn("skipping scheduled snapshot for drive {} because snapshot creation is currently paused", id);
    }
    return;
  }
  // Covers any not-found error that Run returns, whether from ReadDrive or from the starter.
  // Without the removal, the job would fail in the same way at each firing.
  if (pellix::Is(st.error(), errors::kErrNotFound)) {
    logger_->Error("got cronjob err for {} drive {}: {}. The cronjob will be removed schedule manager",
                   personal_ ? "personal" : "shared", id, st.error());
    // When the job itself called this method, the schedule is removed while that job's action is
    // still running.
    if (auto un = schedules_->UnsetSchedule(drive_id); !un) {
      logger_->Error("failed to unset schedule for {} drive: {}", personal_ ? "personal" : "shared", id);
    }
    return;
  }
  // Other failures are logged and the job stays in place for its next firing.
  logger_->Error("got cronjob err from {}: {}", id, st.error());
}

// The five-second limit covers the query, so a slow database cannot hold a run for long. A missing
// row becomes kErrNotFound, which RunAndHandle relies on to drop the job, while a query error
// passes through unchanged.
pellix::Result<ScheduledDrive> ScheduledJobs::ReadDrive(const model::Uuid& drive_id) const {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
  const auto id = tvorm::ToString(drive_id);
  ScheduledDrive d{.id = drive_id};
  if (personal_) {
    PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT username, applied_policy_id::text FROM users WHERE id = $1::uuid", id));
    if (rows.empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "user"));
    d.name = std::string(rows[0][0].Text());
    // A NULL or unreadable policy id leaves panel_id at its nil default and does not fail the run.
    if (!rows[0][1].IsNull()) {
      if (auto p = tvorm::ParseUuid(rows[0][1].Text())) d.panel_id = *p;
    }
  } else {
    PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT name FROM shared_drives WHERE id = $1::uuid", id));
    if (rows.empty()) return pellix::Fail(pellix::Wrap(errors::kErrNotFound, "shared drive"));
    d.name = std::string(rows[0][0].Text());
    d.panel_id = drive_id;
    d.activity_id = drive_id;
  }
  return d;
}

pellix::Status ScheduledJobs::Run(const model::Uuid& drive_id) {
  model::Snapshot snapshot;
  // The id is chosen before the take so that Completed can find this snapshot among those the take
  // hands back.
  snapshot.id = tvorm::NewUuid();
  snapshot.description = std::string(kScheduledDescription);
  snapshot.locked = false;
  PX_ASSIGN_OR_RETURN(auto drive, ReadDrive(drive_id));
  return starter_->TakeSnapshot(personal_, drive, kTriggerSchedule, snapshot,
                                [this, drive, snapshot](const pellix::Status& result, const std::vector<model::Snapshot>& taken) {
                                  Completed(drive, snapshot, result, taken);
                                });
}

void ScheduledJobs::Completed(const ScheduledDrive& drive_in, const model::Snapshot& snapshot_in,
                              const pellix::Status& result, const std::vector<model::Snapshot>& taken) {
  auto drive = drive_in;
  auto snapshot = snapshot_in;
  // Prefers the stored form of the snapshot. When taken is empty or has no matching id, the one
  // prepared by Run is reported.
  for (const auto& t : taken) {
    if (t.id == snapshot.id) snapshot = t;
  }
  const auto code = errors::ToErrCode(result);
  // Sent before the lookups below, so clients learn the outcome even when those fail.
  reporter_->NotifyClients(personal_, drive, snapshot, code);

  bool have_activity_drive = true;
  // An unset function is treated like a failed lookup. Without a personal drive id the activity is
  // skipped, but the event further down can still go out.
  if (personal_) {
    auto pd = facts_.personal_drive_id ? facts_.personal_drive_id(drive.id)
                                       : pellix::Result<model::Uuid>(pellix::Fail(pellix::Error("no drive facade")));
    if (pd) {
      drive.activity_id = *pd;
    } else {
      have_activity_drive = false;
      logger_->Error("get user drive for scheduled snapshot failed: {}", pd.error());
    }
  }
  if (have_activity_drive) {
    if (auto st = reporter_->ReportTakeSnapshot(kNilUser, drive.activity_id, snapshot, !personal_); !st) {
      logger_->Warn("record scheduled snapshot activity of {}: {}", tvorm::ToString(drive.id), st.error());
    }
  }

  std::string label = drive.name;
  if (personal_) {
    // The label needs the user's name, so a failure here ends the method without an event.
    // Notification and activity have been dealt with by then.
    auto name = facts_.display_name ? facts_.display_name(drive.id)
                                    : pellix::Result<std::string>(pellix::Fail(pellix::Error("no identity client")));
    if (!name) {
      logger_->Error("scheduled snapshot of {}: get user: {}", drive.name, name.error());
      return;
    }
    drive.display_name = *name;
    label = fmt::format("{}'s personal drive", *name);
  }
  auto event = ScheduledTakeEventFor(personal_, result, snapshot, label, tvorm::ToString(drive.panel_id));
  if (!event.legacy_name.empty()) reporter_->ReportEvent(personal_, drive, event);
}

}  // namespace tavix::snapshot
