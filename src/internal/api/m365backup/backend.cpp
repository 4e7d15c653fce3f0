// The backend of the routes over the facade: every call forwards.
#include "internal/api/m365backup/backend.h"

#include <utility>

#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"
#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::api::m365backup {
namespace {

class FacadeOpenTask final : public OpenTask {
 public:
  explicit FacadeOpenTask(std::shared_ptr<m3::Task> t) : t_(std::move(t)) {}
  pellix::Result<m3::UserStatistics> GetUserStatistics() override { return t_->GetUserStatistics(); }
  pellix::Result<std::optional<m3::MigrationStateResponse>> MigrationState() override {
    PX_ASSIGN_OR_RETURN(auto state, t_->GetMigrationStatus());
    if (!state) return std::optional<m3::MigrationStateResponse>{};
    return std::optional<m3::MigrationStateResponse>(m3::ToMigrationStateResponse(*state));
  }
  pellix::Status EnableUsers(const std::vector<std::string>& ids) override { return t_->EnableUsers(ids); }
  pellix::Status DisableUsers(const std::vector<std::string>& ids) override { return t_->DisableUsers(ids); }
  pellix::Status TriggerBackup() override { return t_->TriggerBackup(); }
  pellix::Status TriggerUserBackup(const std::vector<std::string>& ids) override { return t_->TriggerUserBackup(ids); }
  pellix::Status CancelTaskBackup() override { return t_->CancelTaskBackup(); }
  pellix::Status CancelUserBackup(const std::vector<std::string>& ids) override { return t_->CancelUserBackup(ids); }
  pellix::Status TriggerUserDataDeletion(const pellix::Context& ctx, std::string_view user_id) override {
    return t_->DeleteUserData(ctx, user_id);
  }

 private:
  std::shared_ptr<m3::Task> t_;
};

class Facade final : public Backend {
 public:
  explicit Facade(std::shared_ptr<svc::Service> s) : s_(std::move(s)) {}

  pellix::Result<m3::M365BackupTask> GetTask(std::string_view id, bool with_local_deleted) override {
    if (with_local_deleted) return s_->GetTask(id, {m3::WithLocalDeleted()});
    return s_->GetTask(id);
  }
  pellix::Result<std::vector<m3::M365BackupTask>> ListTasks(bool with_local_deleted) override {
    if (with_local_deleted) return s_->ListTasks({m3::WithLocalDeleted()});
    return s_->ListTasks();
  }
  bool IsStoragePoolLocked(std::string_view pool_id) override { return s_->IsStoragePoolLocked(pool_id); }
  pellix::Result<std::shared_ptr<OpenTask>> Open(std::string_view id) override {
    PX_ASSIGN_OR_RETURN(auto t, s_->OpenTask(id));
    return std::shared_ptr<OpenTask>(std::make_shared<FacadeOpenTask>(std::move(t)));
  }
  pellix::Status CreateTask(const pellix::Context& ctx, m3::M365BackupTask& task) override {
    return s_->CreateTask(ctx, task);
  }
  pellix::Result<svc::UpdateTaskResult> UpdateTask(const pellix::Context& ctx, m3::M365BackupTask task,
                                                   bool delete_xqs_data) override {
    return s_->UpdateTask(ctx, std::move(task), delete_xqs_data);
  }
  pellix::Result<bool> UpdateTaskEncryptionOnly(m3::M365BackupTask task) override {
    return s_->UpdateTaskEncryptionOnly(std::move(task));
  }
  pellix::Result<svc::XQSDataOutcome> DeleteTask(std::string_view id, bool delete_xqs_data) override {
    return s_->DeleteTask(id, delete_xqs_data);
  }
  void CancelCloudRestore(std::string_view task_id) override {
    auto cloud = s_->CloudService();
    if (!cloud) return;
    if (auto tracker = cloud->RestoreTracker()) (void)tracker->Cancel(task_id);  // false: none ran
  }
  svc::BatchHandle EncryptTasksBatch(const std::vector<svc::TaskBatchInfo>& tasks, bool encrypt) override {
    return s_->EncryptTasksBatch(tasks, encrypt);
  }
  pellix::Result<std::map<std::string, m3::Time>> GetLastBackupTime(const std::vector<m3::Uuid>& ids) override {
    return s_->GetLastBackupTime(ids);
  }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetUserStatusCount(
      const std::vector<m3::Uuid>& ids) override {
    return s_->GetUserStatusCount(ids);
  }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetCloudBackupStatusCount(
      const std::vector<m3::Uuid>& ids) override {
    return s_->GetCloudBackupStatusCount(ids);
  }
  pellix::Result<bool> HasXqsData(const m3::Uuid& id) override { return s_->HasXqsData(id); }

  pellix::Result<m3::M365Application> CreateApplicationWithOAuth(const pellix::Context& ctx,
                                                                 std::string_view token) override {
    return s_->CreateApplicationWithOAuth(ctx, token);
  }
  pellix::Result<m3::M365Application> CreateApplicationWithDeviceCode(const pellix::Context& ctx,
                                                                      std::string_view client_id,
                                                                      svc::DeviceCodeCallback on_code) override {
    return s_->CreateApplicationWithDeviceCode(ctx, client_id, std::move(on_code));
  }
  pellix::Result<std::vector<m3::M365Application>> ListApplications() override { return s_->ListApplications(); }
  pellix::Result<m3::M365Application> GetTenantApplication(std::string_view tenant_id) override {
    return s_->GetTenantApplication(tenant_id);
  }
  pellix::Status DeleteTenant(std::string_view tenant_id) override { return s_->DeleteTenant(tenant_id); }

  pellix::Result<svc::TaskUsersData> GetTaskUsersWithStates(const pellix::Context& ctx,
                                                            std::string_view task_id) override {
    return s_->GetTaskUsersWithStates(ctx, task_id);
  }
  pellix::Result<svc::UserBackupErrorFile> GetErrorListByPath(const pellix::Context& ctx,
                                                              std::string_view path) override {
    return s_->GetErrorListByPath(ctx, path);
  }
  pellix::Status SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id) override {
    return s_->SyncTenantUsers(ctx, tenant_id);
  }
  pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx) override {
    return m3::GetMaxUserChangeVersion(ctx, *s_->Store()->GetDB());
  }
  m3::TenantUserQueryer NewTenantUserQuery(std::string tenant_id) override {
    return m3::TenantUserQueryer(s_->Store()->GetDB(), std::move(tenant_id));
  }
  pellix::Result<std::map<std::string, m3::CloudBackupState>> GetCloudBackupStatesForUsers(
      const m3::Uuid& task_id, m3::EntityType type, const std::vector<std::string>& ids) override {
    return s_->GetCloudBackupStatesForUsers(task_id, type, ids);
  }
  svc::SyncProgress CloudSyncProgress(const m3::Uuid& task_id, m3::EntityType type, std::string_view entity_id,
                                      m3::M365Service service, m3::Time now) override {
    return s_->CloudSyncProgress(task_id, type, entity_id, service, now);
  }

  pellix::Result<std::vector<m3::ProtectionLock>> GetProtectionLocks(std::string_view task_id) override {
    return s_->Store()->ListProtectionLocks(task_id);
  }
  pellix::Status CreateProtectionLock(std::string_view task_id, m3::Time time) override {
    return s_->Store()->CreateProtectionLock(task_id, time);
  }
  pellix::Status DeleteProtectionLocks(std::string_view task_id, const std::vector<m3::Uuid>& ids) override {
    return s_->Store()->DeleteProtectionLocks(task_id, ids);
  }
  pellix::Result<std::vector<m3::ProtectionLockWithCount>> GetProtectionLocksWithUserCounts(
      std::string_view task_id) override {
    return s_->Store()->GetProtectionLocksWithUserCounts(task_id);
  }
  pellix::Result<std::int64_t> PreviewProtectedUserCount(std::string_view task_id, m3::Time time) override {
    return s_->Store()->GetProtectedUserCount(task_id, time);
  }
  pellix::Result<std::vector<m3::BackupStatistic>> GetBackupStatistics(std::string_view task_id,
                                                                       std::int64_t interval, m3::Time from,
                                                                       m3::Time to) override {
    return s_->GetBackupStatistics(task_id, interval, from, to);
  }
  void PostConsoleRestore(const std::vector<std::string>& paths) override { s_->PostConsoleRestore(paths); }

  void SetMigrationCallbacks(m3::EncryptionMigrationProgressCallback progress,
                             m3::EncryptionMigrationCompleteCallback completed,
                             m3::EncryptionMigrationFailedCallback failed) override {
    s_->SetOnEncryptionMigrationProgressCallback(std::move(progress));
    s_->SetOnEncryptionMigrationCompletedCallback(std::move(completed));
    s_->SetOnEncryptionMigrationFailedCallback(std::move(failed));
  }

 private:
  std::shared_ptr<svc::Service> s_;
};

}  // namespace

std::shared_ptr<Backend> FacadeBackend(std::shared_ptr<svc::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<Facade>(std::move(service));
}

}  // namespace tavix::api::m365backup
