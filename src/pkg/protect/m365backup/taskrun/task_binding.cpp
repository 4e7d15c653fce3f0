/*
 * Wraps a Task, or the opener that hands tasks out, in small adapters that mostly forward to the
 * Task. A runner made by the factory owns its view and the manager started over that view, but
 * only refers to the Task, which must outlive it. The scheduler and retention adapters work the
 * other way: what they open holds a shared pointer and keeps the Task alive while in use. Beyond
 * forwarding, the code here copies backup states from the database to the volume, decides whether
 * storage is locked, and connects the Graph error predicates.
 */
#include "pkg/protect/m365backup/taskrun/task_binding.h"

#include <algorithm>
#include <span>

#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::taskrun {

namespace {

class OpenTaskView final : public RunnerTask {
 public:
  explicit OpenTaskView(Task& task) : task_(task) {}

  Uuid TaskID() const override { return task_.ID(); }
  TaskDB& DB() override { return task_.DB(); }
  pellix::Result<BackupState> FetchAndClaimBackup() override { return task_.FetchAndClaimBackup(); }
  pellix::Status FinalizeBackup(BackupState& state) override { return task_.FinalizeBackup(state); }
  // Makes the volume's copy of one backup state match the database, which is the leading side: an
  // existing row is written over, a missing row removes the copy. It fails when the task's volume
  // database is no longer there.
  pellix::Status SyncBackupState(const BackupID& id) override {
    TaskVolumeDB* pool = task_.VolumeDB();
    if (pool == nullptr) return pellix::Failf("task database is closed");
    auto state = task_.DB().GetUserBackupState(id.entity_id, id.service);
    if (!state) {
      // Only a missing record leads to the deletion. Any other read error is returned and leaves
      // the volume copy alone; otherwise a passing database failure would erase a valid state.
      if (pellix::Is(state.error(), tvorm::kRecordNotFound)) {
        return pool->DeleteBackupState(id.entity_type, id.entity_id, id.service);
      }
      return pellix::Fail(std::move(state).error());
    }
    return pool->WriteBackupState(state->ToVolumeBackupState());
  }
  pellix::Status SetDataDeleting(std::string_view user_id, bool deleting) override {
    return task_.SetDataDeleting(user_id, deleting);
  }
  pellix::Status ResetBackupState(const BackupID& id) override {
    return task_.ResetBackupState(id.entity_type, id.entity_id, id.service);
  }
  pellix::Status DeleteSnapshots(const BackupID& id) override {
    return task_.DeleteSnapshots(id.entity_type, id.entity_id, id.service);
  }
  // The runner names users only, while Task keys its paths by entity type as well, so kUser is
  // filled in here and in the error log path.
  std::filesystem::path GetBackupDatabasePath(std::string_view user_id, M365Service service) const override {
    return task_.GetBackupDatabasePath(EntityType::kUser, user_id, service);
  }
  std::string GetBackupErrorLogPath(std::string_view user_id, M365Service service) const override {
    return task_.GetBackupErrorLogPath(EntityType::kUser, user_id, service).string();
  }
  pellix::Result<M365BackupTask> GetTask() override { return task_.GetTaskRecord(); }
  pellix::Result<GraphClientRef> GetGraphClient() override { return task_.GetGraphClient(); }
  repository::v2::Repository& Repo() override { return *task_.Repo(); }
  int ItemWorkerConcurrency() const override { return task_.ItemWorkerConcurrency(); }
  bool StoragePoolLocked() override {
    // A task flagged encrypted never writes without its key: without an encryptor
    // (dropped when the pool stopped being ready) it is locked as well.
    const TaskEncryptor& enc = task_.Encryption();
    // A task without encryption is not locked, whatever the state of its pool's key.
    if (!enc.Enabled()) return false;
    if (!enc.GetEncryptor()) return true;
    // With an encryptor installed, the provider decides: the task is locked while the provider
    // reports the pool as not unlocked. Without a provider the installed encryptor is enough.
    return enc.key_provider && !enc.key_provider->IsStoragePoolUnlocked(enc.pool_id);
  }
  BackupFailedCallback OnBackupFailed() const override { return task_.OnBackupFailed(); }

 private:
  Task& task_;
};

// Owns the view together with the manager that works on it. Members are destroyed in reverse
// order, so manager_ has to stay declared after view_: the manager refers to the view until it is
// gone.
class Runner final : public TaskBackupRunner {
 public:
  Runner(std::unique_ptr<RunnerTask> view, std::unique_ptr<TaskBackupManager> manager)
      : view_(std::move(view)), manager_(std::move(manager)) {}
  // Also runs after an explicit Stop, so Close must accept being called twice.
  ~Runner() override { manager_->Close(); }
  void Signal() override { manager_->NotifyBackupRequested(); }
  pellix::Status CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service) override {
    return manager_->CancelBackup(entity_type, entity_id, service);
  }
  void CancelActiveBackups(const std::vector<std::string>& user_ids) override {
    manager_->CancelActiveBackups(EntityType::kUser, user_ids);
  }
  // The deletion itself is done by the runner's data-deletion worker.
  pellix::Status DeleteUserData(const pellix::Context&, std::string_view user_id) override {
    // The caller's context is not passed on, so ending it does not reach the deletion.
    return manager_->TriggerUserDataDeletion(user_id);
  }
  void Stop() override { manager_->Close(); }

 private:
  std::unique_ptr<RunnerTask> view_;
  std::unique_ptr<TaskBackupManager> manager_;
};

// Refers to the opener without owning it, so the opener must outlive this view. A failed open is
// returned to the scheduler unchanged.
class SchedulerView final : public ScheduledTaskOpener {
 public:
  explicit SchedulerView(TaskOpener& opener) : opener_(opener) {}
  pellix::Result<std::shared_ptr<SchedulableTask>> OpenTask(std::string_view task_id) override {
    PX_ASSIGN_OR_RETURN(auto task, opener_.OpenTask(task_id));
    return std::shared_ptr<SchedulableTask>(std::make_shared<Open>(std::move(task)));
  }

 private:
  class Open final : public SchedulableTask {
   public:
    explicit Open(std::shared_ptr<Task> t) : t_(std::move(t)) {}
    pellix::Status TriggerBackup(std::int32_t priority) override { return t_->TriggerBackupWithPriority(priority); }

   private:
    // Shared ownership keeps the task alive for as long as the scheduler holds the opened object.
    std::shared_ptr<Task> t_;
  };
  TaskOpener& opener_;
};

// Follows the same ownership rules as SchedulerView; its calls split a BackupID into the entity
// type, entity id and service that Task expects.
class RetentionView final : public RetentionTaskOpener {
 public:
  explicit RetentionView(TaskOpener& opener) : opener_(opener) {}
  pellix::Result<std::shared_ptr<RetentionTask>> OpenTask(std::string_view task_id) override {
    PX_ASSIGN_OR_RETURN(auto task, opener_.OpenTask(task_id));
    return std::shared_ptr<RetentionTask>(std::make_shared<Open>(std::move(task)));
  }

 private:
  class Open final : public RetentionTask {
   public:
    explicit Open(std::shared_ptr<Task> t) : t_(std::move(t)) {}
    pellix::Result<std::unique_ptr<ServiceRetentionManager>> GetServiceRetentionManager(
        const pellix::Context& ctx, std::string_view entity_id, M365Service service) override {
      return t_->GetServiceRetentionManager(ctx, entity_id, service);
    }
    pellix::Status DeleteSnapshotsByVersions(const BackupID& id, const std::vector<std::uint64_t>& versions) override {
      return t_->DeleteSnapshotsByVersions(id.entity_type, id.entity_id, id.service, versions);
    }
    pellix::Status UpdateTotalSize(const BackupID& id, std::int64_t size) override {
      return t_->UpdateTotalSize(id.entity_type, id.entity_id, id.service, size);
    }

   private:
    std::shared_ptr<Task> t_;
  };
  TaskOpener& opener_;
};

}  // namespace

// The view keeps a plain reference, so it must not outlive the task.
std::unique_ptr<RunnerTask> NewRunnerTask(Task& task) { return std::make_unique<OpenTaskView>(task); }

// The lambdas capture nothing, so the installed tests depend on no object's lifetime, and
// installing them again puts equivalent ones in place.
void InstallGraphErrorTests() {
  SetGraphErrorTests(GraphErrorTests{
      .has_code = [](const pellix::Error& err, std::string_view code) { return msgraph::HasErrorCode(err, {code}); },
      .has_status =
          [](const pellix::Error& err, std::span<const int> statuses) {
            // Tries the statuses one by one, and one match is enough: a 429 error tested against
            // {429, 503} gives true. An empty list gives false.
            return std::any_of(statuses.begin(), statuses.end(),
                               [&](int s) { return msgraph::HasStatusCode(err, {s}); });
          },
      .is_sign_in_error = [](const pellix::Error& err, std::string_view name) { return msgraph::HasLoginError(err, {name}); },
  });
}

BackupRunnerFactory NewBackupRunnerFactory(RunnerOptions options) {
  // Runs when the factory is made, not when it is called, so errors are classified even before a
  // task is opened.
  InstallGraphErrorTests();
  return [options](BackupRunnerArgs args) -> pellix::Result<std::unique_ptr<TaskBackupRunner>> {
    // Must come before both pointers are dereferenced below.
    if (args.task == nullptr || !args.store) return pellix::Failf("backup runner needs its task and store");
    auto view = NewRunnerTask(*args.task);
    // Yields null both when there is no cloud copy and when it does not implement RunnerCloudCopy;
    // the manager is started either way.
    auto cloud = std::dynamic_pointer_cast<RunnerCloudCopy>(args.cloud_copy);
    // The manager gets a reference to the view before the Runner exists. That stays valid because
    // moving the unique_ptr into the Runner does not move the view itself.
    auto manager = TaskBackupManager::Start(*view, *args.store, args.logger, std::move(cloud), args.concurrency, options);
    return std::unique_ptr<TaskBackupRunner>(std::make_unique<Runner>(std::move(view), std::move(manager)));
  };
}

std::unique_ptr<ScheduledTaskOpener> NewScheduledTaskOpener(TaskOpener& opener) {
  return std::make_unique<SchedulerView>(opener);
}
std::unique_ptr<RetentionTaskOpener> NewRetentionTaskOpener(TaskOpener& opener) {
  return std::make_unique<RetentionView>(opener);
}

}  // namespace tavix::m365backup::taskrun
