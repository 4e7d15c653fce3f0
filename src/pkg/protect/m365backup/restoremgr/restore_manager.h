// RestoreManager: carries out the restorations recorded in "m365_restorations". A dispatch
// loop claims idle rows one at a time, oldest first, and runs up to 3 of them at once; each
// opens the task, hands the job to the drive or mailbox restore of the connectors, which
// submit one task per item to a pool of 10 workers shared by all restorations, and keeps
// the row's counters and status current. Every status change and every stored progress
// change (at most every 5 s per restoration) is announced through the status callback.
// Items that fail are listed in the restoration's error log,
// <pool service dir>/.m365_backups/restore_error_logs/<restoration id>.log, whose path is
// stored in the row's error column when the run ends.
//
//   auto mgr = restoremgr::NewRestoreManager({.tasks = task_manager, .store = store, ...});
//   PX_TRY(mgr->Start());
//   mgr->NotifyNewRestoration();                      // after a row was created
//   PX_TRY(mgr->CancelRestoration(ctx, id));          // returns once the run has ended
//   mgr->Close();                                     // cancels, waits for every thread
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/restore/session.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/task_manager.h"

namespace tavix::msgraph {
class Client;
}
namespace tavix::util::errorlog {
class Logger;
}

namespace tavix::m365backup::restoremgr {

inline constexpr pellix::Sentinel kErrRestorationNotFound{"restoration not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrRestorationCannotBeCancelled{"restoration cannot be cancelled", pellix::Kind::kInvalid};

inline constexpr int kMaxConcurrentRestorations = 3;
inline constexpr int kRestoreWorkers = 10;
inline constexpr std::size_t kRestoreQueueSize = 10;
inline constexpr std::string_view kRestoreErrorLogDir = "restore_error_logs";
inline constexpr std::string_view kBackupsDir = ".m365_backups";

// Told of every status change and stored progress change of a restoration.
using RestorationChangedFunc = std::function<void(const pellix::Context&, const RestorationWithUsers&)>;

// Everything one run hands to the connector's restore job.
struct RestoreJob {
  std::shared_ptr<protect::m365backup::restore::RestoreSession> session;
  const RestorationWithUsers* restoration = nullptr;
  std::shared_ptr<Task> task;
  const msgraph::Client* graph = nullptr;
  std::shared_ptr<util::errorlog::Logger> error_log;
  protect::m365backup::restore::SubmitFunc submit;  // blocks while the workers' queue is full
  pellix::logger::LoggerPtr logger;
};

// The connector jobs by service. Failures of single items are counted through the
// session; an error means the whole job could not go on.
class RestoreJobRunner {
 public:
  virtual ~RestoreJobRunner() = default;
  [[nodiscard]] virtual pellix::Status RunOneDrive(const RestoreJob& job) = 0;
  [[nodiscard]] virtual pellix::Status RunMailbox(const RestoreJob& job) = 0;
};
// The runner of the real connectors: opens the source user's backup reader of the task
// and calls the drive restore, or the mailbox folder or message restore.
[[nodiscard]] std::shared_ptr<RestoreJobRunner> NewConnectorJobRunner();

// Required: tasks, store, resolve_pool_path, on_changed (Check, when the manager is made);
// the others say what their absence means.
struct RestoreManagerOptions {
  std::shared_ptr<TaskOpener> tasks;
  std::shared_ptr<TaskStore> store;
  pellix::logger::LoggerPtr logger;        // null: discard
  StoragePoolPathFunc resolve_pool_path;   // pool id -> the pool's service directory
  RestorationChangedFunc on_changed;       // the requests' status hook (SetOnChanged replaces it)
  std::shared_ptr<RestoreJobRunner> jobs;  // null: NewConnectorJobRunner() (a test seam)
  // Tests only: the claim retry period and the progress period.
  std::chrono::milliseconds fallback_period = std::chrono::seconds(30);
  std::chrono::milliseconds progress_period = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("restoremgr::RestoreManagerOptions",
                                  {PX_MEMBER(tasks), PX_MEMBER(store), PX_MEMBER(resolve_pool_path),
                                   PX_MEMBER(on_changed)});
  }
};

class RestoreManager {
 public:
  virtual ~RestoreManager() = default;
  // Makes <pool dir>/.m365_backups/restore_error_logs (0770):
  // "failed to create .m365_restore_logs path: <cause>".
  [[nodiscard]] virtual pellix::Status OnStoragePoolReady(const std::filesystem::path& pool_dir) = 0;
  // Starts the dispatch loop and the workers; a second call, or one after Close, fails.
  [[nodiscard]] virtual pellix::Status Start() = 0;
  // Cancels the running restorations and waits for them, the loop and the workers.
  virtual void Close() = 0;
  // Wakes the loop; never blocks, and one waiting signal is enough.
  virtual void NotifyNewRestoration() = 0;
  // Idle: stored as cancelled. Running: cancelled, and returns once its final status is
  // stored. Already ended: success, nothing changes.
  [[nodiscard]] virtual pellix::Status CancelRestoration(const pellix::Context& ctx, std::string_view id) = 0;
  // Cancels every restoration of the task, of every service, at once.
  [[nodiscard]] virtual pellix::Status CancelRestorationsByTask(const pellix::Context& ctx, const Uuid& task_id) = 0;
  // The status callback; the requests set it to their hook before Start.
  virtual void SetOnChanged(RestorationChangedFunc fn) = 0;
};

[[nodiscard]] std::unique_ptr<RestoreManager> NewRestoreManager(RestoreManagerOptions options);

// <pool dir>/.m365_backups/restore_error_logs/<id>.log
[[nodiscard]] std::filesystem::path RestoreErrorLogPath(const std::filesystem::path& pool_dir, std::string_view id);

}  // namespace tavix::m365backup::restoremgr
