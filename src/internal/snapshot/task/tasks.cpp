/*
 * Carries out snapshot takes, deletions, restores, clean-ups and setting changes by driving a core
 * object through its steps, with logging, undo and callbacks around them. Each Run keeps its
 * outcome in a status; where there is a callback, a scope guard declared early hands that status
 * over on the way out, whichever return is used. Steps that change both the system and the
 * database record an undo for the first, so that a failed second can be rolled back. After
 * success, all but the restore ask for a database backup in the background, whose failure does not
 * change the result.
 */
#include "internal/snapshot/task/tasks.h"

#include <optional>
#include <thread>
#include <utility>

#include "internal/snapshot/errors/errors.h"
#include "pkg/rollback/rollback.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::task {
namespace {

// Runs a function when the scope ends, however it ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process.
    if (fn_) fn_();
  }
  // A copy would run the function a second time when it is destroyed.
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

std::vector<model::Snapshot> One(const std::optional<model::Snapshot>& s) {
  if (!s) return {};
  return {*s};
}

std::shared_ptr<rollback::Collection> UndoList(const pellix::logger::LoggerPtr& log, std::string name) {
  return rollback::NewCollection({rollback::WithLogger(log), rollback::WithName(std::move(name)),
                                  rollback::WithAbortOnError(true)});
}

}  // namespace

void Base::Refresh() const {
  // A task built without a data service or background group simply skips the backup.
  if (!data_svc || background == nullptr) return;
  // The closure takes its own copies instead of this, because the task may be destroyed before the
  // backup runs.
  auto svc = data_svc;
  auto log = logger;
  auto st = background->Go([svc, log](const pellix::Context&) {
    if (auto r = svc->RefreshSnapshots(); !r) log->Error("failed to backup db snapshots: {}", r.error());
  });
  if (!st) logger->Error("failed to backup db snapshots: {}", st.error());
}

// --- Take ------------------------------------------------------------------------------

SnapshotTakeTask::SnapshotTakeTask(Base base, std::shared_ptr<core::SnapshotTakeCore> core,
                                   std::shared_ptr<OperationCenter> op_center, Callback callback,
                                   std::function<void()> start_hook)
    : base_(std::move(base)),
      core_(std::move(core)),
      op_center_(std::move(op_center)),
      callback_(std::move(callback)),
      start_hook_(std::move(start_hook)) {}

pellix::Status SnapshotTakeTask::Run() {
  const auto snapshot = core_->Snapshot();
  const std::string id = snapshot ? tvorm::ToString(snapshot->id) : "";
  pellix::Status result = pellix::Ok();
  // The callback sees the record as it stands at the end (the insert gives its time). The
  // drive is free for its next take before anyone hears of the end of this one.
  Defer callback([&] {
    ReleaseKey();
    if (callback_) callback_(result, One(core_->Snapshot()));
  });
  auto drive_path = core_->DrivePath();
  // The assignment comes before the guards run, so the callback is given this error and not the
  // initial Ok. The other early returns of this form rely on the same order.
  if (!drive_path) return result = pellix::Fail(pellix::Wrap(std::move(drive_path).error(), "get drive path"));
  ReleaseFn release;
  if (op_center_) {
    auto reg = op_center_->RegisterTakeDriveSnapshot(*drive_path, id);
    if (!reg) return result = pellix::Fail(pellix::Wrap(std::move(reg).error(), "register take-drive-snapshot"));
    release = std::move(*reg);
  }
  // Declared after the callback guard and therefore destroyed before it: the operation is
  // unregistered first, then the key is freed, then the callback runs. A callback that starts the
  // drive's next take thus finds neither still held.
  Defer released([&] {
    if (release) release();
  });
  // Runs only once the path is known and the operation is registered, so a take that fails earlier
  // ends with a callback but without this hook.
  if (start_hook_) start_hook_();
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start taking snapshot of {}", drive);
  result = Take();
  if (!result) {
    base_.logger->Error("failed to take snapshot: {}", result.error());
    return pellix::Status(result);  // a copy: the callback still reads result
  }
  base_.logger->Info("snapshot {} of {} is completed", id, drive);
  // Both follow-ups come after the take has succeeded and leave result alone, so their failure
  // cannot turn a finished take into an error.
  base_.Refresh();
  SyncMetadata();
  return pellix::Status(result);  // a copy: the callback still reads result
}

// The metadata file repeats the creation time the row holds (it serves when the rows are
// rebuilt from the folders). It is written before the snapshot is made, so that on Btrfs
// the snapshot's commit stores it as well and its sync costs nothing; the sync goes to
// the background group all the same, where neither the answer nor the drive's next take
// waits for it on other file systems. Its failures are only logged.
void SnapshotTakeTask::SyncMetadata() const {
  // Holds the core and the logger by shared ownership, so the sync can outlive this task.
  auto sync = [core = core_, log = base_.logger] {
    if (auto st = core->SyncSnapshotMetadata(); !st) log->Warn("failed to write snapshot metadata: {}", st.error());
  };
  if (base_.background != nullptr) {
    auto st = base_.background->Go([sync](const pellix::Context&) { sync(); });
    // The group has accepted the work; falling through would sync a second time. Without a group,
    // or when it refuses, the sync runs on this thread below.
    if (st) return;
    base_.logger->Warn("snapshot metadata synced in place: {}", st.error());
  }
  sync();
}

pellix::Status SnapshotTakeTask::Take() {
  auto undo = UndoList(base_.logger, "take snapshot");
  // Ends a failed step: undoes what has been appended so far, then returns the error that caused
  // it, not one from the rollback. Before the first Append there is nothing to undo.
  auto fail = [&](pellix::Error err) -> pellix::Status {
    (void)undo->Rollback();  // logged by the list
    return pellix::Fail(std::move(err));
  };
  auto full = core_->IsStoragePoolFull();
  // Two different outcomes: the check itself failed, or it worked and the pool is full. Both, like
  // the retention check, come before anything is written.
  if (!full) return fail(std::move(full).error());
  if (*full) return fail(errors::kErrStoragePoolFull);
  if (auto st = core_->CheckRetention(); !st) return fail(std::move(st).error());
  // A metadata file that cannot be written leaves the take standing.
  if (auto meta = core_->WriteSnapshotMetadata(); !meta) {
    base_.logger->Warn("failed to write snapshot metadata: {}", meta.error());
  } else {
    // Appended only when the file was written, so a later failure removes just what this take
    // made.
    undo->Append(*meta);
  }
  // The snapshot is made before its row is added. If the row then fails, the undo appended here
  // takes the snapshot back, and no snapshot is left without a row.
  auto made = core_->AddTVDCSnapshot();
  if (!made) return fail(std::move(made).error());
  undo->Append(*made);
  if (auto st = core_->AddDBSnapshotWithRetention(); !st) return fail(std::move(st).error());
  return pellix::Ok();
}

// --- Delete ------------------------------------------------------------------------------

SnapshotDeleteTask::SnapshotDeleteTask(Base base, std::shared_ptr<core::SnapshotDeleteCore> core, Callback callback,
                                       bool prioritized, core::DeletionFailed failed)
    : base_(std::move(base)),
      core_(std::move(core)),
      callback_(std::move(callback)),
      prioritized_(prioritized),
      failed_(std::move(failed)) {}

pellix::Status SnapshotDeleteTask::Run() {
  // Read before the deletion, and this copy goes to the callback, so the listener still learns
  // which snapshot was meant once it is gone.
  const auto snapshot = core_->Snapshot();
  const std::string id = snapshot ? tvorm::ToString(snapshot->id) : "";
  pellix::Status result = pellix::Ok();
  Defer callback([&] {
    if (callback_) callback_(result, One(snapshot));
  });
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start deleting snapshot {} of {}", id, drive);
  result = core_->DeleteSnapshot(prioritized_, failed_);
  if (!result) {
    base_.logger->Error("failed to delete snapshot: {}", result.error());
    return pellix::Status(result);  // a copy: the callback still reads result
  }
  base_.logger->Info("snapshot {} of {} is deleted", id, drive);
  base_.Refresh();
  return pellix::Status(result);  // a copy: the callback still reads result
}

SnapshotsDeleteTask::SnapshotsDeleteTask(Base base, std::shared_ptr<core::SnapshotsDeleteCore> core, bool force,
                                         Callback callback)
    : base_(std::move(base)), core_(std::move(core)), force_(force), callback_(std::move(callback)) {}

pellix::Status SnapshotsDeleteTask::Run() {
  pellix::Status result = pellix::Ok();
  Defer callback([&] {
    // Unlike the single deletion, the list is read from the core when the task ends, not when it
    // starts.
    if (callback_) callback_(result, core_->Snapshots());
  });
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start deleting snapshots of {}", drive);
  result = core_->DeleteSnapshots(force_);
  if (!result) {
    base_.logger->Error("failed to delete snapshots: {}", result.error());
    return pellix::Status(result);  // a copy: the callback still reads result
  }
  base_.logger->Info("snapshots of {} is deleted", drive);
  base_.Refresh();
  return pellix::Status(result);  // a copy: the callback still reads result
}

// --- Restore -----------------------------------------------------------------------------

SnapshotRestoreTask::SnapshotRestoreTask(Base base, std::shared_ptr<core::SnapshotRestoreCore> core,
                                         std::shared_ptr<RecycleMigrator> recycle,
                                         std::shared_ptr<OperationCenter> op_center, Callback callback, bool zfs)
    : base_(std::move(base)),
      core_(std::move(core)),
      recycle_(std::move(recycle)),
      op_center_(std::move(op_center)),
      callback_(std::move(callback)),
      zfs_(zfs) {}

pellix::Status SnapshotRestoreTask::Run() {
  const auto snapshot = core_->Snapshot();
  pellix::Status result = pellix::Ok();
  int deleted = 0;
  // Destroyed in reverse order: the release (inside Restore) runs first, then the final
  // report and clean-up of a ZFS restore, then the callback.
  Defer callback([&] {
    if (callback_) callback_(result, One(snapshot));
  });
  std::optional<Defer> post;
  if (zfs_) {
    // Set up before the first deletion so that the early return below also cleans up. It captures
    // by reference and thus sees the final result and deleted: the progress report is sent only
    // after success, the clean-up runs either way.
    post.emplace([&] {
      if (result) {
        if (auto st = core_->ReportDeleteRestoreFinalProgress(deleted); !st) {
          base_.logger->Error("failed to report restore progress: {}", st.error());
        }
      }
      if (auto st = core_->CleanupDriveSnapshots(); !st) {
        base_.logger->Error("failed to cleanup drive snapshots at post restore: {}", st.error());
      }
      base_.logger->Info("drive snapshots cleanup at post restore for {} is completed", core_->DriveName());
    });
    core::CountChannel count;
    // The count arrives through a channel, so a second thread waits for it while the deletion
    // works on this one; total_del_cnt_ can then be set before the deletion has ended. A single
    // value is read.
    std::thread receiver([this, &count] {
      if (auto n = count.Receive()) total_del_cnt_.store(*n);
    });
    auto n = core_->DeleteMoreRecentSnapshots(count);
    count.Close();  // the receiver ends even when no count was sent
    // The thread uses count and this by reference, so it must end before count leaves the scope.
    // Close has to come first, or a deletion that sent no count would leave this join waiting.
    receiver.join();
    if (!n) {
      base_.logger->Error("failed to delete more recent drive snapshots: {}", n.error());
      // The drive itself has not been touched yet: a failed deletion ends the task before Restore,
      // and the guards then clean up and call back with this error.
      return result = pellix::Fail(std::move(n).error());
    }
    // The number the deletion returned, kept for the final report; it is separate from the total
    // that came through the channel.
    deleted = *n;
  }
  result = Restore();
  return pellix::Status(result);  // a copy: the callback still reads result
}

// Does the restore proper for both kinds of storage. Its registration ends when this method
// returns, so it is already released when Run's guards report, clean up and call back.
pellix::Status SnapshotRestoreTask::Restore() {
  auto drive_path = core_->DrivePath();
  if (!drive_path) return pellix::Fail(pellix::Wrap(std::move(drive_path).error(), "get drive path"));
  const auto snapshot = core_->Snapshot();
  const std::string id = snapshot ? tvorm::ToString(snapshot->id) : "";
  ReleaseFn release;
  if (op_center_) {
    auto reg = op_center_->RegisterRestoreFromSnapshot(*drive_path, id);
    if (!reg) return pellix::Fail(pellix::Wrap(std::move(reg).error(), "register op"));
    release = std::move(*reg);
  }
  Defer released([&] {
    if (release) release();
  });
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start restoring the {}", drive);
  if (auto st = core_->RestoreSnapshot(); !st) {
    base_.logger->Error("failed to restore drive: {}", st.error());
    return st;
  }
  base_.logger->Info("{} is restored", drive);
  // The drive is already restored here, so a failed migration is only logged and the task still
  // succeeds. Without a migrator the step is skipped.
  if (recycle_) {
    if (auto st = recycle_->MigrateByPath(*drive_path, "SnapshotRestore"); !st) {
      base_.logger->Warn("samba recycle migrate after restore ({}): {}", *drive_path, st.error());
    }
  }
  return pellix::Ok();
}

// --- Cleanup -----------------------------------------------------------------------------

SnapshotsCleanupTask::SnapshotsCleanupTask(Base base, std::shared_ptr<core::SnapshotsCleanupCore> core)
    : base_(std::move(base)), core_(std::move(core)) {}

pellix::Status SnapshotsCleanupTask::Run() {
  const std::string type = core_->DriveType();
  const std::string pool = core_->StoragePoolID();
  base_.logger->Debug("start cleaning up leagacy snapshots for {} of storage pool {}", type, pool);
  // There is no callback and no undo: the caller learns of a failure only from the returned
  // status.
  if (auto st = core_->CleanupSnapshots(); !st) {
    base_.logger->Error("failed to cleanup snapshots of storage pool {}: {}", pool, st.error());
    return st;
  }
  base_.logger->Info("snapshot cleanup for {} of storage pool {} is completed", type, pool);
  base_.Refresh();
  return pellix::Ok();
}

// --- Settings ----------------------------------------------------------------------------

SnapshotSettingUpsertTask::SnapshotSettingUpsertTask(Base base, std::shared_ptr<core::SnapshotSettingUpsertCore> core,
                                                     Callback callback)
    : base_(std::move(base)), core_(std::move(core)), callback_(std::move(callback)) {}

pellix::Status SnapshotSettingUpsertTask::Run() {
  pellix::Status result = pellix::Ok();
  Defer callback([&] {
    if (callback_) callback_(result, core_->Snapshots());
  });
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start upserting snapshot setting of {}", drive);
  // The inner function gives the several failure returns one place to land, so that result is set
  // before the logging below and before the callback guard reads it.
  result = [&]() -> pellix::Status {
    auto undo = UndoList(base_.logger, "upsert snapshot setting");
    auto applied = core_->UpsertSnapshotSchedule();
    // Nothing has been appended yet, so this return needs no rollback.
    if (!applied) return pellix::Fail(std::move(applied).error());
    // The schedule is changed first and the row second. If the row cannot be stored, the undo puts
    // the schedule back, so the two keep agreeing; the database error is what the caller gets.
    undo->Append(*applied);
    if (auto st = core_->UpsertDBSnapshotSettingWithRetention(); !st) {
      (void)undo->Rollback();
      return st;
    }
    return pellix::Ok();
  }();
  if (!result) {
    base_.logger->Error("failed to upsert snapshot setting: {}", result.error());
    return pellix::Status(result);  // a copy: the callback still reads result
  }
  base_.logger->Info("upsert snapshot setting of {} is completed", drive);
  base_.Refresh();
  return pellix::Status(result);  // a copy: the callback still reads result
}

SnapshotSettingDeleteTask::SnapshotSettingDeleteTask(Base base, std::shared_ptr<core::SnapshotSettingDeleteCore> core)
    : base_(std::move(base)), core_(std::move(core)) {}

pellix::Status SnapshotSettingDeleteTask::Run() {
  const std::string drive = core_->DriveName();
  base_.logger->Debug("start deleting snapshot setting of {}", drive);
  auto undo = UndoList(base_.logger, "delete snapshot setting");
  auto removed = core_->DeleteSnapshotSchedule();
  if (!removed) {
    base_.logger->Error("failed to delete snapshot setting: {}", removed.error());
    return pellix::Fail(std::move(removed).error());
  }
  // Same order as the upsert: the schedule goes first, and its undo is recorded before the row is
  // deleted. If that deletion fails, the rollback restores the schedule for the setting that still
  // exists.
  undo->Append(*removed);
  if (auto st = core_->DeleteDBSnapshotSettingWithRetention(); !st) {
    (void)undo->Rollback();
    base_.logger->Error("failed to delete snapshot setting: {}", st.error());
    return st;
  }
  base_.logger->Info("delete snapshot setting of {} is completed", drive);
  // Reached only when both the schedule and the row are gone; the failed paths return earlier and
  // ask for no backup.
  base_.Refresh();
  return pellix::Ok();
}

}  // namespace tavix::snapshot::task
