// The implementation of CloudBackupService shared by its source files: the copy of
// user-services (service.cpp), the metadata objects (service_metadata.cpp) and the
// forwarding to the restore, import, deletion and report components (service_tasks.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"
#include "pkg/protect/m365backup/cloudcopy/progress.h"
#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pkg/protect/m365backup/cloudtasks/pass_loop.h"
#include "pkg/protect/m365backup/taskrun/signal.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"

namespace tavix::m365backup::cloudcopy {

// "%s:%d:%s:%d" of task id, entity type number, entity id and service number.
[[nodiscard]] std::string ProgressKey(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                                      M365Service service);

class CloudBackupServiceImpl final : public CloudBackupService {
 public:
  explicit CloudBackupServiceImpl(CloudBackupOptions options);
  ~CloudBackupServiceImpl() override;

  void SetTaskRestoreConcurrency(int n) override;
  int TaskRestoreConcurrency() const override;
  void RegisterEventCenter(std::shared_ptr<EventReporter> events) override;
  void RegisterCloudReporter(std::shared_ptr<drivecloud::Client> client,
                             std::shared_ptr<xqsbackup::OwnerProfileLookup> owner_lookup) override;
  void Start() override;
  void Stop() override;

  void TriggerBackup(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                     M365Service service) override;
  pellix::Status TriggerTaskLevelBackup(const Uuid& task_id, std::int32_t priority) override;
  void ReportRunPaused(const M365BackupTask& task) override;
  pellix::Result<bool> UploadsToXQS(const pellix::Context& ctx, const M365BackupTask& task) override;
  CopyProgress SyncProgress(const Uuid& task_id, EntityType entity_type, std::string_view entity_id,
                            M365Service service, std::chrono::steady_clock::time_point now) override;
  std::int64_t TaskStreamed(const Uuid& task_id) override;
  pellix::Result<std::vector<std::string>> ListCloudUsers(const pellix::Context& ctx, const Uuid& task_id) override;

  pellix::Status SyncTaskMetadata(const pellix::Context& ctx, const Uuid& task_id) override;
  pellix::Status SyncBackupState(const pellix::Context& ctx, const M365BackupTask& task,
                                 const CloudBackupState& cloud_state, const BackupState& state) override;

  bool HasReporter() const override;
  void ScheduleReport(const Uuid& task_id) override;
  void ScheduleTaskReport(const Uuid& task_id) override;
  void SyncEnded(const Uuid& task_id) override;
  void ConfigChanged(const Uuid& task_id) override;
  void ReportAllTasks() override;

  pellix::Status DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) override;
  void WakeCloudDeletion() override;

  std::shared_ptr<cloudtasks::CloudRestoreTracker> RestoreTracker() override;
  pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context& ctx,
                                                                        const Uuid& task_id,
                                                                        std::string_view user_id) override;
  pellix::Result<std::vector<CloudSnapshotMeta>> ListCloudVersions(const pellix::Context& ctx,
                                                                   const Uuid& task_id) override;
  pellix::Result<TaskRestoreReservation> ReserveTaskRestore(const pellix::Context& ctx, const Uuid& task_id) override;
  pellix::Status ExecuteTaskCloudRestore(const pellix::Context& ctx, const Uuid& task_id, std::uint64_t version,
                                         const CloudRestoreStatusCallback& callback) override;
  pellix::Status ExecuteTaskCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id, std::uint64_t version,
                                               const CloudRestoreStatusCallback& callback) override;
  pellix::Status ExecuteUserCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id,
                                               std::string_view user_id, std::uint64_t version,
                                               const CloudRestoreStatusCallback& callback) override;
  pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx, const Uuid& task_id,
                                              std::string_view user_id) override;
  cloudtasks::UserRestoreOutcome ExecuteCloudRestore(const pellix::Context& ctx, const Uuid& task_id,
                                                    std::string_view user_id, std::uint64_t version,
                                                    const CloudRestoreStatusCallback& callback) override;
  std::string GetCloudUserDisplayName(const Uuid& task_id, std::string_view user_id) override;

  pellix::Result<std::vector<cloudtasks::CloudTaskListing>> ListCloudTasks(const pellix::Context& ctx) override;
  pellix::Result<cloudtasks::ImportCloudTaskResult> ImportCloudTask(
      const pellix::Context& ctx, const cloudtasks::ImportCloudTaskRequest& request) override;

 private:
  // ---- The sync worker and one sync (service.cpp) ----------------------------------------
  // Claims and starts syncs while a slot is free; the wait before the next pass, none
  // when every slot is taken (a sync's end wakes the next one).
  std::optional<std::chrono::nanoseconds> SyncPass(const pellix::Context& ctx);
  void ProcessSync(const pellix::Context& ctx, CloudBackupState claimed);
  pellix::Status Sync(const pellix::Context& ctx, const M365BackupTask& task,
                      const std::shared_ptr<CloudBackupState>& state);
  void FailSync(CloudBackupState state, const BackupErrorCode& code, const pellix::Error& err);
  void PublishSyncStatus(const pellix::Context& ctx, const M365BackupTask& task, const CloudBackupState& state);
  void RewriteStaleTrees(const pellix::Context& ctx, const CloudBackupState& state, const XQSKeyBuilder& keys,
                         cloudmeta::CloudSyncUploader& uploader);
  pellix::Result<bool> HasLocalSnapshots(const CloudBackupState& state, std::uint64_t start, std::uint64_t end);
  bool MarkTreesRewritten(const pellix::Context& ctx, const XQSKeyBuilder& keys, std::string_view entity,
                          CloudSnapshotMeta meta, std::string_view source,
                          std::chrono::steady_clock::time_point started, const pellix::Status& rewrite);
  void RemoveProgress(const std::string& key);

  // ---- The task-metadata worker (service_metadata.cpp) -----------------------------------
  // Claims and syncs the task-level backups waiting, until none is left or ctx ends.
  void TaskMetadataPass(const pellix::Context& ctx);
  void ProcessTaskMetadataSync(const pellix::Context& ctx, const M365BackupTask& task);

  // ---- The components of cloudtasks/ (service_tasks.cpp) ---------------------------------
  void BuildTaskComponents();
  [[nodiscard]] std::shared_ptr<cloudtasks::CloudTaskReporter> Reporter() const;
  void StartTaskComponents(const pellix::Context& ctx);
  void StopTaskComponents();
  void SyncEndedText(const std::string& task_id);
  void ScheduleText(const std::string& task_id, bool immediate);

  CloudBackupOptions opts_;
  pellix::logger::LoggerPtr log_;

  std::shared_ptr<taskrun::Semaphore> slots_;

  std::mutex progress_mu_;  // guards progress_
  std::map<std::string, std::shared_ptr<CopyProgressContext>, std::less<>> progress_;

  // The components of cloudtasks/: built with the service, the reporter once registered.
  std::shared_ptr<cloudtasks::CloudRestorer> restorer_;
  std::shared_ptr<cloudtasks::CloudDataDeleter> deleter_;
  std::shared_ptr<cloudtasks::CloudTaskImporter> importer_;
  mutable std::mutex reporter_mu_;  // guards reporter_
  std::shared_ptr<cloudtasks::CloudTaskReporter> reporter_;

  std::mutex run_mu_;  // guards the lifetime fields below; Start and Stop hold it throughout
  bool running_ = false;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  // The sync worker: claims what waits while a slot is free, on a wake-up (a trigger, a
  // sync's end) or the poll interval.
  cloudtasks::PassLoop sync_passes_;
  cloudtasks::PassLoop metadata_passes_;  // the task metadata worker: on a wake-up or the poll interval
  pellix::thread::Reaper syncs_;  // one thread per running sync
};

}  // namespace tavix::m365backup::cloudcopy
