// What the remote backup engine uses of the cloud backup writer: one backup cycle of a
// task into the cloud storage (drives or folders inside them, as a new snapshot with its
// version number), its progress, its per-drive outcome and the report of the run for the
// drive-cloud service; the health check of the subscription; the push of a task's
// configuration; and the lookups of drives by owner and by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/xqsbackup/layout.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

using model::Uuid;

// Per-drive failures of a cycle.
inline constexpr pellix::Sentinel kDriveNotFound{"xqsbackup: drive not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kDriveLocked{"xqsbackup: drive is locked", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kDriveNFSIsolated{"xqsbackup: drive is NFS-isolated", pellix::Kind::kConflict};
// The console has no cloud storage (no subscription, or no cloud backup service).
inline constexpr pellix::Sentinel kErrCloudStorageNotConfigured{"xqsbackup: cloud storage not configured"};

// Statuses of a cycle and of each of its drives.
inline constexpr std::string_view kStatusSuccessful = "successful";
inline constexpr std::string_view kStatusPartiallySuccessful = "partiallySuccessful";
inline constexpr std::string_view kStatusFailed = "failed";

struct ProgressSnapshot {
  std::int64_t bytes = 0;
  std::int64_t items = 0;
  std::int64_t total = 0;
  double speed = 0;     // bytes per second
  double progress = 0;  // fraction, 0 to 1
  std::chrono::nanoseconds eta{};
  std::string current_item;
};

struct RunRequest {
  Uuid task_id{};
  std::string task_name;
  std::string schedule;
  std::vector<Uuid> drive_ids;
  // Folders inside a drive (each beginning with "/"); a drive without entry is backed up
  // whole.
  std::optional<std::map<Uuid, std::vector<std::string>>> drive_sub_paths;
  std::string triggered_by;
  Uuid snapshot_id{};
  std::uint64_t version_id = 0;
  Uuid task_run_id{};
  bool has_missing_sources = false;
  std::function<void(const ProgressSnapshot&)> on_progress;
  double progress_floor = 0;  // fraction already done by an earlier attempt of the run
};

struct DriveResult {
  Uuid drive_id{};
  std::string status;
  // The resolve error, a terminal cloud error of the walk, or kErrDriveNotReached.
  std::optional<pellix::Error> resolve_err;
  std::string drive_name;
  std::string drive_type;
  Uuid owner_user_id{};
  std::uint32_t drive_root_uid = 0;
  std::uint32_t drive_root_gid = 0;
  std::string root_tree_sha;
  std::string reach_sha;
  std::string reach_body;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::int64_t failed_count = 0;
  std::vector<FailedItem> failed_sample;
  std::vector<SnapshotWarning> warnings;
};

// The run as the drive-cloud service records it.
struct LastRun {
  std::string status;
  model::Time finished_at = model::kZeroTime;  // zero while unknown
  std::vector<std::string> error_codes;
  std::optional<std::int64_t> storage_usage;
};
struct CloudReport {
  std::string task_config;               // raw JSON
  std::string latest_snapshot_manifest;  // raw JSON
  LastRun last_run;
  double progress = 0;
};

struct RunResult {
  std::string task_status;
  std::vector<DriveResult> drives;
  std::vector<pellix::Error> err;  // failures that did not end the cycle
  CloudReport cloud_report;
  std::string error_list_path;
  Uuid snapshot_id{};
  std::uint64_t version_id = 0;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  int drive_success = 0;
  int drive_failed = 0;
  int drive_partial = 0;
  std::vector<SnapshotWarning> warnings;
  model::Time started = model::kZeroTime;
  model::Time completed = model::kZeroTime;
};

// A cycle may fail after it has produced a result.
struct RunOutcome {
  std::optional<RunResult> result;
  std::optional<pellix::Error> err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // One cycle; `exec_ctx` is the caller's context, `run_ctx` the run's own.
  [[nodiscard]] virtual RunOutcome Run(const pellix::Context& exec_ctx, const pellix::Context& run_ctx,
                                       const RunRequest& request) = 0;
  // The subscription preflight of the task's cloud storage.
  [[nodiscard]] virtual pellix::Status CheckHealth(const pellix::Context& ctx, const Uuid& task_id) = 0;
  // Reports a recorded run to the drive-cloud service (adding the task's storage usage);
  // logs its own failures.
  virtual void ReportToCloud(const pellix::Context& ctx, const std::string& task_config, const std::string& manifest,
                             LastRun last_run, double progress, const Uuid& task_id) = 0;
};

// The next version number of a task's cloud snapshots.
class VersionIDAllocator {
 public:
  virtual ~VersionIDAllocator() = default;
  [[nodiscard]] virtual pellix::Result<std::uint64_t> NextVersionID(const pellix::Context& ctx, const Uuid& task_id) = 0;
};

class SharedDriveLookup {
 public:
  virtual ~SharedDriveLookup() = default;
  [[nodiscard]] virtual pellix::Result<Uuid> PersonalDriveIDByUser(const pellix::Context& ctx, const Uuid& user_id) = 0;
  [[nodiscard]] virtual pellix::Result<Uuid> SharedDriveIDByName(const pellix::Context& ctx, const std::string& name) = 0;
};

// The push of tasks' configurations to the cloud, one queue of task ids.
class ConfigSyncer {
 public:
  virtual ~ConfigSyncer() = default;
  // Queues the task unless it is queued already.
  virtual void Enqueue(const Uuid& task_id) = 0;
  // Wakes the syncer without blocking; one pending signal is enough.
  virtual void Kick() = 0;
};

// How the writer, the delete worker and the retention sweep keep the browse caches true.
class BrowseCacheInvalidator {
 public:
  virtual ~BrowseCacheInvalidator() = default;
  virtual void InvalidateSnapshot(const Uuid& task_id, const Uuid& snapshot_id) = 0;
  virtual void InvalidateSnapshotList(const Uuid& task_id) = 0;
};

}  // namespace tavix::xqsbackup
