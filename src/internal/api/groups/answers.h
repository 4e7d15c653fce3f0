// Answers of the group rows, as the handlers write them (the API document's schemas are
// made from these records).
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::groups {

// The drive a group's role is on.
struct GroupDriveAnswer {
  std::string id;
  std::string name;
  std::string type;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "the drive's kind: \"shared\", \"usb\" …"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GroupDriveAnswer, (), (id, name, type))

struct GroupDrivePermissionAnswer {
  GroupDriveAnswer drive;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"role", "the group's role on the drive: \"admin\", \"owner\", \"editor\" or \"viewer\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(GroupDrivePermissionAnswer, (), (drive, role))

// A group and the roles it has on drives.
struct GroupAnswer {
  std::string id;
  std::string name;
  std::vector<GroupDrivePermissionAnswer> drivePermissions;
};
BOOST_DESCRIBE_STRUCT(GroupAnswer, (), (id, name, drivePermissions))

struct GroupsAnswer {
  std::vector<GroupAnswer> groups;
};
BOOST_DESCRIBE_STRUCT(GroupsAnswer, (), (groups))

// A group of the legacy rows (the "data" of their envelope).
struct LegacyGroupAnswer {
  std::string id;
  std::string name;
  std::string type;
  pellix::http::router::Nullable<std::vector<std::string>> userIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "\"custom\" for a group made here, \"tavos\" for one copied from the identity service"},
                      {"userIds", "the members' ids; null where a new group was made without \"userIds\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(LegacyGroupAnswer, (), (id, name, type, userIds))

}  // namespace tavix::api::groups
