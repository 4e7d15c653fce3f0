/*
 * Works out which snapshots of a user-service may go and carries the deletion out. Start runs Pass
 * on the ticker or in the Run loop, and a pass walks the tasks and their backup states down to
 * EnforceRetentionForBackupState. There EvaluateRetentionPolicy gives a cut-off version, while
 * protection locks and GetGFSVersions exempt single versions below it. These rules rely on
 * snapshot lists sorted newest first. Stop cancels ctx_, which is not renewed, so a worker serves
 * for one Start and Stop.
 */
#include "pkg/protect/m365backup/taskrun/retention_worker.h"

#include <algorithm>
#include <map>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/cron/spec.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::taskrun {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;

constexpr auto kPassInterval = hours(24);

date::local_time<microseconds> Local(const date::time_zone* zone, Time t) { return zone->to_local(t); }
// When clocks change, a local time can occur twice or not at all, and to_sys without a choice
// throws. `earliest` takes the first of two and, for a skipped time, the moment of the change.
Time Sys(const date::time_zone* zone, date::local_time<microseconds> lt) {
  return std::chrono::time_point_cast<microseconds>(zone->to_sys(lt, date::choose::earliest));
}
date::local_days LocalDay(const date::time_zone* zone, Time t) { return std::chrono::floor<days>(Local(zone, t)); }

// t moved by whole calendar days or months in the zone, keeping the clock time; a day the
// target month lacks rolls over into the month after it.
Time AddCalendar(const date::time_zone* zone, Time t, int months, int day_count) {
  const auto lt = Local(zone, t);
  const auto day = std::chrono::floor<days>(lt);
  const auto clock = lt - day;
  date::year_month_day ymd(day);
  date::year_month ym = ymd.year() / ymd.month();
  ym += date::months(months);
  // Counting from the first of the month lets a missing day spill over: 31 March 2026 less one
  // month is 1 February plus 30 days, 3 March.
  const auto first = date::local_days(ym / 1);
  const auto target = first + days(static_cast<unsigned>(ymd.day()) - 1) + days(day_count);
  return Sys(zone, target + clock);
}

// Keeps, for every period, the first (newest) snapshot met that `take` admits.
template <typename Period, typename Take>
void SelectPerPeriod(const std::vector<Snapshot>& newest_first, Period period, Take take,
                     std::set<std::uint64_t>& out) {
  std::set<std::string> seen;
  for (const auto& s : newest_first) {
    // Filtering comes first, so a snapshot that `take` refuses does not use up its period.
    if (!take(s)) continue;
    if (seen.insert(period(s)).second) out.insert(s.version);
  }
}

}  // namespace

std::optional<std::uint64_t> EvaluateRetentionPolicy(int keep_count, int keep_days,
                                                     const std::vector<Snapshot>& newest_first, Time now) {
  if (newest_first.empty()) return std::nullopt;
  const auto n = static_cast<std::int64_t>(newest_first.size());
  // At least one snapshot stays whatever the count: with 10 snapshots a count of 0 gives k = 1 and
  // a count of 20 gives k = 10.
  std::int64_t k = std::clamp<std::int64_t>(keep_count, 1, n);
  std::int64_t last = k - 1;
  if (keep_days > 0) {
    const Time limit = now - hours(24) * keep_days;
    // The age rule can only extend what the count keeps, since the scan starts behind it. With k =
    // 2, 7 days and snapshots made daily up to one day ago, positions 2 to 5 are inside the limit;
    // position 6 is exactly 7 days old and falls outside.
    for (std::int64_t i = k; i < n; ++i) {
      if (newest_first[static_cast<std::size_t>(i)].created_at > limit) last = i;
    }
  }
  if (last == n - 1) return std::nullopt;
  return newest_first[static_cast<std::size_t>(last)].version;
}

std::string GetSundayWeek(Time t, const date::time_zone* zone) {
  if (zone == nullptr) zone = cron::LocalZone();
  const auto day = LocalDay(zone, t);
  // c_encoding counts Sunday as 0, so this steps back to the Sunday on or before the day. The year
  // of that Sunday names the week: Thursday 1 January 2026 goes back to 28 December 2025.
  const auto sunday = day - days(date::weekday(day).c_encoding());
  const date::year y = date::year_month_day(sunday).year();
  auto first = date::local_days(y / date::January / 1);
  if (date::weekday(first).c_encoding() != 0) first += days(7 - date::weekday(first).c_encoding());
  const auto elapsed_days = (sunday - first).count();
  // `first` is the first Sunday of that year, so elapsed_days is never negative. From 5 January to
  // 28 December 2025 are 357 days, 51 weeks, which gives 2025-W52.
  const auto week = 1 + elapsed_days / 7;
  return fmt::format("{:04d}-W{:02d}", static_cast<int>(y), week);
}

std::vector<std::uint64_t> GetGFSVersions(const GFSPolicy& gfs, const std::vector<Snapshot>& newest_first, Time now,
                                          const date::time_zone* zone) {
  if (zone == nullptr) zone = cron::LocalZone();
  std::set<std::uint64_t> keep;
  auto date_of = [&](const Snapshot& s) { return date::year_month_day(LocalDay(zone, s.created_at)); };
  if (gfs.days > 0) {
    // The start keeps the clock time of `now`: 3 days back from 18:00 on the 7th is 18:00 on the
    // 4th, so the window can touch four dates.
    const Time from = AddCalendar(zone, now, 0, -gfs.days);
    SelectPerPeriod(
        newest_first,
        [&](const Snapshot& s) {
          auto d = date_of(s);
          return fmt::format("{}-{}-{}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                             static_cast<unsigned>(d.day()));
        },
        [&](const Snapshot& s) { return s.created_at >= from; }, keep);
  }
  if (gfs.weeks > 0) {
    // The week this label names is itself excluded, so a value of 1 admits the current week but
    // not the one before. Labels compare as text in time order because the year has four digits
    // and the week two.
    const std::string floor_label = GetSundayWeek(now - days(7) * gfs.weeks, zone);
    SelectPerPeriod(
        newest_first, [&](const Snapshot& s) { return GetSundayWeek(s.created_at, zone); },
        [&](const Snapshot& s) { return GetSundayWeek(s.created_at, zone) > floor_label; }, keep);
  }
  if (gfs.months > 0) {
    const Time from = AddCalendar(zone, now, -gfs.months, 0);
    SelectPerPeriod(
        newest_first,
        [&](const Snapshot& s) {
          auto d = date_of(s);
          return fmt::format("{}-{}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
        },
        [&](const Snapshot& s) { return s.created_at > from; }, keep);
  }
  if (gfs.years > 0) {
    const int this_year = static_cast<int>(date::year_month_day(LocalDay(zone, now)).year());
    SelectPerPeriod(
        newest_first, [&](const Snapshot& s) { return fmt::format("{}", static_cast<int>(date_of(s).year())); },
        [&](const Snapshot& s) { return static_cast<int>(date_of(s).year()) > this_year - gfs.years; }, keep);
  }
  return {keep.begin(), keep.end()};
}

RetentionWorker::RetentionWorker(TaskStore& store, RetentionTaskOpener& opener, pellix::logger::LoggerPtr logger,
                                 RetentionWorkerOptions options)
    : store_(store), opener_(opener), logger_(logger->WithTopic("retention_worker")), options_(std::move(options)), ctx_(pellix::Context::Background()) {
  if (!options_.now) {
    options_.now = [] { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); };
  }
  own_ticks_ = !options_.wait_tick;
  if (options_.zone == nullptr) options_.zone = cron::LocalZone();
  std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
}

RetentionWorker::~RetentionWorker() { Stop(); }

void RetentionWorker::Start() {
  if (running_) return;
  running_ = true;
  if (own_ticks_) {
    ticker_.Start({.name = "m365 retention", .period = kPassInterval, .first = std::chrono::steady_clock::duration::zero(),
                   .logger = logger_},
                  [this](const pellix::Context&) { Pass(); }, ctx_);
  } else {
    loop_.Start([this] { Run(); });
  }
  logger_->Info("retention worker started");
}

void RetentionWorker::Stop() {
  if (!running_) return;
  // Cancelling comes before the join: a wait_tick that is waiting ends with the context, and until
  // then JoinAll would block.
  cancel_();
  ticker_.Stop();
  loop_.JoinAll();
  running_ = false;
  logger_->Info("retention worker stopped");
}

void RetentionWorker::Run() {
  do {
    if (ctx_.Done()) break;
    Pass();
  } while (options_.wait_tick(ctx_));
}

void RetentionWorker::Pass() {
  if (auto st = EnforceRetentionForAllTasks(); !st) {
    logger_->Error("retention enforcement failed: {}", st.error().message());
  }
}

// Fails only when ctx_ has ended or the tasks cannot be listed. Errors of a single task or state
// are logged and counted, and the loop goes on with the next.
pellix::Status RetentionWorker::EnforceRetentionForAllTasks() {
  PX_TRY(ctx_.Check());
  auto tasks = store_.ListTasks();
  if (!tasks) return pellix::Fail(pellix::Wrap(tasks.error(), "list tasks"));
  int task_count = 0;
  int enforced = 0;
  int errors = 0;
  for (const auto& task : *tasks) {
    if (IsZero(task.retention_policy)) continue;
    const std::string task_id = tvorm::ToString(task.id);
    TaskDB view(store_.GetDB(), task.id);
    auto states = view.GetAllBackupStates();
    if (!states) {
      logger_->Error("failed to get backup states for task {}: {}", task_id, states.error().message());
      ++errors;
      continue;
    }
    for (const auto& state : *states) {
      if (auto st = EnforceRetentionForBackupState(task, *task.retention_policy, state, view); !st) {
        logger_->Error("failed to enforce retention for task {} state {}: {}", task_id, tvorm::ToString(state.id),
                       st.error().message());
        ++errors;
      } else {
        // Counts states handled without error, including those with nothing to delete.
        ++enforced;
      }
    }
    ++task_count;
  }
  logger_->Info("retention enforcement completed: tasks={}, deletions={}, errors={}", task_count, enforced, errors);
  return pellix::Ok();
}

pellix::Status RetentionWorker::EnforceRetentionForBackupState(const M365BackupTask& task,
                                                               const RetentionPolicy& policy,
                                                               const BackupState& state, TaskDB& view) {
  const Time now = options_.now();
  auto snaps = view.ListSnapshots(state.entity_type, state.entity_id, state.service);
  if (!snaps) return pellix::Fail(pellix::Wrap(snaps.error(), "list snapshots"));
  if (snaps->empty()) return pellix::Ok();
  // Without the locks it is unknown what must stay, so failing to read them ends this state before
  // anything is opened or deleted.
  auto locks = store_.ListProtectionLocks(tvorm::ToString(task.id));
  if (!locks) return pellix::Fail(pellix::Wrap(locks.error(), "list protection locks"));

  auto cutoff = EvaluateRetentionPolicy(policy.keep_count, policy.keep_days, *snaps, now);
  if (!cutoff) return pellix::Ok();

  std::set<std::uint64_t> protected_versions;
  for (const auto& lock : *locks) {
    for (const auto& s : *snaps) {
      // The list runs newest first, so the first match is the newest snapshot not younger than the
      // lock, and the break leaves older ones unprotected by this lock. A lock older than all
      // snapshots matches none.
      if (s.created_at <= lock.time) {
        protected_versions.insert(s.version);
        break;
      }
    }
  }
  if (policy.gfs && !policy.gfs->IsZero()) {
    for (auto v : GetGFSVersions(*policy.gfs, *snaps, now, options_.zone)) protected_versions.insert(v);
  }
  std::set<std::uint64_t> to_delete;
  for (const auto& s : *snaps) {
    // The cut-off version itself stays, so a kept version lies above whatever is deleted; the
    // ranges below need it as their upper bound.
    if (s.version < *cutoff && !protected_versions.contains(s.version)) to_delete.insert(s.version);
  }
  if (to_delete.empty()) return pellix::Ok();

  const std::string service = String(state.service);
  logger_->Info("deleting {} snapshots for entity {} service {}", to_delete.size(), state.entity_id, service);
  auto open = opener_.OpenTask(tvorm::ToString(task.id));
  if (!open) return pellix::Fail(pellix::Wrap(open.error(), "open task"));
  auto mgr = (*open)->GetServiceRetentionManager(ctx_, state.entity_id, state.service);
  if (!mgr) return pellix::Fail(pellix::Wrap(mgr.error(), "get service retention failed"));
  // Declared after open and mgr, so it is destroyed before them: Close also runs on the early
  // returns, while the manager still exists. A failed Close is only logged.
  struct Closer {
    ServiceRetentionManager& m;
    pellix::logger::LoggerPtr log;
    ~Closer() {
      if (auto st = m.Close(); !st) log->Warn("close retention manager failed: {}", st.error().message());
    }
  } closer{**mgr, logger_};

  // 0 is the lower bound for versions below the oldest kept one. With versions 1 to 10, cut-off 9
  // and locks on 4 and 7, kept becomes 0, 4, 7, 9, 10, and the ranges are (0, 4), (4, 7) and (7,
  // 9).
  std::vector<std::uint64_t> kept{0};
  for (const auto& s : *snaps) {
    if (!to_delete.contains(s.version)) kept.push_back(s.version);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  const BackupID id = state.GetBackupID();
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    const std::uint64_t lower = kept[i];
    const std::uint64_t upper = kept[i + 1];
    std::vector<std::uint64_t> gap;
    for (auto it = to_delete.upper_bound(lower); it != to_delete.end() && *it < upper; ++it) gap.push_back(*it);
    if (gap.empty()) continue;
    logger_->Info("deleting data in range ({}, {}) for entity {} service {}", lower, upper, state.entity_id, service);
    // Data goes before the rows: if this call fails, the rows of the gap are still there, and a
    // later pass can find the same versions again. Ranges already done stay done.
    if (auto st = (*mgr)->DeleteDataInVersionRange(ctx_, lower, upper); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "delete data in range ({}, {})", lower, upper));
    }
    if (auto st = (*open)->DeleteSnapshotsByVersions(id, gap); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete snapshots from postgresql"));
    }
  }

  logger_->Info("recalculating total size for entity {} service {} after retention", state.entity_id, service);
  // Reached only when all ranges succeeded; an earlier return leaves the stored size as it was.
  auto size = (*mgr)->GetTotalSize();
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "get total size failed"));
  if (auto st = (*open)->UpdateTotalSize(id, *size); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "update total size failed"));
  }
  logger_->Info("total size recalculated successfully for entity {} service {}", state.entity_id, service);
  return pellix::Ok();
}

}  // namespace tavix::m365backup::taskrun
