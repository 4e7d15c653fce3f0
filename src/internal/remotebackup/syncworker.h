// The rclone sync task worker: runs the rclone jobs of the runs whose remote type has no
// backend of its own (SMB servers, peer consoles, drives of this console, cloud drives
// and object stores). A run's destination is checked first; then its source folders
// become one job each, the jobs are queued as one request, and one of a fixed number of
// worker tasks runs them one after the other through the job runner. So a run has at
// most one rclone process at a time, and at most `parallel_tasks` runs transfer at once.
// The run hears "syncing" when a worker task takes its request, the runner's "stats"
// while it transfers, and "error" or "success" at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brevane/application/config.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/syncjob.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {

inline constexpr pellix::Sentinel kErrDstNotDir{"destination is not a folder", pellix::Kind::kInvalid};
// The worker was not running, or stopped before a worker task took the run's jobs.
inline constexpr pellix::Sentinel kErrWorkerStopped{"remote backup worker stopped", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrInvalidDstFs{"invalid dstFs", pellix::Kind::kInvalid};

// The sub-section "syncTaskWorker" of the section "remoteBackup". None of these has a
// value in the code; they come from the configuration file.
struct SyncTaskWorkerConfig {
  int parallel_tasks = 0;                        // below 1 counts as 1
  std::string export_log_dir;                    // one folder per run of exported job logs
  std::chrono::nanoseconds connection_timeout{};  // of each remote-control call made here
  std::string rclone_executable;
  std::string rclone_config_file;
  std::chrono::nanoseconds rclone_kill_delay{};
  std::chrono::nanoseconds stats_interval{};
};

// The sub-section as the configuration file gives it (keys "parallelTasks",
// "exportLogDir", "connectionTimeout", "rcloneExecutable", "rcloneConfigFile",
// "rcloneKillDelay", "statsInterval"; spans of time as "10s", "1m").
[[nodiscard]] SyncTaskWorkerConfig ReadSyncTaskWorkerConfig(const brevane::application::Config& section);

// The drive type of a drive path of this console.
using DriveTypeOf = std::function<pellix::Result<tvpath::DriveType>(const std::string& path)>;

// Required: rc_client (Check, when the worker is made).
struct SyncTaskWorkerOptions {
  pellix::logger::LoggerPtr log;  // the task manager's; null: discarded
  // The remote-control client (the credential-injecting adapter in the daemon).
  std::shared_ptr<pkg::rclone::RcloneClient> rc_client;
  SyncTaskWorkerConfig config;  // the section "syncTaskWorker"
  DrivePathLocked drive_locked;  // empty: the drive encryption engine's check
  DriveTypeOf drive_type;       // empty: read from the drive namespace

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::SyncTaskWorkerOptions", {PX_MEMBER(rc_client)});
  }
};

class RcloneSyncTaskWorker final : public SyncTaskWorker {
 public:
  explicit RcloneSyncTaskWorker(SyncTaskWorkerOptions options);
  ~RcloneSyncTaskWorker() override;
  RcloneSyncTaskWorker(const RcloneSyncTaskWorker&) = delete;
  RcloneSyncTaskWorker& operator=(const RcloneSyncTaskWorker&) = delete;

  // Starts the worker tasks once; a stopped worker is not started again.
  void Start() override;
  // Ends the worker tasks (jobs in progress are interrupted) and waits for them.
  void Stop() override;
  // Checks the destination and runs the jobs: one report per source folder and the
  // combination of the reports' errors (empty when every job succeeded).
  [[nodiscard]] SyncOutcome Sync(const pellix::Context& ctx, const SyncEventEmitter& em,
                                 const ExecuteSyncParameters& params) override;

  // Where a run's exported job log lies: the export-log folder, the run id, the file
  // name (kept inside the run's folder).
  [[nodiscard]] std::string LogFileFullPath(std::string_view file_name, const Uuid& run_id) const;
  [[nodiscard]] const SyncJobRunner& Runner() const { return runner_; }

  // The destination on the task's remote can take the run: its parent folder exists
  // (a missing top-level parent is created by rclone).
  [[nodiscard]] pellix::Status CheckDestination(const pellix::Context& ctx, std::string_view remote_name,
                                                std::string_view destination) const;
  // The same for a destination on a drive of this console, which must not be locked;
  // failures name the folder by `shown` (the destination itself when empty).
  [[nodiscard]] pellix::Status CheckDestinationLocal(const std::string& destination, std::string_view shown = {}) const;

 private:
  struct Request;
  [[nodiscard]] std::vector<BackendJobReport> Enqueue(const pellix::Context& ctx, std::vector<SyncRunParameters> runs,
                                                      const SyncEventEmitter& em, const ExecuteSyncParameters& params);
  // Runs the oldest waiting request, on a worker of the pool.
  void RunNext(const pellix::Context& parent);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pkg::rclone::RcloneClient> rc_;
  std::chrono::nanoseconds conn_timeout_;
  int parallel_tasks_;
  std::string log_dir_;
  SyncJobRunner runner_;
  DrivePathLocked drive_locked_;
  DriveTypeOf drive_type_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Request>> waiting_;  // requests no worker task has taken yet
  bool started_ = false;
  std::optional<std::pair<pellix::Context, pellix::CancelFunc>> parent_;
  std::unique_ptr<pellix::executor::Pool> pool_;        // from Start
  std::unique_ptr<pellix::executor::TaskGroup> tasks_;  // on pool_, ends with parent_
};

[[nodiscard]] std::shared_ptr<RcloneSyncTaskWorker> NewSyncTaskWorker(SyncTaskWorkerOptions options);

// One job per source folder: an absent folder gives an empty job; otherwise the source
// is the folder on disk and the destination "remote:destination/drive name[/folder]".
[[nodiscard]] std::vector<SyncRunParameters> GetSyncRunParameters(const ExecuteSyncParameters& params);

// The remote's name and the path of a "remote:path" text, split at the first colon.
[[nodiscard]] pellix::Result<std::pair<std::string, std::string>> ParseDestinationFs(std::string_view dst_fs);

}  // namespace tavix::remotebackup
