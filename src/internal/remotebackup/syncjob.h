// The rclone job runner: one outside `rclone` process per job, copying (or mirroring)
// one source folder of a run to its destination. It checks the source, builds the
// command line and the environment (a destination account's secrets travel only in the
// child's environment, never on its command line), reads the process's JSON log from
// its error stream while it runs, turns statistics lines into "stats" events and error
// lines into the job's errors, interrupts the process when the run is stopped or a log
// line reports a full destination, refused object-store credentials or a rate limit
// (killing it when it ignores the interrupt), keeps the job's error and warning lines in
// its export log, and fills the job's report.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/remotebackup/hooks.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/process/process.h"

namespace tavix::remotebackup {

// Whether the drive that holds a path is an encrypted drive that is locked.
using DrivePathLocked = std::function<pellix::Result<bool>(const std::string& path)>;

// Required: none (the sync worker's settings of the rclone runs, each member saying what
// its absence means).
struct SyncJobRunnerOptions {
  pellix::logger::LoggerPtr log;  // null: discarded
  std::string executable;                   // the rclone program
  std::string config;                       // the rclone configuration file of every job
  std::chrono::nanoseconds kill_delay{};    // from the interrupt to the kill
  std::chrono::nanoseconds stats_interval{};  // how often rclone writes a statistics line
  std::string log_dir;                      // the export-log folder
  DrivePathLocked drive_locked;              // empty: the drive encryption engine's check
  // The whole environment of every job besides the remote's RCLONE_ settings: HOME (empty:
  // the folder of `config`), TMPDIR and PATH (empty: the daemon's own, else "/tmp" and the
  // system's folders). Nothing else of the daemon's environment reaches rclone.
  std::string home_dir;
  std::string tmp_dir;
  std::string path;
};

class SyncJobRunner {
 public:
  explicit SyncJobRunner(SyncJobRunnerOptions options);

  // Runs job `index` of the request to its end and fills its report; `ctx` is the
  // worker's context. A job whose run or worker has already ended is not started.
  void Run(const pellix::Context& ctx, SyncJobRequest& request, std::size_t index) const;

  // kErrSrcNotFound, kErrSrcLocked or kErrSrcNotDir, or the lock check's failure.
  [[nodiscard]] pellix::Status CheckSource(const std::string& src_fs) const;
  // The process of job `index`, not started.
  [[nodiscard]] pellix::process::Command BuildCmd(const SyncJobRequest& request, std::size_t index) const;

  [[nodiscard]] const std::string& LogDir() const { return options_.log_dir; }

 private:
  SyncJobRunnerOptions options_;
};

// The message reports a full destination.
[[nodiscard]] bool IsStorageFull(std::string_view message);
// The message reports a rate limit that rclone does not wait out by itself.
[[nodiscard]] bool IsRateLimitExceeded(std::string_view message);
// The object store's refusal that the message reports, if any.
[[nodiscard]] std::optional<pellix::Error> CheckS3PermissionAndCap(std::string_view message);

// A span of time as rclone reads it: "10s", "1m0s", "1h2m3.5s", "250ms".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tavix::remotebackup
