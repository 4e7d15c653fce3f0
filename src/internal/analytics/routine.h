// The daily usage report: a "features" trace naming each file service and whether it is
// on, and a "report" trace of counts (users, drives, storage profiles, yesterday's
// connections, file types, encryption, share links, yesterday's drive failures), each
// sent with the standard back-off. Every figure that cannot be read is logged and sent
// with its failure value (-1, zero records, null), so one broken table never stops the
// report. Afterwards, whatever the sends gave, the connection and drive-failure rows of
// the days before today are deleted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/json/object.hpp>

#include "brevane/pkg/analytics/analytics.h"
#include "internal/analytics/manager.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "internal/model/analytics.h"
#include "pkg/storage/records.h"

namespace tavix::analytics {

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
};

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
