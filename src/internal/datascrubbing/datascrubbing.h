// Data scrubbing of storage pools: one schedule per pool and a history of scrub runs in
// the database; scrubs started by hand, paused, resumed and cancelled through the storage
// pool service; runs followed from that service's progress and completion events and
// closed with an outcome ("optimal", "repaired", "critical", ...) read from the storage
// tools and told to the event log; the error list of a ZFS scrub that met damaged files, for download.
//
// The runtime status that clients see ("idle", "inProgress", "paused") is never stored:
// it comes from the pool's active run and the pool's storage status each time.
//
//   auto m = datascrubbing::NewManager({.log = log, .db = db, .storage_kind = "ZFS",
//                                       .storage = service, .tools = tools});
//   PX_TRY(m->StartScrub(ctx, pool_id, "manual", user_id, user_name));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/datascrubbing/scheduler.h"
#include "internal/model/records.h"
#include "internal/model/snapshot.h"
#include "internal/model/tavos_user.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/scrub.h"
#include "pkg/storage/service.h"
#include "pkg/storage/tools.h"
#include "pkg/tvorm/table.h"

namespace google::protobuf {
class Message;
}

namespace tavix::datascrubbing {

// Refusals of the operations; the storage routes answer them 409.
inline constexpr pellix::Sentinel ErrScrubAlreadyInProgress{"scrub already in progress", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel ErrPoolNotEligible{"pool is not eligible for scrubbing", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel ErrNoActiveRun{"no active scrub run", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel ErrInvalidScrubState{"invalid scrub state for this operation", pellix::Kind::kConflict};

// Triggers.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerSchedule = "schedule";
// Run statuses.
inline constexpr std::string_view kRunPending = "pending";
inline constexpr std::string_view kRunInProgress = "in-progress";
// Outcomes of a finished run.
inline constexpr std::string_view kResultOptimal = "optimal";
inline constexpr std::string_view kResultRepaired = "repaired";
inline constexpr std::string_view kResultCritical = "critical";
inline constexpr std::string_view kResultInterrupted = "interrupted";
inline constexpr std::string_view kResultAbortedManual = "aborted_manual";
inline constexpr std::string_view kResultAbortedSkipped = "aborted_skipped";
// Runtime statuses.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kInProgress = "inProgress";
inline constexpr std::string_view kPaused = "paused";

// The figures behind a run's outcome.
struct Report {
  std::int64_t inconsistency_bytes = 0;  // repaired bytes, for "repaired" only
  std::int64_t discovered_mismatch_bytes = 0;
  std::int64_t uncorrectable_mismatch_bytes = 0;
  std::string error_list_path;  // "<run id>/<file name>" under the reports folder, or empty
  bool operator==(const Report&) const = default;
};
[[nodiscard]] boost::json::value ReportJson(const Report& r);
[[nodiscard]] Report ReportFromJson(const boost::json::value& v);

// One scrub attempt (table data_scrubbing_task_runs). Active while "pending" or
// "in-progress".
struct TaskRun : model::TaskRun {
  std::string pool_id;
  std::string scrub_status;  // the outcome; empty while active
  std::optional<tvorm::Json> report;
  [[nodiscard]] std::optional<Report> GetReport() const;
  void SetReport(const std::optional<Report>& r);
  bool operator==(const TaskRun&) const = default;
};
const tvorm::Table<TaskRun>& TaskRunTable();

// The scrubbing state of one pool.
struct Info {
  std::string schedule_status;  // runtime status
  model::DataScrubbingSchedule schedule;
  bool schedule_enabled = false;
  std::optional<TaskRun> last_finished_run;
  std::optional<model::Time> next_run;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
};

// Where a run's error list lies, and the run.
struct ErrorListInfo {
  std::string abs_path;
  TaskRun task_run;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual pellix::Status CancelScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& user_id,
                                     const std::string& user_name) = 0;
  virtual pellix::Result<Info> GetDataScrubbing(const pellix::Context& ctx, const std::string& pool_id) = 0;
  // Nothing (and no error) for no such run, a run of another pool or a run without list.
  virtual pellix::Result<std::optional<ErrorListInfo>> GetErrorListInfo(const std::string& pool_id,
                                                                        const std::string& run_id,
                                                                        const std::string& file_name) = 0;
  virtual pellix::Status PauseScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& user_id,
                                    const std::string& user_name) = 0;
  virtual pellix::Status ResumeScrub(const pellix::Context& ctx, const std::string& pool_id,
                                     const std::string& user_id, const std::string& user_name) = 0;
  virtual pellix::Status StartScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& trigger,
                                    const std::string& user_id, const std::string& user_name) = 0;
  virtual pellix::Result<Info> UpdateSchedule(const pellix::Context& ctx, const std::string& pool_id,
                                              const model::DataScrubbingSchedule& schedule) = 0;
  // Start-up: closes or keeps the runs a restart left active, hands every pool's schedule
  // to the scheduler and then follows the pools' events. The scheduler's error is returned.
  virtual pellix::Status Init() = 0;
  // Moves the schedules to the console's current time zone.
  virtual void OnTimezoneChanged() = 0;
  // Applies every stored schedule again (after a configuration restore).
  virtual void ReapplySchedules() = 0;
  // What a schedule's firing does for one pool: a scheduled scrub in a scrub month from the
  // start date on.
  virtual void FireScheduled(const std::string& pool_id) = 0;
};

// Required: db, storage, service_dir, report, notify_status_changed,
// notify_schedule_skipped (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log;  // null: nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  std::string storage_kind;  // "ZFS" or "Btrfs"
  pkg::storage::ServicePtr storage;
  pkg::storage::Tools tools{{}};  // the tools found on $PATH by default
  // The pool's service folder, under which "reports_dir" holds the runs' error lists;
  // failing, no error list is written or found.
  std::function<pellix::Result<std::string>(const std::string& pool_id)> service_dir;
  std::string reports_dir;
  std::string error_list_filename;
  // The user-visible paths of a pool's damaged files (drive paths of the pool); unset,
  // none of them is shown to users and no error list is written.
  std::function<std::vector<std::string>(const pellix::Context&, const std::vector<std::string>& damaged)>
      display_paths;
  // Whether the pool holds storage found from another installation; unset: the storage
  // service's own check.
  std::function<pellix::Status(const std::string& pool_id)> check_not_storage_found;
  // The scheduler that fires the schedules; apply_schedule and next_run default to it.
  std::shared_ptr<Scheduler> scheduler;
  // The md sync state of a device ("frozen" for a paused LVM scrub); unset: never frozen.
  std::function<std::string(const std::string& device)> read_sync_action;
  // The clock of the 10-minute recovery timers of pools whose storage is not found; the
  // system clock when null.
  std::shared_ptr<const cron::TimeWrapper> clock;
  // The schedule keeper: applies a stored schedule and names the next scheduled time.
  // Unset (and no scheduler): schedules are stored only, with no next run.
  std::function<pellix::Status(const std::string& pool_id, const model::DataScrubbingSchedule&)> apply_schedule;
  std::function<pellix::Result<model::Time>(const std::string& pool_id)> next_run;
  // The next scheduled time of a pool's stored schedule; preferred over next_run.
  std::function<pellix::Result<model::Time>(const std::string& pool_id, const model::DataScrubbingSchedule&)>
      next_schedule;
  // The event log: every start, skipped schedule, pause, resume, cancel and outcome of a
  // run is handed to it as its catalogue event once recorded.
  std::function<void(const google::protobuf::Message&)> report;
  // Realtime notices to the connected administrators: a pool's runtime status changed
  // ("idle", "inProgress", "paused"; from, to), or a scheduled scrub was skipped because
  // the pool is not eligible. The pool number is 0 for a pool the storage no longer
  // lists.
  std::function<void(std::int64_t pool_number, const std::string& pool_id, const std::string& from,
                     const std::string& to)>
      notify_status_changed;
  std::function<void(std::int64_t pool_number, const std::string& pool_id)> notify_schedule_skipped;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("datascrubbing::Options",
                                  {PX_MEMBER(db), PX_MEMBER(storage), PX_MEMBER(service_dir), PX_MEMBER(report),
                                   PX_MEMBER(notify_status_changed), PX_MEMBER(notify_schedule_skipped)});
  }
};

// Subscribes to the storage service's scrub progress and completion before it returns.
[[nodiscard]] std::shared_ptr<Manager> NewManager(Options options);

// The user-visible paths of a pool's damaged files, in the tool's order: "All Files/<drive
// name>/<path in the drive's data root>". Paths that are no drive path, lie in a snapshot,
// outside a drive's data root or in a USB drive, and personal drives of no user in `users`
// (by account name), are left out; duplicates stay.
[[nodiscard]] std::vector<std::string> ErrorFileDisplayPaths(const std::vector<std::string>& damaged,
                                                             const std::map<std::string, model::UserFullName>& users);
// "<full name>'s Drive", else the first and last name, else "Unknown User".
[[nodiscard]] std::string PersonalDriveDisplayName(const model::UserFullName& user);

// The outcome of a finished scrub from the storage-stack tool's figures of its devices.
struct Outcome {
  std::string result;
  Report report;
};
[[nodiscard]] Outcome OutcomeFromStats(const std::vector<pkg::storage::ScrubStats>& devices);

}  // namespace tavix::datascrubbing
