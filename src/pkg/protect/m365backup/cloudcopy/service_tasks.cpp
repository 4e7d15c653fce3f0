/*
 * Connects the service to its restorer, deleter, importer and optional reporter, and forwards the
 * public calls to them. BuildTaskComponents must run first, since the forwarding methods use the
 * three components without a null check. The reporter may arrive later or be replaced while the
 * service runs, so it is read through Reporter(), and report calls do nothing while there is none.
 * Two mutexes are involved: run_mu_ keeps registration apart from Start and Stop, and reporter_mu_
 * guards only the pointer.
 */
#include "pkg/keyval/keyval.h"
#include "pkg/protect/m365backup/cloudcopy/service_impl.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::cloudcopy {

// The order matters: the deleter takes the restorer's tracker, and the importer's wake-up captures
// the deleter. Built in another order, those would be read while still null.
void CloudBackupServiceImpl::BuildTaskComponents() {
  // The user listing calls back through a raw this, so the restorer must not use it after the
  // service is gone.
  restorer_ = std::make_shared<cloudtasks::CloudRestorer>(cloudtasks::CloudRestorerOptions{
      .storage = opts_.storage,
      .store = opts_.store,
      .tasks = opts_.task_manager,
      .logger = log_,
      .events = opts_.events,
      .list_cloud_users = [this](const pellix::Context& ctx,
                                 const Uuid& task_id) { return ListCloudUsers(ctx, task_id); },
      .task_restore_concurrency = 5,
  });
  // Sharing the restorer's tracker lets the deleter see the restores reserved there. The report
  // sink stays null until RegisterCloudReporter sets it.
  deleter_ = std::make_shared<cloudtasks::CloudDataDeleter>(cloudtasks::CloudDataDeleterOptions{
      .storage = opts_.storage,
      .store = opts_.store,
      .restores = restorer_->SharedTracker(),
      .logger = log_,
      .reports = nullptr,
  });
  // The wake-up holds its own reference to the deleter, so it stays valid for as long as the
  // importer keeps the callback.
  importer_ = std::make_shared<cloudtasks::CloudTaskImporter>(cloudtasks::CloudTaskImporterOptions{
      .storage = opts_.storage,
      .store = opts_.store,
      .tasks = opts_.task_manager,
      .logger = log_,
      .reports = nullptr,
      .wake_deletions = [deleter = deleter_] { deleter->Wake(); },
  });
}

// A reporter registered before the start is started here; one registered later is started by
// RegisterCloudReporter.
void CloudBackupServiceImpl::StartTaskComponents(const pellix::Context& ctx) {
  restorer_->ResumeCloudRestores(ctx);
  deleter_->Start(ctx);
  if (auto reporter = Reporter()) reporter->Start(ctx);
}

// The deleter stops before the reporter, so its report sink is not stopped while it still runs.
// The restorer goes last.
void CloudBackupServiceImpl::StopTaskComponents() {
  deleter_->Stop();
  if (auto reporter = Reporter()) reporter->Stop();
  restorer_->Stop();
}

// ---- Settings ----------------------------------------------------------------------------

void CloudBackupServiceImpl::SetTaskRestoreConcurrency(int n) {
  // Zero and negative values are ignored without an error and the old limit stays: after 2, a call
  // with 0 leaves 2.
  if (n <= 0) return;
  restorer_->SetTaskRestoreConcurrency(n);
}

int CloudBackupServiceImpl::TaskRestoreConcurrency() const { return restorer_->TaskRestoreConcurrency(); }

// Only the restorer is handed the new reporter of events; opts_.events is not changed here.
void CloudBackupServiceImpl::RegisterEventCenter(std::shared_ptr<EventReporter> events) {
  restorer_->RegisterEventCenter(std::move(events));
}

// ---- Reports -----------------------------------------------------------------------------

void CloudBackupServiceImpl::RegisterCloudReporter(std::shared_ptr<drivecloud::Client> client,
                                                   std::shared_ptr<xqsbackup::OwnerProfileLookup> owner_lookup) {
  // Without a client the call changes nothing, so a reporter registered earlier stays in use. The
  // check has to come before the client is moved into the options.
  if (!client) return;
  auto reporter = std::make_shared<cloudtasks::CloudTaskReporter>(cloudtasks::CloudTaskReporterOptions{
      .client = std::move(client),
      .owners = std::move(owner_lookup),
      .store = opts_.store,
      .kv = std::make_shared<keyval::DBKeyVal>(opts_.store->GetDB()),
      .logger = log_,
      .task_streamed = [this](const Uuid& task_id) { return TaskStreamed(task_id); },
      .resync_storage = opts_.resync_storage,
      // Weakly: the importer holds this reporter as its report sink.
      .recover_states = [weak = std::weak_ptr(importer_)](const pellix::Context& ctx,
                                                          const Uuid& task_id) -> pellix::Status {
        auto importer = weak.lock();
        // The weak pointer is taken at registration, so the importer must have been built by then.
        // Once it is gone, recovery fails with a status instead of touching a dead object.
        if (!importer) return pellix::Failf("the cloud task importer has stopped");
        return importer->RecoverCloudBackupStates(ctx, task_id);
      },
      .clock = opts_.clock,
  });
  // Declared outside the locked block, so that if this is the last reference, the old reporter is
  // destroyed after run_mu_ is released.
  std::shared_ptr<cloudtasks::CloudTaskReporter> old;
  {
    // Held from the swap to the start of the new reporter. Otherwise a Start running in between
    // could start it through StartTaskComponents, and the running_ check below would then start it
    // a second time.
    std::lock_guard run(run_mu_);
    {
      std::lock_guard lock(reporter_mu_);
      old = std::exchange(reporter_, reporter);
    }
    // Both components must move to the new sink, or they would go on reporting to the one being
    // replaced.
    deleter_->SetReportSink(reporter);
    importer_->SetReportSink(reporter);
    // While the service is stopped, the new reporter is only stored and StartTaskComponents starts
    // it later. While it runs, the old one is stopped first so that the two do not report side by
    // side.
    if (running_) {
      if (old) old->Stop();
      reporter->Start(ctx_);
    }
  }
}

// Returns a counted copy, so callers use the reporter after the lock is released and it stays
// alive through their call even if another replaces it meanwhile. StopTaskComponents relies on
// this too, as it needs only reporter_mu_ while Stop holds run_mu_.
std::shared_ptr<cloudtasks::CloudTaskReporter> CloudBackupServiceImpl::Reporter() const {
  std::lock_guard lock(reporter_mu_);
  return reporter_;
}

bool CloudBackupServiceImpl::HasReporter() const { return Reporter() != nullptr; }

// With no reporter registered the request is dropped, not queued for a later one.
void CloudBackupServiceImpl::ScheduleText(const std::string& task_id, bool immediate) {
  if (auto r = Reporter()) r->Schedule(task_id, immediate);
}

void CloudBackupServiceImpl::SyncEndedText(const std::string& task_id) {
  if (auto r = Reporter()) r->SyncEnded(task_id);
}

void CloudBackupServiceImpl::ScheduleReport(const Uuid& task_id) { ScheduleText(tvorm::ToString(task_id), false); }
void CloudBackupServiceImpl::ScheduleTaskReport(const Uuid& task_id) { ScheduleText(tvorm::ToString(task_id), false); }
void CloudBackupServiceImpl::SyncEnded(const Uuid& task_id) { SyncEndedText(tvorm::ToString(task_id)); }

void CloudBackupServiceImpl::ConfigChanged(const Uuid& task_id) {
  if (auto r = Reporter()) r->ConfigChanged(tvorm::ToString(task_id));
}

void CloudBackupServiceImpl::ReportAllTasks() {
  if (auto r = Reporter()) r->ReportAllTasks();
}

// ---- Deletion ----------------------------------------------------------------------------

pellix::Status CloudBackupServiceImpl::DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) {
  // The status tells whether the request was accepted; for a known user, the cloud state then
  // carries a deletion time.
  return deleter_->DeleteUserCloudData(task_id, user_id);
}

void CloudBackupServiceImpl::WakeCloudDeletion() { deleter_->Wake(); }

// ---- Restores ----------------------------------------------------------------------------

std::shared_ptr<cloudtasks::CloudRestoreTracker> CloudBackupServiceImpl::RestoreTracker() {
  // This is the tracker the deleter also holds, so a restore reserved through it is seen by both.
  return restorer_->SharedTracker();
}

pellix::Result<std::vector<CloudSnapshotMeta>> CloudBackupServiceImpl::ListUserCloudSnapshots(
    const pellix::Context& ctx, const Uuid& task_id, std::string_view user_id) {
  return restorer_->ListUserCloudSnapshots(ctx, task_id, user_id);
}

pellix::Result<std::vector<CloudSnapshotMeta>> CloudBackupServiceImpl::ListCloudVersions(const pellix::Context& ctx,
                                                                                         const Uuid& task_id) {
  return restorer_->ListCloudVersions(ctx, task_id);
}

pellix::Result<TaskRestoreReservation> CloudBackupServiceImpl::ReserveTaskRestore(const pellix::Context& ctx,
                                                                                  const Uuid& task_id) {
  // The restorer works with the text form of the id here, while its listing calls take the Uuid.
  // The text must come from tvorm::ToString, because tracker entries are looked up by that same
  // form.
  return restorer_->ReserveTaskRestore(ctx, tvorm::ToString(task_id));
}

pellix::Status CloudBackupServiceImpl::ExecuteTaskCloudRestore(const pellix::Context& ctx, const Uuid& task_id,
                                                               std::uint64_t version,
                                                               const CloudRestoreStatusCallback& callback) {
  return restorer_->ExecuteTaskCloudRestore(ctx, tvorm::ToString(task_id), version, callback);
}

pellix::Status CloudBackupServiceImpl::ExecuteTaskCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id,
                                                                     std::uint64_t version,
                                                                     const CloudRestoreStatusCallback& callback) {
  return restorer_->ExecuteTaskCloudRestoreLocked(ctx, tvorm::ToString(task_id), version, callback);
}

pellix::Status CloudBackupServiceImpl::ExecuteUserCloudRestoreLocked(const pellix::Context& ctx, const Uuid& task_id,
                                                                     std::string_view user_id, std::uint64_t version,
                                                                     const CloudRestoreStatusCallback& callback) {
  return restorer_->ExecuteUserCloudRestoreLocked(ctx, tvorm::ToString(task_id), user_id, version, callback);
}

pellix::Result<bool> CloudBackupServiceImpl::HasRestorableCloudUser(const pellix::Context& ctx, const Uuid& task_id,
                                                                    std::string_view user_id) {
  // A user without a copy gives false; an error means that the question could not be answered.
  return restorer_->HasRestorableCloudUser(ctx, task_id, user_id);
}

cloudtasks::UserRestoreOutcome CloudBackupServiceImpl::ExecuteCloudRestore(const pellix::Context& ctx,
                                                                           const Uuid& task_id,
                                                                           std::string_view user_id,
                                                                           std::uint64_t version,
                                                                           const CloudRestoreStatusCallback& callback) {
  return restorer_->ExecuteCloudRestore(ctx, tvorm::ToString(task_id), user_id, version, callback);
}

std::string CloudBackupServiceImpl::GetCloudUserDisplayName(const Uuid& task_id, std::string_view user_id) {
  return restorer_->GetCloudUserDisplayName(tvorm::ToString(task_id), user_id);
}

// ---- Import ------------------------------------------------------------------------------

pellix::Result<std::vector<cloudtasks::CloudTaskListing>> CloudBackupServiceImpl::ListCloudTasks(
    const pellix::Context& ctx) {
  // The listing comes from the task objects in storage that SyncTaskMetadata writes, so a task
  // shows up only after its metadata has been synced.
  return importer_->ListCloudTasks(ctx);
}

pellix::Result<cloudtasks::ImportCloudTaskResult> CloudBackupServiceImpl::ImportCloudTask(
    const pellix::Context& ctx, const cloudtasks::ImportCloudTaskRequest& request) {
  return importer_->ImportCloudTask(ctx, request);
}

}  // namespace tavix::m365backup::cloudcopy
