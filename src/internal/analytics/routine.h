// The daily usage report: a "features" trace naming each file service and whether it is
// on, and a "report" trace of counts (users, drives, storage profiles, yesterday's
// connections, file types, encryption, share links, yesterday's drive failures), each
// sent with the standard back-off. Every figure that cannot be read is logged and sent
// with its failure value (-1, zero records, null), so one broken table never stops the
// report. The feature statistics close the report: storage pools, ACL job errors and the
// trusted directory domains, each left out when it cannot be read. Afterwards, whatever the sends gave, the connection and drive-failure rows of
// the days before today are deleted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "brevane/pkg/analytics/analytics.h"
#include "internal/analytics/features.h"
#include "internal/analytics/manager.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "internal/model/analytics.h"
#include "pkg/storage/records.h"

namespace tavix::analytics {

// Required: log, db, deliver.framework (Check, when the routine is made).
struct RoutineOptions {
  pellix::logger::LoggerPtr log;  // topic "analyticsRoutine"
  std::shared_ptr<pellix::database::Service> db;
  DeliverOptions deliver;  // the framework's manager, `analytics.report.retryLimit`, the back-off's clock
  // The current time; the system clock's when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // The start of the local day holding a moment; local midnight by the process's zone
  // when empty.
  std::function<std::chrono::system_clock::time_point(std::chrono::system_clock::time_point)> day_start;
  // The storage pool service's picture, for the pool statistics; null: the statistic fails.
  std::function<pellix::Result<pkg::storage::Storage>()> storage;
  // The file of an ACL job's error list: its drive's pool and the path the job keeps,
  // confined to the pool's job-log folder; null: the lists are not read.
  std::function<std::string(std::string_view pool, std::string_view relative)> acl_error_list_path;
  // The encryption-mode migration's figures; null: reported as failed (counts -1).
  MigrationFiguresFn encryption_migration;
  // The Microsoft 365 backup tasks, for the backup figures; null: there are none.
  M365TasksFn m365_tasks;
  // The directory's trusted domains: the count and whether one is known; null: none.
  std::function<std::pair<int, bool>(const pellix::Context&)> trusted_domains;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("analytics::RoutineOptions", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(deliver.framework)});
  }
};

// The error figures of the ACL jobs: the jobs that failed or left an error list, by
// code, and the lists of the 24 hours before now by size and by the codes of their rows
// (lists of 10 MiB and more are counted but not read). A failure of the job query fails
// the statistic; a list that cannot be read is logged and counts what was read of it.
[[nodiscard]] pellix::Result<model::ACLJobErrorStats> ACLJobErrorStatsOf(
    const pellix::Context& ctx, pellix::database::Service& db, std::chrono::system_clock::time_point now,
    const std::function<std::string(std::string_view, std::string_view)>& list_path, const pellix::logger::Logger& log);

// The codes of an error list's rows: comma-separated values with a header row whose
// "Code" cell (after a byte-order mark) names the column; quoted cells may hold commas,
// quotes and line breaks. "no Code column" when the header has none.
[[nodiscard]] pellix::Status CountListCodes(std::string_view text, model::Counter& codes);
// The records of a comma-separated text, each a list of its cells: a quoted cell runs on
// over commas and line breaks and "" in it is one quote; a line ends at "\n" or "\r\n";
// lines with nothing on them give no record.
[[nodiscard]] std::vector<std::vector<std::string>> CSVRecords(std::string_view text);

// The storage pool statistics of the report: per pool in the service's order, its disks
// (hot spares left out) counted by place ("console", "enclosure<n>", "other") and its
// preferred RAID level ("other" when empty).
[[nodiscard]] model::StoragePoolStats StoragePoolStatsOf(const pkg::storage::Storage& storage);

class Routine {
 public:
  explicit Routine(RoutineOptions o);
  // The daily job: both traces, then the deletions.
  void SendMetrics(const pellix::Context& ctx);
  // One gathering of the report's figures.
  [[nodiscard]] boost::json::object Report(const pellix::Context& ctx);
  // The features trace's payload; the services table's error.
  [[nodiscard]] pellix::Result<boost::json::object> Features(const pellix::Context& ctx);

 private:
  std::chrono::system_clock::time_point Midnight() const;
  RoutineOptions o_;
};

// Local midnight of the day holding t, by the process's time zone.
[[nodiscard]] std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point t);

}  // namespace tavix::analytics
