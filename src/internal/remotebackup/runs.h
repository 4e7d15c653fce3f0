// Run records of remote backup tasks: creating a run, moving it through its states,
// its per-folder report and saved progress, the latest run of a task, and closing the
// runs that no run of this process executes any more.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/model/remote_backup.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::remotebackup {

using model::RemoteBackupTask;
using model::RemoteBackupTaskRun;
using model::Uuid;

inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerWipe = "wipe";

// The outcome of one job (one source folder) as a backend reports it.
struct JobReport {
  bool started = false;        // the job began
  bool has_checks = false;     // it checked at least one item
  bool has_transfers = false;  // it transferred at least one item
  bool success = false;
  std::string export_log;                // the job's exported error list, if any
  std::vector<std::string> error_codes;  // the job's error codes
};

// One job's entry in a run's stored report.
struct RemoteBackupJobReport {
  bool started = false;
  bool success = false;
  std::vector<std::string> error_codes;
  std::string error_list_path;  // left out when empty
  bool operator==(const RemoteBackupJobReport&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupJobReport& r);
RemoteBackupJobReport tag_invoke(const boost::json::value_to_tag<RemoteBackupJobReport>&, const boost::json::value& v);

using JobReportMap = std::map<std::string, RemoteBackupJobReport>;

// A run's stored report: one entry per source folder, the saved progress of a
// cloud-storage run and the number of times it was resumed.
struct RemoteBackupTaskRunReport {
  JobReportMap jobs;
  double progress = 0;       // percent, left out when zero
  std::int64_t resumes = 0;  // left out when zero
  bool operator==(const RemoteBackupTaskRunReport&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunReport& r);
RemoteBackupTaskRunReport tag_invoke(const boost::json::value_to_tag<RemoteBackupTaskRunReport>&, const boost::json::value& v);

// The report of a run record; an absent report reads as none, an unreadable one fails.
[[nodiscard]] pellix::Result<std::optional<RemoteBackupTaskRunReport>> ReportOf(const RemoteBackupTaskRun& run);

// The job entry made from a backend's job report: started only when the job checked or
// transferred something.
[[nodiscard]] RemoteBackupJobReport MakeJobReport(const JobReport& r);

// Given the runs that look unfinished, gives those that no run of this process
// executes; the run executor answers it under its registry lock.
using RunningFilter = std::function<std::vector<RemoteBackupTaskRun>(std::vector<RemoteBackupTaskRun>)>;

// What the executor's registry holds for one task: the id of the run record, or none
// while the record is still being made.
using ExecutingRuns = std::map<Uuid, std::optional<Uuid>>;
// The runs whose task has no entry, whose entry has no record yet, or whose entry's
// record is another run; in their order.
[[nodiscard]] std::vector<RemoteBackupTaskRun> FilterRunningTaskRuns(std::vector<RemoteBackupTaskRun> runs,
                                                                     const ExecutingRuns& executing);

// The run-record operations of the run executor, its only writer.
class RunRecords {
 public:
  RunRecords(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log);

  // Inserts a new "pending" run of the task with that trigger.
  [[nodiscard]] pellix::Result<RemoteBackupTaskRun> CreateTaskRun(const pellix::Context& ctx, std::string_view trigger,
                                                                  const Uuid& task_id);
  // "in-progress"; the first start time stays. A failed write is logged.
  void SetTaskRunInProgress(const pellix::Context& ctx, RemoteBackupTaskRun& run);
  // The final state from the run's error and its job reports.
  [[nodiscard]] pellix::Status SetTaskRunFinished(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                  std::span<const JobReport> reports, const std::optional<pellix::Error>& run_err,
                                                  const RemoteBackupTask& task);
  [[nodiscard]] pellix::Status SetTaskRunFailed(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                std::span<const JobReport> reports, const pellix::Error& run_err,
                                                const RemoteBackupTask& task);
  [[nodiscard]] pellix::Status SetTaskRunPartiallySuccessful(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                             JobReportMap jobs);
  [[nodiscard]] pellix::Status SetTaskRunSucceeded(const pellix::Context& ctx, RemoteBackupTaskRun& run);
  // "failed" with the cause's code and no report.
  [[nodiscard]] pellix::Status SetTaskRunFailedWithoutJobReports(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                                 const pellix::Error& cause);
  // The job entries by source folder (entry i of the reports under source folder i).
  [[nodiscard]] JobReportMap BuildJobReportMap(std::span<const JobReport> reports, const RemoteBackupTask& task) const;
  // Stores the progress (percent) in the run's report; a failed write is logged.
  void SaveRunProgress(const pellix::Context& ctx, RemoteBackupTaskRun& run, double progress);
  // The task's newest run by creation time, or none.
  [[nodiscard]] pellix::Result<std::optional<RemoteBackupTaskRun>> GetLastTaskRun(const pellix::Context& ctx,
                                                                                  const Uuid& task_id);
  // Fails the pending and in-progress runs of tasks other than cloud-storage ones that
  // `filter` says no run of this process executes.
  [[nodiscard]] pellix::Status CheckTaskRuns(const pellix::Context& ctx, const RunningFilter& filter);
  // The in-progress runs of cloud-storage tasks, oldest first.
  [[nodiscard]] pellix::Result<std::vector<RemoteBackupTaskRun>> ListInProgressXQSRuns(const pellix::Context& ctx);
  // One run by its id; tvorm::kRecordNotFound when there is none.
  [[nodiscard]] pellix::Result<RemoteBackupTaskRun> GetTaskRun(const pellix::Context& ctx, const Uuid& run_id);
  // Writes the run's report and nothing else.
  [[nodiscard]] pellix::Status SaveReport(const pellix::Context& ctx, const RemoteBackupTaskRun& run);

 private:
  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx, const RemoteBackupTaskRun& run,
                                     std::initializer_list<std::string_view> columns);
  // Runs joined with their task ("r" and "t") under the condition, with these parameters.
  template <typename... Args>
  [[nodiscard]] pellix::Result<std::vector<RemoteBackupTaskRun>> QueryJoined(const pellix::Context& ctx,
                                                                             std::string_view where, const Args&... args);
  [[nodiscard]] pellix::Status WriteFinal(const pellix::Context& ctx, const RemoteBackupTaskRun& run, std::string_view what);

  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::remotebackup
