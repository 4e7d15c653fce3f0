// The snapshot tasks: one snapshot operation of one drive, ready for the scheduler. Each
// holds the core that does the work and adds the order of the steps, the undo of a
// half-done take or setting change, the log lines, the completion callback and the
// refresh of the configuration backup.
//
//   auto take = std::make_shared<task::SnapshotTakeTask>(deps, core, op_center, callback);
//   PX_TRY(scheduler.Execute(tvorm::ToString(drive_id), take));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/snapshot.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/task/scheduler.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot::task {

// Called once at the end of a task with its result and the snapshots it concerned.
using Callback = std::function<void(const pellix::Status&, const std::vector<model::Snapshot>&)>;
// Gives the registration back.
using ReleaseFn = std::function<void()>;

// Admits one running operation per drive across snapshot takes and restores, encryption
// and unlocking.
class OperationCenter {
 public:
  virtual ~OperationCenter() = default;
  [[nodiscard]] virtual pellix::Result<ReleaseFn> RegisterTakeDriveSnapshot(const std::string& drive_path,
                                                                           const std::string& snapshot_id) = 0;
  [[nodiscard]] virtual pellix::Result<ReleaseFn> RegisterRestoreFromSnapshot(const std::string& drive_path,
                                                                             const std::string& snapshot_id) = 0;
};

// Refreshes the snapshot part of the configuration backup; absent until that backup exists.
class BackupRefresher {
 public:
  virtual ~BackupRefresher() = default;
  [[nodiscard]] virtual pellix::Status RefreshSnapshots() = 0;
};

// Moves a restored drive's recycle bin into place.
class RecycleMigrator {
 public:
  virtual ~RecycleMigrator() = default;
  [[nodiscard]] virtual pellix::Status MigrateByPath(const std::string& drive_path, const std::string& trigger) = 0;
};

// What every task shares: its logger, the backup refresher (may be null) and the group
// the background refreshes run in (joined by its owner at stop; may be null: no refresh).
struct Base {
  pellix::logger::LoggerPtr logger;
  std::shared_ptr<BackupRefresher> data_svc;
  pellix::executor::TaskGroup* background = nullptr;
  // Starts the refresh in the background; its failure is only logged.
  void Refresh() const;
};

class SnapshotTakeTask final : public Task {
 public:
  SnapshotTakeTask(Base base, std::shared_ptr<core::SnapshotTakeCore> core, std::shared_ptr<OperationCenter> op_center,
                   Callback callback, std::function<void()> start_hook = {});
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotTake; }

 private:
  pellix::Status Take();
  void SyncMetadata() const;
  Base base_;
  std::shared_ptr<core::SnapshotTakeCore> core_;
  std::shared_ptr<OperationCenter> op_center_;
  Callback callback_;
  std::function<void()> start_hook_;
};

class SnapshotDeleteTask final : public Task {
 public:
  // `failed` (may be empty) learns when the delete succeeded but its hand-over to the
  // deferred deletion, which runs after it, failed.
  SnapshotDeleteTask(Base base, std::shared_ptr<core::SnapshotDeleteCore> core, Callback callback, bool prioritized,
                     core::DeletionFailed failed = {});
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotDelete; }

 private:
  Base base_;
  std::shared_ptr<core::SnapshotDeleteCore> core_;
  Callback callback_;
  bool prioritized_;
  core::DeletionFailed failed_;
};

class SnapshotsDeleteTask final : public Task {
 public:
  SnapshotsDeleteTask(Base base, std::shared_ptr<core::SnapshotsDeleteCore> core, bool force, Callback callback);
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotsDelete; }

 private:
  Base base_;
  std::shared_ptr<core::SnapshotsDeleteCore> core_;
  bool force_;
  Callback callback_;
};

class SnapshotRestoreTask final : public Task {
 public:
  // zfs: the storage stack is ZFS (newer snapshots are deleted first, cleaned up after).
  SnapshotRestoreTask(Base base, std::shared_ptr<core::SnapshotRestoreCore> core,
                      std::shared_ptr<RecycleMigrator> recycle, std::shared_ptr<OperationCenter> op_center,
                      Callback callback, bool zfs);
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotRestore; }
  // How many newer snapshots a running ZFS restore deletes; 0 until counted.
  [[nodiscard]] int GetTotalDeleteSnapshotCount() const { return total_del_cnt_.load(); }

 private:
  pellix::Status Restore();
  Base base_;
  std::shared_ptr<core::SnapshotRestoreCore> core_;
  std::shared_ptr<RecycleMigrator> recycle_;
  std::shared_ptr<OperationCenter> op_center_;
  Callback callback_;
  bool zfs_;
  std::atomic<int> total_del_cnt_{0};
};

class SnapshotsCleanupTask final : public Task {
 public:
  SnapshotsCleanupTask(Base base, std::shared_ptr<core::SnapshotsCleanupCore> core);
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotsCleanup; }

 private:
  Base base_;
  std::shared_ptr<core::SnapshotsCleanupCore> core_;
};

class SnapshotSettingUpsertTask final : public Task {
 public:
  SnapshotSettingUpsertTask(Base base, std::shared_ptr<core::SnapshotSettingUpsertCore> core, Callback callback);
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotSettingUpsert; }

 private:
  Base base_;
  std::shared_ptr<core::SnapshotSettingUpsertCore> core_;
  Callback callback_;
};

class SnapshotSettingDeleteTask final : public Task {
 public:
  SnapshotSettingDeleteTask(Base base, std::shared_ptr<core::SnapshotSettingDeleteCore> core);
  pellix::Status Run() override;
  TaskType Type() const override { return TaskType::kSnapshotSettingDelete; }

 private:
  Base base_;
  std::shared_ptr<core::SnapshotSettingDeleteCore> core_;
};

}  // namespace tavix::snapshot::task
