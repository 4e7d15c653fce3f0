// The snapshot, backup-task and encryption-migration figures of the daily usage report.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/analytics.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::analytics {

// The snapshot schedules of one scope ("personal" reads personal_drive_snapshot_settings,
// "shared" shared_drive_snapshot_settings): limits, cadences, fixed times or intervals,
// and the runs a day they add up to.
[[nodiscard]] pellix::Result<model::SnapshotStats> SnapshotStatsOf(const pellix::Context& ctx,
                                                                   pellix::database::Service& db,
                                                                   std::string_view scope,
                                                                   const pellix::logger::Logger& log);

// A Microsoft 365 backup task as the backup figures count it.
struct M365TaskFacts {
  int drive_services = 0;    // occurrences of the drive service among its services
  int mailbox_services = 0;  // occurrences of the mailbox service
  bool encryption = false;
  bool secondary_backup = false;  // its cloud backup
  struct Retention {
    int keep_count = 0, keep_days = 0;
    std::optional<std::array<int, 4>> gfs;  // days, weeks, months, years
  };
  std::optional<Retention> retention;
};
// "keep_all", "keep_days", "keep_count" or "advanced".
[[nodiscard]] std::string RetentionClassOf(const std::optional<M365TaskFacts::Retention>& r);
using M365TasksFn = std::function<pellix::Result<std::vector<M365TaskFacts>>()>;

// The remote backup tasks that are not deleted by destination type and, for rsync, by
// their options; then the Microsoft 365 tasks (none when `m365` is empty). A failing read
// of either fails the statistic.
[[nodiscard]] pellix::Result<model::BackupTaskStats> BackupTaskStatsOf(const pellix::Context& ctx,
                                                                       pellix::database::Service& db,
                                                                       const M365TasksFn& m365);

// The encryption-mode migration: whether drives still need it and how the last one went.
struct MigrationFigures {
  bool need_migration = false;
  model::EncryptionMigrationReport report;
};
using MigrationFiguresFn = std::function<pellix::Result<MigrationFigures>(const pellix::Context&)>;

}  // namespace tavix::analytics
