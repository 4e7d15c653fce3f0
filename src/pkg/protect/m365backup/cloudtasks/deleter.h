// CloudDataDeleter: wipes a user's, or a whole task's, copy in cloud storage. A request
// only marks rows in the main database and wakes the worker; the worker performs the
// wipes one after another, publishes the new state in the task's state metadata objects,
// completes the bookkeeping in the database and tells the task reporter. A wipe waits
// while a copy of the same data runs or a cloud restore of the task is under way, and it
// waits up to 190 days for a cloud-storage subscription before it is dropped.
//
// The worker (passes on the shared pool "m365-cloud-tasks", no thread between them)
// passes at once after Start, on every Wake, after 5 minutes while some
// deletion waits, and on a back-off of 5 minutes doubling up to an hour after failures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/cloudtasks/report_sink.h"
#include "pkg/protect/m365backup/cloudtasks/restore_tracker.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
class TaskStore;
}

namespace tavix::m365backup::cloudtasks {

inline constexpr std::chrono::hours kSubscriptionWaitLimit{190 * 24};
inline constexpr std::chrono::minutes kDeletionRetry{5};
inline constexpr std::chrono::hours kDeletionMaxBackoff{1};

// The outcome of one pass.
struct DeletionPass {
  bool pending = false;  // some deletion waits for a running copy or restore
  bool failed = false;   // some deletion or a listing failed, or the service is stopping
  bool operator==(const DeletionPass&) const = default;
};

// The worker's next wait after a pass: none after a clean pass (only a wake-up runs the
// next one), 5 minutes while deletions wait, and after failures a back-off of 5 minutes
// that doubles up to an hour; a pass that does not fail sets the back-off back.
class DeletionBackoff {
 public:
  [[nodiscard]] std::optional<std::chrono::nanoseconds> After(const DeletionPass& pass);

 private:
  std::chrono::nanoseconds backoff_ = kDeletionRetry;
};

// Required: storage, store, restores (Check, when the deleter is made); the others say
// what their absence means.
struct CloudDataDeleterOptions {
  std::shared_ptr<xqs::CloudStorage> storage;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CloudRestoreTracker> restores;  // the cloud restores running now
  pellix::logger::LoggerPtr logger;               // Discard() when null
  // Null until the task reporter exists (SetReportSink): the drive-cloud service is not told.
  std::shared_ptr<CloudReportSink> reports;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cloudtasks::CloudDataDeleterOptions",
                                  {PX_MEMBER(storage), PX_MEMBER(store), PX_MEMBER(restores)});
  }
};

class CloudDataDeleter {
 public:
  explicit CloudDataDeleter(CloudDataDeleterOptions options);
  ~CloudDataDeleter();  // stops the worker
  CloudDataDeleter(const CloudDataDeleter&) = delete;
  CloudDataDeleter& operator=(const CloudDataDeleter&) = delete;

  void SetReportSink(std::shared_ptr<CloudReportSink> reports);

  // Marks the user's rows of the task for deletion and wakes the worker; "user not found"
  // (kErrUserNotFound) when the user has no row in the task.
  [[nodiscard]] pellix::Status DeleteUserCloudData(const Uuid& task_id, std::string_view user_id);
  // Wakes the worker without waiting; wake-ups while one is queued merge into it.
  void Wake();

  // Starts the worker under `ctx` (the service's context); its end, or Stop, ends it.
  void Start(const pellix::Context& ctx);
  // Ends the worker and waits for it; nothing when it does not run.
  void Stop();

  // One pass over every pending deletion (the worker's step, for tests).
  [[nodiscard]] DeletionPass ProcessCloudDeletions(const pellix::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::m365backup::cloudtasks
