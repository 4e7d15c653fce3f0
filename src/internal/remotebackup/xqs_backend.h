// The run backend of tasks to the cloud storage ("xqs"): a run is one cycle of the cloud
// backup writer over the drives (or folders inside them) the task's source folders name.
// The backend resolves the folders to drives, allocates the run's version number and
// snapshot id, relays the writer's progress as run statistics, turns the writer's result
// into one job report per source folder and one run error, and, once the executor has
// recorded the outcome, has the writer report it to the drive-cloud service. A stop of
// the daemon (`Shutdown`) cancels the runs in the writer; they end with "run interrupted"
// and stay "in-progress" for the next start to resume.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/remotebackup/hooks.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/logger/logger.h"

namespace tavix::remotebackup {

// One source folder of a task, resolved.
struct SourceDriveRef {
  Uuid drive_id{};
  std::string sub_path;  // empty: the whole drive; else beginning with "/"
  bool found = false;
  bool operator==(const SourceDriveRef&) const = default;
};

class XQSBackend final : public ExecuteFullSyncHook,
                         public ExecuteHealthCheckHook,
                         public ExecuteConfigSyncHook,
                         public ExecuteRunFinishedHook {
 public:
  // The logger (topic "xqsbackup-writer"), the writer and the allocator are required; the
  // lookup and the syncer may be null.
  [[nodiscard]] static pellix::Result<std::shared_ptr<XQSBackend>> New(pellix::logger::LoggerPtr log,
                                                                       std::shared_ptr<xqsbackup::Writer> writer,
                                                                       std::shared_ptr<xqsbackup::VersionIDAllocator> allocator,
                                                                       std::shared_ptr<xqsbackup::SharedDriveLookup> lookup,
                                                                       std::shared_ptr<xqsbackup::ConfigSyncer> syncer);
  ~XQSBackend() override;

  // Cancels the runs in the writer; later runs fail at once with "run interrupted".
  void Shutdown();

  SyncOutcome FullSync(const pellix::Context& caller_ctx, const pellix::Context& run_ctx, RemoteBackupTask task,
                       const RemoteBackupTaskRun& run, const SyncEventEmitter& events) override;
  pellix::Status CheckHealth(const pellix::Context& ctx, const RemoteBackupTask& task) override;
  void SyncConfig(const Uuid& task_id) override;
  void RunFinished(const pellix::Context& ctx, const RemoteBackupTask& task, const RemoteBackupTaskRun& run) override;

  // The drives of the task's found source folders, each once, in first-seen order.
  [[nodiscard]] std::vector<Uuid> SelectedDrives(const pellix::Context& ctx, const RemoteBackupTask& task);

  // One resolved entry per source folder, in order (exposed for tests).
  [[nodiscard]] std::vector<SourceDriveRef> ResolveSourceDrives(const pellix::Context& ctx, const RemoteBackupTask& task);

 private:
  XQSBackend(pellix::logger::LoggerPtr log, std::shared_ptr<xqsbackup::Writer> writer,
             std::shared_ptr<xqsbackup::VersionIDAllocator> allocator, std::shared_ptr<xqsbackup::SharedDriveLookup> lookup,
             std::shared_ptr<xqsbackup::ConfigSyncer> syncer);
  SourceDriveRef ParseSourceDir(const pellix::Context& ctx, const std::string& dir, const Uuid& owner);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<xqsbackup::Writer> writer_;
  std::shared_ptr<xqsbackup::VersionIDAllocator> allocator_;
  std::shared_ptr<xqsbackup::SharedDriveLookup> lookup_;
  std::shared_ptr<xqsbackup::ConfigSyncer> syncer_;
  std::mutex pending_mu_;
  std::map<Uuid, xqsbackup::CloudReport> pending_reports_;  // by run id; guarded by pending_mu_
  // Cancelled by Shutdown.
  std::pair<pellix::Context, pellix::CancelFunc> shutdown_ = pellix::WithCancel(pellix::Context::Background());
};

// The folders inside each drive that a run backs up: for every drive with folders that is
// not also selected whole, its folders once each in first-seen order; none when no drive
// is restricted.
[[nodiscard]] std::optional<std::map<Uuid, std::vector<std::string>>> DriveSubPaths(const std::vector<SourceDriveRef>& refs);

// One job report per source folder from the writer's result (which may be absent).
[[nodiscard]] std::vector<BackendJobReport> BuildSourceReports(const std::vector<SourceDriveRef>& refs,
                                                               const xqsbackup::RunResult* result);

// The engine's error for a failed cycle, from its drives' failures.
[[nodiscard]] pellix::Error TranslateCycleFailure(const xqsbackup::RunResult& result);

}  // namespace tavix::remotebackup
