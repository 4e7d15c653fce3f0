// The ACL service's one store: the "acl_jobs" table with every ACL job's progress and
// outcome, the two switches of the service, the ACL columns of shared drives, and the
// read-only lookups over drives, users, groups and role grants that the service needs.
// Every value is a bound parameter; every failure is an error of the service with its
// code ("ACL_INTERNAL" unless a row is missing).
//
//   auto store = acl::db::NewStore(database);
//   PX_ASSIGN_OR_RETURN(auto svc, acl::CoreService::New({.store = store, ...}));
#pragma once

#include <memory>
#include <utility>

#include "internal/acl/interfaces.h"
#include "pellix/database/database.h"

namespace tavix::acl::db {

std::shared_ptr<ACLStore> NewStore(std::shared_ptr<pellix::database::Service> database);

// Whether the drive is ACL-managed and whether its migration is running, in one
// statement on the given handle. A missing drive is an error.
[[nodiscard]] pellix::Result<std::pair<bool, bool>> DriveACLMode(pellix::database::Querier& q, const Uuid& drive_id);

}  // namespace tavix::acl::db
