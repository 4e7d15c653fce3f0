#include "pkg/protect/m365backup/cloudcopy/service.h"

namespace tavix::m365backup::cloudcopy {
namespace {
// One place for the error keeps the kind and text the same for each failing method. Callers can
// tell it by kUnavailable.
pellix::Error NotYet() { return pellix::Error(pellix::Kind::kUnavailable, "cloud copy: not built yet"); }

// Callers must not take silence for success: TriggerBackup drops its request without a sign, while
// TriggerTaskLevelBackup reports the failure.
class Stub final : public CloudBackupService {
 public:
  void SetTaskRestoreConcurrency(int) override {}
  // This is the same 5 that BuildTaskComponents gives the restorer as its starting limit. It is
  // fixed here: after SetTaskRestoreConcurrency(2) it still reads 5.
  int TaskRestoreConcurrency() const override { return 5; }
  void RegisterEventCenter(std::shared_ptr<TaskEventCenter>) override {}
  void RegisterCloudReporter(std::shared_ptr<drivecloud::Client>, std::shared_ptr<xqsbackup::OwnerProfileLookup>) override {}
  void Start() override {}
  void Stop() override {}
  void TriggerBackup(const Uuid&, EntityType, std::string_view, M365Service) override {}
  pellix::Status TriggerTaskLevelBackup(const Uuid&, std::int32_t) override { return pellix::Fail(NotYet()); }
  void ReportRunPaused(const M365BackupTask&) override {}
  // The result is an error rather than false, because false would mean that the task does not
  // upload and ProcessTaskMetadataSync would complete it as a success.
  pellix::Result<bool> UploadsToXQS(const pellix::Context&, const M365BackupTask&) override { return pellix::Fail(NotYet()); }
  CopyProgress SyncProgress(const Uuid&, EntityType, std::string_view, M365Service,
                            std::chrono::steady_clock::time_point) override {
    // Progress has no error channel, so a value-initialized CopyProgress stands for nothing
    // copied.
    return {};
  }
  std::int64_t TaskStreamed(const Uuid&) override { return 0; }
  pellix::Result<std::vector<std::string>> ListCloudUsers(const pellix::Context&, const Uuid&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Status SyncTaskMetadata(const pellix::Context&, const Uuid&) override { return pellix::Fail(NotYet()); }
  pellix::Status SyncBackupState(const pellix::Context&, const M365BackupTask&, const CloudBackupState&,
                                 const BackupState&) override {
    return pellix::Fail(NotYet());
  }
  // It stays false even after RegisterCloudReporter, which discards the client it is given.
  bool HasReporter() const override { return false; }
  void ScheduleReport(const Uuid&) override {}
  void ScheduleTaskReport(const Uuid&) override {}
  void SyncEnded(const Uuid&) override {}
  void ConfigChanged(const Uuid&) override {}
  void ReportAllTasks() override {}
  pellix::Status DeleteUserCloudData(const Uuid&, std::string_view) override { return pellix::Fail(NotYet()); }
  void WakeCloudDeletion() override {}
  // Null is a possible answer here, so a caller has to check the tracker before using it.
  std::shared_ptr<cloudtasks::CloudRestoreTracker> RestoreTracker() override { return nullptr; }
  pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context&, const Uuid&,
                                                                        std::string_view) override {
    return pellix::Fail(NotYet());
  }
  pellix::Result<std::vector<CloudSnapshotMeta>> ListCloudVersions(const pellix::Context&, const Uuid&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Result<TaskRestoreReservation> ReserveTaskRestore(const pellix::Context&, const Uuid&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Status ExecuteTaskCloudRestore(const pellix::Context&, const Uuid&, std::uint64_t,
                                         const CloudRestoreStatusCallback&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Status ExecuteTaskCloudRestoreLocked(const pellix::Context&, const Uuid&, std::uint64_t,
                                               const CloudRestoreStatusCallback&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Status ExecuteUserCloudRestoreLocked(const pellix::Context&, const Uuid&, std::string_view, std::uint64_t,
                                               const CloudRestoreStatusCallback&) override {
    return pellix::Fail(NotYet());
  }
  pellix::Result<bool> HasRestorableCloudUser(const pellix::Context&, const Uuid&, std::string_view) override {
    return pellix::Fail(NotYet());
  }
  pellix::Result<std::shared_ptr<cloudtasks::CloudRestoreResult>> ExecuteCloudRestore(
      const pellix::Context&, const Uuid&, std::string_view, std::uint64_t, const CloudRestoreStatusCallback&) override {
    return pellix::Fail(NotYet());
  }
  // An empty name is the only way to say that none is known, as the return type carries no error.
  std::string GetCloudUserDisplayName(const Uuid&, std::string_view) override { return {}; }
};
}  // namespace

// The task manager passed in is released on return, and the caller gets a null opener.
std::shared_ptr<CopyTaskOpener> TaskManagerCopyTasks(std::shared_ptr<TaskManager>) { return nullptr; }
OpenUploaderFunc DriveUploaderOpener() { return {}; }
// The options are taken by value and dropped, so nothing in them is kept alive by the stub. A
// program can hold only one definition of this function, so this source cannot be linked next to
// another that defines it.
std::shared_ptr<CloudBackupService> NewCloudBackupService(CloudBackupOptions) { return std::make_shared<Stub>(); }

}  // namespace tavix::m365backup::cloudcopy
