/*
 * Brings each task's encryption flag in line with what its repository holds on disk, for one
 * storage pool at a time. A verdict comes first, through the open task when there is one and from
 * the manager's audit otherwise. A failed or unusable verdict ends the work for that task with its
 * record untouched. A changed flag goes to the main database first, and the copy in the pool's
 * volume database follows once that update succeeded.
 */
#include "pkg/protect/m365backup/task/encryption_reconcile.h"

#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace {
namespace v2 = repository::v2;
}  // namespace

EncryptionReconciler::EncryptionReconciler(EncryptionReconcilerOptions options)
    : o_((pellix::MustHave(options.Check()), std::move(options))) {
  if (!o_.logger) o_.logger = pellix::logger::Discard();
}

void EncryptionReconciler::ReconcileEncryptionStateForPool(std::string_view pool_id) {
  auto tasks = o_.store->GetTasksByStoragePool(pool_id);
  if (!tasks) {
    o_.logger->Error("encryption reconcile: failed to list tasks for pool {}: {}", pool_id, tasks.error().message());
    return;
  }
  for (auto& task : *tasks) ReconcileTaskEncryptionState(std::move(task));
}

pellix::Result<DiskEncryptionVerdict> EncryptionReconciler::TaskDiskEncryptionState(const M365BackupTask& task) {
  // The error of GetTask is dropped, so whatever the reason it gave no task, the audit by record
  // below decides.
  if (auto open = o_.tasks->GetTask(tvorm::ToString(task.id))) {
    auto& t = **open;
    if (t.IsMigrationRunning()) return DiskEncryptionVerdict{};
    auto state = t.GetMigrationStatus();
    pellix::Result<v2::DiskEncryptionState> disk = v2::DiskEncryptionState::kEmpty;
    // A failed migration may have rewritten some packs and not others, so the exhaustive check is
    // used in place of the ordinary one.
    if (state && *state && (*state)->status == v2::kMigrationFailed) {
      disk = t.EncryptionDiskStateExhaustive();
    } else if (state && *state && (*state)->status != v2::kMigrationCompleted) {
      return DiskEncryptionVerdict{};  // an interrupted migration
    } else {
      // Also reached when the status could not be read or none is saved, not just after a
      // completed migration.
      disk = t.EncryptionDiskState();
    }
    if (!disk) return pellix::Fail(std::move(disk).error());
    return DiskEncryptionVerdict{.state = *disk, .usable = true};
  }
  PX_ASSIGN_OR_RETURN(auto audit, o_.tasks->AuditTaskReconcileState(task));
  if (audit.migration_pending) return DiskEncryptionVerdict{};
  return DiskEncryptionVerdict{.state = audit.state, .usable = true};
}

void EncryptionReconciler::ReconcileTaskEncryptionState(M365BackupTask task) {
  const std::string id = tvorm::ToString(task.id);
  auto verdict = TaskDiskEncryptionState(task);
  if (!verdict) {
    o_.logger->Warn("encryption reconcile: disk audit for task {} failed, leaving flag unchanged: {}", id,
                    verdict.error().message());
    return;
  }
  if (!verdict->usable) return;
  bool want = task.encryption_enabled;
  // Flag true with kPlaintext gives want = false, and flag false with kEncrypted gives want =
  // true. With kEmpty neither test matches, so want equals the flag and the method returns without
  // a write.
  if (verdict->state == v2::DiskEncryptionState::kPlaintext && task.encryption_enabled) want = false;
  if (verdict->state == v2::DiskEncryptionState::kEncrypted && !task.encryption_enabled) want = true;
  if (want == task.encryption_enabled) return;

  o_.logger->Info("encryption reconcile: task {} flag {} -> {} to match pool {} on-disk state ({})", id,
                  task.encryption_enabled, want, task.storage_pool_id, v2::String(verdict->state));
  task.encryption_enabled = want;
  if (auto st = o_.store->UpdateTask(task); !st) {
    o_.logger->Error("encryption reconcile: failed to update task {}: {}", id, st.error().message());
    return;
  }
  SyncTaskConfigToVolume(task);
}

void EncryptionReconciler::SyncTaskConfigToVolume(const M365BackupTask& task) {
  // The main record is already saved when reconciling gets here, so trouble with the pool copy is
  // logged and not passed back.
  auto fail = [&](const pellix::Error& e) {
    o_.logger->Warn("failed to sync task {} config to volume db: {}", tvorm::ToString(task.id), e.message());
  };
  auto pool = o_.resolve_pool_path(task.storage_pool_id);
  if (!pool) return fail(pool.error());
  if (auto st = o_.console_backup->StoreTaskConfig(task, *pool); !st) fail(st.error());
}

}  // namespace tavix::m365backup
