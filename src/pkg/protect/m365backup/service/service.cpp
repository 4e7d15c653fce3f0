/*
 * Builds the backup service from its parts, takes in what is registered later, and starts and
 * stops everything together. NewTaskService creates the store, the task manager and the workers;
 * the Register and Set methods add optional pieces such as the cloud copy, so the code tests those
 * for null. Start and Stop exclude one another through run_mu and depend on the order of their
 * steps. The browser and the archive manager are made on first use. Batch callers wait on two
 * small signals, BatchStarted and BatchResults, each guarded by its own mutex.
 */
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/runtime_dir.h"

#include <algorithm>

#include "internal/xqsbackup/paused.h"
#include "pkg/protect/m365backup/media/forbrowse/forbrowse.h"
#include "pkg/protect/m365backup/service/service_internal.h"
#include "pkg/protect/m365backup/taskrun/task_binding.h"

namespace tavix::m365backup::service {

namespace {

// Anything outside 1 to max becomes max, not the nearest limit: with max 4, 3 stays 3, while 0 and
// 9 both become 4.
int Bounded(int value, int max) { return value >= 1 && value <= max ? value : max; }

// The cloud copy's snapshot records as the browse operations read them; the cloud copy
// keeps records of drive backups only.
class CloudSnapshots final : public browse::CloudSnapshotReader {
 public:
  explicit CloudSnapshots(std::shared_ptr<cloudcopy::CloudBackupService> cloud) : cloud_(std::move(cloud)) {}
  pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context& ctx,
                                                                       const Uuid& task_id, std::string_view user_id,
                                                                       M365Service service) override {
    // Other services get an empty list and not an error, and the cloud copy is not asked.
    if (service != M365Service::kDrive) return std::vector<CloudSnapshotMeta>{};
    return cloud_->ListUserCloudSnapshots(ctx, task_id, user_id);
  }

 private:
  std::shared_ptr<cloudcopy::CloudBackupService> cloud_;
};

// The console's cloud storage subscription, through the cloud API client's cache.
class Subscription final : public browse::CloudSubscription {
 public:
  explicit Subscription(std::shared_ptr<xqs::CloudAPIClient> api) : api_(std::move(api)) {}
  pellix::Result<browse::CloudSubscriptionState> GetSubscription(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto info, api_->GetSubscription(ctx));
    // Whether a deletion time is present is all that is passed on; the time itself is dropped. A
    // failed request has already returned its error above.
    return browse::CloudSubscriptionState{.status = info->status, .data_deleted = info->data_deleted_at.has_value()};
  }

 private:
  std::shared_ptr<xqs::CloudAPIClient> api_;
};

}  // namespace

// ---- Batch queues ----------------------------------------------------------------------

bool BatchStarted::Wait(const pellix::Context& ctx) const {
  std::unique_lock lock(mu_);
  // The condition is tested under the mutex, so a Close that came before this call counts too and
  // is not waited for in vain.
  return pellix::Wait(ctx, cv_, lock, [&] { return closed_; });
}
bool BatchStarted::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
void BatchStarted::Close() {
  {
    // The flag changes under the mutex, so a waiter cannot miss it between its test and going to
    // sleep. The block ends before the notification, so that woken threads do not run straight
    // into a held lock.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Waits for a result or for Close. The result is copied and stays in place, so a second call gets
// it again, and one sent before Close can still be received afterwards. An empty return can also
// mean that the queue was closed without a result.
std::optional<TaskBatchResult> BatchResults::Receive(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pellix::Wait(ctx, cv_, lock, [&] { return value_.has_value() || closed_; })) return std::nullopt;
  return value_;
}
// Does not wait. Empty means either "not yet" or "closed without a result"; Closed tells the two
// apart.
std::optional<TaskBatchResult> BatchResults::TryReceive() {
  std::lock_guard lock(mu_);
  return value_;
}
bool BatchResults::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
void BatchResults::Send(TaskBatchResult result) {
  {
    std::lock_guard lock(mu_);
    // The first result wins: a second one, or one sent after Close, is dropped without a word.
    if (closed_ || value_) return;
    value_ = std::move(result);
  }
  cv_.notify_all();
}
// Leaves a result already sent untouched and wakes waiters that would otherwise wait for one that
// Send no longer accepts.
void BatchResults::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- Construction ----------------------------------------------------------------------

Service::Impl::Impl(pellix::clock::Clock& clock)
    : graph_clients(kGraphClientCacheSize, kGraphClientLifetime, clock) {
  // This context spans the life of the object and ends in the destructor. The one that Start makes
  // is separate and covers a single run.
  std::tie(lifetime, end_lifetime) = pellix::WithCancel(pellix::Context::Background());
}

// Leaves impl_ empty; NewTaskService fills it. That is why Stop and the destructor test it first.
Service::Service() = default;

Service::~Service() {
  // Does nothing for a service that is not running, so the steps below cannot rely on it. After a
  // run it has closed the task manager already, and the destructor closes it once more, so
  // TaskManager::Close has to bear a second call.
  Stop();
  if (!impl_) return;
  // The lifetime ends before the join, so that work watching it can finish; joining first could
  // wait for batches that nobody has told to stop.
  impl_->end_lifetime();
  impl_->batches.JoinAll();
  // Tasks still open (a service that never started) are closed while the locker and the
  // components they call back into are still there.
  manager_->Close();
}

// The order of construction follows the dependencies: the store and the volume databases come
// first, then the task manager, then the openers and workers that are handed references into them.
// Nothing runs yet; that begins with Start.
std::shared_ptr<Service> NewTaskService(std::shared_ptr<pellix::database::Service> db,
                                        StoragePoolPathFunc resolve_pool_path,
                                        std::shared_ptr<StorageEncryptionManager> storage_enc_mgr,
                                        pellix::logger::LoggerPtr logger,
                                        std::shared_ptr<pkg::thumbnail::Generator> thumbnail_gen) {
  // Replaced before the first use, because the components below are all given this logger.
  if (!logger) logger = pellix::logger::Discard();
  std::shared_ptr<Service> s(new Service());
  s->impl_ = std::make_unique<Service::Impl>(pellix::clock::System());
  auto& impl = *s->impl_;
  s->store_ = std::make_shared<TaskStore>(db);
  s->volume_db_mgr_ = std::make_shared<VolumeDBManager>(logger);
  impl.console_backup = std::make_shared<ConsoleBackup>(s->store_, s->volume_db_mgr_, logger);
  s->migration_locker_ = std::make_shared<MigrationLocker>(logger);
  s->logger_ = logger;
  s->thumbnail_gen_ = std::move(thumbnail_gen);
  impl.resolve_pool_path = std::move(resolve_pool_path);
  impl.storage_enc_mgr = std::move(storage_enc_mgr);

  // The task manager keeps a pointer to the facade that owns it: no ownership there.
  std::shared_ptr<TaskServiceFacade> self(std::shared_ptr<void>(), s.get());
  // `self` has a pointer but no control block, so it does not keep the service alive, and a
  // weak_ptr made from it would count as expired at once. The manager must not use it after the
  // service is gone.
  s->manager_ = std::make_shared<TaskManager>(TaskManagerOptions{
      .store = s->store_,
      .service = self,
      .resolve_pool_path = impl.resolve_pool_path,
      .storage_enc_mgr = impl.storage_enc_mgr,
      .logger = logger,
      .console_backup = impl.console_backup,
      .user_events = impl.events,
  });
  s->manager_->RegisterBackupRunnerFactory(taskrun::NewBackupRunnerFactory());
  // The opener is kept in impl because the scheduler gets the object itself and no share in its
  // ownership; it has to live as long as the scheduler does. The retention opener further down is
  // held for the same reason.
  impl.scheduled_opener = taskrun::NewScheduledTaskOpener(*s->manager_);
  impl.scheduler = std::make_unique<taskrun::Scheduler>(*s->store_, *impl.scheduled_opener, logger);

  impl.sync_service = std::make_shared<SyncService>(*s, s->store_);
  impl.sync_manager = std::make_unique<UserSyncManager>(impl.sync_service, logger);
  impl.retention_opener = taskrun::NewRetentionTaskOpener(*s->manager_);
  impl.retention_worker = std::make_unique<taskrun::RetentionWorker>(*s->store_, *impl.retention_opener, logger);
  impl.thumbnail_cache = std::make_shared<media::ThumbnailCache>();
  impl.message_cache = std::make_shared<media::MessageContentCache>();
  impl.restores = std::make_shared<restoremgr::RestorationRequests>(restoremgr::RestorationRequestsOptions{
      .tasks = s->manager_,
      .store = s->store_,
      .logger = logger,
      .resolve_pool_path = impl.resolve_pool_path,
  });
  // Built here without a base folder of its own; SetRuntimeDir replaces it with one whose view
  // lies in the runtime folder.
  impl.fuse = std::make_shared<fuseview::FUSEManager>(fuseview::NewTaskManagerSource(*s->manager_), logger);
  impl.reconciler = std::make_unique<EncryptionReconciler>(EncryptionReconcilerOptions{
      .store = s->store_,
      .tasks = s->manager_.get(),
      .console_backup = impl.console_backup,
      .resolve_pool_path = impl.resolve_pool_path,
      .logger = logger,
  });
  return s;
}

// ---- Registration ----------------------------------------------------------------------

void Service::SetConcurrency(int item_worker, int task_backup, int task_restore) {
  // The limits double as the values for input out of range: SetConcurrency(0, 3, 9) results in 4,
  // 3 and 5.
  impl_->item_worker_concurrency = Bounded(item_worker, 4);
  impl_->task_backup_concurrency = Bounded(task_backup, 5);
  impl_->task_restore_concurrency = Bounded(task_restore, 5);
  logger_->Info("m365backup concurrency: itemWorker={} taskBackup={} taskRestore={}",
                impl_->item_worker_concurrency.load(), impl_->task_backup_concurrency.load(),
                impl_->task_restore_concurrency.load());
  // A cloud copy registered later picks the value up in RegisterCloudStorage, so the two calls may
  // come in either order.
  if (impl_->cloud) impl_->cloud->SetTaskRestoreConcurrency(impl_->task_restore_concurrency);
}

Concurrency Service::GetConcurrency() const {
  return {impl_->item_worker_concurrency.load(), impl_->task_backup_concurrency.load(),
          impl_->task_restore_concurrency.load()};
}

void Service::RegisterCreatePathFunc(CreatePathFunc fn) { manager_->RegisterCreatePathFunc(std::move(fn)); }
void Service::RegisterDeletePathFunc(DeletePathFunc fn) { manager_->RegisterDeletePathFunc(std::move(fn)); }
void Service::RegisterEventCenter(std::shared_ptr<TaskEventCenter> center) {
  manager_->RegisterEventCenter(std::move(center));
}
// The reporter goes into the shared events object that the task manager and the cloud copy were
// given, so it can be set after they were built.
void Service::RegisterEventReporter(std::shared_ptr<EventReporter> reporter) { impl_->events->Set(std::move(reporter)); }

pellix::Status Service::SetRuntimeDir(const std::filesystem::path& dir) {
  // A failure does not end the call: the folder is still recorded and the view manager still
  // replaced, and runtime_ok then makes Start leave out the mount. The caller gets the status at
  // the end.
  auto st = EnsureRuntimeDir(dir);
  impl_->runtime_dir = dir;
  impl_->runtime_ok = st.has_value();
  // Replaces the manager made at construction, so this belongs before Start, which mounts the
  // current one, and before the first Browser call, which holds on to it.
  impl_->fuse = std::make_shared<fuseview::FUSEManager>(
      fuseview::NewTaskManagerSource(*manager_), logger_,
      fuseview::FUSEOptions{.base_dir = (dir / kRuntimeViewBaseName).string()});
  return st;
}

void Service::InitStreamingManager(const std::string& transcoder_path, const std::string& probe_path) {
  // Reads the runtime folder once, so SetRuntimeDir has to come before this call for the cache to
  // lie in it; without a folder an empty path is passed.
  impl_->streaming = media::NewStreamingManager(
      transcoder_path, probe_path, logger_,
      impl_->runtime_dir.empty() ? std::string() : (impl_->runtime_dir / kRuntimeHLSCacheName).string());
}

void Service::RegisterCloudStorage(std::shared_ptr<xqs::CloudStorage> storage, CloudResyncFn resync) {
  impl_->cloud = cloudcopy::NewCloudBackupService(cloudcopy::CloudBackupOptions{
      .storage = std::move(storage),
      .resync_storage = std::move(resync),
      .store = store_,
      .task_manager = manager_,
      .events = impl_->events,
      .logger = logger_,
  });
  // A value not above 0 is not passed on, which leaves the cloud copy with the setting it was
  // built with.
  if (impl_->task_restore_concurrency > 0) impl_->cloud->SetTaskRestoreConcurrency(impl_->task_restore_concurrency);
  impl_->cloud->RegisterEventCenter(impl_->events);
}

void Service::RegisterCloudReporter(std::shared_ptr<drivecloud::Client> client,
                                    std::shared_ptr<xqsbackup::OwnerProfileLookup> owners) {
  // Without a cloud copy the reporter is dropped silently, so RegisterCloudStorage has to be
  // called first.
  if (impl_->cloud) impl_->cloud->RegisterCloudReporter(std::move(client), std::move(owners));
}
void Service::RegisterCloudAPI(std::shared_ptr<xqs::CloudAPIClient> client) { impl_->cloud_api = std::move(client); }
void Service::SetWorkaroundTenants(WorkaroundTenants tenants) { impl_->workaround_tenants = std::move(tenants); }
void Service::AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback fn) {
  impl_->restores->AddOnRestoreStatusChangedCallback(std::move(fn));
}

void Service::ReportAllTasksToCloud() {
  if (impl_->cloud) impl_->cloud->ReportAllTasks();
}

void Service::PostConsoleRestore(const std::vector<std::string>& pool_paths) {
  for (const auto& pool : pool_paths) {
    (void)impl_->console_backup->RestoreFromVolumeDB(pool);  // whether it restored anything matters not here
    manager_->ReinitOrphanTaskDirs(pool);
  }
}

// ---- Lifecycle -------------------------------------------------------------------------

void Service::Start() {
  // Held for the whole start, so a Stop or IsRunning from another thread waits until it is
  // complete and sees no half-started service.
  std::lock_guard lock(impl_->run_mu);
  if (impl_->running) {
    logger_->Warn("task service already running");
    return;
  }
  // Runs before the restore manager starts, so that what it marks as failed is left over from an
  // earlier run and not a restoration this run has begun.
  FailStaleRestorations();
  // A new context for each run, since Stop cancels the previous one and a cancelled context cannot
  // be used again.
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  impl_->ctx = ctx;
  impl_->cancel = cancel;
  // The three callbacks are in place before migrations start or resume below; otherwise one that
  // ended quickly would have nobody to report to. They hold a plain `this`, so the manager must
  // not call them once the service is gone.
  manager_->SetOnEncryptionMigrationComplete(
      [this](const std::string& task, const std::string& pool, const EncryptionMigrationTargetState& target) {
        HandleMigrationCompleted(task, pool, target);
      });
  manager_->SetOnEncryptionMigrationProgress([this](const MigrationProgressEvent& e) { HandleMigrationProgress(e); });
  manager_->SetOnEncryptionMigrationFailed([this](const std::string& task, const std::string& pool,
                                                  const EncryptionMigrationTargetState& target,
                                                  const std::string& error) {
    HandleMigrationFailed(task, pool, target, error);
  });
  logger_->Info("starting m365backup service components");
  // An empty folder means none was set, and the view manager from construction is mounted. A
  // folder that was set but refused leaves the service running without the view.
  if (impl_->runtime_dir.empty() || impl_->runtime_ok) {
    impl_->fuse->MountFUSE();
  } else {
    logger_->Warn("no FUSE mount: runtime folder {} is not usable", impl_->runtime_dir.string());
  }
  impl_->scheduler->Start();
  impl_->sync_manager->Start();
  impl_->retention_worker->Start();
  manager_->StartVolumeMigration(impl_->ctx);
  if (impl_->cloud) impl_->cloud->Start();
  // A restore manager that does not start is logged and no more; the rest of the service still
  // comes up.
  if (auto st = impl_->restores->Manager().Start(); !st) logger_->Error("failed to start restore manager: {}", st.error());
  // Comes last, when the callbacks and the components started above are ready for migrations that
  // were left pending.
  ResumeAllPendingMigrations();
  impl_->running = true;
  logger_->Info("m365backup service started successfully");
}

void Service::Stop() {
  if (!impl_) return;
  std::lock_guard lock(impl_->run_mu);
  // A service that never started returns here, which is why the destructor closes the task manager
  // itself.
  if (!impl_->running) return;
  // The view goes first, while the tasks and databases it reads from are still open.
  impl_->fuse->UnmountFUSE();
  // Cancelled before the waits below: volume migrations run on this context, and
  // WaitVolumeMigration could otherwise last as long as the migration does.
  impl_->cancel();
  impl_->scheduler->Stop();
  impl_->sync_manager->Stop();
  impl_->retention_worker->Stop();
  manager_->WaitVolumeMigration();
  if (impl_->cloud) impl_->cloud->Stop();
  impl_->restores->Manager().Close();
  manager_->Close();
  // The databases close after the workers, the restore manager and the task manager, so that none
  // of these loses a database it is still using.
  volume_db_mgr_->CloseAll();
  if (impl_->streaming) impl_->streaming->Close();
  {
    // Archives() may create the manager at any moment from another thread, so its mutex is needed
    // here besides run_mu. The order is run_mu first; Archives() takes just this one.
    std::lock_guard archives(impl_->archives_mu);
    if (impl_->archives) impl_->archives->Stop();
  }
  impl_->running = false;
}

bool Service::IsRunning() const {
  std::lock_guard lock(impl_->run_mu);
  return impl_->running;
}

void Service::FailStaleRestorations() {
  auto tasks = store_->ListTasks();
  // Start goes on after a failed listing; the stale restorations then stay as they are.
  if (!tasks) {
    logger_->Error("failed to list tasks for stale restoration cleanup: {}", tasks.error());
    return;
  }
  for (const auto& task : *tasks) {
    // An error on one task is logged, and the remaining tasks are still handled.
    if (auto st = store_->FailStaleRestorations(task.id); !st) {
      logger_->Error("failed to fail stale restorations for task {}: {}", tvorm::ToString(task.id), st.error());
    }
  }
}

pellix::Status Service::PauseXQSForOwnerTransfer() {
  auto tasks = store_->ListTasks();
  // Unlike in the cleanup at Start, errors go back to the caller, so a transfer whose tasks could
  // not be paused does not pass for a success.
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "list tasks"));
  std::vector<Uuid> ids;
  for (const auto& task : *tasks) {
    // Tasks without cloud backup are left out, so the count in the log is that of the tasks handed
    // over for pausing.
    if (task.cloud_backup_enabled) ids.push_back(task.id);
  }
  if (auto st = xqsbackup::PauseTasks(pellix::Context::Background(), store_->GetDB(), "xqsOwnerTransfer", {}, ids);
      !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "pause XQS tasks"));
  }
  logger_->Info("paused XQS backup of {} M365 task(s) after owner transfer", ids.size());
  return pellix::Ok();
}

pellix::Result<std::vector<M365BackupTask>> Service::GetTasksByStoragePool(const pellix::Context&,
                                                                          std::string_view pool_id) {
  return store_->GetTasksByStoragePool(pool_id);
}

bool Service::IsStoragePoolLocked(std::string_view pool_id) {
  // Without an encryption manager no pool counts as locked.
  return impl_->storage_enc_mgr && !impl_->storage_enc_mgr->IsStoragePoolUnlocked(pool_id);
}

pellix::Status Service::PrepareRestoreLogDir(const std::filesystem::path& service_dir) {
  return impl_->restores->Manager().OnStoragePoolReady(service_dir);
}

pellix::Status Service::CancelTaskRestorations(const pellix::Context& ctx, const Uuid& task_id) {
  return impl_->restores->Manager().CancelRestorationsByTask(ctx, task_id);
}

// ---- Components ------------------------------------------------------------------------

std::shared_ptr<cloudcopy::CloudBackupService> Service::CloudService() const { return impl_->cloud; }
// Null until RegisterCloudAPI is called.
std::shared_ptr<xqs::CloudAPIClient> Service::CloudAPI() const { return impl_->cloud_api; }

std::shared_ptr<browse::Browser> Service::Browser() const {
  // Built once, at the first call, from what is registered at that moment. A cloud copy, cloud API
  // client, streaming manager or runtime folder set afterwards does not reach the browser, so
  // registration has to be finished before anyone asks for it. A missing cloud copy or API client
  // is passed on as null.
  std::call_once(impl_->browser_once, [this] {
    impl_->browser = std::make_shared<browse::Browser>(browse::BrowserOptions{
        .store = store_,
        .db = store_->GetDB(),
        .tasks = manager_,
        .thumbnails = thumbnail_gen_,
        .thumbnail_cache = media::forbrowse::Thumbnails(impl_->thumbnail_cache),
        .message_cache = media::forbrowse::Messages(impl_->message_cache),
        .streams = media::forbrowse::Streams(impl_->streaming),
        .view = media::forbrowse::View(impl_->fuse),
        .cloud = impl_->cloud ? std::make_shared<CloudSnapshots>(impl_->cloud) : nullptr,
        .subscription = impl_->cloud_api ? std::make_shared<Subscription>(impl_->cloud_api) : nullptr,
        .logger = logger_,
    });
  });
  return impl_->browser;
}

std::shared_ptr<restoremgr::RestorationRequests> Service::Restores() const { return impl_->restores; }

std::shared_ptr<browse::ArchiveManager> Service::Archives() const {
  // The mutex lets two first callers share one manager and start it once, and it keeps Stop from
  // looking at a manager that is half set up.
  std::lock_guard lock(impl_->archives_mu);
  if (!impl_->archives) {
    impl_->archives = browse::NewArchiveManager({.logger = logger_});
    impl_->archives->Start();
  }
  return impl_->archives;
}

// Null until InitStreamingManager is called.
std::shared_ptr<media::StreamingManager> Service::Streaming() const { return impl_->streaming; }
std::shared_ptr<media::ThumbnailCache> Service::Thumbnails() const { return impl_->thumbnail_cache; }
std::shared_ptr<media::MessageContentCache> Service::MessageContents() const { return impl_->message_cache; }
std::shared_ptr<fuseview::FUSEManager> Service::FUSE() const { return impl_->fuse; }

// ---- TaskServiceFacade -----------------------------------------------------------------

pellix::Status Service::AcquireMigrationSlot(const pellix::Context& ctx, std::string_view, std::string_view task_id) {
  // The unnamed string is ignored: slots are taken and released by task id alone.
  return migration_locker_->AcquireMigrationSlotBlocking(task_id, ctx);
}
void Service::ReleaseMigrationSlot(std::string_view, std::string_view task_id) {
  migration_locker_->ReleaseMigrationSlot(task_id);
}
void Service::ReleaseMigrationSlotOfClosedTask(std::string_view task_id) {
  migration_locker_->ReleaseIfHeldBy(task_id);
}
// Null while no cloud storage is registered, so the caller has to test it.
std::shared_ptr<TaskCloudCopy> Service::CloudCopy() { return impl_->cloud; }
// Read afresh at each call, so a later SetConcurrency counts from the next time somebody asks.
int Service::ItemWorkerConcurrency() { return impl_->item_worker_concurrency; }
int Service::TaskBackupConcurrency() { return impl_->task_backup_concurrency; }

}  // namespace tavix::m365backup::service
