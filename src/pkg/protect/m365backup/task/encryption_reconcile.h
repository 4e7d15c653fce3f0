// EncryptionReconciler: when a storage pool becomes ready, sets each of its tasks'
// encryption flag to what the task's repository really holds, where the data is
// uniformly of the other kind and no migration is pending or running (an older record
// brought back by a console restore, a pool moved between consoles). The record is
// saved in the main database and copied to the pool's volume database. An open task
// keeps its encryptor; new writes follow the corrected flag from its next open.
//
//   EncryptionReconciler reconciler({.store = store, .tasks = &manager, ...});
//   reconciler.ReconcileEncryptionStateForPool(pool_id);  // then resume migrations
#pragma once

#include <memory>
#include <string_view>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/task_manager.h"

namespace tavix::m365backup {

// What the disk says, and whether it can be trusted now (no migration running or pending).
struct DiskEncryptionVerdict {
  repository::v2::DiskEncryptionState state = repository::v2::DiskEncryptionState::kEmpty;
  bool usable = false;
};

// Required: store, tasks, console_backup, resolve_pool_path (Check, when the reconciler
// is made); the logger is optional.
struct EncryptionReconcilerOptions {
  std::shared_ptr<TaskStore> store;
  TaskManager* tasks = nullptr;  // outlives the reconciler
  std::shared_ptr<ConsoleBackup> console_backup;
  StoragePoolPathFunc resolve_pool_path;  // pool id to its service directory
  pellix::logger::LoggerPtr logger;       // null: discard

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("m365backup::EncryptionReconcilerOptions",
                                  {PX_MEMBER(store), PX_MEMBER(tasks), PX_MEMBER(console_backup),
                                   PX_MEMBER(resolve_pool_path)});
  }
};

class EncryptionReconciler {
 public:
  explicit EncryptionReconciler(EncryptionReconcilerOptions options);

  // Every task of the pool that is not deleted locally, in list order. Never fails:
  // trouble is logged and leaves the flag as it was.
  void ReconcileEncryptionStateForPool(std::string_view pool_id);
  void ReconcileTaskEncryptionState(M365BackupTask task);
  [[nodiscard]] pellix::Result<DiskEncryptionVerdict> TaskDiskEncryptionState(const M365BackupTask& task);
  // Copies the record to its pool's volume database; a failure is logged.
  void SyncTaskConfigToVolume(const M365BackupTask& task);

 private:
  EncryptionReconcilerOptions o_;
};

}  // namespace tavix::m365backup
