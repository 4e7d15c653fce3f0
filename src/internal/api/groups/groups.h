// The version-2 group routes of the daemon's router: the groups with their roles on
// drives, and the change of roles from either side (one group's drives, one drive's
// groups). Role names are checked before the group service writes anything.
//
//   api::Handlers h = groups::Handlers(std::make_shared<const groups::Deps>(deps));
#pragma once

#include <memory>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/group/service.h"

namespace tavix::api::groups {

struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<group::Service> groups;
  std::shared_ptr<const Filters> filters;
};

// ("groups", "getGroups"), ("groups", "getGroup"), ("groups", "updateGroupDrivePermissions")
// and ("drives", "UpdateGroupPermissions").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::groups
