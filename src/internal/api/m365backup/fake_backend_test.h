// A backend held in memory for the route tests: tasks, applications, locks and users as
// the test sets them, failures to inject, and the calls the routes made.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/api/m365backup/backend.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::m365backup::testing {

namespace m3 = ::tavix::m365backup;
namespace svc = ::tavix::m365backup::service;

inline constexpr pellix::Sentinel kInjected{"injected failure", pellix::Kind::kInternal};

class FakeOpenTask;

class FakeBackend final : public Backend {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, m3::M365BackupTask> tasks;  // by id text
  std::map<std::string, bool> locked_pools;
  std::vector<m3::M365Application> apps;
  std::vector<m3::ProtectionLock> locks;
  std::vector<m3::BackupStatistic> stats;
  std::int64_t protected_count = 0;
  std::map<std::string, m3::UserStatistics> statistics;
  std::map<std::string, m3::UserStatusCount> status_counts;
  svc::TaskUsersData task_users;
  svc::UserBackupErrorFile error_file;
  std::optional<pellix::Error> error_list_error;
  std::set<std::string> fail;  // names of the calls that fail
  std::set<std::string> unopenable;  // task ids whose opening fails with the locked pool
  std::shared_ptr<svc::BatchResults> last_batch;
  std::vector<svc::TaskBatchInfo> last_batch_tasks;
  bool last_batch_encrypt = false;
  std::shared_ptr<m3::Uuid> db_tenant_dummy;
  std::shared_ptr<pellix::database::Service> db;
  m3::EncryptionMigrationProgressCallback on_progress;
  m3::EncryptionMigrationCompleteCallback on_completed;
  m3::EncryptionMigrationFailedCallback on_failed;
  svc::XQSDataOutcome delete_outcome = svc::XQSDataOutcome::kAbsent;
  svc::UpdateTaskResult update_result;
  // The result the next batch delivers at once.
  std::optional<svc::TaskBatchResult> next_batch_result;

  void Call(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  bool Fails(const std::string& name) {
    std::lock_guard l(mu);
    return fail.contains(name);
  }
  pellix::Error Injected(const std::string& name) { return pellix::Error(kInjected, name + ": injected failure"); }

  pellix::Result<m3::M365BackupTask> GetTask(std::string_view id, bool with_local_deleted) override {
    std::lock_guard l(mu);
    auto it = tasks.find(std::string(id));
    if (it == tasks.end() || (it->second.local_deleted_at && !with_local_deleted)) {
      return pellix::Fail(pellix::Error(m3::kErrTaskNotFound, "task not found"));
    }
    return it->second;
  }
  pellix::Result<std::vector<m3::M365BackupTask>> ListTasks(bool with_local_deleted) override {
    if (Fails("ListTasks")) return pellix::Fail(Injected("ListTasks"));
    std::lock_guard l(mu);
    std::vector<m3::M365BackupTask> out;
    for (const auto& [id, t] : tasks) {
      if (!t.local_deleted_at || with_local_deleted) out.push_back(t);
    }
    return out;
  }
  bool IsStoragePoolLocked(std::string_view pool) override {
    std::lock_guard l(mu);
    auto it = locked_pools.find(std::string(pool));
    return it != locked_pools.end() && it->second;
  }
  pellix::Result<std::shared_ptr<OpenTask>> Open(std::string_view id) override;
  pellix::Status CreateTask(const pellix::Context&, m3::M365BackupTask& task) override {
    if (Fails("CreateTask")) return pellix::Fail(Injected("CreateTask"));
    std::lock_guard l(mu);
    task.id = *tvorm::ParseUuid("7a000000-0000-4000-8000-0000000000ff");
    task.created_at = m3::Time(std::chrono::seconds(1735689600));
    tasks[tvorm::ToString(task.id)] = task;
    calls.push_back("CreateTask " + task.name + " tenant=" + task.tenant_id);
    return pellix::Ok();
  }
  pellix::Result<svc::UpdateTaskResult> UpdateTask(const pellix::Context&, m3::M365BackupTask task,
                                                   bool delete_xqs) override {
    std::lock_guard l(mu);
    auto& old = tasks[tvorm::ToString(task.id)];
    if (old.encryption_enabled != task.encryption_enabled && locked_pools[task.storage_pool_id]) {
      return pellix::Fail(pellix::Error(m3::kErrStoragePoolIsLocked));
    }
    calls.push_back(fmt::format("UpdateTask {} delete={}", task.name, delete_xqs));
    old = task;
    return update_result;
  }
  pellix::Result<bool> UpdateTaskEncryptionOnly(m3::M365BackupTask task) override {
    std::lock_guard l(mu);
    if (locked_pools[task.storage_pool_id]) return pellix::Fail(pellix::Error(m3::kErrStoragePoolIsLocked));
    calls.push_back(fmt::format("UpdateTaskEncryptionOnly {} {}", task.name, task.encryption_enabled));
    tasks[tvorm::ToString(task.id)] = task;
    return true;
  }
  pellix::Result<svc::XQSDataOutcome> DeleteTask(std::string_view id, bool delete_xqs) override {
    if (Fails("DeleteTask")) return pellix::Fail(Injected("DeleteTask"));
    std::lock_guard l(mu);
    calls.push_back(fmt::format("DeleteTask {} delete={}", id, delete_xqs));
    tasks.erase(std::string(id));
    return delete_outcome;
  }
  void CancelCloudRestore(std::string_view id) override { Call(fmt::format("CancelCloudRestore {}", id)); }
  svc::BatchHandle EncryptTasksBatch(const std::vector<svc::TaskBatchInfo>& ts, bool encrypt) override {
    std::lock_guard l(mu);
    std::string names;
    for (const auto& t : ts) names += " " + t.task_name;
    calls.push_back(fmt::format("EncryptTasksBatch {}{}", encrypt, names));
    last_batch = std::make_shared<svc::BatchResults>();
    if (next_batch_result) {
      last_batch->Send(std::move(*next_batch_result));
      next_batch_result.reset();
    }
    last_batch_tasks = ts;
    last_batch_encrypt = encrypt;
    auto started = std::make_shared<svc::BatchStarted>();
    started->Close();
    return {started, last_batch};
  }
  pellix::Result<std::map<std::string, m3::Time>> GetLastBackupTime(const std::vector<m3::Uuid>&) override {
    if (Fails("GetLastBackupTime")) return pellix::Fail(Injected("GetLastBackupTime"));
    std::lock_guard l(mu);
    std::map<std::string, m3::Time> out;
    for (const auto& [id, t] : tasks) out[id] = m3::Time(std::chrono::seconds(1735700000));
    return out;
  }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetUserStatusCount(const std::vector<m3::Uuid>&) override {
    if (Fails("GetUserStatusCount")) return pellix::Fail(Injected("GetUserStatusCount"));
    std::lock_guard l(mu);
    return status_counts;
  }
  pellix::Result<std::map<std::string, m3::UserStatusCount>> GetCloudBackupStatusCount(
      const std::vector<m3::Uuid>& ids) override {
    std::lock_guard l(mu);
    std::map<std::string, m3::UserStatusCount> out;
    for (const auto& id : ids) out[tvorm::ToString(id)] = m3::UserStatusCount{.in_progress = 1};
    return out;
  }
  pellix::Result<bool> HasXqsData(const m3::Uuid& id) override {
    if (Fails("HasXqsData")) return pellix::Fail(Injected("HasXqsData"));
    std::lock_guard l(mu);
    return tasks.contains(tvorm::ToString(id)) && tasks[tvorm::ToString(id)].cloud_backup_enabled;
  }

  pellix::Result<m3::M365Application> CreateApplicationWithOAuth(const pellix::Context&, std::string_view token) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("CreateApplicationWithOAuth {}", token));
    if (token == "token-other-tenant") {
      return pellix::Fail(pellix::Error(m3::kErrMultipleApplicationsNotAllowed, "multiple applications not allowed"));
    }
    m3::M365Application a{.application_id = "app-1", .tenant_id = "tenant-1", .tenant_name = "Contoso"};
    a.service_auth_status.entries = {{"onedrive", "succeeded"}, {"exchange", "succeeded"}};
    apps = {a};
    return a;
  }
  pellix::Result<m3::M365Application> CreateApplicationWithDeviceCode(const pellix::Context&, std::string_view client_id,
                                                                      svc::DeviceCodeCallback on_code) override {
    Call(fmt::format("CreateApplicationWithDeviceCode {}", client_id));
    if (Fails("CreateApplicationWithDeviceCode")) return pellix::Fail(Injected("device code"));
    // The sign-in service out of reach, and one that does not answer in time.
    if (client_id == "client-away") {
      return pellix::Fail(pellix::Wrap(pellix::Error(pellix::Kind::kUnavailable, "transport error: Could not resolve host"),
                                       "start device code flow: device code request"));
    }
    // A caller that went away while the sign-in was waited for.
    if (client_id == "client-gone") {
      return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kCanceled), "wait for device code sign-in"));
    }
    if (client_id == "client-slow") {
      return pellix::Fail(pellix::Wrap(pellix::Error(pellix::Kind::kDeadline, "request timed out"),
                                       "start device code flow: device code request"));
    }
    on_code("https://microsoft.com/devicelogin", "ABCD-1234");
    return m3::M365Application{.application_id = "app-2", .tenant_id = "tenant-2", .tenant_name = "Fabrikam"};
  }
  pellix::Result<std::vector<m3::M365Application>> ListApplications() override {
    if (Fails("ListApplications")) return pellix::Fail(Injected("ListApplications"));
    std::lock_guard l(mu);
    return apps;
  }
  pellix::Result<m3::M365Application> GetTenantApplication(std::string_view tenant) override {
    if (Fails("GetTenantApplication")) return pellix::Fail(Injected("GetTenantApplication"));
    std::lock_guard l(mu);
    for (const auto& a : apps) {
      if (a.tenant_id == tenant) return a;
    }
    return pellix::Fail(pellix::Error(m3::kErrNoApplicationForTenant, "no application"));
  }
  pellix::Status DeleteTenant(std::string_view tenant) override {
    Call(fmt::format("DeleteTenant {}", tenant));
    return pellix::Ok();
  }

  pellix::Result<svc::TaskUsersData> GetTaskUsersWithStates(const pellix::Context&, std::string_view) override {
    if (Fails("GetTaskUsersWithStates")) return pellix::Fail(Injected("GetTaskUsersWithStates"));
    std::lock_guard l(mu);
    return task_users;
  }
  pellix::Result<svc::UserBackupErrorFile> GetErrorListByPath(const pellix::Context&, std::string_view path) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("GetErrorListByPath {}", path));
    if (error_list_error) return pellix::Fail(*error_list_error);
    return error_file;
  }
  pellix::Status SyncTenantUsers(const pellix::Context&, std::string_view tenant) override {
    Call(fmt::format("SyncTenantUsers {}", tenant));
    return pellix::Fail(pellix::Error("directory unreachable"));
  }
  pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx) override {
    return m3::GetMaxUserChangeVersion(ctx, *db);
  }
  m3::TenantUserQueryer NewTenantUserQuery(std::string tenant) override { return m3::TenantUserQueryer(db, tenant); }
  pellix::Result<std::map<std::string, m3::CloudBackupState>> GetCloudBackupStatesForUsers(
      const m3::Uuid&, m3::EntityType, const std::vector<std::string>&) override {
    return std::map<std::string, m3::CloudBackupState>{};
  }
  svc::SyncProgress CloudSyncProgress(const m3::Uuid&, m3::EntityType, std::string_view, m3::M365Service,
                                      m3::Time) override {
    return {};
  }

  pellix::Result<std::vector<m3::ProtectionLock>> GetProtectionLocks(std::string_view) override {
    if (Fails("GetProtectionLocks")) return pellix::Fail(Injected("GetProtectionLocks"));
    std::lock_guard l(mu);
    return locks;
  }
  pellix::Status CreateProtectionLock(std::string_view task, m3::Time time) override {
    Call(fmt::format("CreateProtectionLock {} {}", task, std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count()));
    return pellix::Ok();
  }
  pellix::Status DeleteProtectionLocks(std::string_view task, const std::vector<m3::Uuid>& ids) override {
    // As the store's uuid column: a text that is no UUID is refused by the database.
    if (!tvorm::ParseUuid(task)) return pellix::Failf("invalid input syntax for type uuid: {:?}", task);
    std::string list;
    for (const auto& id : ids) list += " " + tvorm::ToString(id);
    Call(fmt::format("DeleteProtectionLocks {}{}", task, list));
    return pellix::Ok();
  }
  pellix::Result<std::vector<m3::ProtectionLockWithCount>> GetProtectionLocksWithUserCounts(std::string_view) override {
    std::lock_guard l(mu);
    std::vector<m3::ProtectionLockWithCount> out;
    for (const auto& lk : locks) {
      m3::ProtectionLockWithCount w;
      static_cast<m3::ProtectionLock&>(w) = lk;
      w.protected_user_count = 3;
      out.push_back(w);
    }
    return out;
  }
  pellix::Result<std::int64_t> PreviewProtectedUserCount(std::string_view, m3::Time) override {
    std::lock_guard l(mu);
    return protected_count;
  }
  pellix::Result<std::vector<m3::BackupStatistic>> GetBackupStatistics(std::string_view task, std::int64_t interval,
                                                                       m3::Time, m3::Time) override {
    Call(fmt::format("GetBackupStatistics {} {}", task, interval));
    std::lock_guard l(mu);
    return stats;
  }
  void PostConsoleRestore(const std::vector<std::string>& paths) override {
    std::string list;
    for (const auto& p : paths) list += " " + p;
    Call("PostConsoleRestore" + list);
  }
  void SetMigrationCallbacks(m3::EncryptionMigrationProgressCallback p, m3::EncryptionMigrationCompleteCallback c,
                             m3::EncryptionMigrationFailedCallback f) override {
    on_progress = std::move(p);
    on_completed = std::move(c);
    on_failed = std::move(f);
  }
};

class FakeOpenTask final : public OpenTask {
 public:
  FakeOpenTask(FakeBackend* b, std::string id) : b_(b), id_(std::move(id)) {}
  pellix::Result<m3::UserStatistics> GetUserStatistics() override {
    std::lock_guard l(b_->mu);
    auto it = b_->statistics.find(id_);
    if (it == b_->statistics.end()) return pellix::Fail(pellix::Error("no statistics"));
    return it->second;
  }
  pellix::Result<std::optional<m3::MigrationStateResponse>> MigrationState() override {
    return std::optional<m3::MigrationStateResponse>{};
  }
  pellix::Status EnableUsers(const std::vector<std::string>& ids) override { return Log("EnableUsers", ids); }
  pellix::Status DisableUsers(const std::vector<std::string>& ids) override { return Log("DisableUsers", ids); }
  pellix::Status TriggerBackup() override { return Log("TriggerBackup", {}); }
  pellix::Status TriggerUserBackup(const std::vector<std::string>& ids) override { return Log("TriggerUserBackup", ids); }
  pellix::Status CancelTaskBackup() override { return Log("CancelTaskBackup", {}); }
  pellix::Status CancelUserBackup(const std::vector<std::string>& ids) override { return Log("CancelUserBackup", ids); }
  pellix::Status TriggerUserDataDeletion(const pellix::Context&, std::string_view user) override {
    return Log("TriggerUserDataDeletion", {std::string(user)});
  }

 private:
  pellix::Status Log(std::string what, const std::vector<std::string>& ids) {
    if (b_->Fails(what)) return pellix::Fail(b_->Injected(what));
    for (const auto& id : ids) what += " " + id;
    b_->Call(what);
    return pellix::Ok();
  }
  FakeBackend* b_;
  std::string id_;
};

inline pellix::Result<std::shared_ptr<OpenTask>> FakeBackend::Open(std::string_view id) {
  {
    std::lock_guard l(mu);
    if (unopenable.contains(std::string(id))) return pellix::Fail(pellix::Error(m3::kErrStoragePoolIsLocked));
    auto it = tasks.find(std::string(id));
    if (it == tasks.end() || it->second.local_deleted_at) {
      return pellix::Fail(pellix::Error(m3::kErrTaskNotFound, "task not found"));
    }
  }
  return std::shared_ptr<OpenTask>(std::make_shared<FakeOpenTask>(this, std::string(id)));
}

}  // namespace tavix::api::m365backup::testing
