/*
 * Carries out scrubs of storage pools and keeps a database row for each run as it moves from
 * pending to in-progress to finished. StartScrub inserts the row and then starts the storage
 * service. The first progress event advances the row, and a completion event, a cancel, a
 * disruptive pool status or start-up recovery closes it through Finalize, which saves it before
 * raising the outcome event. NewManager subscribes to the scrub events; Init, called afterwards,
 * recovers leftover runs, starts the scheduler and then subscribes to the pool events. Start,
 * pause, resume and cancel of one pool share a mutex, while two small sets of pool ids decide when
 * a pool gets its one-time recovery.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/datascrubbing/datascrubbing.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/spec.h"
#include "internal/model/system_info.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/path/path.h"
#include "pkg/storage/events.h"
#include "pkg/storage/kind.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"
#include "storage_dataScrubbing.pb.h"

namespace tavix::datascrubbing {

namespace ps = pkg::storage;
namespace pb = ::tavix::drive::sysevent;
namespace subscriber = pellix::observer::subscriber;
using model::Concat;
using tvorm::Col;

// The two mismatch figures are written even when zero, while inconsistencyBytes and errorListPath
// are left out when zero or empty. ReportFromJson reads a missing key as that same zero or empty
// value, so a report survives the round trip.
boost::json::value ReportJson(const Report& r) {
  boost::json::object o;
  if (r.inconsistency_bytes != 0) o["inconsistencyBytes"] = r.inconsistency_bytes;
  o["discoveredMismatchBytes"] = r.discovered_mismatch_bytes;
  o["uncorrectableMismatchBytes"] = r.uncorrectable_mismatch_bytes;
  if (!r.error_list_path.empty()) o["errorListPath"] = r.error_list_path;
  return o;
}

// Tolerates whatever the column holds: a value that is no object gives an all-zero report, and a
// missing key or one of another type gives 0 or an empty path instead of an error.
Report ReportFromJson(const boost::json::value& v) {
  Report r;
  const auto* o = v.if_object();
  if (o == nullptr) return r;
  auto num = [&](std::string_view key) -> std::int64_t {
    const auto* x = o->if_contains(key);
    if (x == nullptr) return 0;
    // Boost.JSON keeps a parsed number as int64, as uint64 when it is too large for that, or as
    // double when it has a fraction or exponent, so all three are accepted. A stored 1.5e3 reads
    // as 1500, and a fraction is cut off.
    if (x->is_int64()) return x->as_int64();
    if (x->is_uint64()) return static_cast<std::int64_t>(x->as_uint64());
    if (x->is_double()) return static_cast<std::int64_t>(x->as_double());
    return 0;
  };
  r.inconsistency_bytes = num("inconsistencyBytes");
  r.discovered_mismatch_bytes = num("discoveredMismatchBytes");
  r.uncorrectable_mismatch_bytes = num("uncorrectableMismatchBytes");
  if (const auto* p = o->if_contains("errorListPath"); p != nullptr && p->is_string()) {
    r.error_list_path = std::string(p->as_string());
  }
  return r;
}

// A missing column value and a stored JSON null both mean that the run has no report.
std::optional<Report> TaskRun::GetReport() const {
  if (!report || report->value.is_null()) return std::nullopt;
  return ReportFromJson(report->value);
}

// Passing nothing clears the report, which is how Finalize stores cancelled and interrupted runs.
void TaskRun::SetReport(const std::optional<Report>& r) {
  if (!r) {
    report.reset();
    return;
  }
  report = tvorm::Json{ReportJson(*r)};
}

const tvorm::Table<TaskRun>& TaskRunTable() {
  using R = TaskRun;
  // Built once at the first call; C++ makes the initialisation of a function-local static
  // thread-safe, so the reference can be shared by concurrent callers. A new field of TaskRun is
  // neither stored nor loaded until it has a column here.
  static const tvorm::Table<R> t("data_scrubbing_task_runs",
                                 Concat(model::TaskRunColumns<R>(),
                                        {Col<R>("pool_id", &R::pool_id), Col<R>("scrub_status", &R::scrub_status),
                                         Col<R>("report", &R::report)}));
  return t;
}

// Sums the devices and lets the worst finding decide. Repaired 4096 and 0 with uncorrectable 0 and
// 512 gives "critical" with 4096 discovered, 512 uncorrectable and inconsistency_bytes left at 0.
// Without the 512 it would be "repaired", with inconsistency_bytes 4096. An empty list gives
// "optimal" with zero figures.
Outcome OutcomeFromStats(const std::vector<ps::ScrubStats>& devices) {
  Outcome out{.result = std::string(kResultOptimal)};
  for (const auto& d : devices) {
    out.report.discovered_mismatch_bytes += d.repaired;
    out.report.uncorrectable_mismatch_bytes += d.uncorrectable;
  }
  if (out.report.uncorrectable_mismatch_bytes > 0) {
    out.result = std::string(kResultCritical);
  } else if (out.report.discovered_mismatch_bytes >= 1) {
    out.result = std::string(kResultRepaired);
    out.report.inconsistency_bytes = out.report.discovered_mismatch_bytes;
  }
  return out;
}

// The full name is used as it stands, while the joined first and last name is trimmed of blanks at
// both ends. With an empty first name and the last name "Lee" the join is " Lee" and the result
// "Lee's Drive"; with both empty only a blank is left, which trims to nothing and gives "Unknown
// User".
std::string PersonalDriveDisplayName(const model::UserFullName& user) {
  std::string name = user.full_name;
  if (name.empty()) {
    name = user.first_name + " " + user.last_name;
    const auto b = name.find_first_not_of(' ');
    const auto e = name.find_last_not_of(' ');
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
  }
  if (name.empty()) return "Unknown User";
  return name + "'s Drive";
}

// Maps each path on its own and drops what cannot be shown, so the result may be shorter than the
// input or empty. The part ".data/docs/a.txt" on a shared drive named "Team" becomes "All
// Files/Team/docs/a.txt". The keys of users are matched against the personal drive's directory
// name.
std::vector<std::string> ErrorFileDisplayPaths(const std::vector<std::string>& damaged,
                                               const std::map<std::string, model::UserFullName>& users) {
  std::vector<std::string> out;
  for (const auto& path : damaged) {
    auto parsed = tvpath::ParseDrivePath(path);
    if (!parsed || !parsed->drive || parsed->drive->IsSnapshot()) continue;
    auto& drive = *parsed->drive;
    std::string name;
    if (drive.IsShared()) {
      name = drive.DriveName();
    } else if (drive.IsPersonal()) {
      auto it = users.find(drive.DirName());
      if (it == users.end()) continue;
      name = PersonalDriveDisplayName(it->second);
    } else {
      continue;
    }
    // The path is cleaned before the data-root test, so that the test and the shown text both work
    // on the cleaned form. A drive path with nothing after the drive is treated as "/", which has
    // no data root and is dropped below.
    std::string rest = pellix::path::Clean(parsed->rest.empty() ? "/" : parsed->rest);
    if (rest.starts_with("/")) rest.erase(0, 1);
    constexpr std::string_view kDataRoot = ".data/";
    if (!rest.starts_with(kDataRoot)) continue;
    rest.erase(0, kDataRoot.size());
    // A drive without a name, or a path that names the data root itself, has nothing to show.
    if (!name.empty() && !rest.empty()) out.push_back("All Files/" + name + "/" + rest);
  }
  return out;
}

namespace {

using namespace std::chrono_literals;

// How long a pool whose storage is not found is waited for before its runs are recovered.
constexpr auto kPendingRecoveryDelay = 10min;

// Statuses that end a running scrub. "storageNotFound" is missing on purpose, because
// OnPoolStatusChanged handles it before asking here. A status that is not listed, "scrubbing" and
// "scrubbingPaused" included, counts as a sign that the pool is usable.
bool DisruptiveStatus(std::string_view s) {
  static constexpr std::string_view kStatuses[] = {"atRisk",   "failed",    "syncing",   "removing", "updating",
                                                   "expanding", "suspended", "repairing", "replacing"};
  return std::find(std::begin(kStatuses), std::end(kStatuses), s) != std::end(kStatuses);
}

// A new pool's schedule: every 6 months from today, on today's day, at midnight.
model::DataScrubbingSchedule DefaultSchedule(std::chrono::system_clock::time_point now) {
  // Today is taken in the local zone, not in UTC: at 23:30 UTC on the 14th, a zone two hours ahead
  // already has the 15th, so monthdays is "15" and the start date is the 15th too.
  const date::time_zone* zone = cron::LocalZone();
  const date::year_month_day today{date::floor<date::days>(zone->to_local(now))};
  return model::DataScrubbingSchedule{
      .enable = true,
      .frequency_months = 6,
      .monthdays = std::to_string(static_cast<unsigned>(today.day())),
      .start_date = date::format("%F", date::local_days(today)),
      .first_run_time = "00:00",
  };
}

std::string PoolName(std::int64_t number) { return fmt::format("Storage Pool {}", number); }

// The pointer leads into s.pools, so the caller must keep the storage snapshot in a variable for
// as long as it uses the pool. Null means that the pool is not listed.
const ps::Pool* FindPool(const ps::Storage& s, const std::string& id) {
  for (const auto& p : s.pools)
    if (p.id == id) return &p;
  return nullptr;
}

// Must be owned by a shared_ptr before Subscribe or Init runs, since both call shared_from_this.
// Event subscribers and scheduler callbacks hold weak pointers and do nothing once the manager is
// gone; the recovery timers hold a plain this and are stopped by the destructor instead.
class Impl final : public Manager, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options o) : o_(std::move(o)) {
    // The rest of the class logs without testing for null, so a missing logger is replaced by one
    // that discards.
    if (!o_.log) o_.log = pellix::logger::Discard();
    zfs_ = o_.storage_kind == ps::kFileSystemZFS;
    // Functions given by the caller win; the scheduler fills in just those left unset. The lambdas
    // hold the scheduler itself and not the manager, so they add no ownership cycle.
    if (o_.scheduler) {
      if (!o_.apply_schedule) {
        o_.apply_schedule = [s = o_.scheduler](const std::string& pool_id, const model::DataScrubbingSchedule& c) {
          return s->ApplySchedule(pool_id, c);
        };
      }
      if (!o_.next_schedule) {
        o_.next_schedule = [s = o_.scheduler](const std::string& pool_id, const model::DataScrubbingSchedule& c)
            -> pellix::Result<model::Time> {
          PX_ASSIGN_OR_RETURN(auto t, s->GetNextScheduledTime(pool_id, c));
          // The scheduler answers with a zoned time; it is turned into a time point independent of
          // the zone and cut to whole microseconds.
          return std::chrono::floor<std::chrono::microseconds>(t.get_sys_time());
        };
      }
    }
    // Emplaced in the body because it takes o_.log, which must already have its fallback at this
    // point.
    recovery_timers_.emplace(cron::LocalZone(), o_.clock ? o_.clock : cron::SystemTime(), o_.log,
                             pellix::executor::Shared("cron"));
    recovery_timers_->Start();
  }

  ~Impl() override {
    // The timer jobs use a bare this, so none may run once members start to be destroyed.
    if (recovery_timers_) recovery_timers_->Stop();
  }

  // Storage that is not ready is no error here: the id list stays empty and the pools are set up
  // by later status events. A failed recovery is logged and the loop goes on, so one pool cannot
  // hold up the others. If the scheduler fails to start, its error is returned and the pool events
  // are not subscribed.
  pellix::Status Init() override {
    o_.log->Info("initializing data scrubbing manager");
    auto ctx = pellix::Context::Background();
    std::vector<std::string> ids;
    auto storage = o_.storage->GetStorage();
    if (!storage) {
      o_.log->Warn("data scrubbing: storage not ready at init, pools will be initialized via events: {}",
                   storage.error().message());
    } else {
      for (const auto& pool : storage->pools) {
        ids.push_back(pool.id);
        // Just the recovery waits. The pool's id was added to the list above, so its schedule
        // still reaches the scheduler. Its active run stays open until the pool turns up or the
        // timer ends, instead of being judged from a pool that cannot be seen yet.
        if (pool.status == "storageNotFound") {
          o_.log->Info("data scrubbing: pool {} is storageNotFound at init, deferring recovery", pool.id);
          StartPendingRecoveryTimer(pool.id);
          continue;
        }
        {
          // With the mark set, the pool's next ordinary status event finds nothing left to do in
          // OnPoolDiscovered and does not recover it a second time.
          std::lock_guard lock(init_mu_);
          initialized_.insert(pool.id);
        }
        if (auto st = RecoverPool(ctx, pool); !st) {
          o_.log->Error("failed to recover scrub run for pool {}: {}", pool.id, st.error().message());
        }
      }
    }
    if (o_.scheduler) {
      // The manager owns the scheduler through o_, so a strong pointer kept in the scheduler's
      // callbacks would close a cycle and the destructor would never run.
      std::weak_ptr<Impl> weak = shared_from_this();
      PX_TRY(o_.scheduler->Init(
          ids,
          [weak](const std::string& pool_id) -> pellix::Result<model::DataScrubbingSchedule> {
            auto self = weak.lock();
            if (!self) return pellix::Failf("data scrubbing manager is gone");
            PX_ASSIGN_OR_RETURN(auto c, self->GetConfig(pellix::Context::Background(), pool_id));
            return c.schedule;
          },
          [weak](const std::string& pool_id) {
            if (auto self = weak.lock()) self->FireScheduled(pool_id);
          }));
    }
    // Subscribed after the loop, so that no pool event handler works on a pool while the loop is
    // still recovering it.
    SubscribePools();
    return pellix::Ok();
  }

  void OnTimezoneChanged() override {
    if (o_.scheduler) o_.scheduler->OnTimezoneChanged();
  }

  // Goes by the stored rows, so a pool without a row is left alone. A schedule that cannot be
  // applied is logged and the remaining rows are still tried.
  void ReapplySchedules() override {
    auto ctx = pellix::Context::Background();
    // The immediately called lambda lets the PX macros return an error in a function that returns
    // void, and it gives up the database connection before the schedules are applied.
    auto rows = [&]() -> pellix::Result<std::vector<model::DataScrubbingConfig>> {
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      return tvorm::Find(conn, model::DataScrubbingConfigTable(), "ORDER BY pool_id");
    }();
    if (!rows) {
      o_.log->Error("data scrubbing: ReapplySchedules: failed to query configs: {}", rows.error().message());
      return;
    }
    if (!o_.apply_schedule) return;
    for (const auto& row : *rows) {
      if (auto st = o_.apply_schedule(row.pool_id, row.schedule); !st) {
        o_.log->Error("data scrubbing: ReapplySchedules: failed to apply schedule for pool {}: {}", row.pool_id,
                      st.error().message());
      }
    }
  }

  // The schedule is read afresh at each firing, so the month and start date tested are those
  // stored now. A month that is not a scrub month ends the call without a log line. Errors other
  // than an ineligible pool, an already running scrub among them, are just logged.
  void FireScheduled(const std::string& pool_id) override {
    auto ctx = pellix::Context::Background();
    auto config = GetConfig(ctx, pool_id);
    if (!config) {
      o_.log->Error("scheduled data scrub for pool {}: failed to get config: {}", pool_id, config.error().message());
      return;
    }
    const auto& schedule = config->schedule;
    const date::time_zone* zone = cron::LocalZone();
    // Uses the same clock as the recovery timers, so a clock passed in the options governs both.
    // The month is then taken from the local date, which near midnight can differ from the UTC
    // month.
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::time_point(
        (o_.clock ? o_.clock : cron::SystemTime())->Now(zone).get_sys_time()));
    const date::year_month_day today{date::floor<date::days>(zone->to_local(now))};
    if (!model::ActiveInMonth(schedule, static_cast<unsigned>(today.month()))) return;
    // The offset is the one in force at this very moment, so daylight saving time is taken into
    // account when the start date is compared.
    if (model::BeforeStartDate(schedule, now, zone->get_info(std::chrono::floor<std::chrono::seconds>(now)).offset)) {
      o_.log->Info("data scrubbing: skipping scheduled run for pool {}, now is before StartDate {}", pool_id,
                   schedule.start_date);
      return;
    }
    auto st = StartScrub(ctx, pool_id, std::string(kTriggerSchedule), "", "");
    // StartScrub gives this error for an unsuitable raid level and also for a pool that is busy or
    // degraded at the moment. Both therefore reach the administrators as a skipped schedule rather
    // than as a logged failure.
    if (!st && pellix::Is(st.error(), ErrPoolNotEligible)) {
      if (o_.notify_schedule_skipped) o_.notify_schedule_skipped(PoolNumber(pool_id), pool_id);
    } else if (!st) {
      o_.log->Error("scheduled data scrub for pool {} failed: {}", pool_id, st.error().message());
    }
  }

  // Separate from the constructor, because shared_from_this throws until a shared_ptr owns the
  // object.
  void Subscribe() {
    std::weak_ptr<Impl> weak = shared_from_this();
    o_.storage->EventObservable(ps::events::kScrubProgress)
        ->Register(subscriber::New<ps::ScrubProgressEvent>([weak](const ps::ScrubProgressEvent& e) {
          if (auto self = weak.lock()) self->OnProgress(e);
        }));
    o_.storage->EventObservable(ps::events::kScrubCompleted)
        ->Register(subscriber::New<ps::ScrubCompletedEvent>([weak](const ps::ScrubCompletedEvent& e) {
          if (auto self = weak.lock()) self->OnCompleted(e);
        }));
  }

  // Three ways to end: the scrub starts and leaves an active row; a scheduled start on a pool in
  // an unsuitable status leaves a row that is already finished, and an event; other refusals
  // return an error and leave neither.
  pellix::Status StartScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& trigger,
                            const std::string& user_id, const std::string& user_name) override {
    PX_ASSIGN_OR_RETURN(auto storage, o_.storage->GetStorage());
    const ps::Pool* pool = FindPool(storage, pool_id);
    if (pool == nullptr) return pellix::Fail(ps::ErrPoolNotFound);
    const bool scheduled = trigger == kTriggerSchedule;
    // Tested before the status, so a raid level that can never take scheduled scrubs does not add
    // a skipped run to the history each time.
    if (scheduled && !ScheduleEligible(*pool)) {
      o_.log->Warn("data scrubbing: skipping scheduled scrub for pool {}: raid level is not schedule-eligible",
                   pool_id);
      return pellix::Fail(ErrPoolNotEligible);
    }
    const auto& status = pool->status;
    // One start, pause, resume or cancel of a pool at a time, so two starts cannot both
    // find no active run; the unique index on the active run holds across processes.
    auto pool_lock = LockPool(pool_id);
    // Bad blocks that were merely detected do not prevent a scrub, whereas "raidBadBlocksAtRisk"
    // does and counts as degraded further down.
    if (status == "fullyOperational" || status == "raidBadBlocksDetected") {
      if (!HasSecondCopy(*pool)) {
        o_.log->Warn("data scrubbing: refusing scrub for pool {}: no raid group has a second copy to repair from",
                     pool_id);
        return pellix::Fail(ErrPoolNotEligible);
      }
      PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool_id));
      if (active) return pellix::Fail(ErrScrubAlreadyInProgress);
      TaskRun run;
      run.pool_id = pool_id;
      run.trigger = trigger;
      run.status = std::string(kRunPending);
      // The row goes in before the storage is asked to start: a second start is refused by the
      // unique index before any scrub begins, and an early progress event already finds a pending
      // run to advance.
      if (auto st = Insert(ctx, run); !st) {
        if (tvorm::IsUniqueViolation(st.error())) return pellix::Fail(ErrScrubAlreadyInProgress);
        return st;
      }
      if (auto st = o_.storage->StartScrub(ctx, pool_id); !st) {
        // The row has to be closed here, since a pending one left behind would make each later
        // start fail with ErrScrubAlreadyInProgress. The result of Save is dropped so that the
        // caller gets the reason the start failed.
        run.status = std::string(model::kRunFailed);
        run.scrub_status = std::string(kResultInterrupted);
        run.finished_at = tvorm::Now();
        (void)Save(ctx, run);
        return st;
      }
      if (scheduled) {
        pb::DataScrubbingScheduledStartedV1 e;
        FillPool(*e.mutable_data(), *e.mutable_panel_data(), PoolName(pool->number), pool_id);
        Raise(e);
      } else {
        pb::DataScrubbingManualStartedV1 e;
        FillAdmin(e, PoolName(pool->number), pool_id, user_id, user_name);
        Raise(e);
      }
      NotifyStatus(pool->number, pool_id, kIdle, kInProgress);
      return pellix::Ok();
    }
    if (scheduled) {
      TaskRun run;
      run.pool_id = pool_id;
      run.trigger = trigger;
      run.finished_at = tvorm::Now();
      // Tells a pool in trouble from one that is just occupied. A scheduled scrub meeting "atRisk"
      // is stored as failed and "interrupted" with the degraded event; one meeting "expanding" is
      // stored as succeeded and "aborted_skipped" with the busy event. Both rows are inserted with
      // a finished status, so they never count as active.
      const bool degraded =
          status == "atRisk" || status == "failed" || status == "suspended" || status == "raidBadBlocksAtRisk";
      run.status = std::string(degraded ? model::kRunFailed : model::kRunSucceeded);
      run.scrub_status = std::string(degraded ? kResultInterrupted : kResultAbortedSkipped);
      PX_TRY(Insert(ctx, run));
      if (degraded) {
        pb::DataScrubbingScheduleAbortedDegradedV1 e;
        FillPool(*e.mutable_data(), *e.mutable_panel_data(), PoolName(pool->number), pool_id);
        Raise(e);
      } else {
        pb::DataScrubbingScheduleAbortedBusyV1 e;
        FillPool(*e.mutable_data(), *e.mutable_panel_data(), PoolName(pool->number), pool_id);
        Raise(e);
      }
    } else if (pool->bad_blocks_severity == "atRisk") {
      // Reached by starts that are not scheduled, to give the user a more exact reason than the
      // general refusal.
      return pellix::Fail(ps::ErrPoolHasUnrecoverableRaidBadBlocks);
    }
    // A scheduled start that was just recorded as skipped ends here too; FireScheduled relies on
    // this error to send its notice.
    return pellix::Fail(ErrPoolNotEligible);
  }

  // The row is not changed by a pause: it stays active and "paused" is read from the pool's
  // status. The state check asks the pool and not the row, so a run still marked pending can be
  // paused once the pool reports that it is scrubbing. Event and notice follow after the storage
  // service has accepted.
  pellix::Status PauseScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& user_id,
                            const std::string& user_name) override {
    auto pool_lock = LockPool(pool_id);
    PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool_id));
    if (!active) return pellix::Fail(ErrNoActiveRun);
    PX_ASSIGN_OR_RETURN(auto status, RuntimeStatus(pool_id, active));
    if (status != kInProgress) return pellix::Fail(ErrInvalidScrubState);
    PX_TRY(o_.storage->PauseScrub(ctx, pool_id));
    pb::DataScrubbingPausedV1 e;
    FillAdmin(e, PoolText(pool_id), pool_id, user_id, user_name);
    Raise(e);
    NotifyStatus(PoolNumber(pool_id), pool_id, kInProgress, kPaused);
    return pellix::Ok();
  }

  pellix::Status ResumeScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& user_id,
                             const std::string& user_name) override {
    PX_ASSIGN_OR_RETURN(auto storage, o_.storage->GetStorage());
    // A pool that is not listed passes this test; if it has an active run, its runtime status is
    // then idle and the call ends with ErrInvalidScrubState.
    if (const auto* pool = FindPool(storage, pool_id); pool != nullptr && pool->bad_blocks_severity == "atRisk") {
      return pellix::Fail(ps::ErrPoolHasUnrecoverableRaidBadBlocks);
    }
    auto pool_lock = LockPool(pool_id);
    PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool_id));
    if (!active) return pellix::Fail(ErrNoActiveRun);
    PX_ASSIGN_OR_RETURN(auto status, RuntimeStatus(pool_id, active));
    if (status != kPaused) return pellix::Fail(ErrInvalidScrubState);
    PX_TRY(o_.storage->ResumeScrub(ctx, pool_id));
    pb::DataScrubbingResumedV1 e;
    FillAdmin(e, PoolText(pool_id), pool_id, user_id, user_name);
    Raise(e);
    NotifyStatus(PoolNumber(pool_id), pool_id, kPaused, kInProgress);
    return pellix::Ok();
  }

  // Needs just an active run, whatever its runtime status, so paused and pending runs can be
  // cancelled as well. When the storage service refuses, the run stays active and nothing is
  // announced. RaiseOutcome has no event for "aborted_manual", so the cancel event below is the
  // one entry in the log.
  pellix::Status CancelScrub(const pellix::Context& ctx, const std::string& pool_id, const std::string& user_id,
                             const std::string& user_name) override {
    auto pool_lock = LockPool(pool_id);
    PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool_id));
    if (!active) return pellix::Fail(ErrNoActiveRun);
    // What the clients saw before the cancel; "inProgress" when it cannot be told.
    auto before = RuntimeStatus(pool_id, active);
    PX_TRY(o_.storage->CancelScrub(ctx, pool_id));
    PX_TRY(Finalize(ctx, *active, std::string(kResultAbortedManual), std::nullopt));
    pb::DataScrubbingCanceledV1 e;
    FillAdmin(e, PoolText(pool_id), pool_id, user_id, user_name);
    Raise(e);
    NotifyStatus(PoolNumber(pool_id), pool_id, before ? *before : std::string(kInProgress), kIdle);
    return pellix::Ok();
  }

  // Errors reading the schedule or the runs fail the call. Trouble with the storage service or the
  // next scheduled time does not: the status falls back to idle, and the next run, progress or
  // estimate is left at its empty value.
  pellix::Result<Info> GetDataScrubbing(const pellix::Context& ctx, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto config, GetConfig(ctx, pool_id));
    PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool_id));
    PX_ASSIGN_OR_RETURN(auto last, LatestFinishedRun(ctx, pool_id));
    Info info{.schedule = config.schedule, .schedule_enabled = config.schedule.enable, .last_finished_run = last};
    auto status = RuntimeStatus(pool_id, active);
    if (!status) {
      o_.log->Warn("failed to derive scrub runtime status for pool {}: {}", pool_id, status.error().message());
    }
    info.schedule_status = std::string(status ? *status : kIdle);
    // A disabled schedule gets no next run. next_schedule is preferred because it is handed the
    // schedule just read, while next_run knows just the pool id.
    if (config.schedule.enable && o_.next_schedule) {
      if (auto next = o_.next_schedule(pool_id, config.schedule)) info.next_run = *next;
    } else if (config.schedule.enable && o_.next_run) {
      if (auto next = o_.next_run(pool_id)) info.next_run = *next;
    }
    // Progress is the plain average of the groups heard of so far, in whole numbers: 33 and 50
    // give 83 / 2 = 41. The test for an empty map keeps the division from dividing by zero. Before
    // the first progress event it stays 0.
    if (info.schedule_status == kInProgress || info.schedule_status == kPaused) {
      std::shared_lock lock(progress_mu_);
      if (auto it = progress_.find(pool_id); it != progress_.end() && !it->second.empty()) {
        std::int64_t sum = 0;
        for (const auto& [key, value] : it->second) sum += value;
        info.progress = sum / static_cast<std::int64_t>(it->second.size());
      }
    }
    // The pool's estimate is the longest of its data groups and not an average: 120 and 300 give
    // 300. SSD cache groups are passed over, and a paused scrub keeps 0.
    if (info.schedule_status == kInProgress) {
      if (auto storage = o_.storage->GetStorage()) {
        if (const auto* pool = FindPool(*storage, pool_id)) {
          for (const auto& g : pool->raid_groups)
            if (!g.is_ssd_cache) info.estimate = std::max(info.estimate, g.estimate);
        }
      }
    }
    return info;
  }

  // The schedule is stored first and applied second. If applying it fails, the error is returned
  // but the row keeps the new schedule, which ReapplySchedules or the next start-up picks up.
  pellix::Result<Info> UpdateSchedule(const pellix::Context& ctx, const std::string& pool_id,
                                      const model::DataScrubbingSchedule& schedule) override {
    if (!pool_id.empty()) {
      PX_TRY(o_.check_not_storage_found ? o_.check_not_storage_found(pool_id)
                                        : o_.storage->CheckPoolNotStorageFound(pool_id));
    }
    model::DataScrubbingConfig config;
    config.pool_id = pool_id;
    config.schedule = schedule;
    {
      PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
      // A pool has one row, keyed by pool_id; a repeated save overwrites the listed columns. A new
      // schedule column must be added to this list and to the one in OnPoolAdded, or later saves
      // would leave its old value in place.
      PX_TRY(tvorm::Upsert(conn, model::DataScrubbingConfigTable(), config, {"pool_id"},
                           {"schedule_frequency_months", "schedule_monthdays", "schedule_start_date",
                            "schedule_first_run_time", "schedule_enable", "updated_at"}));
    }
    if (o_.apply_schedule) PX_TRY(o_.apply_schedule(pool_id, schedule));
    return GetDataScrubbing(ctx, pool_id);
  }

  // The requested name is not used to look for a file. It has to give exactly the path stored in
  // the run's report, and any other name is an error. An id that cannot be parsed is an error as
  // well, while an unknown run gives an empty result.
  pellix::Result<std::optional<ErrorListInfo>> GetErrorListInfo(const std::string& pool_id, const std::string& run_id,
                                                                const std::string& file_name) override {
    auto id = tvorm::ParseUuid(run_id);
    if (!id) return pellix::Fail(pellix::Wrap(id.error(), "invalid run ID"));
    auto ctx = pellix::Context::Background();
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto found = tvorm::Find(conn, TaskRunTable(), "WHERE id = $1", *id);
    if (!found) return pellix::Fail(found.error());
    if (found->empty()) return std::optional<ErrorListInfo>{};
    auto& run = found->front();
    auto report = run.GetReport();
    // A run of another pool gets the same empty answer as a run that does not exist, so the caller
    // cannot tell the two apart.
    if (run.pool_id != pool_id || !report || report->error_list_path.empty()) return std::optional<ErrorListInfo>{};
    const std::string joined = pellix::path::Clean(run_id + "/" + file_name);
    if (joined != report->error_list_path) {
      return pellix::Failf("requested path \"{}\" does not match stored error list path", joined);
    }
    // The report holds just the relative path; the absolute one is built from the pool's present
    // service folder, so a changed mount point does not spoil older runs.
    PX_ASSIGN_OR_RETURN(auto abs, ErrorListAbsPath(pool_id, joined));
    return std::optional<ErrorListInfo>{ErrorListInfo{.abs_path = abs, .task_run = std::move(run)}};
  }

 private:
  std::chrono::system_clock::time_point Now() const {
    auto clock = o_.clock ? o_.clock : cron::SystemTime();
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        clock->Now(cron::LocalZone()).get_sys_time());
  }

  void SubscribePools() {
    std::weak_ptr<Impl> weak = shared_from_this();
    o_.storage->EventObservable(ps::events::kPoolStatusChanged)
        ->Register(subscriber::New<ps::PoolStatusChangedEvent>([weak](const ps::PoolStatusChangedEvent& e) {
          if (auto self = weak.lock()) self->OnPoolStatusChanged(e.pool_id, e.status);
        }));
    o_.storage->EventObservable(ps::events::kPoolAdded)
        ->Register(subscriber::New<ps::PoolAddedEvent>([weak](const ps::PoolAddedEvent& e) {
          if (auto self = weak.lock()) self->OnPoolAdded(e.pool_id);
        }));
    o_.storage->EventObservable(ps::events::kPoolRemoved)
        ->Register(subscriber::New<ps::PoolRemovedEvent>([weak](const ps::PoolRemovedEvent& e) {
          if (auto self = weak.lock()) self->OnPoolRemoved(e.pool_id);
        }));
  }

  // Sorts a status change three ways. Missing storage on a pool already set up means that it was
  // lost while in use, so its run is interrupted; on a pool not yet set up it may still be
  // appearing, so a timer is started. Other disruptive statuses interrupt the run, and any
  // remaining status counts as the pool being ready.
  void OnPoolStatusChanged(const std::string& pool_id, const std::string& status) {
    if (status == "storageNotFound") {
      bool set_up = false;
      {
        std::lock_guard lock(init_mu_);
        set_up = initialized_.contains(pool_id);
      }
      if (set_up) {
        OnPoolDisruptive(pool_id, status);
      } else {
        o_.log->Info("data scrubbing: pool {} is storageNotFound, deferring recovery and starting 10-min timer",
                     pool_id);
        StartPendingRecoveryTimer(pool_id);
      }
    } else if (DisruptiveStatus(status)) {
      OnPoolDisruptive(pool_id, status);
    } else {
      OnPoolDiscovered(pool_id);
    }
  }

  // True just when a timer was still waiting. ForceRecoverPool takes the id out of the set when it
  // fires, so after that this returns false and leaves the job alone.
  bool StopPendingRecoveryTimer(const std::string& pool_id) {
    std::lock_guard lock(pending_mu_);
    if (!pending_.erase(pool_id)) return false;
    recovery_timers_->Remove(pool_id);
    return true;
  }

  void StartPendingRecoveryTimer(const std::string& pool_id) {
    std::lock_guard lock(pending_mu_);
    // A repeated "storageNotFound" does not push the deadline back: the 10 minutes count from the
    // first one.
    if (pending_.contains(pool_id)) return;
    const auto at = std::chrono::time_point_cast<cron::Duration>(Now()) + kPendingRecoveryDelay;
    // Should the timer fire at once, ForceRecoverPool waits for pending_mu_ and so erases the id
    // after it was inserted below, not before.
    auto id = recovery_timers_->Add(pool_id, at, [this, pool_id](const pellix::Context&, std::uint64_t) {
      ForceRecoverPool(pool_id);
    });
    if (!id) {
      o_.log->Error("data scrubbing: failed to start pending recovery timer for pool {}: {}", pool_id,
                    id.error().message());
      return;
    }
    // Inserted after the timer was accepted, so that a failed attempt leaves the next event free
    // to try again.
    pending_.insert(pool_id);
  }

  // Called for each ordinary status change but does its work once per pool: it stops a waiting
  // timer, recovers the run a restart left behind and applies the stored schedule.
  void OnPoolDiscovered(const std::string& pool_id) {
    if (StopPendingRecoveryTimer(pool_id)) {
      o_.log->Info("data scrubbing: cancelled pending recovery timer for pool {} (pool is now ready)", pool_id);
    }
    {
      std::lock_guard lock(init_mu_);
      // Insert and test are one step under the lock, so of several events, or an event and the
      // forced recovery, exactly one goes on. The mark stays until OnPoolRemoved clears it.
      if (!initialized_.insert(pool_id).second) return;
    }
    auto ctx = pellix::Context::Background();
    auto storage = o_.storage->GetStorage();
    if (!storage) {
      o_.log->Error("data scrubbing: failed to get storage for pool {}: {}", pool_id, storage.error().message());
      return;
    }
    // A pool missing from this snapshot skips the recovery but still gets its schedule applied.
    if (const auto* pool = FindPool(*storage, pool_id)) {
      if (auto st = RecoverPool(ctx, *pool); !st) {
        o_.log->Error("data scrubbing: failed to recover pool {}: {}", pool_id, st.error().message());
      }
    }
    auto config = GetConfig(ctx, pool_id);
    if (!config) {
      o_.log->Error("data scrubbing: failed to get config for pool {}: {}", pool_id, config.error().message());
      return;
    }
    if (!o_.apply_schedule) return;
    if (auto st = o_.apply_schedule(pool_id, config->schedule); !st) {
      o_.log->Error("data scrubbing: failed to apply schedule for pool {}: {}", pool_id, st.error().message());
    }
  }

  // A pool that can take scheduled scrubs gets the default schedule, replacing a row already
  // stored under the same id. The seeding comes before OnPoolDiscovered, since that reads the
  // stored schedule and applies it.
  void OnPoolAdded(const std::string& pool_id) {
    auto ctx = pellix::Context::Background();
    if (auto storage = o_.storage->GetStorage(); !storage) {
      o_.log->Error("data scrubbing: failed to get storage for new pool {}: {}", pool_id, storage.error().message());
    } else if (const auto* pool = FindPool(*storage, pool_id); pool != nullptr && ScheduleEligible(*pool)) {
      model::DataScrubbingConfig config;
      config.pool_id = pool_id;
      config.schedule = DefaultSchedule(Now());
      auto stored = [&]() -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
        return tvorm::Upsert(conn, model::DataScrubbingConfigTable(), config, {"pool_id"},
                             {"schedule_frequency_months", "schedule_monthdays", "schedule_start_date",
                              "schedule_first_run_time", "schedule_enable", "updated_at"});
      }();
      if (!stored) {
        o_.log->Error("data scrubbing: failed to seed default config for pool {}: {}", pool_id,
                      stored.error().message());
      }
      if (o_.apply_schedule) {
        if (auto st = o_.apply_schedule(pool_id, config.schedule); !st) {
          o_.log->Error("data scrubbing: failed to apply default schedule for pool {}: {}", pool_id,
                        st.error().message());
        }
      }
    }
    OnPoolDiscovered(pool_id);
  }

  // Does nothing without an active run. The run is closed as interrupted even when the storage
  // service cannot cancel the scrub, because otherwise its row would stay active and block later
  // starts.
  void OnPoolDisruptive(const std::string& pool_id, const std::string& status) {
    auto ctx = pellix::Context::Background();
    auto active = ActiveRun(ctx, pool_id);
    if (!active) {
      o_.log->Error("data scrubbing: failed to get active run for pool {}: {}", pool_id, active.error().message());
      return;
    }
    if (!*active) return;
    const std::string run_id = tvorm::ToString((*active)->id);
    o_.log->Warn("data scrubbing: pool {} entered {}, cancelling active scrub run {}", pool_id, status, run_id);
    if (auto st = o_.storage->CancelScrub(ctx, pool_id); !st) {
      o_.log->Warn("data scrubbing: cancel scrub for pool {}: {}", pool_id, st.error().message());
    }
    if (auto st = Finalize(ctx, **active, std::string(kResultInterrupted), std::nullopt); !st) {
      o_.log->Error("data scrubbing: failed to finalize interrupted scrub run {}: {}", run_id, st.error().message());
    }
    NotifyStatus(PoolNumber(pool_id), pool_id, kInProgress, kIdle);
  }

  // Runs on the timer when the pool did not turn up in time. It first gives up its place in the
  // pending set, then claims the one-time recovery; if an event claimed it in the meantime, there
  // is nothing left to do.
  void ForceRecoverPool(const std::string& pool_id) {
    {
      std::lock_guard lock(pending_mu_);
      pending_.erase(pool_id);
    }
    {
      std::lock_guard lock(init_mu_);
      if (!initialized_.insert(pool_id).second) return;
    }
    o_.log->Warn("data scrubbing: pool {} still storageNotFound after timeout, forcing recovery", pool_id);
    auto ctx = pellix::Context::Background();
    auto storage = o_.storage->GetStorage();
    if (!storage) {
      o_.log->Error("data scrubbing: forced recovery for pool {}: failed to get storage: {}", pool_id,
                    storage.error().message());
      return;
    }
    if (const auto* pool = FindPool(*storage, pool_id)) {
      if (auto st = RecoverPool(ctx, *pool); !st) {
        o_.log->Error("data scrubbing: forced recovery for pool {} failed: {}", pool_id, st.error().message());
      }
    } else {
      // For a pool no longer listed, a stand-alone record with just the id is enough: it has no
      // raid groups, so none counts as scrubbing, and the run can be closed instead of staying
      // active for good.
      ps::Pool empty;
      empty.id = pool_id;
      if (auto st = RecoverPool(ctx, empty); !st) {
        o_.log->Error("data scrubbing: forced recovery (empty) for pool {} failed: {}", pool_id, st.error().message());
      }
    }
  }

  // Forgets the timer and the set-up mark, so that a pool coming back under the same id is
  // recovered and scheduled anew. The empty schedule takes the pool out of the schedule keeper;
  // the stored row is not touched here.
  void OnPoolRemoved(const std::string& pool_id) {
    if (StopPendingRecoveryTimer(pool_id)) {
      o_.log->Info("data scrubbing: cancelled pending recovery timer for pool {} (pool removed)", pool_id);
    }
    {
      std::lock_guard lock(init_mu_);
      initialized_.erase(pool_id);
    }
    if (!o_.apply_schedule) return;
    if (auto st = o_.apply_schedule(pool_id, model::DataScrubbingSchedule{}); !st) {
      o_.log->Error("data scrubbing: failed to remove schedule for pool {}: {}", pool_id, st.error().message());
    }
  }

  // A run a restart left active: kept while the scrub still runs or is paused, else closed.
  pellix::Status RecoverPool(const pellix::Context& ctx, const ps::Pool& pool) {
    PX_ASSIGN_OR_RETURN(auto active, ActiveRun(ctx, pool.id));
    if (!active) return pellix::Ok();
    TaskRun run = *active;
    bool running = false, paused = false;
    // SSD cache groups do not count as a running scrub. The paused flag of a group is trusted for
    // ZFS alone; for other pools a pause is looked up below from the sync state of the devices.
    for (const auto& g : pool.raid_groups) {
      if (!g.is_ssd_cache && g.is_scrubbing_active && !g.is_scrubbing_paused) running = true;
      if (zfs_ && g.is_scrubbing_paused) paused = true;
    }
    if (!running && !paused && !zfs_ && o_.read_sync_action) {
      paused = !ps::FrozenDevicesForPool(pool, o_.read_sync_action).empty();
    }
    if (running || paused) {
      // The progress event that would have advanced this row was missed during the restart, so it
      // is made up for here, with the recovery time as started_at. If saving fails the row stays
      // pending and the next progress event advances it.
      if (run.status == kRunPending) {
        run.status = std::string(kRunInProgress);
        run.started_at = tvorm::Now();
        if (auto st = Save(ctx, run); !st) {
          o_.log->Error("failed to advance stale pending run {} to in-progress: {}", tvorm::ToString(run.id),
                        st.error().message());
        }
      }
      if (running) {
        o_.log->Info("scrub still running for pool {} after restart", pool.id);
      } else {
        o_.log->Info("scrub is paused for pool {} after restart", pool.id);
      }
      return pellix::Ok();
    }
    const std::string run_id = tvorm::ToString(run.id);
    // A pending run was never seen to make progress, so there is no result worth reading. An
    // in-progress run that no longer runs may have finished during the restart, so its outcome is
    // read from the tools below.
    if (run.status == kRunPending) {
      o_.log->Warn("finalizing stale pending run {} for pool {} as interrupted", run_id, pool.id);
      return Finalize(ctx, run, std::string(kResultInterrupted), std::nullopt);
    }
    o_.log->Warn("finalizing stale scrub run {} for pool {}", run_id, pool.id);
    Outcome outcome;
    if (zfs_) {
      outcome = CollectZFS(ctx, pool.id, pool.number, run_id);
    } else {
      std::vector<std::string> devices;
      for (const auto& g : pool.raid_groups)
        if (!g.is_ssd_cache && !g.device.empty()) devices.push_back(g.device);
      outcome = CollectDevices(ctx, devices);
    }
    return Finalize(ctx, run, outcome.result, outcome.report);
  }

  // Scheduled runs: every ZFS pool; otherwise pools whose data groups are all raid5 or raid6.
  bool ScheduleEligible(const ps::Pool& pool) const {
    if (zfs_) return true;
    // Remembers whether a data group was seen at all, so that a pool with no groups, or with SSD
    // caches alone, is not eligible. One raid5 and one raid1 group together are refused because of
    // the raid1 group.
    bool any = false;
    for (const auto& g : pool.raid_groups) {
      if (g.is_ssd_cache) continue;
      any = true;
      if (g.current_level != "raid5" && g.current_level != "raid6") return false;
    }
    return any;
  }

  // Looser than ScheduleEligible: a single data group with two or more members and a scrubbable
  // level is enough. It applies to manual starts as well as scheduled ones.
  bool HasSecondCopy(const ps::Pool& pool) const {
    if (zfs_) return true;
    const bool warning = pool.bad_blocks_severity == "warning";
    for (const auto& g : pool.raid_groups) {
      if (g.is_ssd_cache || g.member_count < 2) continue;
      if (ps::ScrubbableLevel(g.current_level, warning)) return true;
    }
    return false;
  }

  // Needs both sources: without an active run the answer is idle even while the pool reports a
  // scrub, and with one it is still idle until the pool's status says scrubbing or paused. A
  // failing storage service is passed on as an error, which PauseScrub and ResumeScrub return,
  // while CancelScrub and GetDataScrubbing fall back to a default.
  pellix::Result<std::string> RuntimeStatus(const std::string& pool_id, const std::optional<TaskRun>& active) const {
    if (!active) return std::string(kIdle);
    auto storage = o_.storage->GetStorage();
    if (!storage) return pellix::Fail(storage.error());
    if (const auto* pool = FindPool(*storage, pool_id)) {
      if (pool->status == "scrubbing") return std::string(kInProgress);
      if (pool->status == "scrubbingPaused") return std::string(kPaused);
    }
    return std::string(kIdle);
  }

  void OnProgress(const ps::ScrubProgressEvent& e) {
    {
      std::unique_lock lock(progress_mu_);
      auto& m = progress_[e.pool_id];
      // Groups are keyed by device for Btrfs and by id otherwise. Each event overwrites the groups
      // it names; the others keep their last value until Finalize drops the pool's entry.
      for (const auto& g : e.raid_groups) m[o_.storage_kind == ps::kFileSystemBtrfs ? g.device : g.id] = g.progress;
    }
    auto ctx = pellix::Context::Background();
    auto active = ActiveRun(ctx, e.pool_id);
    // Just the first event of a run changes the row, since later ones find it in-progress already.
    // started_at is therefore the time of the first progress and not of the request, which has
    // created_at.
    if (!active || !*active || (*active)->status != kRunPending) return;
    auto run = **active;
    run.status = std::string(kRunInProgress);
    run.started_at = tvorm::Now();
    if (auto st = Save(ctx, run); !st) {
      o_.log->Error("failed to advance scrub run {}: {}", tvorm::ToString(run.id), st.error().message());
    }
  }

  void OnCompleted(const ps::ScrubCompletedEvent& e) {
    auto ctx = pellix::Context::Background();
    auto active = ActiveRun(ctx, e.pool_id);
    if (!active) {
      o_.log->Error("scrub of pool {} completed: failed to read its run: {}", e.pool_id, active.error().message());
      return;
    }
    // A run that was cancelled or interrupted is already closed, so a late completion event finds
    // no active run and cannot overwrite its outcome.
    if (!*active) return;
    auto run = **active;
    // ZFS is asked once for the whole pool, while other pools are asked device by device, with the
    // devices named by the event.
    Outcome outcome = zfs_ ? CollectZFS(ctx, e.pool_id, e.pool_number, tvorm::ToString(run.id))
                           : CollectDevices(ctx, e.devices);
    if (auto st = Finalize(ctx, run, outcome.result, outcome.report); !st) {
      o_.log->Error("failed to finalize scrub run {}: {}", tvorm::ToString(run.id), st.error().message());
    }
    NotifyStatus(e.pool_number, e.pool_id, kInProgress, kIdle);
  }

  // A device whose figures cannot be read is logged and left out, so the outcome is worked out
  // from the devices that answered.
  Outcome CollectDevices(const pellix::Context& ctx, const std::vector<std::string>& devices) const {
    std::vector<ps::ScrubStats> stats;
    for (const auto& d : devices) {
      auto s = ps::RunScrubStat(ctx, o_.tools, d);
      if (!s) {
        o_.log->Warn("failed to run scrub-stat on {}: {}", d, s.error().message());
        continue;
      }
      stats.push_back(*s);
    }
    return OutcomeFromStats(stats);
  }

  // The figures for the pool come from one status call. The pool number serves just for the name
  // inside the error list, and uncorrectable_mismatch_bytes is not filled for ZFS.
  Outcome CollectZFS(const pellix::Context& ctx, const std::string& pool_id, std::int64_t number,
                     const std::string& run_id) const {
    Outcome out{.result = std::string(kResultOptimal)};
    auto scan = ps::RunZFSScrubStat(ctx, o_.tools, pool_id);
    if (!scan) {
      o_.log->Warn("failed to run tavstgcore pool status on {}: {}", pool_id, scan.error().message());
      return out;
    }
    out.report.discovered_mismatch_bytes = scan->repaired;
    // "critical" needs errors from the scan and also a written list with at least one file that
    // users can see. With errors but no such file the result falls through to "repaired" or
    // "optimal", depending on the repaired bytes. WriteErrorList also puts the list's path into
    // the report.
    if (scan->errors > 0 && !run_id.empty() && WriteErrorList(ctx, pool_id, number, run_id, out.report) > 0) {
      out.result = std::string(kResultCritical);
      return out;
    }
    if (scan->repaired > 0) {
      out.result = std::string(kResultRepaired);
      out.report.inconsistency_bytes = scan->repaired;
    }
    return out;
  }

  // Returns how many files were listed, and 0 for every failure as well as for nothing to list.
  // The report is changed as the last step, so a stored path belongs to a list that was really
  // written.
  std::size_t WriteErrorList(const pellix::Context& ctx, const std::string& pool_id, std::int64_t number,
                             const std::string& run_id, Report& report) const {
    auto errors = ps::RunZFSPoolErrors(ctx, o_.tools, pool_id);
    if (!errors) {
      o_.log->Warn("failed to get pool errors for {}: {}", pool_id, errors.error().message());
      return 0;
    }
    if (errors->error_count == 0) return 0;
    std::vector<std::string> files = o_.display_paths ? o_.display_paths(ctx, errors->paths) : std::vector<std::string>{};
    if (files.empty()) {
      // Nothing a user could look for: no list is offered.
      o_.log->Info("no user-visible error files after filtering for pool {}", pool_id);
      return 0;
    }
    // This relative form goes into the report, and GetErrorListInfo later compares a request
    // against it.
    const std::string rel = pellix::path::Join({run_id, o_.error_list_filename});
    auto abs = ErrorListAbsPath(pool_id, rel);
    auto folder = ErrorListFolder(pool_id, run_id);
    if (!abs || !folder) {
      o_.log->Error("failed to create errorList directory for pool {}: {}", pool_id,
                    (!abs ? abs.error() : folder.error()).message());
      return 0;
    }
    boost::json::array list;
    for (const auto& f : files) list.emplace_back(f);
    // errorCount is the number of paths listed, not the tool's own count: with 5 damaged files of
    // which 3 can be shown, it is 3.
    boost::json::object doc{{"errorCount", files.size()}, {"storagePoolName", PoolName(number)}, {"errorFiles", list}};
    // Replaced whole: a link planted at the list's name is never written through.
    if (auto st = pellix::fileio::WriteFileAtomicAt(folder->get(), o_.error_list_filename, Indented(doc, 0), 0644); !st) {
      o_.log->Error("failed to write errorList for pool {}: {}", pool_id, st.error().message());
      return 0;
    }
    report.error_list_path = rel;
    o_.log->Info("wrote errorList to {} for pool {} run {} ({} error files)", *abs, pool_id, run_id, files.size());
    return files.size();
  }

  // JSON with two blanks of indentation per level.
  static std::string Indented(const boost::json::value& v, int depth) {
    // Entries are indented one level deeper than the closing bracket: at depth 0, entries get two
    // blanks and the bracket none; at depth 1, four and two. Keys and plain values go through
    // Boost's serialize for correct quoting and escaping, and empty objects and arrays stay on one
    // line.
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
    if (const auto* o = v.if_object()) {
      if (o->empty()) return "{}";
      std::string s = "{\n";
      bool first = true;
      for (const auto& kv : *o) {
        if (!first) s += ",\n";
        first = false;
        s += pad + boost::json::serialize(boost::json::value(kv.key())) + ": " + Indented(kv.value(), depth + 1);
      }
      return s + "\n" + close + "}";
    }
    if (const auto* a = v.if_array()) {
      if (a->empty()) return "[]";
      std::string s = "[\n";
      for (std::size_t i = 0; i < a->size(); ++i) s += (i ? ",\n" : "") + pad + Indented((*a)[i], depth + 1);
      return s + "\n" + close + "]";
    }
    return boost::json::serialize(v);
  }

  // The folder of a run's error list below the pool's service folder, made as needed
  // (mode 0755) without following a link; the service folder itself must exist, so that
  // a pool that is not mounted gets nothing written where it would be.
  pellix::Result<pellix::fileio::UniqueFd> ErrorListFolder(const std::string& pool_id, const std::string& run_id) const {
    if (!o_.service_dir) return pellix::Failf("no service folder for pool {}", pool_id);
    PX_ASSIGN_OR_RETURN(auto dir, o_.service_dir(pool_id));
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(dir));
    // The mode given when a folder is made is narrowed by the process umask, for example from 0755
    // to 0700 under umask 077; the fchmod below sets it in full on the run's folder.
    PX_ASSIGN_OR_RETURN(auto folder, pellix::fileio::MkdirAllBeneath(root.get(), pellix::path::Join({o_.reports_dir, run_id}), 0755));
    // An existing folder is opened to everyone's reading too; a refusal leaves it as it is.
    (void)::fchmod(folder.get(), 0755);
    return folder;
  }

  // Just joins the path; whether the folder or the file exists is not looked at.
  pellix::Result<std::string> ErrorListAbsPath(const std::string& pool_id, const std::string& rel) const {
    if (!o_.service_dir) return pellix::Failf("no service folder for pool {}", pool_id);
    PX_ASSIGN_OR_RETURN(auto dir, o_.service_dir(pool_id));
    return pellix::path::Join({dir, o_.reports_dir, rel});
  }

  // The single place where an active run is closed after a successful start. It works on its own
  // copy of the run, so the caller's stays as it was. If saving fails, the error is returned, no
  // outcome event is raised and the stored row remains active.
  pellix::Status Finalize(const pellix::Context& ctx, TaskRun run, const std::string& result,
                          const std::optional<Report>& report) {
    run.scrub_status = result;
    run.SetReport(report);
    run.finished_at = tvorm::Now();
    // "interrupted" and "critical" are stored as failed; the other outcomes, a manual cancel among
    // them, are stored as succeeded. scrub_status holds the finer distinction.
    run.status = std::string(result == kResultInterrupted || result == kResultCritical ? model::kRunFailed
                                                                                       : model::kRunSucceeded);
    {
      std::unique_lock lock(progress_mu_);
      // Without this the pool's next run would start out showing the old percentages.
      progress_.erase(run.pool_id);
    }
    PX_TRY(Save(ctx, run));
    RaiseOutcome(run, report);
    return pellix::Ok();
  }

  // The outcome of a finished run; a cancel or a skipped schedule has none.
  void RaiseOutcome(const TaskRun& run, const std::optional<Report>& report) const {
    const std::string pool = PoolText(run.pool_id);
    const auto& result = run.scrub_status;
    if (result == kResultOptimal) {
      pb::DataScrubbingCompleteV1 e;
      FillPool(*e.mutable_data(), *e.mutable_panel_data(), pool, run.pool_id);
      Raise(e);
    } else if (result == kResultRepaired) {
      pb::DataScrubbingCompleteWithRepairsV1 e;
      FillPool(*e.mutable_data(), *e.mutable_panel_data(), pool, run.pool_id);
      // Repaired bytes are the one figure that an outcome event carries; a run without a report
      // gives 0.
      e.mutable_data()->set_inconsistencybytes(report ? report->inconsistency_bytes : 0);
      Raise(e);
    } else if (result == kResultCritical) {
      pb::DataScrubbingFailedV1 e;
      FillPool(*e.mutable_data(), *e.mutable_panel_data(), pool, run.pool_id);
      Raise(e);
    } else if (result == kResultInterrupted) {
      pb::DataScrubbingInterruptedV1 e;
      FillPool(*e.mutable_data(), *e.mutable_panel_data(), pool, run.pool_id);
      Raise(e);
    }
  }

  void Raise(const google::protobuf::Message& m) const {
    if (o_.report) o_.report(m);
  }

  // "Storage Pool <number>" of the pool as the storage service knows it now; empty for a
  // pool it no longer knows.
  // The pool's number in a fresh storage snapshot; 0 when it is not listed.
  std::int64_t PoolNumber(const std::string& pool_id) const {
    // Zero also stands for a storage service that cannot answer.
    auto storage = o_.storage->GetStorage();
    if (!storage) return 0;
    const auto* pool = FindPool(*storage, pool_id);
    return pool != nullptr ? pool->number : 0;
  }

  void NotifyStatus(std::int64_t pool_number, const std::string& pool_id, std::string_view from,
                    std::string_view to) const {
    if (o_.notify_status_changed) o_.notify_status_changed(pool_number, pool_id, std::string(from), std::string(to));
  }

  // Gives an empty name when the pool or the storage service cannot be reached, so that events do
  // not show "Storage Pool 0".
  std::string PoolText(const std::string& pool_id) const {
    auto storage = o_.storage->GetStorage();
    if (!storage) return "";
    const auto* pool = FindPool(*storage, pool_id);
    return pool != nullptr ? PoolName(pool->number) : "";
  }

  // A template because the event messages use the same field names but have separate types for
  // their data and panel data. The shown name goes into the data and the pool id into the panel
  // data.
  template <typename Data, typename Panel>
  static void FillPool(Data& data, Panel& panel, const std::string& pool_name, const std::string& pool_id) {
    data.set_storagepool(pool_name);
    panel.mutable_storagepool()->set_id(pool_id);
  }

  // Like FillPool, with the user added the same way: the name in the data, the id in the panel
  // data.
  template <typename Event>
  static void FillAdmin(Event& e, const std::string& pool_name, const std::string& pool_id, const std::string& user_id,
                        const std::string& user_name) {
    FillPool(*e.mutable_data(), *e.mutable_panel_data(), pool_name, pool_id);
    e.mutable_data()->set_admin(user_name);
    e.mutable_panel_data()->mutable_performedby()->set_id(user_id);
  }

  pellix::Result<model::DataScrubbingConfig> GetConfig(const pellix::Context& ctx, const std::string& pool_id) const {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, model::DataScrubbingConfigTable(), "WHERE pool_id = $1 LIMIT 1",
                                               pool_id));
    // A pool that was never configured gets the model's default values under its own id. Nothing
    // is stored by this, so the row appears with the first save.
    if (rows.empty()) {
      model::DataScrubbingConfig c;
      c.pool_id = pool_id;
      return c;
    }
    return std::move(rows.front());
  }

  // These two statuses are what makes a run active. The starts, the event handlers and the
  // recovery all find their run through this query, so a new unfinished status would have to be
  // added here.
  pellix::Result<std::optional<TaskRun>> ActiveRun(const pellix::Context& ctx, const std::string& pool_id) const {
    return One(ctx, "WHERE pool_id = $1 AND status IN ($2, $3) ORDER BY created_at DESC LIMIT 1", pool_id,
               std::string(kRunPending), std::string(kRunInProgress));
  }

  pellix::Result<std::optional<TaskRun>> LatestFinishedRun(const pellix::Context& ctx,
                                                           const std::string& pool_id) const {
    // Skipped and cancelled runs count as finished too. In a descending order PostgreSQL puts
    // nulls first, so NULLS LAST keeps a row without a finish time from being taken for the
    // newest.
    return One(ctx, "WHERE pool_id = $1 AND status IN ($2, $3) ORDER BY finished_at DESC NULLS LAST LIMIT 1", pool_id,
               std::string(model::kRunSucceeded), std::string(model::kRunFailed));
  }

  // The arguments fill $1, $2 and so on in the order given. The first row is used, so the tail has
  // to do the ordering.
  template <typename... Args>
  pellix::Result<std::optional<TaskRun>> One(const pellix::Context& ctx, std::string_view tail,
                                             const Args&... args) const {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, TaskRunTable(), tail, args...));
    if (rows.empty()) return std::optional<TaskRun>{};
    return std::optional<TaskRun>{std::move(rows.front())};
  }

  // The error is passed on unchanged, because StartScrub tests it for a violation of the unique
  // index.
  pellix::Status Insert(const pellix::Context& ctx, TaskRun& run) const {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    return tvorm::Insert(conn, TaskRunTable(), run);
  }

  pellix::Status Save(const pellix::Context& ctx, TaskRun& run) const {
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto n, tvorm::Save(conn, TaskRunTable(), run));
    (void)n;
    return pellix::Ok();
  }

  // The lock of one pool's scrub operations, made at its first use.
  std::unique_lock<std::mutex> LockPool(const std::string& pool_id) {
    // The map's mutex is released before waiting for the pool's own, so a slow operation on one
    // pool does not hold up the others. Entries are not removed from the map, which keeps the
    // mutex alive behind the returned lock. The mutex is not recursive: an operation that holds it
    // must not call another one that locks the same pool.
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard lock(pool_locks_mu_);
      auto& slot = pool_locks_[pool_id];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu = slot;
    }
    return std::unique_lock<std::mutex>(*mu);
  }

  // Not changed after the constructor, so it is read without a lock from any thread.
  Options o_;
  bool zfs_ = false;
  std::mutex pool_locks_mu_;  // guards pool_locks_
  std::map<std::string, std::shared_ptr<std::mutex>> pool_locks_;
  // Guards initialized_. It is not held together with pending_mu_ anywhere, so the two need no
  // locking order.
  std::mutex init_mu_;
  // Pools whose one-time recovery was done or claimed; an id leaves the set when its pool is
  // removed.
  std::set<std::string> initialized_;
  // Guards pending_ and keeps it in step with the jobs in recovery_timers_.
  std::mutex pending_mu_;
  // Pools with a recovery timer that has not fired yet.
  std::set<std::string> pending_;
  // The pending recovery timers by pool id; stopped (and a running recovery awaited)
  // before the rest of the manager goes.
  std::optional<cron::JobScheduler> recovery_timers_;
  // Shared by readers in GetDataScrubbing; OnProgress and Finalize take it exclusively.
  mutable std::shared_mutex progress_mu_;
  // Last reported progress by pool id and then by group key. It is kept in memory alone, so after
  // a restart it is empty until the next progress event.
  std::map<std::string, std::map<std::string, std::int64_t>> progress_;
};

}  // namespace

// The options are checked before they are moved into the manager. Recovery and schedules do not
// start here: the caller still has to call Init.
std::shared_ptr<Manager> NewManager(Options options) {
  pellix::MustHave(options.Check());
  auto m = std::make_shared<Impl>(std::move(options));
  m->Subscribe();
  return m;
}

}  // namespace tavix::datascrubbing
