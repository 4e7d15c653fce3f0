// The private state of the backup service facade, shared by its source files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/browse/archive_manager.h"
#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pkg/protect/m365backup/fuseview/fuseview.h"
#include "pkg/protect/m365backup/media/caches.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/m365backup/restoremgr/requests.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/encryption_reconcile.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"
#include "pkg/protect/m365backup/taskrun/retention_worker.h"
#include "pkg/protect/m365backup/taskrun/scheduler.h"
#include "pkg/protect/m365backup/usersync/usersync.h"
#include "pkg/protect/m365backup/volumedb.h"

namespace tavix::m365backup::service {

// The user synchronisation's view of the facade.
class SyncService final : public UserSyncService {
 public:
  explicit SyncService(Service& svc, std::shared_ptr<TaskStore> store)
      : svc_(svc), store_(std::make_unique<UserSyncStoreOf<TaskStore>>(std::move(store))) {}
  UserSyncStore& Store() override { return *store_; }
  pellix::Result<msgraph::Client> GetGraphClient(const pellix::Context& ctx, std::string_view tenant_id) override;
  void ForgetGraphClient(std::string_view tenant_id) override { svc_.ForgetGraphClient(tenant_id); }

 private:
  Service& svc_;
  std::unique_ptr<UserSyncStore> store_;
};

// The reporter the task manager and the cloud copy are built with; the daemon's arrives
// later, by RegisterEventReporter.
class ForwardingReporter final : public EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message> message) override {
    std::shared_ptr<EventReporter> target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    if (target) target->Report(std::move(message));
  }
  void Set(std::shared_ptr<EventReporter> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<EventReporter> target_;
};

struct Service::Impl {
  explicit Impl(pellix::clock::Clock& clock);

  StoragePoolPathFunc resolve_pool_path;
  std::shared_ptr<StorageEncryptionManager> storage_enc_mgr;
  std::shared_ptr<ConsoleBackup> console_backup;
  // Tenant id to its Graph client; entries only leave by eviction or on purpose.
  pellix::cache::ExpiringLRU<GraphClientRef> graph_clients;

  std::shared_ptr<SyncService> sync_service;
  std::unique_ptr<UserSyncManager> sync_manager;
  std::unique_ptr<taskrun::ScheduledTaskOpener> scheduled_opener;
  std::unique_ptr<taskrun::Scheduler> scheduler;
  std::unique_ptr<taskrun::RetentionTaskOpener> retention_opener;
  std::unique_ptr<taskrun::RetentionWorker> retention_worker;
  std::unique_ptr<EncryptionReconciler> reconciler;

  std::shared_ptr<media::ThumbnailCache> thumbnail_cache;
  std::shared_ptr<media::MessageContentCache> message_cache;
  std::shared_ptr<restoremgr::RestorationRequests> restores;
  std::shared_ptr<fuseview::FUSEManager> fuse;
  std::filesystem::path runtime_dir;                         // after SetRuntimeDir
  bool runtime_ok = false;                                   // the runtime folder passed its check
  std::shared_ptr<media::StreamingManager> streaming;        // after InitStreamingManager
  std::shared_ptr<cloudcopy::CloudBackupService> cloud;      // after RegisterCloudStorage
  std::shared_ptr<ForwardingReporter> events = std::make_shared<ForwardingReporter>();

  // Built on first use, once every registration is in.
  std::once_flag browser_once;
  std::shared_ptr<browse::Browser> browser;
  std::mutex archives_mu;
  std::shared_ptr<browse::ArchiveManager> archives;

  std::atomic<int> item_worker_concurrency{4};
  std::atomic<int> task_backup_concurrency{5};
  std::atomic<int> task_restore_concurrency{5};

  WorkaroundTenants workaround_tenants;
  std::shared_ptr<xqs::CloudAPIClient> cloud_api;

  // The three migration callbacks: the API object installs them after Start.
  std::mutex callbacks_mu;
  EncryptionMigrationProgressCallback on_progress;
  EncryptionMigrationFailedCallback on_failed;
  EncryptionMigrationCompleteCallback on_completed;

  std::mutex run_mu;  // Start and Stop
  bool running = false;
  pellix::Context ctx = pellix::Context::Background();
  pellix::CancelFunc cancel;

  // The context of the encryption batches' waits, ended only when the service goes.
  pellix::Context lifetime = pellix::Context::Background();
  pellix::CancelFunc end_lifetime;
  // The background tasks of the encryption batches; joined by the destructor.
  pellix::thread::Reaper batches;
};

// The days of the cache's entries: they never expire by age.
inline constexpr auto kGraphClientLifetime = std::chrono::hours(24 * 365 * 100);
inline constexpr std::size_t kGraphClientCacheSize = 32;

}  // namespace tavix::m365backup::service
