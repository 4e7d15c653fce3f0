#include "pkg/protect/m365backup/service/service.h"

namespace tavix::m365backup::service {
namespace {
pellix::Error NotBuilt() { return pellix::Error(pellix::Kind::kUnavailable, "not built yet"); }
}  // namespace

struct Service::Impl {};

Service::Service() = default;
Service::~Service() = default;

std::shared_ptr<Service> NewTaskService(std::shared_ptr<pellix::database::Service> db, StoragePoolPathFunc,
                                        std::shared_ptr<StorageEncryptionManager>, pellix::logger::LoggerPtr logger,
                                        std::shared_ptr<pkg::thumbnail::Generator> thumbnail_gen) {
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::make_shared<TaskStore>(std::move(db));
  s->logger_ = std::move(logger);
  s->thumbnail_gen_ = std::move(thumbnail_gen);
  return s;
}

bool BatchStarted::Wait(const pellix::Context&) const { return Closed(); }
bool BatchStarted::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}
void BatchStarted::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}
std::optional<TaskBatchResult> BatchResults::Receive(const pellix::Context&) { return TryReceive(); }
std::optional<TaskBatchResult> BatchResults::TryReceive() {
  std::lock_guard l(mu_);
  return value_;
}
bool BatchResults::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}
void BatchResults::Send(TaskBatchResult r) {
  std::lock_guard l(mu_);
  value_ = std::move(r);
}
void BatchResults::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}

void Service::SetConcurrency(int, int, int) {}
Concurrency Service::GetConcurrency() const { return {}; }
void Service::RegisterCreatePathFunc(CreatePathFunc) {}
void Service::RegisterDeletePathFunc(DeletePathFunc) {}
void Service::RegisterEventCenter(std::shared_ptr<TaskEventCenter>) {}
void Service::InitStreamingManager(const std::string&, const std::string&) {}
void Service::RegisterCloudStorage(std::shared_ptr<xqs::CloudStorage>, CloudResyncFn) {}
void Service::RegisterCloudReporter(std::shared_ptr<drivecloud::Client>, std::shared_ptr<xqsbackup::OwnerProfileLookup>) {}
void Service::RegisterCloudAPI(std::shared_ptr<xqs::CloudAPIClient>) {}
void Service::SetWorkaroundTenants(WorkaroundTenants) {}
void Service::AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback) {}
void Service::ReportAllTasksToCloud() {}
void Service::PostConsoleRestore(const std::vector<std::string>&) {}
void Service::Start() {}
void Service::Stop() {}
bool Service::IsRunning() const { return false; }
pellix::Status Service::PauseXQSForOwnerTransfer() { return pellix::Fail(NotBuilt()); }
pellix::Result<std::vector<M365BackupTask>> Service::GetTasksByStoragePool(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
bool Service::IsStoragePoolLocked(std::string_view) { return false; }
std::shared_ptr<cloudcopy::CloudBackupService> Service::CloudService() const { return nullptr; }
std::shared_ptr<xqs::CloudAPIClient> Service::CloudAPI() const { return nullptr; }
std::shared_ptr<browse::Browser> Service::Browser() const { return nullptr; }
std::shared_ptr<restoremgr::RestoreManager> Service::Restores() const { return nullptr; }
std::shared_ptr<media::StreamingManager> Service::Streaming() const { return nullptr; }
std::shared_ptr<media::ThumbnailCache> Service::Thumbnails() const { return nullptr; }
std::shared_ptr<media::MessageContentCache> Service::MessageContents() const { return nullptr; }
std::shared_ptr<fuseview::FUSEManager> Service::FUSE() const { return nullptr; }
PoolReadyFn Service::OnStoragePoolReady() { return {}; }
PoolIDFn Service::OnStoragePoolNotReady() { return {}; }
PoolIDFn Service::OnStoragePoolRemoved() { return {}; }
void Service::HandleStoragePoolReady(const pellix::Context&, const PoolReadyEvent&) {}
void Service::HandleStoragePoolNotReady(const pellix::Context&, const std::string&) {}
void Service::HandleStoragePoolRemoved(const pellix::Context&, const std::string&) {}
void Service::UnmountTop(const pellix::Context&, std::string_view) {}
pellix::Status Service::CancelRestorationsByPoolID(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
void Service::CloseTasksByPoolID(std::string_view) {}
pellix::Status Service::DeleteTaskRecordsByPoolID(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Result<std::shared_ptr<Task>> Service::OpenTask(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Status Service::CloseTask(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Status Service::CancelBackup(std::string_view, EntityType, std::string_view, M365Service) {
  return pellix::Fail(NotBuilt());
}
BatchHandle Service::EncryptTasksBatch(const std::vector<TaskBatchInfo>&, bool) { return {}; }
void Service::SetOnEncryptionMigrationProgressCallback(EncryptionMigrationProgressCallback) {}
void Service::SetOnEncryptionMigrationFailedCallback(EncryptionMigrationFailedCallback) {}
void Service::SetOnEncryptionMigrationCompletedCallback(EncryptionMigrationCompleteCallback) {}
pellix::Result<PoolDecryption> Service::DisableEncryptionForPool(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<bool> Service::HasPendingEncryptedData(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
void Service::ResumePendingMigrationsForPool(std::string_view) {}
void Service::HandleMigrationCompleted(const std::string&, const std::string&, const EncryptionMigrationTargetState&) {}
void Service::HandleMigrationProgress(const MigrationProgressEvent&) {}
void Service::HandleMigrationFailed(const std::string&, const std::string&, const EncryptionMigrationTargetState&,
                                    const std::string&) {}
pellix::Result<M365Application> Service::CreateApplicationWithOAuth(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<M365Application> Service::CreateApplicationWithDeviceCode(const pellix::Context&, std::string_view,
                                                                         DeviceCodeCallback) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<std::vector<M365Application>> Service::ListApplications() { return pellix::Fail(NotBuilt()); }
pellix::Status Service::DeleteApplication(const pellix::Context&, std::string_view, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Status Service::DeleteTenant(std::string_view) { return pellix::Fail(NotBuilt()); }
void Service::TriggerAllUserSyncs() {}
pellix::Status Service::SyncTenantUsers(const pellix::Context&, std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Result<TaskUsersData> Service::GetTaskUsersWithStates(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<ErrorListRef> Service::ParseErrorListPath(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Result<UserBackupErrorFile> Service::GetErrorListByPath(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Status Service::CreateTask(const pellix::Context&, M365BackupTask&) { return pellix::Fail(NotBuilt()); }
pellix::Result<M365BackupTask> Service::GetTask(std::string_view, std::initializer_list<TaskReadOption>) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<std::vector<M365BackupTask>> Service::ListTasks(std::initializer_list<TaskReadOption>) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<User> Service::GetUser(const pellix::Context&, std::string_view, std::string_view) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<M365Application> Service::GetTenantApplication(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Result<std::map<std::string, Time>> Service::GetLastBackupTime(const std::vector<Uuid>&) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<std::map<std::string, UserStatusCount>> Service::GetUserStatusCount(const std::vector<Uuid>&) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<std::map<std::string, UserStatusCount>> Service::GetCloudBackupStatusCount(const std::vector<Uuid>&) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<bool> Service::HasXqsData(const Uuid&) { return pellix::Fail(NotBuilt()); }
pellix::Result<std::map<std::string, CloudBackupState>> Service::GetCloudBackupStatesForUsers(
    const Uuid&, EntityType, const std::vector<std::string>&) {
  return pellix::Fail(NotBuilt());
}
SyncProgress Service::CloudSyncProgress(const Uuid&, EntityType, std::string_view, M365Service, Time) { return {}; }
pellix::Result<std::vector<BackupStatistic>> Service::GetBackupStatistics(std::string_view, std::int64_t, Time, Time) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<UpdateTaskResult> Service::UpdateTask(const pellix::Context&, M365BackupTask, bool) {
  return pellix::Fail(NotBuilt());
}
pellix::Result<bool> Service::UpdateTaskEncryptionOnly(M365BackupTask) { return pellix::Fail(NotBuilt()); }
Service::DeleteOutcome Service::DeleteTaskWithOutcome(std::string_view, bool) { return {{}, pellix::Fail(NotBuilt())}; }
pellix::Result<XQSDataOutcome> Service::DeleteTask(std::string_view, bool) { return pellix::Fail(NotBuilt()); }
pellix::Result<GraphClientRef> Service::GetGraphClient(std::string_view) { return pellix::Fail(NotBuilt()); }
pellix::Status Service::AcquireMigrationSlot(const pellix::Context&, std::string_view, std::string_view) {
  return pellix::Fail(NotBuilt());
}
void Service::ReleaseMigrationSlot(std::string_view, std::string_view) {}
void Service::ReleaseMigrationSlotOfClosedTask(std::string_view) {}
std::shared_ptr<TaskCloudCopy> Service::CloudCopy() { return nullptr; }
int Service::ItemWorkerConcurrency() { return 4; }
int Service::TaskBackupConcurrency() { return 5; }
void Service::ForgetGraphClient(std::string_view) {}

}  // namespace tavix::m365backup::service
