// The storage status of the console and the managers' list of shared drives, rows of the
// framework's legacy table under "/api": GET "/v1/systems/storage" (any signed-in user;
// "?type=detail" adds the capacity and how it is used), POST "/v1/systems/storage"
// (setting storage up is not offered here: 501) and GET "/v1/systems/storage/shared".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/storage/personal.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvdc/quotagroup/quotagroup.h"
#include "pellix/required.h"

namespace tavix::api::storage {

// What the status needs of one storage pool.
struct PoolFigures {
  enum class Provision { kUnknown, kProvisioning, kProvisioned, kFailed };
  int number = 0;
  std::string status;  // the pool status ("fullyOperational", "atRisk", ...)
  std::uint64_t capacity = 0;
  Provision provision = Provision::kUnknown;
};

// The console's storage status from its pool: the pool status mapped to the client's
// words, then "initializing" while the pool is provisioned and "failed" when that failed.
[[nodiscard]] std::string StorageStatus(const PoolFigures& pool);

// Required: log, db, pools, group_usage, shared_drives (Check, when the routes are built);
// `archives` says what its absence means.
struct StorageDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  // Every pool of the console.
  std::function<pellix::Result<std::vector<PoolFigures>>()> pools;
  // The quota-group usage of the lowest-numbered ready pool; a failed group reads as zeros
  // and its failure comes with the figures.
  std::function<std::pair<tvdc::quotagroup::GroupUsage, pellix::Status>(const pellix::Context&)> group_usage;
  std::shared_ptr<tavix::shareddrive::Manager> shared_drives;
  // The archive store of unused drives; its manager slot empty: archive requests fail.
  ArchiveStore archives;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::storage::StorageDeps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(pools),
                                                                PX_MEMBER(group_usage), PX_MEMBER(shared_drives)});
  }
};

// "getStorageInfo", "setupStorage", "getSharedDrives", "downloadSharedDrive" (a
// deactivated shared drive streamed as a zip, for managers) and the archives of such a
// drive built in the background ("createSharedDriveArchive", "downloadSharedDriveArchive",
// "deleteSharedDriveArchive").
[[nodiscard]] std::vector<NamedRoute> StorageRoutes(std::shared_ptr<const StorageDeps> deps);

}  // namespace tavix::api::storage
