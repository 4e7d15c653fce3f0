// Personal drives brought back in line with their owners when a pool is provisioned:
// a drive folder still named after its owner's generated system name (a rename that was
// interrupted) is renamed to the owner's user name. Each rename runs in the owner's user
// lane, so it never overlaps the handling of that user's changes; all owners share one
// time budget, and owners whose lane stays busy are left to the next provisioning.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/userevent/userevent.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::userservice {

// Renames a drive folder (the configuration service's drive rename).
using DriveRenamer = std::function<pellix::Status(const std::string& from, const std::string& to)>;
// A hook run for the pool being provisioned; it only logs its failures.
using PoolHook = std::function<pellix::Status(const std::string& pool_id)>;

// Required: db, rename (Check, when the hook is made).
struct RepairDeps {
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr log;  // optional: nothing logged
  // The user lanes; a lane that is gone (closed dispatcher, or none given) ends the repair.
  std::weak_ptr<userevent::UserChangedRegistrar> lanes;
  DriveRenamer rename;
  std::chrono::milliseconds budget = std::chrono::seconds(30);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("userservice::RepairDeps", {PX_MEMBER(db), PX_MEMBER(rename)});
  }
};

[[nodiscard]] PoolHook RepairRenamedPersonalDrives(RepairDeps deps);

}  // namespace tavix::userservice
