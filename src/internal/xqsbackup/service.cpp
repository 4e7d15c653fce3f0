// Building the cloud backup service from its options, its getters and probes, and its
// shutdown.
#include "internal/xqsbackup/service.h"

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

// The run store as the writer's store of a task's stored bytes.
class RunsUsageStore final : public StorageUsageStore {
 public:
  explicit RunsUsageStore(std::shared_ptr<TaskRunsStore> runs) : runs_(std::move(runs)) {}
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

}  // namespace

Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)), logger_(cfg_.logger) {}

Service::~Service() { Shutdown(); }

pellix::Result<std::shared_ptr<Service>> Service::New(ServiceConfig cfg) {
  if (!cfg.cloud) return pellix::Fail(kErrCloudStorageNotConfigured);
  if (!cfg.logger) return pellix::Failf("xqsbackup: service: logger must not be nil");
  if (!cfg.db) return pellix::Failf("xqsbackup: service: db must not be nil");
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  const ServiceConfig& c = s->cfg_;

  s->runs_store_ = std::make_shared<TaskRunsStore>(c.db);
  s->restore_store_ = std::make_shared<RestoreStore>(c.db);
  s->shared_drive_lookup_ = std::make_shared<DriveLookupStore>(c.db);
  s->cloud_ = NewClassifyingStorage(c.cloud, c.subscription);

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

  s->cycles_ = std::make_shared<CycleRegistry>();
  s->locks_ = std::make_shared<TaskLocks>();

  // No restore side is built yet: the wipe sees no running restoration and retention no
  // snapshot being read.
  auto deletes = DeleteService::New(s->cloud_, WipeRunsOf(s->runs_store_), s->logger_, c.delete_notifier, nullptr,
                                    s->cycles_, s->browse_, DeleteReporterOf(c.cloud_reporter));
  if (!deletes) return pellix::Fail(pellix::Wrap(std::move(deletes).error(), "xqsbackup: service: delete"));
  s->deletes_ = *deletes;

  if (s->resolver_) {
    s->retention_ = std::make_shared<RetentionWorker>(s->cloud_, s->browse_, nullptr, s->logger_,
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
    s->writer_ = *writer;
    s->deletes_->remove_task_config = [w = std::weak_ptr<BackupWriter>(s->writer_)](const pellix::Context& ctx,
                                                                                   const Uuid& task_id) {
      auto writer = w.lock();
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
    s->deletes_->sync_config = [w = std::weak_ptr<TaskConfigSyncer>(s->config_syncer_)](const Uuid& task_id) {
      if (auto syncer = w.lock()) syncer->Sync(task_id);
    };
  }
  s->cycles_->SetLogger(s->logger_);
  s->locks_->SetLogger(s->logger_);
  return s;
}

void Service::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::jthread reaper;
    {
      std::lock_guard lock(life_mu_);
      shut_down_ = true;
      reaper = std::move(reaper_);
    }
    // The wipe's shutdown ends the retry sweeper and the reaper with it.
    if (deletes_) deletes_->Shutdown();
    if (reaper.joinable()) reaper.join();
    if (config_syncer_) config_syncer_->Stop();
    if (auto* classifying = dynamic_cast<ClassifyingStorage*>(cloud_.get())) classifying->Shutdown();
    if (logger_) logger_->Info("xqsbackup service stopped");
  });
}

pellix::Result<bool> Service::HasCloudSpaceData(const pellix::Context& ctx) {
  if (!cloud_) return pellix::Fail(kErrCloudStorageNotConfigured);
  PX_ASSIGN_OR_RETURN(auto names, cloud_->ListCommonPrefixes(ctx, kTasksPrefix, "/"));
  return !names.empty();
}

pellix::Result<bool> Service::HasOrphanedCloudData(const pellix::Context& ctx) {
  return browse_->HasAnyRestorableData(ctx);
}

std::optional<std::int64_t> Service::LiveStorageUsage(const Uuid& task_id) const {
  if (!writer_) return std::nullopt;
  return writer_->LiveStorageUsage(task_id);
}

pellix::Result<std::string> Service::ActiveRestoreStatus(const pellix::Context& ctx, const Uuid& task_id) {
  if (!restore_store_) return std::string();
  return restore_store_->ActiveRestoreStatusForTask(ctx, task_id);
}

pellix::Result<bool> HasCloudSpaceData(Service* service, const pellix::Context& ctx) {
  if (!service) return pellix::Fail(kErrCloudStorageNotConfigured);
  return service->HasCloudSpaceData(ctx);
}

void KickEmptyTaskReap(Service* service) {
  if (service) service->KickEmptyTaskReap();
}

}  // namespace tavix::xqsbackup
