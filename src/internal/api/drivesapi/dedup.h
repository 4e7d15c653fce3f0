// The deduplication-estimate routes of shared drives on ZFS pools: start one, list them
// (all, or one drive's, by status, newest first) and cancel a running one. Registered
// only on the ZFS stack, behind the owner-only guard of the route table.
#pragma once

#include <memory>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/storage/dedup/manager.h"
#include "pellix/required.h"

namespace tavix::api::drivesapi {

// Required: log, filters, dedup (Check, when the routes are built).
struct DedupDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<const api::Filters> filters;  // the drive lookup of the path
  std::shared_ptr<storage::dedup::DedupManager> dedup;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::drivesapi::DedupDeps", {PX_MEMBER(log), PX_MEMBER(filters), PX_MEMBER(dedup)});
  }
};

// {"drives","GetDeduplicationRatioEstimations"}, {"drives","CreateDeduplicationRatioEstimation"},
// {"drives","GetDeduplicationRatioEstimationsByDriveID"}, {"drives","DeleteDeduplicationRatioEstimation"}.
[[nodiscard]] api::Handlers DedupHandlers(std::shared_ptr<const DedupDeps> deps);

}  // namespace tavix::api::drivesapi
