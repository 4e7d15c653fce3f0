// The backup runner of one open task: claims the task's requested user-service backup
// states one at a time (highest priority, then oldest request first), runs up to the
// task's backup concurrency of them at once through the OneDrive or mailbox engine into
// the task's chunk repository, saves each run's item and error counts every few seconds,
// writes each run's outcome back into its state, and hands finished runs to the cloud
// copy. It also cancels running backups and deletes the backup data of users marked for
// data deletion.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "pellix/thread/wait_group.h"
#include "pkg/protect/m365backup/backup/backup_context.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"
#include "pkg/protect/m365backup/taskrun/signal.h"

namespace tavix::m365backup::taskrun {

// The cause given when a user cancels a backup.
inline constexpr pellix::Sentinel kErrBackupCancelled{"backup cancelled", pellix::Kind::kCanceled};

// The run context of one claimed backup: the engines count through it, and a flusher
// saves changed counts every `flush_every` until the context ends.
class RunContext final : public protect::m365backup::backup::BackupContext {
 public:
  using SaveFn = std::function<pellix::Status(const BackupState&)>;
  RunContext(const pellix::Context& parent, BackupState state, SaveFn save, pellix::logger::LoggerPtr logger,
             std::chrono::steady_clock::duration flush_every);
  ~RunContext() override;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const pellix::Context& Context() const override { return ctx_; }
  void IncrementErrors(std::int64_t n) override;
  void IncrementItems(std::int64_t n) override;

  // Ok while the context runs; afterwards one error that is both the context's own error
  // and the cause ("context canceled: backup cancelled").
  [[nodiscard]] pellix::Status Err() const;
  // Ends the context with the cause kErrBackupCancelled.
  void CancelBackup();
  // Ends the context without a cause, releases the run's hold and waits for the flusher.
  void Close();
  // Returns once the run has closed its context and the flusher has stopped.
  void Wait();

  [[nodiscard]] BackupState State() const;
  void SetErrorFilePath(std::string path);
  void SetTotalSize(std::int64_t size);

 private:
  void Flusher();

  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  SaveFn save_;
  pellix::logger::LoggerPtr logger_;
  std::chrono::steady_clock::duration flush_every_;
  mutable std::mutex mu_;
  BackupState state_;
  bool dirty_ = false;
  std::optional<pellix::Error> cause_;
  pellix::thread::WaitGroup wg_;
  std::once_flag closed_;
  std::thread flusher_;
};

// Required: none (tuning values, each with its default).
struct RunnerOptions {
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration deletion_interval = std::chrono::minutes(5);
};

class TaskBackupManager {
 public:
  // Starts the claim loop and the data-deletion worker. `task` and `store` outlive the
  // runner (the open task owns it and closes it first); `cloud` may be null.
  static std::unique_ptr<TaskBackupManager> Start(RunnerTask& task, TaskStore& store,
                                                  pellix::logger::LoggerPtr logger,
                                                  std::shared_ptr<RunnerCloudCopy> cloud, std::int64_t concurrency,
                                                  RunnerOptions options = {});
  ~TaskBackupManager();
  TaskBackupManager(const TaskBackupManager&) = delete;
  TaskBackupManager& operator=(const TaskBackupManager&) = delete;

  // Wakes the claim loop (a request was queued in the database).
  void NotifyBackupRequested() { backup_trigger_.Post(); }
  // Clears the user-service's request and, when it runs, cancels it and waits for its end.
  [[nodiscard]] pellix::Status CancelBackup(EntityType entity_type, std::string_view entity_id, M365Service service);
  // Cancels the running backups of the entities (every entity of the type for an empty
  // list), then waits for each.
  void CancelActiveBackups(EntityType entity_type, const std::vector<std::string>& entity_ids);
  // Marks the user's states as data-deleting and wakes the deletion worker.
  [[nodiscard]] pellix::Status TriggerUserDataDeletion(std::string_view user_id);
  // Stops claiming and deleting; returns once every run has been finalised.
  void Close();

  [[nodiscard]] std::size_t ActiveBackups() const;

 private:
  TaskBackupManager(RunnerTask& task, TaskStore& store, pellix::logger::LoggerPtr logger,
                    std::shared_ptr<RunnerCloudCopy> cloud, std::int64_t concurrency, RunnerOptions options);

  void ClaimLoop();
  void DataDeletionWorker();
  [[nodiscard]] pellix::Status Backup(RunContext& bctx);
  // The engine run: the run error (Ok on success) and the application id.
  pellix::Status RunEngine(RunContext& bctx, std::string& application_id);
  void NotifyFailure(const BackupState& state, const BackupErrorCode& code, std::string_view config_failure);
  void ProcessPendingDeletions();
  [[nodiscard]] pellix::Status DeleteUserData(std::string_view user_id);
  [[nodiscard]] pellix::Status DeleteBackupData(const BackupID& id);

  RunnerTask& task_;
  TaskStore& store_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<RunnerCloudCopy> cloud_;
  std::int64_t concurrency_;
  RunnerOptions options_;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  WakeSignal backup_trigger_;
  WakeSignal deletion_trigger_;
  mutable std::mutex mu_;
  std::map<BackupID, std::shared_ptr<RunContext>> active_;
  pellix::thread::Reaper loops_;
  pellix::thread::Reaper runs_;
  std::once_flag closed_;
};

// "user" and "drive"/"mailbox" labels of a user-service in messages.
[[nodiscard]] std::string BackupLabel(const BackupID& id);

}  // namespace tavix::m365backup::taskrun
