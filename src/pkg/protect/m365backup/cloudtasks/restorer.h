// CloudRestorer: brings OneDrive backup versions that the cloud copy placed in cloud
// storage back into a task's local store. For one user and one target version it finds
// the chain of snapshots from the newest full one up to the target, works out the final
// state of every item over the chain, stores each item version in the task's chunk
// repository (file contents streamed, never held in memory) and in the user's drive
// database, and records the restored version in the main database. A whole-task restore
// runs its users in parallel. Restores of one task exclude each other through the
// tracker; a restore cut off by a stop of the process is resumed at the next start from
// its pending row, and items already in the repository are not downloaded again.
//
//   PX_ASSIGN_OR_RETURN(auto reservation, restorer.ReserveTaskRestore(ctx, task_id));
//   auto st = restorer.ExecuteTaskCloudRestoreLocked(reservation.ctx, task_id, version, callback);
//   reservation.release();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/m365backup/events.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
class TaskStore;
class TaskOpener;
}  // namespace tavix::m365backup

namespace tavix::m365backup::cloudtasks {

// Status texts of a user restore, in the order a run reports them.
inline constexpr std::string_view kRestoreIdle = "idle";
inline constexpr std::string_view kRestoreInProgress = "in_progress";
inline constexpr std::string_view kRestoreSuccessful = "successful";
inline constexpr std::string_view kRestoreFailed = "failed";
inline constexpr std::string_view kRestoreCancelled = "cancelled";
// The reason of a user restore that ended in an unexpected fault.
inline constexpr std::string_view kReasonPanicRecovered = "PanicRecovered";
// Item objects are read into memory up to this size.
inline constexpr std::size_t kMaxItemMetadataBytes = 10 * 1024 * 1024;
inline constexpr int kItemRestoreWorkers = 4;

// The progress of one user restore as its callback sees it.
struct CloudRestoreResult {
  int total_items = 0;       // items this run has to process
  int processed_items = 0;
  std::vector<std::uint64_t> versions;  // the target version once the run succeeded
  std::optional<pellix::Error> error;   // the first item error
  Time created_at = tvorm::kZeroTime;   // creation time of the target snapshot, zero when unknown
};

// Task id, user id, status text, result, reason codes (at most one, only with "failed").
using CloudRestoreStatusCallback =
    std::function<void(std::string_view task_id, std::string_view user_id, std::string_view status,
                       const CloudRestoreResult& result, const std::vector<std::string>& reasons)>;

// What one user restore gives back: the result (absent when the run ended before it had
// one) and the run's error.
struct UserRestoreOutcome {
  std::optional<CloudRestoreResult> result;
  pellix::Status status;
};

// The function that restores one user; ExecuteCloudRestore unless a test replaces it.
using ExecuteUserRestoreFn = std::function<UserRestoreOutcome(const pellix::Context& ctx, std::string_view task_id,
                                                              std::string_view user_id, std::uint64_t version,
                                                              const CloudRestoreStatusCallback& callback)>;

// The user ids that hold data under a task's users key, in listing order.
using CloudUserListFn =
    std::function<pellix::Result<std::vector<std::string>>(const pellix::Context& ctx, const Uuid& task_id)>;

// A reserved task restore: run under `ctx`, then call `release`.
struct TaskRestoreReservation {
  pellix::Context ctx;
  std::function<void()> release;
};

// Required: storage, store, tasks, events (Check, when the restorer is made); the others
// say what their absence means.
struct CloudRestorerOptions {
  std::shared_ptr<xqs::CloudStorage> storage;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskOpener> tasks;      // the task manager
  pellix::logger::LoggerPtr logger;       // Discard() when null
  std::shared_ptr<EventReporter> events;  // the restore failure event
  CloudUserListFn list_cloud_users;       // empty: the listing of the task's users key
  int task_restore_concurrency = 5;       // below 1: 5

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cloudtasks::CloudRestorerOptions",
                                  {PX_MEMBER(storage), PX_MEMBER(store), PX_MEMBER(tasks), PX_MEMBER(events)});
  }
};

class CloudRestorer {
 public:
  explicit CloudRestorer(CloudRestorerOptions options);
  ~CloudRestorer();
  CloudRestorer(const CloudRestorer&) = delete;
  CloudRestorer& operator=(const CloudRestorer&) = delete;

  [[nodiscard]] CloudRestoreTracker& RestoreTracker() { return tracker_; }
  [[nodiscard]] const std::shared_ptr<CloudRestoreTracker>& SharedTracker() const { return tracker_ptr_; }

  // Values below 1 are ignored.
  void SetTaskRestoreConcurrency(int n);
  [[nodiscard]] int TaskRestoreConcurrency() const;
  void RegisterEventCenter(std::shared_ptr<EventReporter> events);
  // Tests replace the per-user restore.
  void SetExecuteUserRestoreFn(ExecuteUserRestoreFn fn);

  // The completed snapshots of the user's drive, ascending by version id.
  [[nodiscard]] pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context& ctx,
                                                                                      const Uuid& task_id,
                                                                                      std::string_view user_id);
  // One snapshot per distinct restore version over the task's restorable users, grouped
  // by user.
  [[nodiscard]] pellix::Result<std::vector<CloudSnapshotMeta>> ListCloudVersions(const pellix::Context& ctx,
                                                                                 const Uuid& task_id);
  [[nodiscard]] pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx, const Uuid& task_id,
                                                            std::string_view user_id);

  // Registers the task in the tracker under a context derived from `ctx`.
  [[nodiscard]] pellix::Result<TaskRestoreReservation> ReserveTaskRestore(const pellix::Context& ctx,
                                                                          std::string_view task_id);
  // Reserve, restore every restorable user, release.
  [[nodiscard]] pellix::Status ExecuteTaskCloudRestore(const pellix::Context& ctx, std::string_view task_id,
                                                       std::uint64_t version, const CloudRestoreStatusCallback& cb);
  [[nodiscard]] pellix::Status ExecuteTaskCloudRestoreLocked(const pellix::Context& ctx, std::string_view task_id,
                                                             std::uint64_t version,
                                                             const CloudRestoreStatusCallback& cb);
  [[nodiscard]] pellix::Status ExecuteUserCloudRestoreLocked(const pellix::Context& ctx, std::string_view task_id,
                                                             std::string_view user_id, std::uint64_t version,
                                                             const CloudRestoreStatusCallback& cb);
  // One user; the callback may be empty.
  [[nodiscard]] UserRestoreOutcome ExecuteCloudRestore(const pellix::Context& ctx, std::string_view task_id,
                                                       std::string_view user_id, std::uint64_t version,
                                                       const CloudRestoreStatusCallback& cb);

  // Resumes the restores of the pending rows under contexts derived from `lifetime`
  // (the service's); once at start. The resumed runs end when `lifetime` ends and are
  // joined by Stop.
  void ResumeCloudRestores(const pellix::Context& lifetime);
  // Cancels the resumed runs and waits for them.
  void Stop();

  // The user's display name read through the open task; empty on any failure.
  [[nodiscard]] std::string GetCloudUserDisplayName(std::string_view task_id, std::string_view user_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<CloudRestoreTracker> tracker_ptr_;
  CloudRestoreTracker& tracker_;
};

// The reason code of a failed restore, or none.
[[nodiscard]] std::optional<std::string> ClassifyRestoreError(const pellix::Error& err);

}  // namespace tavix::m365backup::cloudtasks
