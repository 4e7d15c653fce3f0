// Task operations across the places a task lives: its row in the main database, its
// directory on the pool, the pool's volume database, the registry of open tasks, the
// encryption migration and the cloud copy. A task whose data may still be in cloud
// storage keeps its row, marked as deleted locally, when it is deleted.
#include <filesystem>

#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::service {

pellix::Status Service::CreateTask(const pellix::Context&, M365BackupTask& task) {
  if (auto st = store_->CreateTask(task); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "create task in store"));
  if (auto init = manager_->InitTask(task); !init) {
    auto rollback = DeleteTaskWithOutcome(tvorm::ToString(task.id), false);
    if (!rollback.status) {
      return pellix::Fail(pellix::Wrap(std::move(rollback.status).error(),
                                       fmt::format("initialize task failed: {}; rollback failed", init.error().message())));
    }
    return pellix::Fail(pellix::Wrap(std::move(init).error(), "initialize task failed"));
  }
  ReportConfigChanged(task.id);
  return pellix::Ok();
}

pellix::Result<M365BackupTask> Service::GetTask(std::string_view task_id, std::initializer_list<TaskReadOption> options) {
  auto task = store_->GetTask(task_id, options);
  // No row, or an id that names none: the backup's own not-found, the store's error kept
  // within it.
  if (!task && pellix::Is(task.error(), tvorm::kRecordNotFound)) {
    return pellix::Fail(pellix::Wrap(std::move(task).error(), kErrTaskNotFound, std::string(kErrTaskNotFound.text())));
  }
  return task;
}
pellix::Result<std::vector<M365BackupTask>> Service::ListTasks(std::initializer_list<TaskReadOption> options) {
  return store_->ListTasks(options);
}
pellix::Result<User> Service::GetUser(const pellix::Context& ctx, std::string_view tenant_id, std::string_view user_id) {
  return store_->GetUser(ctx, tenant_id, user_id);
}
pellix::Result<M365Application> Service::GetTenantApplication(std::string_view tenant_id) {
  return store_->GetTenantApplication(tenant_id);
}
pellix::Result<std::map<std::string, Time>> Service::GetLastBackupTime(const std::vector<Uuid>& task_ids) {
  return store_->GetLastBackupTime(task_ids);
}
pellix::Result<std::map<std::string, UserStatusCount>> Service::GetUserStatusCount(const std::vector<Uuid>& task_ids) {
  return store_->GetUserStatusCount(task_ids);
}
pellix::Result<std::map<std::string, UserStatusCount>> Service::GetCloudBackupStatusCount(
    const std::vector<Uuid>& task_ids) {
  return store_->GetCloudBackupStatusCount(task_ids);
}
pellix::Result<bool> Service::HasXqsData(const Uuid& task_id) { return store_->MayHoldXQSData(task_id); }
pellix::Result<std::map<std::string, CloudBackupState>> Service::GetCloudBackupStatesForUsers(
    const Uuid& task_id, EntityType entity_type, const std::vector<std::string>& entity_ids) {
  return store_->GetCloudBackupStatesForUsers(task_id, entity_type, entity_ids);
}
pellix::Result<std::vector<BackupStatistic>> Service::GetBackupStatistics(std::string_view task_id,
                                                                         std::int64_t interval_seconds, Time from,
                                                                         Time to) {
  return store_->GetBackupStatistics(task_id, interval_seconds, from, to);
}

pellix::Status Service::CheckEncryptionChange(const M365BackupTask& stored, const M365BackupTask& changed) {
  if (stored.encryption_enabled == changed.encryption_enabled) return pellix::Ok();
  if (!IsStoragePoolLocked(stored.storage_pool_id)) return pellix::Ok();
  logger_->Warn("cannot change encryption setting for task {}: storage pool locked", tvorm::ToString(stored.id));
  return pellix::Fail(kErrStoragePoolIsLocked);
}

pellix::Result<UpdateTaskResult> Service::UpdateTask(const pellix::Context& ctx, M365BackupTask task,
                                                     bool delete_xqs_data) {
  const auto id = tvorm::ToString(task.id);
  auto stored = store_->GetTask(id);
  if (!stored) return pellix::Fail(pellix::Wrap(std::move(stored).error(), "get existing task"));
  PX_TRY(CheckEncryptionChange(*stored, task));
  const bool changed = stored->encryption_enabled != task.encryption_enabled;
  PX_TRY(store_->UpdateTask(task));
  if (delete_xqs_data) {
    if (auto st = store_->MarkTaskXQSDataDeleting(task.id); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "mark task xqs data deleting"));
    }
    WakeCloudDataDeletion();
  }
  if (auto pool = impl_->resolve_pool_path(task.storage_pool_id); !pool) {
    logger_->Warn("failed to store task config in volume for task {}: {}", id, pool.error());
  } else if (auto st = impl_->console_backup->StoreTaskConfig(task, *pool); !st) {
    logger_->Warn("failed to store task config in volume for task {}: {}", id, st.error());
  }
  ReportConfigChanged(task.id);
  UpdateTaskResult result{.encryption_changed = changed, .target_encrypted = task.encryption_enabled};
  if (changed) {
    if (task.encryption_enabled) migration_locker_->CancelDecryptionWait(task.storage_pool_id);
    auto batch = EncryptTasksBatch({{id, task.name, ""}}, task.encryption_enabled);
    (void)batch.started->Wait(ctx);  // a request that went away stops waiting; the migration goes on
    result.migration_result = batch.results;
  }
  return result;
}

pellix::Result<bool> Service::UpdateTaskEncryptionOnly(M365BackupTask task) {
  auto stored = store_->GetTask(tvorm::ToString(task.id));
  if (!stored) return pellix::Fail(pellix::Wrap(std::move(stored).error(), "get existing task"));
  PX_TRY(CheckEncryptionChange(*stored, task));
  const bool changed = stored->encryption_enabled != task.encryption_enabled;
  PX_TRY(store_->UpdateTask(task));
  if (changed) {
    impl_->reconciler->SyncTaskConfigToVolume(task);
    if (task.encryption_enabled) migration_locker_->CancelDecryptionWait(task.storage_pool_id);
  }
  return changed;
}

pellix::Result<XQSDataOutcome> Service::DeleteTask(std::string_view task_id, bool delete_xqs_data) {
  auto outcome = DeleteTaskWithOutcome(task_id, delete_xqs_data);
  if (!outcome.status) return pellix::Fail(std::move(outcome.status).error());
  return outcome.outcome;
}

Service::DeleteOutcome Service::DeleteTaskWithOutcome(std::string_view task_id, bool delete_xqs_data) {
  auto fail = [](pellix::Error err) { return DeleteOutcome{XQSDataOutcome::kAbsent, pellix::Fail(std::move(err))}; };
  auto task = store_->GetTask(task_id, {WithLocalDeleted()});
  if (!task) return fail(pellix::Wrap(std::move(task).error(), "get task failed"));
  const auto id = tvorm::ToString(task->id);
  auto delete_row = [&]() -> DeleteOutcome {
    if (auto st = store_->DeleteTask(id); !st) return fail(pellix::Wrap(std::move(st).error(), "delete task from store"));
    return {XQSDataOutcome::kAbsent, pellix::Ok()};
  };
  if (task->local_deleted_at) {
    if (!delete_xqs_data) return delete_row();
    return {XQSDataOutcome::kDeleting, KeepTaskRow(id, true)};
  }
  auto may_hold = store_->MayHoldXQSData(task->id);
  if (!may_hold) return fail(pellix::Wrap(std::move(may_hold).error(), "check xqs data"));
  if (auto st = manager_->CloseTask(id); !st) logger_->Debug("task {} not open during deletion: {}", id, st.error());
  if (auto st = manager_->DeleteTaskData(*task); !st) {
    return fail(pellix::Wrap(std::move(st).error(), "delete task data failed"));
  }
  migration_locker_->ReleaseIfHeldBy(id);
  if (auto removed = DeleteTaskConfig(*task); !removed) {
    return fail(pellix::Wrapf(std::move(removed).error(), "delete task {} from volume db", id));
  }
  if (auto st = store_->DeleteCloudPendingRestoresByTask(id); !st) {
    logger_->Warn("failed to clean up cloud pending restores for task {}: {}", id, st.error());
  }
  if (*may_hold || task->xqs_data_deleting_at) {
    const bool deleting = delete_xqs_data || task->xqs_data_deleting_at.has_value();
    return {deleting ? XQSDataOutcome::kDeleting : XQSDataOutcome::kKept, KeepTaskRow(id, deleting)};
  }
  return delete_row();
}

pellix::Status Service::DeleteTaskConfig(const M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto pool, impl_->resolve_pool_path(task.storage_pool_id));
  // A pool without a volume database holds no configuration to remove; opening one here
  // would only create it (and fails where the feature's directory was never made).
  std::error_code ec;
  if (!std::filesystem::exists(ConsoleBackup::VolumeDBPath(pool), ec) && !ec) return pellix::Ok();
  return impl_->console_backup->DeleteTaskConfig(pool, task.id);
}

pellix::Status Service::KeepTaskRow(const std::string& task_id, bool delete_xqs_data) {
  if (auto st = store_->MarkTaskLocalDeleted(task_id, delete_xqs_data); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "mark task local deleted"));
  }
  if (delete_xqs_data) WakeCloudDataDeletion();
  return pellix::Ok();
}

SyncProgress Service::CloudSyncProgress(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                                        M365Service service, Time now) {
  if (!impl_->cloud) return {};
  // The copy measures on the steady clock: the same moment there.
  const auto steady_now = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              now - std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()));
  const auto progress = impl_->cloud->SyncProgress(task_id, entity_type, entity_id, service, steady_now);
  return {std::chrono::duration_cast<std::chrono::seconds>(progress.eta).count(), progress.current_item};
}

void Service::ReportConfigChanged(const Uuid& task_id) {
  if (impl_->cloud) impl_->cloud->ConfigChanged(task_id);
}
void Service::WakeCloudDataDeletion() {
  if (impl_->cloud) impl_->cloud->WakeCloudDeletion();
}

}  // namespace tavix::m365backup::service
