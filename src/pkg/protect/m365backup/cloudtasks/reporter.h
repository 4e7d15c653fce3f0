// CloudTaskReporter: tells the maker's drive-cloud service about every backup task whose
// backups are copied to cloud storage: its configuration (name, tenant, creator, whether
// it is scheduled), its last copy run (status, finish time, failure codes, stored bytes,
// users per copy state) and, while a copy runs, its progress.
//
// A task's report goes out after a delay that merges bursts of changes into one request
// (20 seconds after the previous one; the first at once), repeats every 20 seconds while
// the task's copy runs, and is left out when it would repeat what was last delivered.
// Configuration changes go at once; a task whose cloud data is wiped is removed from the
// service. The report worker sends a full report of every task that uses the cloud on
// request and once after a start that follows an incomplete one, and remembers in the
// main database's key-value store ("m365.cloud_tasks_reported") that all were delivered.
//
// Timers fire on the shared pool "timers" (on a scheduler thread of the reporter's own with
// a clock of the caller's), sends run on a task group and the
// report worker's passes on the shared pool "m365-cloud-tasks"; Stop
// ends them and waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/cloudtasks/report_sink.h"

namespace tavix::keyval {
class DBKeyVal;
}
namespace tavix::xqsbackup {
class OwnerProfileLookup;
}
namespace tavix::m365backup {
class TaskStore;
}

namespace tavix::m365backup::cloudtasks {

inline constexpr std::string_view kCloudTasksReportedKey = "m365.cloud_tasks_reported";
inline constexpr std::chrono::seconds kReportRefresh{20};
inline constexpr std::chrono::minutes kReportRetry{1};
inline constexpr std::chrono::hours kReportMaxBackoff{1};

// Bytes the task's running copies have streamed so far (0 when none runs).
using TaskStreamedFn = std::function<std::int64_t(const Uuid& task_id)>;
// The storage resynchronisation of the cloud copy service, run before a report-all pass.
using ResyncStorageFn = std::function<pellix::Status(const pellix::Context& ctx)>;
// The rebuild of a task's cloud-copy rows from its state objects (the importer's).
using RecoverStatesFn = std::function<pellix::Status(const pellix::Context& ctx, const Uuid& task_id)>;

// Required: client, store, kv, task_streamed, resync_storage, recover_states (Check, when
// the reporter is made); the others say what their absence means.
struct CloudTaskReporterOptions {
  std::shared_ptr<drivecloud::Client> client;              // "m365-backup", 5-second time-out
  std::shared_ptr<xqsbackup::OwnerProfileLookup> owners;  // null: reports without creator record
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<keyval::DBKeyVal> kv;  // where the report-all pass records that all were delivered
  pellix::logger::LoggerPtr logger;      // Discard() when null
  TaskStreamedFn task_streamed;          // the progress bytes of a running copy
  ResyncStorageFn resync_storage;        // before a report-all pass
  RecoverStatesFn recover_states;        // before a task's report
  std::chrono::nanoseconds refresh = kReportRefresh;  // the delay between a task's reports
  pellix::clock::Clock* clock = nullptr;              // the system clock when null (a test seam)

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("cloudtasks::CloudTaskReporterOptions",
                                  {PX_MEMBER(client), PX_MEMBER(store), PX_MEMBER(kv), PX_MEMBER(task_streamed),
                                   PX_MEMBER(resync_storage), PX_MEMBER(recover_states)});
  }
};

class CloudTaskReporter final : public CloudReportSink {
 public:
  explicit CloudTaskReporter(CloudTaskReporterOptions options);
  ~CloudTaskReporter() override;  // Stop
  CloudTaskReporter(const CloudTaskReporter&) = delete;
  CloudTaskReporter& operator=(const CloudTaskReporter&) = delete;

  // Starts the timers and the report worker under `ctx` (the cloud copy service's
  // context); its end stops every send.
  void Start(const pellix::Context& ctx);
  // Ends the timers, the worker and the sends under way, and waits for them.
  void Stop();

  // Arms the task's report timer: at once when `immediate`, else 20 seconds after its
  // last report; a pending earlier timer is never postponed.
  void Schedule(std::string_view task_id, bool immediate);
  // After a copy: at once when nothing of the task is pending any more, else as Schedule.
  void SyncEnded(std::string_view task_id) override;
  // Sends the configuration at once (in the background) when it changed.
  void ConfigChanged(std::string_view task_id);
  // Stops the task's timer and removes the task from the drive-cloud service.
  void Forget(std::string_view task_id) override;
  // A full report of the task: configuration and last run, forced.
  [[nodiscard]] pellix::Status Report(std::string_view task_id);

  // Asks the worker for a full report of every task that uses the cloud.
  void ReportAllTasks();
  // One report-all pass (the worker's step, for tests): true when done.
  [[nodiscard]] bool ReportAllTasksPass(const pellix::Context& ctx);

  // When the task's pending timer fires; none when no timer is pending (for tests).
  [[nodiscard]] std::optional<pellix::clock::TimePoint> PendingDue(std::string_view task_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::m365backup::cloudtasks
