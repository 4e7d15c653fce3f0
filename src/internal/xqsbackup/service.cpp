// Building the cloud backup service from its options, its getters and probes, and its
// shutdown.
#include "internal/xqsbackup/service.h"

#include <fmt/format.h>

#include "internal/xqsbackup/restore_worker_walk.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

// The run store as the writer's store of a task's stored bytes.
class RunsUsageStore final : public StorageUsageStore {
 public:
  explicit RunsUsageStore(std::shared_ptr<TaskRunsStore> runs) : runs_(std::move(runs)) {}
  // Passes the empty optional through as it is, so an unknown usage stays distinct from a usage of
  // zero bytes.
  pellix::Result<std::optional<std::int64_t>> StorageUsage(const pellix::Context& ctx, const Uuid& task_id) override {
    return runs_->StorageUsage(ctx, task_id);
  }
  pellix::Status SetStorageUsage(const pellix::Context& ctx, const Uuid& task_id, std::int64_t bytes) override {
    return runs_->SetStorageUsage(ctx, task_id, bytes);
  }

 private:
  std::shared_ptr<TaskRunsStore> runs_;
};

// The shared drives' write-once settings as the browse side reads them.
class StoreWormLookup final : public DriveWormLookup {
 public:
  explicit StoreWormLookup(std::shared_ptr<DriveLookupStore> store) : store_(std::move(store)) {}
  pellix::Result<std::map<Uuid, model::WormDriveConfig>> LookupDriveWorm(const pellix::Context& ctx,
                                                                         const std::vector<Uuid>& ids) override {
    return store_->LookupDriveWorm(ctx, ids);
  }

 private:
  std::shared_ptr<DriveLookupStore> store_;
};

// Which of the drives are write-once drives, from the shared drives' settings.
class StoreWormDrives final : public WormLookup {
 public:
  explicit StoreWormDrives(std::shared_ptr<DriveLookupStore> store) : store_(std::move(store)) {}
  // Answers with the write-once drives alone, each mapped to true: a drive without settings is
  // absent, so callers must read a missing id as false.
  pellix::Result<std::map<std::string, bool>> WormDrives(const std::vector<std::string>& ids) override {
    std::vector<Uuid> parsed;
    for (const auto& id : ids) {
      // An id that does not parse as a UUID is dropped without an error and ends up absent from
      // the result, like a drive without settings.
      if (auto u = tvorm::ParseUuid(id)) parsed.push_back(*u);
    }
    // The interface hands over no context, so the lookup runs on the background one and is not
    // tied to a caller's cancellation.
    PX_ASSIGN_OR_RETURN(auto configs, store_->LookupDriveWorm(pellix::Context::Background(), parsed));
    std::map<std::string, bool> out;
    // Having a settings entry is what counts; its content is not looked at.
    for (const auto& [id, cfg] : configs) out[tvorm::ToString(id)] = true;
    return out;
  }

 private:
  std::shared_ptr<DriveLookupStore> store_;
};

}  // namespace

// The logger is taken from cfg_ because the parameter has been moved from by then. This relies on
// cfg_ being declared before logger_ in the class.
Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)), logger_(cfg_.logger), built_at_(tvorm::Now()) {}

// An earlier explicit Shutdown makes this one a no-op.
Service::~Service() { Shutdown(); }

pellix::Result<std::shared_ptr<Service>> Service::New(ServiceConfig cfg) {
  // Checked ahead of the general validation, so that missing cloud storage is reported with its
  // own error.
  if (!cfg.cloud) return pellix::Fail(kErrCloudStorageNotConfigured);
  PX_TRY(cfg.Check());
  // From here on an early return destroys a partly built service, whose destructor runs Shutdown;
  // that is why Shutdown tests its parts for null.
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  // cfg has been moved from; the settings must be read through the service's copy.
  const ServiceConfig& c = s->cfg_;

  s->runs_store_ = std::make_shared<TaskRunsStore>(c.db);
  s->restore_store_ = std::make_shared<RestoreStore>(c.db);
  s->shared_drive_lookup_ = std::make_shared<DriveLookupStore>(c.db);
  // The parts below are given this wrapper and not c.cloud, and Shutdown later stops the wrapper
  // itself.
  s->cloud_ = NewClassifyingStorage(c.cloud, c.subscription);

  // Without drives there is no resolver, and with it no restore manager, retention worker, writer
  // or config syncer; browsing, deletion and, given pools, archives are still built.
  if (c.drives) {
    auto resolver = DrivesResolver::New(c.drives, c.user_names);
    if (!resolver) return pellix::Fail(pellix::Wrap(std::move(resolver).error(), "xqsbackup: service: drive resolver"));
    s->resolver_ = *resolver;
  }
  auto browse = BrowseService::New(s->cloud_, BrowseConfig{}, s->logger_,
                                   s->resolver_ ? std::make_shared<ResolverDriveLookup>(s->resolver_) : nullptr,
                                   std::make_shared<StoreWormLookup>(s->shared_drive_lookup_), c.user_names);
  if (!browse) return pellix::Fail(pellix::Wrap(std::move(browse).error(), "xqsbackup: service: browse"));
  s->browse_ = *browse;

  // The registry is shared by the delete service and the writer, so both see the same cycles; it
  // must exist before either.
  s->cycles_ = std::make_shared<CycleRegistry>();
  s->locks_ = std::make_shared<TaskLocks>();

  // Filled once the writer exists, before any restoration can start.
  auto writer_slot = std::make_shared<std::weak_ptr<BackupWriter>>();
  if (s->resolver_) {
    RestoreManagerConfig rc;
    rc.logger = s->logger_;
    rc.max_concurrent_restorations = c.max_concurrent_restorations;
    rc.notifier = c.restore_notifier;
    rc.event_center = c.event_center;
    rc.file_activities = c.file_activities;
    rc.user_names = c.user_names;
    rc.resolver = s->resolver_;
    rc.drive_access = DriveWriteCheckerOf(s->resolver_);
    rc.error_log_dir = c.error_log_dir;
    rc.file_pool_workers = c.file_pool_workers;
    rc.worm_lookup = std::make_shared<StoreWormDrives>(s->shared_drive_lookup_);
    // The writer is built after the restore manager: looked up when a restoration ends.
    // The callback holds the writer alone, never the service: a restore worker must not
    // end up running the service's teardown, which waits for that very worker.
    rc.on_finished = [writer = writer_slot](const pellix::Context& ctx, const Uuid& task_id) {
      if (auto w = writer->lock()) w->SweepAfterRestore(ctx, task_id);
    };
    rc.acl_rebaser = c.acl_rebaser;
    rc.walk = WorkerWalkFactory({});
    // rc is moved away here, so its fields have to be set above this point.
    auto restore = RestoreManager::New(s->cloud_, s->browse_, RestorationStoreOf(s->restore_store_), std::move(rc));
    if (!restore) return pellix::Fail(pellix::Wrap(std::move(restore).error(), "xqsbackup: service: restore"));
    s->restore_ = *restore;
  }

  // Built between the two resolver blocks: it needs the restore manager, and the writer and the
  // syncer need it as their delete probe. Without drives, restore_ is null here.
  auto deletes = DeleteService::New(s->cloud_, WipeRunsOf(s->runs_store_), s->logger_, c.delete_notifier, s->restore_,
                                    s->cycles_, s->browse_, DeleteReporterOf(c.cloud_reporter));
  if (!deletes) return pellix::Fail(pellix::Wrap(std::move(deletes).error(), "xqsbackup: service: delete"));
  s->deletes_ = *deletes;

  if (s->resolver_) {
    s->retention_ = std::make_shared<RetentionWorker>(s->cloud_, s->browse_, s->restore_, s->logger_,
                                                      RetentionConfig{.reach_concurrency = 8});
    WriterConfig wc;
    wc.logger = s->logger_;
    wc.retention_policy = c.retention_policy;
    wc.subscription = c.subscription;
    wc.error_log_dir = c.error_log_dir;
    wc.retention = s->retention_;
    wc.browse_cache = s->browse_;
    wc.cycle_registry = s->cycles_;
    wc.delete_probe = s->deletes_;
    wc.blob_pool_workers = c.blob_pool_workers;
    wc.tree_pool_workers = c.tree_pool_workers;
    wc.locks = s->locks_;
    wc.cloud_reporter = c.cloud_reporter;
    wc.usage = c.usage;
    wc.storage_usage = std::make_shared<RunsUsageStore>(s->runs_store_);
    auto writer = BackupWriter::New(s->cloud_, s->resolver_, std::move(wc));
    if (!writer) return pellix::Fail(pellix::Wrap(std::move(writer).error(), "xqsbackup: service: writer"));
    // Until the slot is filled on the next line, the restore manager's on_finished finds no writer
    // and skips its sweep.
    s->writer_ = *writer;
    *writer_slot = s->writer_;
    // Set after construction because the writer needs the delete service first. The pointer is
    // weak since the writer was handed deletes_: a strong one back could keep both alive for good.
    s->deletes_->remove_task_config = [w = std::weak_ptr<BackupWriter>(s->writer_)](const pellix::Context& ctx,
                                                                                   const Uuid& task_id) {
      auto writer = w.lock();
      // With the writer gone there is no one left to remove the config, and the wipe carries on as
      // if it had succeeded.
      if (!writer) return pellix::Ok();
      return writer->DeleteTaskConfig(ctx, task_id);
    };

    ConfigSyncDeps deps = ConfigSyncThrough(s->writer_);
    deps.logger = s->logger_;
    deps.tasks = SyncTasksOf(c.db);
    deps.preflight = c.subscription;
    deps.delete_probe = s->deletes_;
    deps.owner_lookup = c.owner_lookup;
    s->config_syncer_ = std::make_shared<TaskConfigSyncer>(std::move(deps));
    // Weak for the same reason: the syncer was given the delete service as its probe.
    s->deletes_->sync_config = [w = std::weak_ptr<TaskConfigSyncer>(s->config_syncer_)](const Uuid& task_id) {
      if (auto syncer = w.lock()) syncer->Sync(task_id);
    };
  }
  // Depends on the pools alone, so archives work in a service without drives.
  if (c.pools) {
    auto archive = ArchiveManager::New(c.pools, s->browse_, ArchiveConfig{.logger = s->logger_, .notifier = c.archive_notifier, .workers = c.archive_workers});
    if (!archive) return pellix::Fail(pellix::Wrap(std::move(archive).error(), "xqsbackup: service: archive"));
    s->archive_ = *archive;
  }
  s->cycles_->SetLogger(s->logger_);
  s->locks_->SetLogger(s->logger_);
  return s;
}

// Runs once; a second caller arriving meanwhile waits in call_once until the first has finished.
void Service::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      // The flag goes up before any part is stopped, and the lock is released before the shutdowns
      // below, which may take long.
      std::lock_guard lock(life_mu_);
      shut_down_ = true;
    }
    if (archive_) archive_->Shutdown();
    // The wipe's shutdown ends the retry sweeper and the reaper with it.
    if (deletes_) deletes_->Shutdown();
    if (restore_) restore_->Shutdown();
    reaper_.Stop();
    if (config_syncer_) config_syncer_->Stop();
    // Stopped after the parts that use the store. cloud_ is held by its interface, hence the cast;
    // it yields null, and is skipped, when a failed New left cloud_ unset.
    if (auto* classifying = dynamic_cast<ClassifyingStorage*>(cloud_.get())) classifying->Shutdown();
    if (logger_) logger_->Info("xqsbackup service stopped");
  });
}

// The callback may outlive the service: it holds the archive manager weakly and does nothing once
// that is gone or if none was built.
std::function<void()> Service::OnStoragePoolReady() {
  return [weak = std::weak_ptr<ArchiveManager>(archive_)] {
    if (auto archive = weak.lock()) archive->RequestOrphanReap();
  };
}

pellix::Result<bool> Service::HasCloudSpaceData(const pellix::Context& ctx) {
  if (!cloud_) return pellix::Fail(kErrCloudStorageNotConfigured);
  // Listing with the delimiter yields one prefix per folder under the tasks prefix, so a single
  // one is enough for true, whether or not it holds anything restorable.
  PX_ASSIGN_OR_RETURN(auto names, cloud_->ListCommonPrefixes(ctx, kTasksPrefix, "/"));
  return !names.empty();
}

pellix::Result<bool> Service::HasOrphanedCloudData(const pellix::Context& ctx) {
  return browse_->HasAnyRestorableData(ctx);
}

std::optional<std::int64_t> Service::LiveStorageUsage(const Uuid& task_id) const {
  // Empty means that there is no writer, as in a service without drives, and is not the same as
  // zero bytes.
  if (!writer_) return std::nullopt;
  return writer_->LiveStorageUsage(task_id);
}

pellix::Result<std::string> Service::ActiveRestoreStatus(const pellix::Context& ctx, const Uuid& task_id) {
  if (!restore_store_) return std::string();
  return restore_store_->ActiveRestoreStatusForTask(ctx, task_id);
}

// A missing service is reported like missing cloud storage, so callers have one error to handle
// for both.
pellix::Result<bool> HasCloudSpaceData(Service* service, const pellix::Context& ctx) {
  if (!service) return pellix::Fail(kErrCloudStorageNotConfigured);
  return service->HasCloudSpaceData(ctx);
}

void KickEmptyTaskReap(Service* service) {
  if (service) service->KickEmptyTaskReap();
}

}  // namespace tavix::xqsbackup
