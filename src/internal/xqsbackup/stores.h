// The cloud backup engine's bookkeeping in the main database, over tables other parts
// own: wipe-marker runs and pending runs of cloud tasks with the task's stored cloud
// usage (TaskRunsStore), the restorations from cloud snapshots (RestoreStore), and the
// drives a cloud task's folders name with the shared drives' write-once settings
// (DriveLookupStore). Every statement carries the caller's context; the stores hold
// nothing but the database handle, and updates that match no row change nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/worm.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrRestorationNotFound{"xqsbackup: restoration not found", pellix::Kind::kNotFound};

// Run values of the wipe of a task's cloud data.
inline constexpr std::string_view kTriggerWipe = "wipe";
inline constexpr std::string_view kRunDeleting = "deleting";

// A task with a wipe marker in "deleting" or "failed", and the marker's run.
struct InFlightDeletion {
  Uuid task_id{};
  Uuid run_id{};
  bool operator==(const InFlightDeletion&) const = default;
};
// A pending run of a cloud task.
struct InFlightRun {
  Uuid task_id{};
  Uuid run_id{};
  bool operator==(const InFlightRun&) const = default;
};

struct RestorationRow {
  Uuid id{};
  Uuid task_id{};
  std::uint64_t source_version_id = 0;
  Uuid source_snapshot_id{};
  std::string scope_type;
  std::string scope_json;  // JSON text
  std::string conflict_resolution;
  std::optional<std::string> restore_path;
  std::string status;
  std::int64_t progress_total = 0;
  std::int64_t progress_processed = 0;
  std::int64_t progress_failed = 0;
  std::string error_log_path;  // empty while unset
  Uuid triggered_by_user_id{};
  std::optional<model::Time> started_at;
  std::optional<model::Time> finished_at;
  model::Time created_at = model::kZeroTime;
};

using DbPtr = std::shared_ptr<pellix::database::Service>;

class TaskRunsStore {
 public:
  explicit TaskRunsStore(DbPtr db) : db_(std::move(db)) {}

  [[nodiscard]] pellix::Status InsertMarker(const pellix::Context& ctx, const Uuid& task_id, const Uuid& run_id,
                                            model::Time now);
  [[nodiscard]] pellix::Status UpdateMarker(const pellix::Context& ctx, const Uuid& run_id, const std::string& status,
                                            const std::vector<std::string>& error_codes,
                                            std::optional<model::Time> finished_at);
  [[nodiscard]] pellix::Status DeleteOtherRunsForTask(const pellix::Context& ctx, const Uuid& task_id, const Uuid& keep);
  [[nodiscard]] pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Result<std::vector<InFlightDeletion>> ListResumableDeletions(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<bool> HasActiveOrStaleDeletion(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Result<std::vector<Uuid>> ListSoftDeletedTasksWithoutWipe(const pellix::Context& ctx);
  // True when the task row existed and its user had deleted it.
  [[nodiscard]] pellix::Result<bool> HardDeleteTaskIfSoftDeleted(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Status HardDeleteRun(const pellix::Context& ctx, const Uuid& run_id);
  // Absent while never measured (or for an unknown task).
  [[nodiscard]] pellix::Result<std::optional<std::int64_t>> StorageUsage(const pellix::Context& ctx, const Uuid& task_id);
  // Writes the usage alone: not even the row's update time changes.
  [[nodiscard]] pellix::Status SetStorageUsage(const pellix::Context& ctx, const Uuid& task_id, std::int64_t bytes);
  // The task's name, deleted or not; empty for an unknown id.
  [[nodiscard]] pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& task_id);
  // With `created_before`, only the runs created before that time (those of an earlier
  // process, not the ones this process has just started).
  [[nodiscard]] pellix::Result<std::vector<InFlightRun>> ListPendingXQSRuns(
      const pellix::Context& ctx, std::optional<model::Time> created_before = std::nullopt);
  [[nodiscard]] pellix::Status UpdateRunStatus(const pellix::Context& ctx, const Uuid& run_id, const std::string& status,
                                               const std::vector<std::string>& error_codes, model::Time finished_at);

 private:
  DbPtr db_;
};

class RestoreStore {
 public:
  explicit RestoreStore(DbPtr db) : db_(std::move(db)) {}

  [[nodiscard]] pellix::Status CreateRestoration(const pellix::Context& ctx, const RestorationRow& row);
  [[nodiscard]] pellix::Status UpdateRestorationStatus(const pellix::Context& ctx, const Uuid& id, const std::string& status,
                                                       std::optional<model::Time> finished_at);
  [[nodiscard]] pellix::Status UpdateRestorationProgress(const pellix::Context& ctx, const Uuid& id, std::int64_t total,
                                                         std::int64_t processed, std::int64_t failed);
  [[nodiscard]] pellix::Status UpdateRestorationErrorLog(const pellix::Context& ctx, const Uuid& id, const std::string& path);
  // kErrRestorationNotFound for an unknown id.
  [[nodiscard]] pellix::Result<RestorationRow> GetRestoration(const pellix::Context& ctx, const Uuid& id);
  [[nodiscard]] pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& task_id);
  // Restorations queued or running ("idle", "inProgress").
  [[nodiscard]] pellix::Result<std::vector<Uuid>> ListInFlightRestorations(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& task_id);
  // The status of the task's newest queued or running restoration; empty when none.
  [[nodiscard]] pellix::Result<std::string> ActiveRestoreStatusForTask(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Status MarkRestorationCrashed(const pellix::Context& ctx, const Uuid& id, model::Time finished_at);

 private:
  DbPtr db_;
};

class DriveLookupStore final : public SharedDriveLookup {
 public:
  explicit DriveLookupStore(DbPtr db) : db_(std::move(db)) {}

  // The nil id and tvorm::kRecordNotFound (wrapped) when no shared drive has the name.
  pellix::Result<Uuid> SharedDriveIDByName(const pellix::Context& ctx, const std::string& name) override;
  // The id of the user's personal drive (its applied storage profile; nil when none).
  pellix::Result<Uuid> PersonalDriveIDByUser(const pellix::Context& ctx, const Uuid& user_id) override;
  // The write-once settings of those shared drives that have them; none for no ids.
  [[nodiscard]] pellix::Result<std::map<Uuid, model::WormDriveConfig>> LookupDriveWorm(const pellix::Context& ctx,
                                                                                       const std::vector<Uuid>& ids);

 private:
  DbPtr db_;
};

}  // namespace tavix::xqsbackup
