// The storage service for consoles whose pools are LVM volume groups on md RAID arrays
// with a Btrfs file system. It probes nothing itself: the firmware's storage service
// streams the disk slots, the SSD cache slots and the spaces, and every message is merged
// into the backend's caches, its stored pool rows and the storage events.
//
//   auto svc = lvm::New({.log = log, .db = db, .settings = settings});
//   svc->Connect();            // starts the stream readers
//   svc->GetStorage();         // the pools, disks and cache slots as last seen
//   svc->Disconnect();         // stops and joins every task
//
// Pools, RAID groups, hot spares and the SSD cache are changed as tasks of the storage tools
// (task.h, pool_subtasks.h, disk_subtasks.h), one task at a time; scrubs too. Disks and
// cache slots are erased at once; SMART self-tests run under the test manager
// (smart_tests.h).
#pragma once

#include <memory>

#include "pellix/clock/clock.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/lvm/disk_cache.h"
#include "pkg/storage/lvm/pool_subtasks.h"
#include "pkg/storage/service.h"
#include "pkg/storage/settings.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage::lvm {

// Required: log and db (Check, when the backend is made); the others say what their
// absence means.
struct Options {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;  // the stored pools, disks and SMART tests
  Settings settings;
  // Whether a device runs SMART self-tests; by default smartctl's capability query
  // through the configured tool folders.
  SmartSupportProbe smart_support;
  // The waits of the database writes' retry; the system's when null.
  std::shared_ptr<db::RetryClock> retry_clock;
  // Where tool failures are reported; by default the log.
  std::shared_ptr<ToolErrorSink> errors;
  // The clock of the delayed checks (cache-policy revert, dangling cache slots, the scrub
  // resume window); the system's by default.
  pellix::clock::Clock* clock = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("lvm::Options", {PX_MEMBER(log), PX_MEMBER(db)});
  }
};

// Builds the backend and loads its stored pools; does not connect. Refuses options without
// a required member (pellix::MissingDependency).
[[nodiscard]] std::shared_ptr<Service> New(Options options);

// smartctl's capability query, bounded to 10 seconds: false for an empty device, a failed
// run or output without the capability.
[[nodiscard]] bool CheckSmartTestSupported(const Tools& tools, const std::string& device);

}  // namespace tavix::pkg::storage::lvm
