// The cloud backup writer: one backup cycle of a task. It checks that the account may be
// written to and, for a task's first backup, has room; counts what is to be backed up;
// opens a snapshot folder; has each selected drive walked into trees and blobs; records
// each drive's outcome; finishes the snapshot with its manifest; applies the task's
// retention; records the task's stored bytes and reclaims unfinished uploads. Around
// that: the health check, the sweep after a restoration and the report of a task to the
// drive-cloud service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/locks.h"
#include "internal/xqsbackup/progress.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/walker.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrDeleteAllInFlight{"xqsbackup: writer: delete-all-data in flight for task",
                                                    pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrInsufficientStorage{"xqs: insufficient storage", pellix::Kind::kTooMany};

inline constexpr std::size_t kMaxRunWarnings = 4096;

// Collaborators of the writer; every one may be absent (the drive resolver of
// resolver.h is required).
class RetentionPolicySource {
 public:
  virtual ~RetentionPolicySource() = default;
  [[nodiscard]] virtual pellix::Result<int> KeepVersions(const pellix::Context& ctx) = 0;
};
// The retention sweep of retention.h as the writer calls it.
class RetentionSweeper {
 public:
  virtual ~RetentionSweeper() = default;
  // The bytes the task's blobs and trees occupy afterwards, or -1 when not known.
  [[nodiscard]] virtual pellix::Result<std::int64_t> Sweep(const pellix::Context& ctx, int keep,
                                                           const Uuid& task_id) = 0;
};
class CycleTracker {
 public:
  virtual ~CycleTracker() = default;
  virtual void Begin(const Uuid& task_id, const Uuid& snapshot_id) = 0;
  virtual void End(const Uuid& task_id, const Uuid& snapshot_id) = 0;
};
class DeleteActivityProbe {
 public:
  virtual ~DeleteActivityProbe() = default;
  [[nodiscard]] virtual bool IsDeletingForTask(const Uuid& task_id) = 0;
};
class UsageSource {
 public:
  virtual ~UsageSource() = default;
  [[nodiscard]] virtual pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context& ctx) = 0;
};

// Required: logger (Check, when the writer is made); the others say what their absence
// means.
struct WriterConfig {
  pellix::logger::LoggerPtr logger;
  // The cloud's number of versions to keep; null: no retention sweep after a run.
  std::shared_ptr<RetentionPolicySource> retention_policy;
  std::chrono::nanoseconds progress_every{0};  // 0: 2 seconds
  // Null (no cloud storage API client): runs and health checks skip the subscription check.
  std::shared_ptr<SubscriptionPreflight> subscription;
  std::string error_log_dir;  // empty: no error lists
  std::shared_ptr<RetentionSweeper> retention;  // null: no retention sweep
  std::shared_ptr<BrowseCacheInvalidator> browse_cache;  // null: the browse side's caches are not told
  std::shared_ptr<CycleTracker> cycle_registry;  // null: cycles are not registered for the wipe's check
  std::shared_ptr<DeleteActivityProbe> delete_probe;  // null: no task counts as being wiped
  int blob_pool_workers = 0;  // 0 or less: 4
  int tree_pool_workers = 0;  // 0 or less: 8
  std::shared_ptr<TaskLocks> locks;  // null: locking does nothing
  std::shared_ptr<drivecloud::Client> cloud_reporter;  // null (and no send_report): nothing is reported
  // A test seam: sends each report in place of cloud_reporter; empty in the daemon.
  std::function<pellix::Status(const pellix::Context&, std::string_view task_id, const drivecloud::Report&)>
      send_report;
  std::shared_ptr<UsageSource> usage;  // null: the first backup's capacity check is skipped
  std::shared_ptr<StorageUsageStore> storage_usage;  // null: the task's stored bytes are not recorded

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("xqsbackup::WriterConfig", {PX_MEMBER(logger)}); }
};

class BackupWriter final : public Writer {
 public:
  [[nodiscard]] static pellix::Result<std::shared_ptr<BackupWriter>> New(std::shared_ptr<xqs::CloudStorage> cloud,
                                                                        std::shared_ptr<DriveResolver> resolver,
                                                                        WriterConfig cfg);

  RunOutcome Run(const pellix::Context& ctx, const pellix::Context& run_ctx, const RunRequest& req) override;
  pellix::Status CheckHealth(const pellix::Context& ctx, const Uuid& task_id) override;
  void ReportToCloud(const pellix::Context& ctx, const std::string& task_config, const std::string& manifest,
                     LastRun last_run, double progress, const Uuid& task_id) override;
  // The retention sweep after a restoration of the task has ended.
  void SweepAfterRestore(const pellix::Context& ctx, const Uuid& task_id);
  // The task's configuration object: uploaded unless the stored one has the same hash,
  // then reported with `last_run`; the configuration sync holds config_mutex() around it.
  [[nodiscard]] pellix::Status SyncTaskConfig(const pellix::Context& ctx, const TaskConfig& config,
                                              std::optional<LastRun> last_run, const Uuid& task_id);
  [[nodiscard]] pellix::Status UploadTaskConfigBytes(const pellix::Context& ctx, const std::string& bytes,
                                                     const Uuid& task_id);
  // Removes the configuration object, ordered against uploads by config_mutex().
  [[nodiscard]] pellix::Status DeleteTaskConfig(const pellix::Context& ctx, const Uuid& task_id);
  std::mutex& config_mutex() { return config_mu_; }
  // The stored bytes of a running task, growing while it uploads.
  [[nodiscard]] std::optional<std::int64_t> LiveStorageUsage(const Uuid& task_id) const { return usage_book_.Live(task_id); }
  UsageBook& usage_book() { return usage_book_; }

 private:
  BackupWriter(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<DriveResolver> resolver, WriterConfig cfg);

  DriveResult RunSingleDrive(const pellix::Context& run_ctx, const Uuid& drive_id, const std::vector<std::string>& scope,
                             util::errorlog::Logger* error_log, Slots& blob, Slots& tree, ProgressTracker& tracker,
                             const Uuid& task_id);
  pellix::Status CommitDriveFinish(const pellix::Context& ctx, const DriveResult& drive, const RunRequest& req);
  pellix::Status FinalizeSnapshot(const pellix::Context& ctx, RunResult& result, int keep, const RunRequest& req);
  void PrecountAllDrives(const pellix::Context& run_ctx, const RunRequest& req, ProgressTracker& tracker);
  bool HasReporter() const { return cfg_.send_report || cfg_.cloud_reporter; }
  pellix::Status SendReport(const pellix::Context& ctx, const Uuid& task_id, const drivecloud::Report& report);
  // Reports the latest progress at once, then after 2.5, 5, 10 and every 20 seconds.
  void ReportProgress(const pellix::Context& ctx, const std::atomic<std::shared_ptr<const ProgressSnapshot>>& latest,
                      const Uuid& task_id);
  pellix::Status CheckInitialCapacity(const pellix::Context& run_ctx, std::int64_t need, const Uuid& task_id);

  std::shared_ptr<xqs::CloudStorage> cloud_;
  std::shared_ptr<DriveResolver> resolver_;
  WriterConfig cfg_;
  int blob_pool_workers_;
  int tree_pool_workers_;
  std::mutex config_mu_;
  UsageBook usage_book_;
};

// `list` with as many of `more` as fit within kMaxRunWarnings, then one truncation marker.
void AppendWarningsBounded(std::vector<SnapshotWarning>& list, const std::vector<SnapshotWarning>& more);
// Items and bytes under `root` within the scope, as the walk will see them.
std::pair<std::int64_t, std::int64_t> PrecountFiles(const pellix::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& scope);
// `ctx` while it lasts; otherwise a fresh context of 5 seconds for the final writes.
[[nodiscard]] std::pair<pellix::Context, pellix::CancelFunc> FinalizeWriteCtx(const pellix::Context& ctx);

}  // namespace tavix::xqsbackup
