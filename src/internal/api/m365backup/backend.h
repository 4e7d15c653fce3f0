// What the task, tenant, user and protection routes call of the backup feature: one
// implementation over the facade (FacadeBackend), others in tests. The calls keep the
// facade's names and answers, so the implementation over it only forwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/encryption.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/protect/m365backup/userquery/userquery.h"

namespace tavix::api::m365backup {

namespace m3 = ::tavix::m365backup;
namespace svc = ::tavix::m365backup::service;

// One open task: what the routes do with it.
class OpenTask {
 public:
  virtual ~OpenTask() = default;
  [[nodiscard]] virtual pellix::Result<m3::UserStatistics> GetUserStatistics() = 0;
  // The stored migration state; none without a record.
  [[nodiscard]] virtual pellix::Result<std::optional<m3::MigrationStateResponse>> MigrationState() = 0;
  // An empty list enables every user of the tenant.
  [[nodiscard]] virtual pellix::Status EnableUsers(const std::vector<std::string>& user_ids) = 0;
  [[nodiscard]] virtual pellix::Status DisableUsers(const std::vector<std::string>& user_ids) = 0;
  [[nodiscard]] virtual pellix::Status TriggerBackup() = 0;
  [[nodiscard]] virtual pellix::Status TriggerUserBackup(const std::vector<std::string>& user_ids) = 0;
  [[nodiscard]] virtual pellix::Status CancelTaskBackup() = 0;
  [[nodiscard]] virtual pellix::Status CancelUserBackup(const std::vector<std::string>& user_ids) = 0;
  [[nodiscard]] virtual pellix::Status TriggerUserDataDeletion(const pellix::Context& ctx, std::string_view user_id) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- tasks ----
  [[nodiscard]] virtual pellix::Result<m3::M365BackupTask> GetTask(std::string_view task_id, bool with_local_deleted) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::M365BackupTask>> ListTasks(bool with_local_deleted) = 0;
  [[nodiscard]] virtual bool IsStoragePoolLocked(std::string_view pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<OpenTask>> Open(std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Status CreateTask(const pellix::Context& ctx, m3::M365BackupTask& task) = 0;
  [[nodiscard]] virtual pellix::Result<svc::UpdateTaskResult> UpdateTask(const pellix::Context& ctx,
                                                                        m3::M365BackupTask task,
                                                                        bool delete_xqs_data) = 0;
  [[nodiscard]] virtual pellix::Result<bool> UpdateTaskEncryptionOnly(m3::M365BackupTask task) = 0;
  [[nodiscard]] virtual pellix::Result<svc::XQSDataOutcome> DeleteTask(std::string_view task_id,
                                                                      bool delete_xqs_data) = 0;
  // Cancels the task's running restore from cloud storage, if any.
  virtual void CancelCloudRestore(std::string_view task_id) = 0;
  [[nodiscard]] virtual svc::BatchHandle EncryptTasksBatch(const std::vector<svc::TaskBatchInfo>& tasks,
                                                           bool encrypt) = 0;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, m3::Time>> GetLastBackupTime(
      const std::vector<m3::Uuid>& task_ids) = 0;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, m3::UserStatusCount>> GetUserStatusCount(
      const std::vector<m3::Uuid>& task_ids) = 0;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, m3::UserStatusCount>> GetCloudBackupStatusCount(
      const std::vector<m3::Uuid>& task_ids) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasXqsData(const m3::Uuid& task_id) = 0;

  // ---- applications and tenants ----
  [[nodiscard]] virtual pellix::Result<m3::M365Application> CreateApplicationWithOAuth(const pellix::Context& ctx,
                                                                                      std::string_view token) = 0;
  [[nodiscard]] virtual pellix::Result<m3::M365Application> CreateApplicationWithDeviceCode(
      const pellix::Context& ctx, std::string_view client_id, svc::DeviceCodeCallback on_code) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::M365Application>> ListApplications() = 0;
  [[nodiscard]] virtual pellix::Result<m3::M365Application> GetTenantApplication(std::string_view tenant_id) = 0;
  [[nodiscard]] virtual pellix::Status DeleteTenant(std::string_view tenant_id) = 0;

  // ---- users and error lists ----
  [[nodiscard]] virtual pellix::Result<svc::TaskUsersData> GetTaskUsersWithStates(const pellix::Context& ctx,
                                                                                  std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<svc::UserBackupErrorFile> GetErrorListByPath(const pellix::Context& ctx,
                                                                                    std::string_view path) = 0;
  [[nodiscard]] virtual pellix::Status SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual m3::TenantUserQueryer NewTenantUserQuery(std::string tenant_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::map<std::string, m3::CloudBackupState>> GetCloudBackupStatesForUsers(
      const m3::Uuid& task_id, m3::EntityType entity_type, const std::vector<std::string>& entity_ids) = 0;
  [[nodiscard]] virtual svc::SyncProgress CloudSyncProgress(const m3::Uuid& task_id, m3::EntityType entity_type,
                                                            std::string_view entity_id, m3::M365Service service,
                                                            m3::Time now) = 0;

  // ---- protection ----
  [[nodiscard]] virtual pellix::Result<std::vector<m3::ProtectionLock>> GetProtectionLocks(std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Status CreateProtectionLock(std::string_view task_id, m3::Time time) = 0;
  [[nodiscard]] virtual pellix::Status DeleteProtectionLocks(std::string_view task_id,
                                                             const std::vector<m3::Uuid>& lock_ids) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::ProtectionLockWithCount>> GetProtectionLocksWithUserCounts(
      std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> PreviewProtectedUserCount(std::string_view task_id,
                                                                               m3::Time time) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::BackupStatistic>> GetBackupStatistics(
      std::string_view task_id, std::int64_t interval_seconds, m3::Time from, m3::Time to) = 0;
  virtual void PostConsoleRestore(const std::vector<std::string>& pool_paths) = 0;

  // ---- encryption migrations ----
  virtual void SetMigrationCallbacks(m3::EncryptionMigrationProgressCallback progress,
                                     m3::EncryptionMigrationCompleteCallback completed,
                                     m3::EncryptionMigrationFailedCallback failed) = 0;
};

// The routes over the facade; null for a null facade.
[[nodiscard]] std::shared_ptr<Backend> FacadeBackend(std::shared_ptr<svc::Service> service);

}  // namespace tavix::api::m365backup
