// The wipe of a cloud backup task's data: every object under the task's folder in the
// cloud, then the task's restorations and runs, and the task row itself when its owner
// had deleted it. A wipe runs in the background and is tracked by a marker run, so one
// cut short by a restart resumes at the next start and a failed one is retried every 5
// minutes until it succeeds. The service also tells the writer, the configuration sync
// and the API whether a task is being wiped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/xqsbackup/notifier.h"
#include "internal/xqsbackup/restore_gates.h"
#include "internal/xqsbackup/stores.h"
#include "internal/xqsbackup/writer_run.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/xqs/xqs.h"
#include "pellix/thread/reaper.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrDeleteRestoreInFlight{"xqsbackup: delete: restore in flight for task",
                                                        pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDeleteCycleInFlight{"xqsbackup: delete: backup cycle in flight for task",
                                                      pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDeleteAlreadyInFlight{"xqsbackup: delete: already in flight for task",
                                                        pellix::Kind::kConflict};
// Refusals of the browse, archive and restore sides that the API answers as conflicts too: restore_gates.h.

inline constexpr std::string_view kWipeCodeUnreachable = "CLOUD_UNREACHABLE";
inline constexpr std::string_view kWipeCodeFailed = "DELETE_FAILED";

// The run bookkeeping a wipe needs (TaskRunsStore in the daemon).
class WipeRunsStore {
 public:
  virtual ~WipeRunsStore() = default;
  [[nodiscard]] virtual pellix::Status DeleteOtherRunsForTask(const pellix::Context& ctx, const Uuid& task_id,
                                                              const Uuid& keep) = 0;
  [[nodiscard]] virtual pellix::Status DeleteRestorationsForTask(const pellix::Context& ctx, const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status HardDeleteRun(const pellix::Context& ctx, const Uuid& run_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HardDeleteTaskIfSoftDeleted(const pellix::Context& ctx,
                                                                         const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasActiveOrStaleDeletion(const pellix::Context& ctx,
                                                                      const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status InsertMarker(const pellix::Context& ctx, const Uuid& task_id,
                                                    const Uuid& run_id, model::Time now) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<InFlightDeletion>> ListResumableDeletions(
      const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status SetStorageUsage(const pellix::Context& ctx, const Uuid& task_id,
                                                       std::int64_t bytes) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> TaskName(const pellix::Context& ctx, const Uuid& task_id) = 0;
  [[nodiscard]] virtual pellix::Status UpdateMarker(const pellix::Context& ctx, const Uuid& run_id,
                                                    const std::string& status,
                                                    const std::vector<std::string>& error_codes,
                                                    std::optional<model::Time> finished_at) = 0;
};

// The database store behind WipeRunsStore.
[[nodiscard]] std::shared_ptr<WipeRunsStore> WipeRunsOf(std::shared_ptr<TaskRunsStore> store);

// The phases of a wipe are told to the clients through DeleteNotifier (notifier.h).
class WriterActivityProbe {
 public:
  virtual ~WriterActivityProbe() = default;
  [[nodiscard]] virtual bool HasActiveForTask(const Uuid& task_id) = 0;
};

// Removes the task's record at the drive-cloud service.
using DeleteReporter = std::function<pellix::Status(const pellix::Context& ctx, const Uuid& task_id)>;
[[nodiscard]] DeleteReporter DeleteReporterOf(std::shared_ptr<drivecloud::Client> client);

// True for the state conflicts the API answers with 409.
[[nodiscard]] bool IsConflictError(const pellix::Error& err);

class DeleteService final : public DeleteActivityProbe {
 public:
  [[nodiscard]] static pellix::Result<std::shared_ptr<DeleteService>> New(
      std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<WipeRunsStore> runs, pellix::logger::LoggerPtr logger,
      std::shared_ptr<DeleteNotifier> notifier, std::shared_ptr<RestoreActivityProbe> restore_probe,
      std::shared_ptr<WriterActivityProbe> writer_probe, std::shared_ptr<BrowseCacheInvalidator> browse_cache,
      DeleteReporter reporter);
  ~DeleteService() override;
  DeleteService(const DeleteService&) = delete;
  DeleteService& operator=(const DeleteService&) = delete;

  // Set before the first wipe starts.
  std::function<pellix::Status(const pellix::Context&, const Uuid&)> remove_task_config;
  std::function<void(const Uuid&)> sync_config;

  // Accepts a wipe and starts it in the background; the nil id on refusal.
  [[nodiscard]] pellix::Result<Uuid> DeleteAllData(const pellix::Context& ctx, const Uuid& task_id);
  bool IsDeletingForTask(const Uuid& task_id) override;
  // A wipe running here, or a marker of an unfinished one.
  [[nodiscard]] bool IsTaskInDeleteFlow(const pellix::Context& ctx, const Uuid& task_id);
  [[nodiscard]] pellix::Status ResumeInFlightDeletions(const pellix::Context& ctx);
  // Resumes unfinished wipes every `every` (5 minutes unless a test asks otherwise).
  void StartRetrySweeper(std::chrono::nanoseconds every = std::chrono::minutes(5));
  // Blocks until the task's running wipe has ended.
  void Wait(const Uuid& task_id);
  void Shutdown();
  const pellix::Context& shutdown_context() const { return shutdown_ctx_; }

 private:
  struct Done;
  DeleteService(std::shared_ptr<xqs::CloudStorage> cloud, std::shared_ptr<WipeRunsStore> runs,
                pellix::logger::LoggerPtr logger, std::shared_ptr<DeleteNotifier> notifier,
                std::shared_ptr<RestoreActivityProbe> restore_probe, std::shared_ptr<WriterActivityProbe> writer_probe,
                std::shared_ptr<BrowseCacheInvalidator> browse_cache, DeleteReporter reporter);
  void StartWorker(std::string name, std::shared_ptr<Done> done, Uuid deletion_id, Uuid task_id);
  void RunWorker(const std::string& name, const Uuid& deletion_id, const Uuid& task_id);
  void Release(const std::shared_ptr<Done>& done, const Uuid& task_id);

  std::shared_ptr<xqs::CloudStorage> cloud_;
  std::shared_ptr<WipeRunsStore> runs_;
  std::shared_ptr<DeleteNotifier> notifier_;
  std::shared_ptr<RestoreActivityProbe> restore_probe_;
  std::shared_ptr<WriterActivityProbe> writer_probe_;
  std::shared_ptr<BrowseCacheInvalidator> browse_cache_;
  pellix::logger::LoggerPtr logger_;
  DeleteReporter reporter_;
  std::mutex mu_;
  std::map<Uuid, std::shared_ptr<Done>> inflight_;
  std::pair<pellix::Context, pellix::CancelFunc> shutdown_;
  const pellix::Context& shutdown_ctx_ = shutdown_.first;
  std::once_flag shutdown_once_;
  // The wipe workers, each joined once it has ended; the retry sweeper.
  pellix::thread::Reaper workers_;
  std::mutex sweeper_mu_;
  pellix::executor::Ticker sweeper_;  // on the shared timer; ends with the shutdown context
};

}  // namespace tavix::xqsbackup
