// The cloud backup service: the one object through which the rest of the daemon reaches
// cloud backup. It builds and owns the writer, the retention worker, the wipe (delete
// service), the configuration sync, the stores, the task locks, the browse side and the
// restore and archive managers, and
// keeps the cycle registry (the backup cycles and post-restore sweeps running now). After
// a restart its recovery closes the cloud runs left "pending" as failed, marks the
// restorations left in flight as failed, resumes unfinished wipes and starts the
// empty-task reaper, which wipes the cloud data of deleted tasks that hold no restorable
// version. Every operation is safe from any thread; a missing service (null pointer)
// answers through the free functions at the bottom as "not configured" / empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/xqsbackup/archive.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/configsync.h"
#include "internal/xqsbackup/locks.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/restore_manager.h"
#include "internal/xqsbackup/retention.h"
#include "internal/xqsbackup/stores.h"
#include "internal/xqsbackup/wipe.h"
#include "internal/xqsbackup/writer_run.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {


// The backup cycles and post-restore sweeps running now, per task (a sweep registers the
// nil snapshot id). A task is listed only while it has at least one.
class CycleRegistry final : public CycleTracker, public WriterActivityProbe {
 public:
  void Begin(const Uuid& task_id, const Uuid& snapshot_id) override;
  void End(const Uuid& task_id, const Uuid& snapshot_id) override;
  [[nodiscard]] bool IsActive(const Uuid& task_id, const Uuid& snapshot_id) const;
  bool HasActiveForTask(const Uuid& task_id) override;
  void SetLogger(pellix::logger::LoggerPtr logger) { logger_.store(std::move(logger)); }

 private:
  mutable std::shared_mutex mu_;
  std::map<Uuid, std::set<Uuid>> active_;
  std::atomic<std::shared_ptr<pellix::logger::Logger>> logger_;
};

// Required: cloud, db and logger (Check, in New: a missing cloud storage is
// kErrCloudStorageNotConfigured); the others say what their absence means.
struct ServiceConfig {
  std::shared_ptr<xqs::CloudStorage> cloud;
  std::shared_ptr<pellix::database::Service> db;
  // The drive facade; without it there is no writer, restore manager, retention worker or
  // configuration sync.
  std::shared_ptr<DriveSource> drives;
  // The storage pools; without them there is no archive manager.
  std::shared_ptr<PoolLister> pools;
  std::shared_ptr<UserDisplayNameLookup> user_names;
  pellix::logger::LoggerPtr logger;  // required (topic "xqsbackup")
  // Present only with the cloud storage API client.
  std::shared_ptr<SubscriptionPreflight> subscription;
  std::shared_ptr<RetentionPolicySource> retention_policy;
  std::shared_ptr<UsageSource> usage;
  std::shared_ptr<drivecloud::Client> cloud_reporter;
  std::shared_ptr<ArchiveNotifier> archive_notifier;
  std::shared_ptr<DeleteNotifier> delete_notifier;
  std::shared_ptr<RestoreNotifier> restore_notifier;
  std::shared_ptr<EventReporter> event_center;
  std::shared_ptr<ActivityReporter> file_activities;
  std::shared_ptr<AclRebaser> acl_rebaser;
  std::shared_ptr<OwnerProfileLookup> owner_lookup;
  std::string error_log_dir;  // "remoteBackup" "syncTaskWorker.exportLogDir"
  int blob_pool_workers = 0;  // 0: the writer's default
  int tree_pool_workers = 0;
  // The restore side ("xqsBackup" "filePoolWorkers", "maxConcurrentRestorations").
  int file_pool_workers = 0;            // 0: the restore side's default
  int max_concurrent_restorations = 0;
  int archive_workers = 0;  // archives built at once; 0: 2
  // The first and longest wait of the empty-task reaper after a pass that wants a retry
  // (5 minutes and 1 hour unless a test asks otherwise).
  std::chrono::nanoseconds reap_first_retry = std::chrono::minutes(5);
  std::chrono::nanoseconds reap_max_retry = std::chrono::hours(1);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("xqsbackup::ServiceConfig", {PX_MEMBER(cloud), PX_MEMBER(db), PX_MEMBER(logger)});
  }
};

// What recovery reads and writes of the runs (the run store in the daemon).
class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<InFlightRun>> ListPendingXQSRuns(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status UpdateRunStatus(const pellix::Context& ctx, const Uuid& run_id,
                                                       const std::string& status,
                                                       const std::vector<std::string>& error_codes,
                                                       model::Time finished_at) = 0;
};
// Reports a task's last run to the drive-cloud service.
using RecoveryReport = std::function<void(const pellix::Context&, const LastRun&, const Uuid& task_id)>;

// Closes the cloud runs a restart cut short: each "pending" run, under its task's lock
// (when `locks` is given), becomes "failed" with the current time and no error codes, and
// is reported when `report` is set. A run that cannot be locked or updated stays pending.
// A task whose lock stays busy (a cycle of this process runs it) is given up after
// `lock_wait`, so one long backup does not hold back the rest of the recovery.
inline constexpr LockBackoff kRecoveryLockWait{.delay = std::chrono::seconds(1), .max_attempts = 30};
[[nodiscard]] pellix::Status RecoverInFlightTasks(const pellix::Context& ctx, RecoveryStore* store,
                                                  const pellix::logger::LoggerPtr& logger, TaskLocks* locks,
                                                  const RecoveryReport& report, LockBackoff lock_wait = kRecoveryLockWait);

// The waits of the empty-task reaper: after a pass that wants a retry the current wait
// (5, 10, 20, 40, then 60 minutes); after one that does not, none, and back to the first.
class ReapBackoff {
 public:
  ReapBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max) : first_(first), max_(max), next_(first) {}
  std::optional<std::chrono::nanoseconds> After(bool retry);

 private:
  std::chrono::nanoseconds first_, max_, next_;
};

class Service {
 public:
  [[nodiscard]] static pellix::Result<std::shared_ptr<Service>> New(ServiceConfig cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The parts, as built (absent ones are null).
  [[nodiscard]] std::shared_ptr<BrowseService> Browse() const { return browse_; }
  [[nodiscard]] std::shared_ptr<ArchiveManager> Archive() const { return archive_; }
  [[nodiscard]] std::shared_ptr<RestoreManager> Restore() const { return restore_; }
  [[nodiscard]] std::shared_ptr<DeleteService> Delete() const { return deletes_; }
  [[nodiscard]] std::shared_ptr<BackupWriter> Writer() const { return writer_; }
  [[nodiscard]] std::shared_ptr<DriveLookupStore> SharedDriveLookup() const { return shared_drive_lookup_; }
  [[nodiscard]] std::shared_ptr<TaskConfigSyncer> ConfigSyncer() const { return config_syncer_; }
  [[nodiscard]] std::shared_ptr<TaskRunsStore> RunsStore() const { return runs_store_; }
  [[nodiscard]] std::shared_ptr<RestoreStore> RestorationStore() const { return restore_store_; }
  [[nodiscard]] std::shared_ptr<CycleRegistry> Cycles() const { return cycles_; }
  [[nodiscard]] std::shared_ptr<TaskLocks> Locks() const { return locks_; }

  // The recovery after a restart, once for the life of the service (later calls return
  // at once). The configuration sync runs until `ctx` ends or the service shuts down.
  void Recover(const pellix::Context& ctx);
  // The pool-readiness callback: asks the archive manager to look for orphaned archive
  // files, without waiting; nothing without an archive manager.
  [[nodiscard]] std::function<void()> OnStoragePoolReady();
  // Stops the archives, the wipes, the restorations, the retry sweeper, the reaper and the configuration sync, and ends
  // running preflights; waits for their tasks. Only the first call has an effect.
  void Shutdown();

  // Whether the cloud holds any task folder.
  [[nodiscard]] pellix::Result<bool> HasCloudSpaceData(const pellix::Context& ctx);
  // Whether any task folder in the cloud holds a restorable snapshot.
  [[nodiscard]] pellix::Result<bool> HasOrphanedCloudData(const pellix::Context& ctx);
  // The writer's live stored bytes of a running task.
  [[nodiscard]] std::optional<std::int64_t> LiveStorageUsage(const Uuid& task_id) const;
  // The status of the task's queued or running restoration; empty when none.
  [[nodiscard]] pellix::Result<std::string> ActiveRestoreStatus(const pellix::Context& ctx, const Uuid& task_id);

  // Offers the reaper one wake-up without waiting.
  void KickEmptyTaskReap();
  // One pass over the deleted tasks whose cloud data was never wiped; true when at least
  // one asked for a retry.
  bool ReapEmptyDeletedTasks(const pellix::Context& ctx);
  // Passes of the reaper loop finished so far (tests and diagnostics).
  [[nodiscard]] int ReapPasses() const;
  // Blocks until `n` passes have finished or `ctx` ends; false when it ended.
  bool WaitReapPasses(const pellix::Context& ctx, int n);

 private:
  enum class ReapOutcome { kKept, kWiped, kRetry };
  explicit Service(ServiceConfig cfg);
  ReapOutcome ReapIfEmpty(const pellix::Context& ctx, const Uuid& task_id);
  // The reaper's passes on the shared timer until `parent` ends or Shutdown.
  void StartEmptyTaskReaper(const pellix::Context& parent);

  ServiceConfig cfg_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<xqs::CloudStorage> cloud_;  // the classifying wrapper
  std::shared_ptr<BrowseService> browse_;
  std::shared_ptr<ArchiveManager> archive_;
  std::shared_ptr<DeleteService> deletes_;
  std::shared_ptr<RestoreManager> restore_;
  std::shared_ptr<BackupWriter> writer_;
  std::shared_ptr<RetentionWorker> retention_;
  std::shared_ptr<DrivesResolver> resolver_;
  std::shared_ptr<TaskRunsStore> runs_store_;
  std::shared_ptr<RestoreStore> restore_store_;
  std::shared_ptr<DriveLookupStore> shared_drive_lookup_;
  std::shared_ptr<CycleRegistry> cycles_;
  std::shared_ptr<TaskLocks> locks_;
  std::shared_ptr<TaskConfigSyncer> config_syncer_;

  // When the service was built: recovery closes only the runs opened before it.
  model::Time built_at_;
  std::once_flag start_once_;
  std::once_flag shutdown_once_;
  // Guards the start of the background tasks against a Shutdown at the same time.
  std::mutex life_mu_;
  bool shut_down_ = false;

  mutable std::mutex reap_mu_;
  std::condition_variable_any reap_cv_;
  int reap_passes_ = 0;
  pellix::executor::Ticker reaper_;  // last: stopped before the members its passes use go
};

// The answers of a missing service.
[[nodiscard]] pellix::Result<bool> HasCloudSpaceData(Service* service, const pellix::Context& ctx);
void KickEmptyTaskReap(Service* service);

}  // namespace tavix::xqsbackup
