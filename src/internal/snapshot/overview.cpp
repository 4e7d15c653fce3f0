// The administrator's views of the snapshot feature: one summary per drive, the schedule
// overview (runs recorded and runs planned) and its busy days.
#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/manager.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::snapshot {
namespace {

// Cut to the resolution of model::Time so that it compares directly with decoded times.
model::Time Now() { return std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()); }

template <typename... Args>
pellix::Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  // The invalid kind marks the failure as a bad parameter of the caller, as opposed to a failed
  // read.
  return pellix::Error(pellix::Kind::kInvalid, fmt::format(f, std::forward<Args>(args)...));
}

// Drops the zone and keeps the instant, cut to the resolution of model::Time, so planned times
// from any zone can be compared and sorted.
model::Time FromCron(const cron::Time& t) { return std::chrono::time_point_cast<model::Time::duration>(t.get_sys_time()); }

// What a summary takes of its drive's setting.
struct SettingRecord {
  // The zero id means that the drive has no setting; FillCoverage relies on this to leave such
  // drives out.
  model::Uuid id{};
  std::int64_t max_snapshots = 0;
  bool paused = false;
  // Stays at the zero time when the schedule is disabled or its next run could not be worked out.
  model::Time next = model::kZeroTime;
  model::SnapshotSchedule schedule;
};

// The measures every summary of one list shares: read once per list.
struct Shared {
  std::optional<RestoreInfo> restore;  // set while a restore runs
  DeletionCounts counts;
  // Remains zero when the age could not be read, so a failed read does not fail the list.
  std::chrono::nanoseconds oldest_age{};
  // Keyed by storage pool id; a pool may be absent.
  std::map<std::string, double> ratios;
};

// Indexes the settings by drive for both setting types. A next run that cannot be worked out does
// not drop the drive: its record is stored with the zero time, and the failures are gathered into
// one warning per list instead of one per drive.
template <typename Setting>
std::map<model::Uuid, SettingRecord> SettingRecords(const std::vector<Setting>& settings, const ScheduleManager& schedules,
                                                    bool personal, const pellix::logger::Logger& log) {
  std::map<model::Uuid, SettingRecord> out;
  std::vector<pellix::Error> failures;
  for (const auto& s : settings) {
    const model::Uuid drive = [&] {
      // The two setting types name their drive id differently. The choice must be made at compile
      // time, since the branch not taken names a member the type may not have.
      if constexpr (std::is_same_v<Setting, model::PersonalDriveSnapshotSetting>) {
        return s.user_id;
      } else {
        return s.shared_drive_id;
      }
    }();
    SettingRecord r{.id = s.id, .max_snapshots = s.max_snapshots, .paused = s.paused, .schedule = s.schedule};
    auto next = schedules.GetNextScheduledTime(s.schedule, drive);
    if (next) {
      // A disabled schedule is an ordinary state with no next run, so it is kept out of the
      // warning.
      r.next = FromCron(*next);
    } else if (!pellix::Is(next.error(), kErrScheduleNotEnabled)) {
      failures.push_back(pellix::Wrapf(next.error(), "get next scheduled time of {}drive {} err", personal ? "personal " : "",
                                       tvorm::ToString(drive)));
    }
    out[drive] = r;
  }
  if (!failures.empty()) log.Warn("get setting meta map err: {}", pellix::Join(std::move(failures)));
  return out;
}

// Fills what every summary kind carries from its setting, the throttle and the queue.
void Fill(model::SnapshotSummary& s, const model::Uuid& drive, const std::string& pool,
          const std::map<model::Uuid, SettingRecord>& settings, const Shared& m, bool personal) {
  // A drive without a setting is filled from this default record: zero id, limit 0, not paused,
  // zero next time.
  SettingRecord r;
  if (auto it = settings.find(drive); it != settings.end()) r = it->second;
  s.setting_id = r.id;
  s.max_count = r.max_snapshots;
  s.next_snapshot_time = r.next;
  s.schedule = r.schedule;
  // Kept empty for a pool that is not in the map, so that an unknown ratio is not mistaken for a
  // real ratio of 0.
  std::optional<double> ratio;
  if (auto it = m.ratios.find(pool); it != m.ratios.end()) ratio = it->second;
  // The pending count and the oldest age describe the whole deletion queue, not this drive, so a
  // busy queue bears on all summaries of the list alike. The pool ratio and the setting's own flag
  // are what can differ between drives.
  s.pause_reason =
      PauseReasonFor({.pool_ratio = ratio, .pending = m.counts.total, .oldest_age = m.oldest_age, .setting_paused = r.paused});
  // Derived from the reason, so the flag and the text cannot disagree.
  s.paused = !s.pause_reason.empty();
  // One running restore disables the trigger on all drives of the list, while restoring_drive
  // marks the one whose id matches.
  s.restore_trigger_disabled = m.restore.has_value();
  s.restoring_drive = m.restore && m.restore->drive_id == drive;
  const auto& counts = personal ? m.counts.personal : m.counts.shared;
  if (auto it = counts.find(drive); it != counts.end()) s.deletion_count += it->second;
  // Deletions made by the restore itself come on top of those in the queue: 2 queued and 3 from
  // the restore add 5.
  if (s.restoring_drive) s.deletion_count += m.restore->deletion_count;
}

// Reads three neighbouring columns starting at first: total, locked, newest time. The callers pass
// 5 and 4 to match their SELECT lists, so a column added before these shifts the number. The
// queries do not coalesce the time, which is NULL for a drive without snapshots.
pellix::Status DecodeCounts(const pellix::database::Row& r, int first, model::SnapshotSummary& s) {
  PX_ASSIGN_OR_RETURN(s.total_count, r[first].Int());
  PX_ASSIGN_OR_RETURN(s.locked_count, r[first + 1].Int());
  PX_TRY(tvorm::Codec<model::Time>::Decode(r[first + 2], s.last_snapshot_time));
  return pellix::Ok();
}

}  // namespace

// The options only store the number; GetScheduleOverview applies them in the order given, so a
// later one wins, and checks the range afterwards.
ScheduleOverviewOption WithPastDays(int days) {
  return [days](ScheduleOverviewConfig& c) { c.past_days = days; };
}
ScheduleOverviewOption WithFutureDays(int days) {
  return [days](ScheduleOverviewConfig& c) { c.future_days = days; };
}

// One body serves both summary types: the member pointer picks the field that holds the drive's
// name, and personal picks the matching query. Coverage is an extra, so a failed lookup is logged
// and the rows are left as they were, without failing the list.
template <typename Summary>
void Manager::FillCoverage(bool personal, const pellix::Context& ctx, std::vector<Summary>& rows,
                           std::string Summary::*name) const {
  std::vector<std::string> names;
  for (const auto& s : rows) {
    // Drives without a setting are not asked about, and if none has one the lookup is skipped
    // altogether.
    if (s.setting_id != model::Uuid{}) names.push_back(s.*name);
  }
  if (!coverage_ || names.empty()) return;
  auto info = personal ? tvdc::snapshot::GetPersonalDrivesStorageInfo(ctx, *coverage_, names)
                       : tvdc::snapshot::GetSharedDrivesStorageInfo(ctx, *coverage_, names);
  if (!info) {
    if (personal) {
      deps_.logger->Error("failed to get personal drive storage info: {}", info.error());
    } else {
      deps_.logger->Error("failed to get shared drive storage info: {}", info.error());
    }
    return;
  }
  for (auto& s : rows) {
    // Results are matched by name; a row the answer does not mention keeps its coverage size.
    if (auto it = info->find(s.*name); it != info->end()) s.coverage_size = it->second.unprotected_bytes;
  }
}

namespace {

// The restore, the queue and the pools as one list reads them; only the queue's names
// fail the list.
pellix::Result<Shared> ReadShared(const task::Scheduler& scheduler, const DeletionQueue& queue, const PoolSource& pools,
                                  const pellix::logger::Logger& log) {
  Shared m;
  auto info = GetDeleteRestoreSnapshotInfo(scheduler);
  if (!info) {
    // Whichever error it is, the list goes on as if no restore were running; the acceptable ones
    // are merely not logged.
    if (!IsAcceptableRestoreInfoError(info.error())) log.Error("failed to get delete restore snapshot info: {}", info.error());
  } else if (info->drive_id != model::Uuid{}) {
    // The zero drive id means that nothing is being restored, so restore stays empty and the
    // triggers stay enabled.
    m.restore = *info;
  }
  auto counts = GetSnapshotDeletionCountMap(queue);
  // This failure is passed on because the pending count feeds the pause reason and the deletion
  // counts of all summaries.
  if (!counts) return pellix::Fail(pellix::Wrap(counts.error(), "get snapshot deletion cnt map"));
  m.counts = std::move(*counts);
  auto age = queue.OldestPendingDeletionAge();
  if (!age) {
    log.Warn("get oldest deletion age: {}, treating as 0", age.error());
  } else {
    m.oldest_age = *age;
  }
  m.ratios = PoolAvailableRatioMap(pools);
  return m;
}

}  // namespace

pellix::Result<std::vector<model::PersonalDriveSnapshotSummary>> Manager::GetPersonalDriveSnapshotOverview(
    const pellix::Context& ctx) const {
  // The inner join drops users without an applied policy, and the quota condition drops those
  // whose policy has quota 0. Snapshots are grouped per user before the join, so a user gives one
  // row, and users with no snapshots still appear with counts of 0. The columns are read by
  // position below.
  PX_ASSIGN_OR_RETURN(auto rows,
                      deps_.db->Query(ctx,
                                      "SELECT u.id::text, u.username, p.id::text, coalesce(p.enable, false), "
                                      "coalesce(p.storage_pool_id, ''), coalesce(s.total_count, 0), coalesce(s.locked_count, 0), "
                                      "s.last_snapshot_time FROM users u JOIN policies p ON p.id = u.applied_policy_id "
                                      "LEFT JOIN (SELECT user_id, COUNT(*) AS total_count, "
                                      "SUM(CASE WHEN locked = true THEN 1 ELSE 0 END) AS locked_count, "
                                      "MAX(created_at) AS last_snapshot_time FROM personal_drive_snapshots GROUP BY user_id) s "
                                      "ON s.user_id = u.id WHERE p.quota <> 0"));
  PX_ASSIGN_OR_RETURN(auto settings, GetPersonalDriveSnapshotSettings(ctx));
  const auto records = SettingRecords(settings, *schedules_, true, *deps_.logger);
  // Read once before the loop, so the summaries of one list agree on the restore, the queue and
  // the pools.
  PX_ASSIGN_OR_RETURN(auto m, ReadShared(*scheduler_, *deletions_, *deps_.pools, *deps_.logger));
  std::vector<model::PersonalDriveSnapshotSummary> out;
  for (const auto& r : rows) {
    model::PersonalDriveSnapshotSummary s;
    PX_ASSIGN_OR_RETURN(s.user_id, tvorm::ParseUuid(r[0].Text()));
    s.username = std::string(r[1].Text());
    PX_ASSIGN_OR_RETURN(s.storage_profile_id, tvorm::ParseUuid(r[2].Text()));
    PX_ASSIGN_OR_RETURN(s.storage_profile_enable, r[3].Bool());
    s.storage_pool_id = std::string(r[4].Text());
    PX_TRY(DecodeCounts(r, 5, s));
    // A personal drive is identified by its user's id, both in the settings and in the queue's
    // counts.
    Fill(s, s.user_id, s.storage_pool_id, records, m, true);
    out.push_back(std::move(s));
  }
  // Coverage is looked up for ZFS storage only, after the rows are complete, so that one request
  // covers the whole list.
  if (zfs_) FillCoverage(true, ctx, out, &model::PersonalDriveSnapshotSummary::username);
  return out;
}

pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> Manager::GetSharedDriveSnapshotOverview(
    const pellix::Context& ctx) const {
  // The locked count in this query leaves out immutable snapshots, whose lock may have run out;
  // those still locked are added further down. IS DISTINCT FROM also keeps a worm value without a
  // lockKind, where a plain comparison would yield NULL and lose the row.
  PX_ASSIGN_OR_RETURN(
      auto rows,
      deps_.db->Query(ctx,
                      "SELECT d.id::text, d.name, d.status, coalesce(d.storage_pool_id, ''), "
                      "coalesce(s.total_count, 0), coalesce(s.locked_count, 0), s.last_snapshot_time "
                      "FROM shared_drives d LEFT JOIN (SELECT shared_drive_id, COUNT(*) AS total_count, "
                      "SUM(CASE WHEN locked = true AND (worm IS NULL OR worm->>'lockKind' IS DISTINCT FROM 'immutable') "
                      "THEN 1 ELSE 0 END) AS locked_count, MAX(created_at) AS last_snapshot_time "
                      "FROM shared_drive_snapshots GROUP BY shared_drive_id) s ON s.shared_drive_id = d.id "
                      "WHERE d.type = 'shared'"));
  // Fetched one by one because the expiry sits inside the worm document and is judged after
  // decoding.
  PX_ASSIGN_OR_RETURN(auto immutable, deps_.db->Query(ctx,
                                                      "SELECT shared_drive_id::text, worm FROM shared_drive_snapshots "
                                                      "WHERE worm->>'lockKind' = 'immutable'"));
  // Immutable snapshots count as locked while their lock lasts.
  std::map<model::Uuid, std::int64_t> unexpired;
  // Taken once, so all locks are judged at the same moment.
  const auto now = Now();
  for (const auto& r : immutable) {
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(r[0].Text()));
    model::SnapshotWormConfig lock;
    PX_TRY(tvorm::Codec<model::SnapshotWormConfig>::Decode(r[1], lock));
    // A lock without an expiry never runs out, and one whose expiry equals now has already ended.
    if (!lock.expires_at || now < *lock.expires_at) ++unexpired[id];
  }
  PX_ASSIGN_OR_RETURN(auto settings, GetSharedDriveSnapshotSettings(ctx));
  const auto records = SettingRecords(settings, *schedules_, false, *deps_.logger);
  PX_ASSIGN_OR_RETURN(auto m, ReadShared(*scheduler_, *deletions_, *deps_.pools, *deps_.logger));
  std::vector<model::SharedDriveSnapshotSummary> out;
  for (const auto& r : rows) {
    model::SharedDriveSnapshotSummary s;
    PX_ASSIGN_OR_RETURN(s.shared_drive_id, tvorm::ParseUuid(r[0].Text()));
    s.shared_drive_name = std::string(r[1].Text());
    s.shared_drive_status = std::string(r[2].Text());
    s.storage_pool_id = std::string(r[3].Text());
    PX_TRY(DecodeCounts(r, 4, s));
    // With 2 ordinary locked snapshots and 2 immutable ones, one of them expired, the query gives
    // 2 and this adds 1, making 3.
    if (auto it = unexpired.find(s.shared_drive_id); it != unexpired.end()) s.locked_count += it->second;
    Fill(s, s.shared_drive_id, s.storage_pool_id, records, m, false);
    out.push_back(std::move(s));
  }
  if (zfs_) FillCoverage(false, ctx, out, &model::SharedDriveSnapshotSummary::shared_drive_name);
  return out;
}

// Either list failing fails the whole overview. The lists are read one after the other, each with
// its own look at the restore and the queue, so they may reflect slightly different moments.
pellix::Result<model::SnapshotOverview> Manager::GetSnapshotOverview(const pellix::Context& ctx) const {
  model::SnapshotOverview out;
  auto pd = GetPersonalDriveSnapshotOverview(ctx);
  if (!pd) return pellix::Fail(pellix::Wrap(pd.error(), "get pd snapshot overview"));
  auto sd = GetSharedDriveSnapshotOverview(ctx);
  if (!sd) return pellix::Fail(pellix::Wrap(sd.error(), "get sd snapshot overview"));
  out.personal_drives = std::move(*pd);
  out.shared_drives = std::move(*sd);
  return out;
}

namespace {

// Used for the overview and for the busy days, so both split time into days the same way.
// current_zone throws when the system's zone cannot be determined, and UTC then stands in.
const date::time_zone* LocalZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

pellix::Result<model::SnapshotScheduleOverview> Manager::GetScheduleOverview(
    const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options) const {
  // The configured defaults go through the same range checks as values set by options.
  ScheduleOverviewConfig c{.past_days = deps_.config.sched_overview_past, .future_days = deps_.config.sched_overview_future};
  for (const auto& o : options) {
    // An empty option is skipped, as calling it would throw.
    if (o) o(c);
  }
  // Logs the error and hands it back unchanged, so it can be wrapped straight into the failure.
  auto invalid = [&](pellix::Error err) -> pellix::Error {
    deps_.logger->Warn("invalid schedule overview parameter: {}", err);
    return err;
  };
  if (c.past_days < 0) return pellix::Fail(invalid(Invalid("past days {} is lower than 0", c.past_days)));
  // The limits are inclusive: a value equal to the maximum is accepted, and so is 0.
  if (c.past_days > deps_.config.sched_overview_max_past) {
    return pellix::Fail(invalid(Invalid("past days {} exceeds limit {}", c.past_days, deps_.config.sched_overview_max_past)));
  }
  if (c.future_days < 0) {
    return pellix::Fail(invalid(Invalid("future days {} is lower than 0", c.future_days)));
  }
  if (c.future_days > deps_.config.sched_overview_max_future) {
    return pellix::Fail(
        invalid(Invalid("future days {} exceeds limit {}", c.future_days, deps_.config.sched_overview_max_future)));
  }
  const auto* zone = LocalZone();
  const cron::Time now(zone, std::chrono::time_point_cast<cron::Duration>(std::chrono::system_clock::now()));
  // Floored in local time, because a day here is the administrator's calendar day and not a UTC
  // day.
  const auto today = date::floor<date::days>(now.get_local_time());
  // Counts calendar days and then converts, instead of adding 24 hours, so a day of 23 or 25 hours
  // around a clock change still starts at its own midnight. The earliest choice settles a midnight
  // that occurs twice or not at all, where the conversion would otherwise throw.
  auto midnight = [&](int offset) {
    return cron::Time(zone, date::local_time<cron::Duration>(today + date::days(offset)), date::choose::earliest);
  };
  const auto start = midnight(-c.past_days);
  // One day is added so that the last day is covered to its end. On the 10th of a month, 7 past
  // and 3 future days give a start at midnight on the 3rd and an end at midnight on the 14th.
  const auto end = midnight(c.future_days + 1);
  const auto start_at = FromCron(start);
  const auto end_at = FromCron(end);

  model::SnapshotScheduleOverview out;
  // Declared outside the block because the planned runs need the user names as well.
  std::map<model::Uuid, model::UserFullName> names;
  {
    // The block limits the life of the connection to gathering the recorded runs.
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    auto pruns = tvorm::Find(conn, model::PersonalDriveSnapshotRunTable(), "WHERE created_at >= $1", start_at);
    if (!pruns)
      return pellix::Fail(pellix::Wrap(pellix::Wrap(pruns.error(), "get personal drive snapshot runs"), "get occurred runs"));
    auto sruns = tvorm::Find(conn, model::SharedDriveSnapshotRunTable(), "WHERE created_at >= $1", start_at);
    if (!sruns)
      return pellix::Fail(pellix::Wrap(pellix::Wrap(sruns.error(), "get shared drive snapshot runs"), "get occurred runs"));
    auto got = deps_.user_names(ctx);
    if (!got) return pellix::Fail(pellix::Wrap(pellix::Wrap(got.error(), "get tavos user full names"), "get occurred runs"));
    names = std::move(*got);
    std::map<model::Uuid, std::string> drive_names;
    auto drives = deps_.db->Query(ctx, "SELECT id::text, name FROM shared_drives");
    if (!drives)
      return pellix::Fail(pellix::Wrap(pellix::Wrap(drives.error(), "get shared drive snapshot runs"), "get occurred runs"));
    for (const auto& r : *drives) {
      // A drive whose id does not parse is passed over; its runs are then shown without a name.
      if (auto id = tvorm::ParseUuid(r[0].Text())) drive_names[*id] = std::string(r[1].Text());
    }
    for (const auto& run : *pruns) {
      model::SnapshotScheduleRun e;
      // Copies just the part common to both kinds of run; the owner is filled in separately.
      e.run = static_cast<const model::TaskRun&>(run);
      e.snapshot_id = run.snapshot_id;
      auto it = names.find(run.user_id);
      // A run whose user is no longer known is kept, with an empty name.
      e.user = it != names.end() ? it->second : model::UserFullName{};
      out.occurred_runs.push_back(std::move(e));
    }
    for (const auto& run : *sruns) {
      model::SnapshotScheduleRun e;
      e.run = static_cast<const model::TaskRun&>(run);
      e.snapshot_id = run.snapshot_id;
      // A run whose drive has gone shows the drive's id with no name.
      auto it = drive_names.find(run.shared_drive_id);
      e.shared_drive = model::SnapshotScheduleRunSharedDrive{run.shared_drive_id, it != drive_names.end() ? it->second : ""};
      out.occurred_runs.push_back(std::move(e));
    }
  }

  auto psettings = GetPersonalDriveSnapshotSettings(ctx);
  if (!psettings) {
    return pellix::Fail(
        pellix::Wrap(pellix::Wrap(psettings.error(), "get personal drive snapshot settings"), "get scheduled runs"));
  }
  auto ssettings = GetSharedDriveSnapshotSettings(ctx);
  if (!ssettings) {
    return pellix::Fail(
        pellix::Wrap(pellix::Wrap(ssettings.error(), "get shared drive snapshot settings"), "get scheduled runs"));
  }
  // The runs of one drive on the day that starts at day_start; false: the view ends.
  auto plan = [&](const cron::Time& day_start, const model::SnapshotSchedule& schedule, const model::Uuid& drive, bool personal,
                  const std::function<void(model::SnapshotScheduleRun&)>& who) -> pellix::Status {
    auto times = schedules_->ScheduleOfDay(day_start, schedule, drive);
    if (!times) {
      // A disabled schedule adds no runs and is not a failure.
      if (pellix::Is(times.error(), kErrScheduleNotEnabled)) return pellix::Ok();
      // An invalid schedule costs only its own drive the planned runs; the warning names the drive
      // and the others go on. Any other error ends the whole overview.
      if (pellix::Is(times.error(), model::kInvalidSchedule)) {
        if (personal) {
          deps_.logger->Warn("failed to get snapshot schedule of user {}: {}", tvorm::ToString(drive), times.error());
        } else {
          deps_.logger->Warn("failed to get snapshot schedule of shared drive {}: {}", tvorm::ToString(drive), times.error());
        }
        return pellix::Ok();
      }
      return pellix::Fail(
          pellix::Wrap(pellix::Wrapf(times.error(), "get schedule of day, {} {}, start {}", personal ? "user" : "shared drive",
                                     tvorm::ToString(drive), tvorm::FormatTimestamp(FromCron(day_start))),
                       "get scheduled runs"));
    }
    for (const auto& t : *times) {
      const auto at = FromCron(t);
      // Relies on the times of a day being in ascending order, since the first one past the end
      // stops the loop.
      if (at > end_at) break;
      model::SnapshotScheduleRun e;
      e.scheduled_at = at;
      // The caller's function adds the owner, which is the one thing that differs between personal
      // and shared drives.
      who(e);
      out.scheduled_runs.push_back(std::move(e));
    }
    return pellix::Ok();
  };
  for (int day = 0;; ++day) {
    // Today is planned from the present moment, so runs that are already past do not appear as
    // planned; later days start at their midnight.
    const cron::Time day_start = day == 0 ? now : midnight(day);
    // Today is exempt from the end test. With 0 future days the end is tomorrow's midnight, so day
    // 1 stops the loop; with 3, days 0 to 3 are planned.
    if (day > 0 && FromCron(day_start) >= end_at) break;
    for (const auto& s : *psettings) {
      PX_TRY(plan(day_start, s.schedule, s.user_id, true, [&](model::SnapshotScheduleRun& e) {
        auto it = names.find(s.user_id);
        e.user = it != names.end() ? it->second : model::UserFullName{};
      }));
    }
    for (const auto& s : *ssettings) {
      PX_TRY(plan(day_start, s.schedule, s.shared_drive_id, false, [&](model::SnapshotScheduleRun& e) {
        e.shared_drive = model::SnapshotScheduleRunSharedDrive{s.shared_drive_id, s.shared_drive_name};
      }));
    }
  }
  // Personal runs were added before shared ones, so a sort is needed to merge them by time; being
  // stable, it keeps that order for equal times. The pointer access holds because run was set on
  // all entries of this list.
  std::stable_sort(out.occurred_runs.begin(), out.occurred_runs.end(),
                   [](const auto& a, const auto& b) { return a.run->created_at < b.run->created_at; });
  // Planned runs were collected drive by drive within a day and have to be put in time order too.
  std::stable_sort(out.scheduled_runs.begin(), out.scheduled_runs.end(),
                   [](const auto& a, const auto& b) { return a.scheduled_at < b.scheduled_at; });
  return out;
}

// Counts planned runs per day from the same overview, so the options, their limits and their
// errors are those of GetScheduleOverview. Recorded runs do not count towards a busy day.
pellix::Result<std::vector<model::SnapshotScheduleBusyDay>> Manager::GetScheduleBusyDays(
    const pellix::Context& ctx, const std::vector<ScheduleOverviewOption>& options) const {
  auto view = GetScheduleOverview(ctx, options);
  if (!view) return pellix::Fail(pellix::Wrap(view.error(), "get schedule busy days"));
  const auto* zone = LocalZone();
  std::map<std::string, std::int32_t> per_day;
  for (const auto& e : view->scheduled_runs) {
    // Converted back to local time before the day is taken: in a zone 8 hours ahead of UTC, a run
    // at 23:30 UTC belongs to the next day at 07:30.
    const cron::Time t(zone, std::chrono::time_point_cast<cron::Duration>(e.scheduled_at));
    const date::year_month_day ymd(date::floor<date::days>(t.get_local_time()));
    // Zero padding makes the map's text order the calendar order, as month 09 sorts before month
    // 10, so the result needs no sort.
    ++per_day[fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()))];
  }
  std::vector<model::SnapshotScheduleBusyDay> out;
  for (const auto& [date, count] : per_day) {
    // The threshold is inclusive: at 5, a day with 5 runs is listed and one with 4 is not. Days
    // without a planned run never enter the map.
    if (count >= deps_.config.sched_busy_day_threshold) out.push_back({date, count});
  }
  return out;
}

}  // namespace tavix::snapshot
