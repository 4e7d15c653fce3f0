// How much of a drive its snapshots cover, on ZFS consoles: rows of the framework's legacy
// table under "/api" for the caller's own personal drive, a user's personal drive and a
// shared drive (managers), and one snapshot of a drive the caller may view. On other
// consoles they answer 403; when the configuration service cannot tell, 409 "snapshot
// coverage calculation is unavailable". The whole system's figure is not offered (501).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/storage/personal.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/required.h"

namespace tavix::drives {
class Drives;
}

namespace tavix::api::storage {

inline constexpr pellix::Sentinel kCoverageUnavailable{"snapshot coverage calculation is unavailable",
                                                   pellix::Kind::kConflict};

// Required: log, db, drives, coverage (Check, when the routes are built); `zfs` and `retry`
// are tuning values, each with its default.
struct SnapshotStorageDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // The configuration service's coverage request.
  std::shared_ptr<tvdc::snapshot::CoverageSource> coverage;
  // Whether the pools are ZFS.
  bool zfs = false;
  // How often a coverage request is tried.
  tvdc::snapshot::RetryPolicy retry{.attempts = 2};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::storage::SnapshotStorageDeps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(coverage)});
  }
};

// "getSnapshotStorageInfo", "getPersonalDriveSnapshotStorageInfo",
// "getUserPersonalDriveSnapshotStorageInfo", "getSharedDriveSnapshotStorageInfo" and
// "getDriveSingleSnapshotStorageInfo".
[[nodiscard]] std::vector<NamedRoute> SnapshotStorageRoutes(std::shared_ptr<const SnapshotStorageDeps> deps);

}  // namespace tavix::api::storage
