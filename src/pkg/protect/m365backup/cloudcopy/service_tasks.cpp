#include "pkg/protect/m365backup/cloudcopy/service_impl.h"

namespace tavix::m365backup::cloudcopy {

namespace {
pellix::Error NotWired() { return pellix::Error(pellix::Kind::kUnavailable, "cloud restore is not available"); }
}  // namespace

void CloudBackupServiceImpl::BuildTaskComponents() {}
void CloudBackupServiceImpl::ApplyTaskRestoreConcurrency(int) {}
void CloudBackupServiceImpl::StartTaskComponents(const pellix::Context&) {}
void CloudBackupServiceImpl::StopTaskComponents() {}
void CloudBackupServiceImpl::SyncEndedText(const std::string&) {}
void CloudBackupServiceImpl::ScheduleText(const std::string&, bool) {}

void CloudBackupServiceImpl::RegisterEventCenter(std::shared_ptr<TaskEventCenter> center) {
  std::lock_guard lock(settings_mu_);
  restore_event_center_ = std::move(center);
}
void CloudBackupServiceImpl::RegisterCloudReporter(std::shared_ptr<drivecloud::Client>,
                                                   std::shared_ptr<xqsbackup::OwnerProfileLookup>) {}
bool CloudBackupServiceImpl::HasReporter() const { return false; }
void CloudBackupServiceImpl::ScheduleReport(const Uuid&) {}
void CloudBackupServiceImpl::ScheduleTaskReport(const Uuid&) {}
void CloudBackupServiceImpl::SyncEnded(const Uuid&) {}
void CloudBackupServiceImpl::ConfigChanged(const Uuid&) {}
void CloudBackupServiceImpl::ReportAllTasks() {}
pellix::Status CloudBackupServiceImpl::DeleteUserCloudData(const Uuid&, std::string_view) {
  return pellix::Fail(NotWired());
}
void CloudBackupServiceImpl::WakeCloudDeletion() {}
std::shared_ptr<cloudtasks::CloudRestoreTracker> CloudBackupServiceImpl::RestoreTracker() { return nullptr; }
pellix::Result<std::vector<CloudSnapshotMeta>> CloudBackupServiceImpl::ListUserCloudSnapshots(const pellix::Context&,
                                                                                              const Uuid&,
                                                                                              std::string_view) {
  return pellix::Fail(NotWired());
}
pellix::Result<std::vector<CloudSnapshotMeta>> CloudBackupServiceImpl::ListCloudVersions(const pellix::Context&,
                                                                                         const Uuid&) {
  return pellix::Fail(NotWired());
}
pellix::Result<TaskRestoreReservation> CloudBackupServiceImpl::ReserveTaskRestore(const pellix::Context&,
                                                                                  const Uuid&) {
  return pellix::Fail(NotWired());
}
pellix::Status CloudBackupServiceImpl::ExecuteTaskCloudRestore(const pellix::Context&, const Uuid&, std::uint64_t,
                                                               const CloudRestoreStatusCallback&) {
  return pellix::Fail(NotWired());
}
pellix::Status CloudBackupServiceImpl::ExecuteTaskCloudRestoreLocked(const pellix::Context&, const Uuid&,
                                                                     std::uint64_t,
                                                                     const CloudRestoreStatusCallback&) {
  return pellix::Fail(NotWired());
}
pellix::Status CloudBackupServiceImpl::ExecuteUserCloudRestoreLocked(const pellix::Context&, const Uuid&,
                                                                     std::string_view, std::uint64_t,
                                                                     const CloudRestoreStatusCallback&) {
  return pellix::Fail(NotWired());
}
pellix::Result<bool> CloudBackupServiceImpl::HasRestorableCloudUser(const pellix::Context&, const Uuid&,
                                                                    std::string_view) {
  return pellix::Fail(NotWired());
}
pellix::Result<std::shared_ptr<cloudtasks::CloudRestoreResult>> CloudBackupServiceImpl::ExecuteCloudRestore(
    const pellix::Context&, const Uuid&, std::string_view, std::uint64_t, const CloudRestoreStatusCallback&) {
  return pellix::Fail(NotWired());
}
std::string CloudBackupServiceImpl::GetCloudUserDisplayName(const Uuid&, std::string_view) { return {}; }

}  // namespace tavix::m365backup::cloudcopy
