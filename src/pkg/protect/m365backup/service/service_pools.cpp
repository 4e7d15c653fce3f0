// How the facade follows the storage pools: preparing a pool that became ready and
// bringing its tasks back, dropping encryptors of a pool that went away, forgetting the
// tasks of a removed pool, and letting go of a pool before it is unmounted.
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_internal.h"

namespace tavix::m365backup::service {

PoolReadyFn Service::OnStoragePoolReady() {
  return [this](const pellix::Context& ctx, const PoolReadyEvent& pool) { HandleStoragePoolReady(ctx, pool); };
}
PoolIDFn Service::OnStoragePoolNotReady() {
  return [this](const pellix::Context& ctx, const std::string& id) { HandleStoragePoolNotReady(ctx, id); };
}
PoolIDFn Service::OnStoragePoolRemoved() {
  return [this](const pellix::Context& ctx, const std::string& id) { HandleStoragePoolRemoved(ctx, id); };
}

void Service::HandleStoragePoolReady(const pellix::Context&, const PoolReadyEvent& pool) {
  if (pool.is_tavix_storage_found) {
    logger_->Info("skipping m365 backup provisioning and task recovery for found storage pool {} (status {})", pool.id,
                  pool.status);
    return;
  }
  auto path = impl_->resolve_pool_path(pool.id);
  if (!path) {
    logger_->Error("failed to create m365 backups structure for storage pool {}: {}", pool.id, path.error());
    return;
  }
  if (auto st = manager_->OnStoragePoolReady(*path); !st) {
    logger_->Error("failed to create m365 backups structure for storage pool {}: {}", pool.id, st.error());
    return;
  }
  if (auto st = PrepareRestoreLogDir(*path); !st) {
    logger_->Error("failed to create .m365_restore_logs directory for storage pool {}: {}", pool.id, st.error());
    return;
  }
  const bool restored = impl_->console_backup->RestoreFromVolumeDB(*path);
  manager_->ReinitOrphanTaskDirs(*path);
  impl_->reconciler->ReconcileEncryptionStateForPool(pool.id);
  ResumePendingMigrationsForPool(pool.id);
  if (restored) ReportAllTasksToCloud();
  logger_->Info("created m365 backups and restore logs structures for storage pool {} successfully", pool.id);
}

void Service::HandleStoragePoolNotReady(const pellix::Context&, const std::string& pool_id) {
  manager_->InvalidateEncryptorsForPool(pool_id);
  logger_->Info("invalidated m365 task encryptors for storage pool {} (pool not-ready)", pool_id);
}

void Service::HandleStoragePoolRemoved(const pellix::Context&, const std::string& pool_id) {
  if (auto st = DeleteTaskRecordsByPoolID(pool_id); !st) {
    logger_->Warn("failed to delete m365 task records for removed pool {}: {}", pool_id, st.error());
  }
}

pellix::Status Service::DeleteTaskRecordsByPoolID(std::string_view pool_id) {
  logger_->Info("deleting all task records for storage pool {}", pool_id);
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "failed to list tasks"));
  if (tasks->empty()) {
    logger_->Info("no task records found for pool {}", pool_id);
    return pellix::Ok();
  }
  logger_->Info("found {} task records to delete for pool {}", tasks->size(), pool_id);
  // A task that may hold cloud data keeps its record, marked locally deleted, so that
  // its cloud copy can still be restored or deleted; when that cannot be told, it is kept.
  std::size_t deleted = 0;
  std::size_t kept = 0;
  for (const auto& task : *tasks) {
    const auto id = tvorm::ToString(task.id);
    auto may_hold = store_->MayHoldXQSData(task.id);
    if (!may_hold) logger_->Warn("failed to check cloud data of task {}: {}", id, may_hold.error());
    if (!may_hold || *may_hold) {
      if (auto st = store_->MarkTaskLocalDeleted(id, false); !st) {
        logger_->Warn("failed to mark task record {} locally deleted: {}", id, st.error());
        continue;
      }
      logger_->Debug("marked task record {} locally deleted (cloud data kept)", id);
      ++kept;
      continue;
    }
    if (auto st = store_->DeleteTask(id); !st) {
      logger_->Warn("failed to delete task record {}: {}", id, st.error());
      continue;
    }
    logger_->Debug("deleted task record {}", id);
    ++deleted;
  }
  logger_->Info("deleted {}/{} task records for pool {}, {} kept as locally deleted for their cloud data", deleted,
                tasks->size(), pool_id, kept);
  return pellix::Ok();
}

void Service::UnmountTop(const pellix::Context& ctx, std::string_view pool_id) {
  if (auto st = CancelRestorationsByPoolID(ctx, pool_id); !st) {
    logger_->Warn("failed to cancel restorations for pool {}: {}", pool_id, st.error());
  }
  CloseTasksByPoolID(pool_id);
  auto path = impl_->resolve_pool_path(pool_id);
  if (!path) {
    logger_->Warn("failed to resolve the service directory of pool {}: {}", pool_id, path.error());
    return;
  }
  volume_db_mgr_->CloseByPathAndLock(ConsoleBackup::VolumeDBPath(*path));
}

pellix::Status Service::CancelRestorationsByPoolID(const pellix::Context& ctx, std::string_view pool_id) {
  logger_->Info("cancelling all restorations for storage pool {}", pool_id);
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "failed to list tasks"));
  if (tasks->empty()) {
    logger_->Info("no tasks found for pool {}", pool_id);
    return pellix::Ok();
  }
  logger_->Info("found {} tasks to cancel restorations for pool {}", tasks->size(), pool_id);
  for (const auto& task : *tasks) {
    const auto id = tvorm::ToString(task.id);
    if (auto st = CancelTaskRestorations(ctx, task.id); !st) {
      logger_->Error("failed to cancel restorations for task {}: {}", id, st.error());
      continue;
    }
    logger_->Debug("cancelled restorations for task {}", id);
  }
  logger_->Info("cancelled restorations for {} tasks for pool {}", tasks->size(), pool_id);
  return pellix::Ok();
}

void Service::CloseTasksByPoolID(std::string_view pool_id) {
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) {
    logger_->Warn("failed to list tasks for pool {}: {}", pool_id, tasks.error());
    return;
  }
  for (const auto& task : *tasks) {
    const auto id = tvorm::ToString(task.id);
    if (auto st = manager_->CloseTask(id); !st) logger_->Debug("task {} not open during close: {}", id, st.error());
  }
}

pellix::Result<std::shared_ptr<Task>> Service::OpenTask(std::string_view task_id) {
  return manager_->OpenTask(task_id);
}

pellix::Status Service::CloseTask(std::string_view task_id) {
  if (auto st = manager_->CloseTask(task_id); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "close task"));
  return pellix::Ok();
}

pellix::Status Service::CancelBackup(std::string_view task_id, EntityType entity_type, std::string_view entity_id,
                                     M365Service service) {
  if (auto st = manager_->CancelBackup(task_id, entity_type, entity_id, service); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "cancel backup"));
  }
  return pellix::Ok();
}

}  // namespace tavix::m365backup::service
