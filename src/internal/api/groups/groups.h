// The version-2 group routes of the daemon's router: the groups with their roles on
// drives, and the change of roles from either side (one group's drives, one drive's
// groups). Role names are checked before the group service writes anything.
//
//   api::Handlers h = groups::Handlers(std::make_shared<const groups::Deps>(deps));
#pragma once

#include <memory>

#include "internal/acl/service.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/group/service.h"
#include "pellix/required.h"

namespace tavix::api::groups {

// Required: log, db, groups, filters (Check, when the routes are built); the others say what their
// absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<group::Service> groups;
  std::shared_ptr<const Filters> filters;
  // Null: no ACL-managed drives, every change goes to the roles alone.
  std::shared_ptr<tavix::acl::CoreService> acl;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::groups::Deps", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(groups), PX_MEMBER(filters)});
  }
};

// ("groups", "getGroups"), ("groups", "getGroup"), ("groups", "updateGroupDrivePermissions")
// and ("drives", "UpdateGroupPermissions"). With Advanced ACL on, a change that names a
// drive busy with an ACL job is refused whole (409 "ACL_BUSY"), roles for ACL-managed
// drives must be owner, editor or viewer, and those drives get their group entries
// rebuilt from the new roles.
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::groups
