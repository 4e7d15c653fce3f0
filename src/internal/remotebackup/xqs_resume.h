// Resumption of cloud-storage runs that a stop or a crash of the daemon cut short. Such a
// run stays "in-progress" with its saved progress. At start-up the resumer lists these
// runs, waits until every storage pool that holds the task's source drives is ready, and
// then continues each one as the same run record: its resume count goes up by one and the
// cloud backend starts again from the saved percentage. A run is failed instead when it is
// no longer the task's newest run, when its task is being deleted or awaits a cloud
// inheritance decision, when it was already resumed three times, when another run took
// the task's slot, or when its pools are not all ready within ten minutes of start-up.
//
// The daemon builds it once (NewXQSRunResumer) when the cloud backup service has a writer
// and appends the two pool callbacks to the pool manager's lists before that starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/runs.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drives {
class Drives;
}

namespace tavix::remotebackup {

// The claim of an interrupted run refused it (stale, gone, or failed by the claim).
inline constexpr pellix::Sentinel kErrRunNotResumable{"interrupted run is not resumable", pellix::Kind::kConflict};

// How long after start-up the resumer waits for the pools before failing what still waits.
inline constexpr std::chrono::minutes kXQSResumeGiveUpDelay{10};
// A run already resumed this often is failed instead of being resumed again.
inline constexpr std::int64_t kMaxXQSRunResumes = 3;

// The tasks as the resumer reads them: one task without enrichment (brief mode); a task
// that does not exist fails.
class ResumeTaskSource {
 public:
  virtual ~ResumeTaskSource() = default;
  [[nodiscard]] virtual pellix::Result<RemoteBackupTask> GetTask(const pellix::Context& ctx, const Uuid& id) = 0;
};
// The task manager's GetTask in brief mode.
[[nodiscard]] std::shared_ptr<ResumeTaskSource> BriefTasksOf(std::shared_ptr<TaskManager> manager);

// What the pool lookup needs of a drive.
struct PoolDrive {
  std::string type;         // "usb", "personal" or "shared"
  std::string volume_uuid;  // shared and personal: the storage pool's id
};
class PoolDriveLookup {
 public:
  virtual ~PoolDriveLookup() = default;
  // The drive with that id (as text); an error that is pellix::kNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<PoolDrive> GetDrive(const pellix::Context& ctx, const std::string& id) = 0;
};
// The daemon's drives as the pool lookup.
[[nodiscard]] std::shared_ptr<PoolDriveLookup> PoolDrivesOf(std::shared_ptr<const drives::Drives> drives);

// The storage pools a cloud-storage task reads from, one per selected source drive in
// order: an empty id for a USB drive (which no pool notification makes ready), the drive's
// pool otherwise; drives that no longer exist are left out. Fails with
// kErrXQSBackendNotRegistered when the backend registered for "xqs" is not the
// cloud-storage backend, and with "get drive <id>: <cause>" when a lookup fails.
[[nodiscard]] pellix::Result<std::vector<std::string>> XQSSourcePools(const pellix::Context& ctx,
                                                                      const BackupTaskExecutor& executor,
                                                                      PoolDriveLookup& drives, const RemoteBackupTask& task);

using SourcePoolsFn =
    std::function<pellix::Result<std::vector<std::string>>(const pellix::Context&, const RemoteBackupTask&)>;

// Calls `fire` once on a task of its own after `delay`, unless the returned cancel comes
// first; the cancel waits for a firing in progress.
using AfterFunc = std::function<std::function<void()>(pellix::clock::Duration delay, std::function<void()> fire)>;
// The real timer.
[[nodiscard]] AfterFunc SystemAfterFunc();

// Required: db, executor, tasks (Check, when the resumer is made); drives too unless
// source_pools is given (NewXQSRunResumer refuses it then).
struct XQSRunResumerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupTaskManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<BackupTaskExecutor> executor;
  std::shared_ptr<ResumeTaskSource> tasks;
  std::shared_ptr<PoolDriveLookup> drives;       // used by the default source pools
  SourcePoolsFn source_pools;                    // default: XQSSourcePools over executor and drives (a test seam)
  AfterFunc after_func;                          // default: SystemAfterFunc() (a test seam)
  pellix::clock::Duration give_up_delay = kXQSResumeGiveUpDelay;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::XQSRunResumerOptions", {PX_MEMBER(db), PX_MEMBER(executor), PX_MEMBER(tasks)});
  }
};

// The pool callbacks for the pool manager, and the stop of the resumer: it cancels the
// give-up timer (waiting for a give-up in progress) and waits until every resumed run has
// ended; afterwards the callbacks only follow the pools' readiness.
struct XQSRunResumer {
  multipool::OnStoragePoolReadyFn on_pool_ready;
  multipool::OnStoragePoolNotReadyFn on_pool_not_ready;
  std::function<void()> stop;
};

// Lists the interrupted runs at once, starts the give-up timer and returns the callbacks.
// Fails when a required collaborator is missing.
[[nodiscard]] pellix::Result<XQSRunResumer> NewXQSRunResumer(XQSRunResumerOptions options);

}  // namespace tavix::remotebackup
