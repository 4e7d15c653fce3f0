#include "internal/analytics/features.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "internal/cron/cron.h"
#include "internal/model/basic.h"

namespace tavix::analytics {

namespace {

constexpr std::string_view kBackupTypes[] = {"unknown", "smb",   "knav", "googleDrive", "oneDrive", "dropbox",
                                             "s3",      "wasabi", "b2",  "local",       "rsync",    "xqs"};

// The share of days a schedule runs on: its weekdays of seven, else its month days of thirty.
double ActiveDays(const std::string& weekdays, const std::string& monthdays) {
  if (!weekdays.empty()) {
    auto days = model::GetWeekdays(weekdays);
    if (!days || days->empty()) return 1.0 / 7;
    return static_cast<double>(days->size()) / 7;
  }
  auto days = model::GetMonthdays(monthdays);
  if (!days) return 1.0 / 30;
  const std::size_t n = days->days.size() + (days->last_day ? 1 : 0);
  if (n == 0) return 1.0 / 30;
  return static_cast<double>(n) / 30;
}

}  // namespace

pellix::Result<model::SnapshotStats> SnapshotStatsOf(const pellix::Context& ctx, pellix::database::Service& db,
                                                     std::string_view scope, const pellix::logger::Logger& log) {
  std::string_view table;
  if (scope == "personal") {
    table = "personal_drive_snapshot_settings";
  } else if (scope == "shared") {
    table = "shared_drive_snapshot_settings";
  } else {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("unknown snapshot scope: {}", scope)));
  }
  model::SnapshotStats s;
  for (auto key : {"never", "daily", "weekly", "monthly"}) s.schedule_type_counts.Add(key, 0);
  for (auto key : {"at", "between"}) s.time_mode_counts.Add(key, 0);
  for (auto key : {"60", "120", "180", "240", "360", "480", "720"}) s.interval_counts.Add(key, 0);
  auto rows = db.Query(ctx, fmt::format("SELECT schedule_enable, paused, schedule_weekdays, schedule_monthdays, "
                                        "schedule_interval, schedule_first_run_time, schedule_last_run_time, "
                                        "max_snapshots, count(*) FROM {} GROUP BY 1, 2, 3, 4, 5, 6, 7, 8",
                                        table));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), fmt::format("query {}", table)));
  double expected = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto row = (*rows)[i];
    const bool enabled = row[0].Bool().value_or(false), paused = row[1].Bool().value_or(false);
    const std::string weekdays = row[2].String().value_or(""), monthdays = row[3].String().value_or("");
    const std::int64_t interval = row[4].Int().value_or(0);
    const std::string first = row[5].String().value_or(""), last = row[6].String().value_or("");
    const std::int64_t limit = row[7].Int().value_or(0), n = row[8].Int().value_or(0);
    s.limit_dist.Add(std::to_string(limit), n);
    if (!enabled || paused) {
      s.schedule_type_counts.Add("never", n);
      continue;
    }
    std::string cadence = "weekly";
    if (weekdays.empty()) {
      cadence = "monthly";
    } else if (auto days = model::GetWeekdays(weekdays); !days) {
      log.Warn("classify snapshot frequency: bad weekdays {}: {}", model::Quote(weekdays), days.error());
    } else if (days->size() == 7) {
      cadence = "daily";
    }
    s.schedule_type_counts.Add(cadence, n);
    std::int64_t runs = 1;
    if (interval != 0) {
      s.time_mode_counts.Add("between", n);
      s.interval_counts.Add(std::to_string(interval), n);
      if (interval > 0) {
        auto times = cron::GetScheduledTimesInADay(first, last, std::chrono::minutes(interval));
        if (times && *times > 0) runs = *times;
      }
    } else {
      s.time_mode_counts.Add("at", n);
    }
    expected += static_cast<double>(n) * ActiveDays(weekdays, monthdays) * static_cast<double>(runs);
    if (runs > s.max_runs_per_day) s.max_runs_per_day = runs;
  }
  s.expected_runs_per_day = std::round(expected * 10) / 10;
  return s;
}

std::string RetentionClassOf(const std::optional<M365TaskFacts::Retention>& r) {
  if (!r) return "keep_all";
  const bool gfs_zero = !r->gfs || (*r->gfs == std::array<int, 4>{0, 0, 0, 0});
  if (r->keep_count == 0 && r->keep_days == 0 && gfs_zero) return "keep_all";
  if (r->gfs) return "advanced";
  if (r->keep_days >= 1) return "keep_days";
  if (r->keep_count < 1) return "keep_all";
  return "keep_count";
}

pellix::Result<model::BackupTaskStats> BackupTaskStatsOf(const pellix::Context& ctx, pellix::database::Service& db,
                                                         const M365TasksFn& m365) {
  model::BackupTaskStats b;
  for (auto t : kBackupTypes) b.type_dist.Add(std::string(t), 0);
  for (auto key : {"ssh", "daemon"}) b.rsync.transfer_encryption.Add(key, 0);
  for (auto key : {"skip", "overwrite"}) b.rsync.replication_dist.Add(key, 0);
  for (auto key : {"keep_all", "keep_days", "keep_count", "advanced"}) b.m365.retention_dist.Add(key, 0);
  auto rows = db.Query(ctx,
                       "SELECT remote_type, bw_limit > 0, verify_checksum, remote_transport, keep_destination_data, "
                       "count(*) FROM remote_backup_tasks WHERE deleted_at IS NULL GROUP BY 1, 2, 3, 4, 5");
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "query remote_backup_tasks"));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto row = (*rows)[i];
    const std::string type = row[0].String().value_or("");
    const std::int64_t n = row[5].Int().value_or(0);
    const bool preset = std::ranges::find(kBackupTypes, type) != std::end(kBackupTypes);
    b.type_dist.Add(preset ? type : "other", n);
    if (type != "rsync") continue;
    b.rsync.total += n;
    if (row[1].Bool().value_or(false)) b.rsync.bw_limit_on += n;
    if (row[2].Bool().value_or(false)) b.rsync.checksum_on += n;
    b.rsync.transfer_encryption.Add(row[3].String().value_or("") == "daemon" ? "daemon" : "ssh", n);
    b.rsync.replication_dist.Add(row[4].Bool().value_or(false) ? "skip" : "overwrite", n);
  }
  if (!m365) return b;
  auto tasks = m365();
  if (!tasks) return pellix::Fail(pellix::Wrap(tasks.error(), "list m365 tasks"));
  for (const auto& t : *tasks) {
    b.m365.onedrive_count += t.drive_services;
    b.m365.exchange_count += t.mailbox_services;
    if (t.encryption) ++b.m365.encryption_on;
    if (t.secondary_backup) ++b.m365.secondary_backup_on;
    b.m365.retention_dist.Inc(RetentionClassOf(t.retention));
  }
  return b;
}

}  // namespace tavix::analytics
