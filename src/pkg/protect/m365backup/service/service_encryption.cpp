// Encryption control of task repositories: batches of migrations that share a direction,
// the handlers every open task reports its migration to, switching a whole pool to plain
// form for the pool encryption manager, and resuming migrations a restart interrupted.
#include "pellix/thread/parallel.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_internal.h"
#include "pkg/protect/repository/v2/keys.h"

namespace tavix::m365backup::service {

namespace {

// What the workers of one batch share.
struct BatchState {
  std::size_t total = 0;
  std::mutex mu;
  std::size_t started = 0;
  std::size_t finished = 0;
  TaskBatchResult result;
};

}  // namespace

BatchHandle Service::EncryptTasksBatch(const std::vector<TaskBatchInfo>& tasks, bool encrypt) {
  BatchHandle handle{std::make_shared<BatchStarted>(), std::make_shared<BatchResults>()};
  if (tasks.empty()) {
    handle.started->Close();
    handle.results->Close();
    return handle;
  }
  const std::string target(encrypt ? kTargetEncrypt : kTargetDecrypt);
  auto state = std::make_shared<BatchState>();
  state->total = tasks.size();
  auto count_started = [state, started = handle.started] {
    std::lock_guard lock(state->mu);
    if (++state->started == state->total) started->Close();
  };
  auto add_result = [state, results = handle.results](std::optional<TaskMigrationResult> r, bool ok) {
    std::lock_guard lock(state->mu);
    if (r) (ok ? state->result.succeeded : state->result.failed).push_back(std::move(*r));
    if (++state->finished == state->total) {
      results->Send(state->result);
      results->Close();
    }
  };
  auto worker = [this, encrypt, target, count_started, add_result](const TaskBatchInfo& info) {
    const auto& ctx = impl_->lifetime;
    auto done = manager_->TriggerEncryptionMigration(ctx, info.task_id, encrypt);
    if (!done) {
      if (!encrypt && !info.storage_pool_id.empty()) {
        (void)migration_locker_->CompleteDecryption(info.task_id, info.storage_pool_id);  // a failure keeps the key
      }
      count_started();
      add_result(TaskMigrationResult{info.task_id, info.task_name, target, std::move(done).error()}, false);
      return;
    }
    count_started();
    auto outcome = (*done)->Wait(ctx);
    if (outcome) {
      add_result(TaskMigrationResult{info.task_id, info.task_name, target, std::nullopt}, true);
    } else if (pellix::Is(outcome.error(), kErrMigrationReversed)) {
      add_result(std::nullopt, false);
    } else {
      add_result(TaskMigrationResult{info.task_id, info.task_name, target, std::move(outcome).error()}, false);
    }
  };
  impl_->batches.Start([this, tasks, worker] {
    try {
      // Every migration at once: each waits for its own task's end.
      pellix::thread::ForEachBounded(tasks.size(), tasks.size(), [&](std::size_t i) {
        try {
          worker(tasks[i]);
        } catch (const std::exception& e) {
          logger_->Error("encryption batch worker of task {} stopped: {}", tasks[i].task_id, e.what());
        }
      });
    } catch (const std::exception& e) {
      logger_->Error("encryption batch stopped: {}", e.what());
    }
  });
  return handle;
}

void Service::SetOnEncryptionMigrationProgressCallback(EncryptionMigrationProgressCallback fn) {
  std::lock_guard lock(impl_->callbacks_mu);
  impl_->on_progress = std::move(fn);
}
void Service::SetOnEncryptionMigrationFailedCallback(EncryptionMigrationFailedCallback fn) {
  std::lock_guard lock(impl_->callbacks_mu);
  impl_->on_failed = std::move(fn);
}
void Service::SetOnEncryptionMigrationCompletedCallback(EncryptionMigrationCompleteCallback fn) {
  std::lock_guard lock(impl_->callbacks_mu);
  impl_->on_completed = std::move(fn);
}

void Service::HandleMigrationCompleted(const std::string& task_id, const std::string& pool_id,
                                       const EncryptionMigrationTargetState& target) {
  logger_->Info("encryption migration completed for task {} (pool {}): target_state={}", task_id, pool_id, target);
  EncryptionMigrationCompleteCallback cb;
  {
    std::lock_guard lock(impl_->callbacks_mu);
    cb = impl_->on_completed;
  }
  if (cb) cb(task_id, pool_id, target);
  if (target == kTargetDecrypt) {
    const bool nobody_waits = migration_locker_->CompleteDecryption(task_id, pool_id);
    if (nobody_waits && impl_->storage_enc_mgr) impl_->storage_enc_mgr->TryDeleteEncryptionKey(pool_id);
  }
  migration_locker_->ReleaseMigrationSlot(task_id);
}

void Service::HandleMigrationProgress(const MigrationProgressEvent& event) {
  logger_->Debug("encryption migration progress for task {}: progress={:.2f}, status={}, target_state={}",
                 event.task_id, event.progress, event.status, event.target_state);
  EncryptionMigrationProgressCallback cb;
  {
    std::lock_guard lock(impl_->callbacks_mu);
    cb = impl_->on_progress;
  }
  if (cb) cb(event);
}

void Service::HandleMigrationFailed(const std::string& task_id, const std::string& pool_id,
                                    const EncryptionMigrationTargetState& target, const std::string& error) {
  logger_->Warn("encryption migration failed for task {} (pool {}): target_state={}, error={}", task_id, pool_id,
                target, error);
  EncryptionMigrationFailedCallback cb;
  {
    std::lock_guard lock(impl_->callbacks_mu);
    cb = impl_->on_failed;
  }
  if (cb) cb(task_id, pool_id, target, error);
  if (target == kTargetDecrypt) {
    (void)migration_locker_->CompleteDecryption(task_id, pool_id);  // a failed decryption never deletes the key
  }
  migration_locker_->ReleaseMigrationSlot(task_id);
}

pellix::Result<PoolDecryption> Service::DisableEncryptionForPool(const pellix::Context& ctx, std::string_view pool_id) {
  logger_->Info("disabling encryption for all M365 tasks in storage pool {}", pool_id);
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "get tasks by storage pool"));
  std::vector<TaskBatchInfo> collected;
  for (auto& task : *tasks) {
    const auto id = tvorm::ToString(task.id);
    auto open = manager_->GetTask(id);
    const bool running = open && (*open)->IsMigrationRunning();
    if (running) {
      auto status = (*open)->GetMigrationStatus();
      const bool towards_encrypted = status && status->has_value() && (*status)->target_encrypted;
      if (towards_encrypted) {
        logger_->Info("reversing encryption migration for task {}", id);
        task.encryption_enabled = false;
        if (auto st = store_->UpdateTask(task); !st) {
          logger_->Error("failed to update task {}: {}", id, st.error());
          continue;
        }
        impl_->reconciler->SyncTaskConfigToVolume(task);
      } else {
        logger_->Info("tracking existing decryption for task {}", id);
      }
    } else if (task.encryption_enabled) {
      logger_->Info("triggering decryption for task {}", id);
      task.encryption_enabled = false;
      if (auto st = store_->UpdateTask(task); !st) {
        logger_->Error("failed to update task {}: {}", id, st.error());
        continue;
      }
      impl_->reconciler->SyncTaskConfigToVolume(task);
      if (open) (*open)->DisableEncryption();
    } else {
      continue;
    }
    collected.push_back({id, task.name, std::string(pool_id)});
  }
  if (collected.empty()) return PoolDecryption{};
  for (const auto& info : collected) migration_locker_->StartDecryption(info.task_id, pool_id);
  auto batch = EncryptTasksBatch(collected, false);
  (void)batch.started->Wait(ctx);  // a request that went away stops waiting; the batch goes on
  logger_->Info("triggered decryption for {} tasks in storage pool {}", collected.size(), pool_id);
  return PoolDecryption{.decrypting = true, .waiter = migration_locker_->WaitForDecryption(pool_id)};
}

pellix::Result<bool> Service::HasPendingEncryptedData(const pellix::Context&, std::string_view pool_id) {
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "get tasks by storage pool"));
  for (const auto& task : *tasks) {
    if (task.encryption_enabled) return true;
    const auto id = tvorm::ToString(task.id);
    pellix::Result<bool> encrypted = false;
    if (auto open = manager_->GetTask(id); open) {
      if ((*open)->IsMigrationRunning()) return true;
      encrypted = (*open)->HasEncryptedChunksOnDisk();
    } else {
      encrypted = manager_->AuditTaskHasEncryptedChunks(task);
    }
    if (!encrypted) {
      logger_->Warn("HasPendingEncryptedData: disk audit for task {} failed (refusing password delete): {}", id,
                    encrypted.error());
      return pellix::Fail(pellix::Wrapf(std::move(encrypted).error(), "disk audit for task {}", id));
    }
    if (*encrypted) {
      logger_->Warn("HasPendingEncryptedData: task {} has encrypted chunks on disk despite DB flag being disabled", id);
      return true;
    }
  }
  return false;
}

void Service::ResumePendingMigrationsForPool(std::string_view pool_id) {
  logger_->Info("checking for pending M365 migrations in storage pool {}", pool_id);
  auto tasks = store_->GetTasksByStoragePool(pool_id);
  if (!tasks) {
    logger_->Error("failed to get tasks for pool {}: {}", pool_id, tasks.error());
    return;
  }
  for (const auto& task : *tasks) ResumeTaskIfNeeded(task);
}

void Service::ResumeAllPendingMigrations() {
  auto tasks = store_->ListTasks();
  if (!tasks) {
    logger_->Error("failed to list tasks for migration resume: {}", tasks.error());
    return;
  }
  for (const auto& task : *tasks) ResumeTaskIfNeeded(task);
}

void Service::ResumeTaskIfNeeded(const M365BackupTask& row) {
  const auto id = tvorm::ToString(row.id);
  if (IsStoragePoolLocked(row.storage_pool_id)) {
    logger_->Warn("skipping migration resume for task {}: storage pool locked", id);
    return;
  }
  if (auto open = manager_->GetTask(id); open) {
    if ((*open)->Repo() == nullptr || !(*open)->IsMigrationRunning()) (void)ResumeIfInProgress(**open, row);
    return;
  }
  auto audit = manager_->AuditTaskReconcileState(row);
  if (!audit) {
    logger_->Warn("skipping migration resume for task {}: audit failed: {}", id, audit.error());
    return;
  }
  if (!audit->migration_pending) return;
  auto task = manager_->OpenTask(id);
  if (!task) {
    logger_->Warn("failed to open task {} for migration resume check: {}", id, task.error());
    return;
  }
  if (!ResumeIfInProgress(**task, row)) {
    if (auto st = manager_->CloseTask(id); !st) logger_->Debug("close task {} after resume check: {}", id, st.error());
  }
}

bool Service::ResumeIfInProgress(Task& task, const M365BackupTask& row) {
  const auto id = tvorm::ToString(row.id);
  auto state = task.GetMigrationStatus();
  if (!state) {
    logger_->Warn("failed to get migration status for task {}: {}", id, state.error());
    return false;
  }
  if (!state->has_value() || (*state)->status != repository::v2::kMigrationInProgress) return false;
  logger_->Info("resuming migration for task {} (target encrypted: {})", id, (*state)->target_encrypted);
  (void)EncryptTasksBatch({{id, row.name, ""}}, (*state)->target_encrypted);  // its queues are not read
  return true;
}

}  // namespace tavix::m365backup::service
