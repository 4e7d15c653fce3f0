// The bodies the group rows read (keys as written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/api/bodies.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::groups {

// A legacy group's create or edit.
struct GroupReq {
  // The optional can hold no value as well as an empty text, so a body without a name need not
  // look like one that gives an empty name.
  std::optional<std::string> name;
  // Unset and empty are two states: a given list replaces the members on an edit, so an empty list
  // stands for a group with no members, while an unset one carries no list at all.
  std::optional<std::vector<std::string>> userIds;
  static pellix::http::router::BodyRules Rules() {
    // The texts in the rules are wire keys, spelled exactly like the members described below; a
    // renamed member needs its rules renamed with it. userIds is left out of the required keys.
    return {.required = {"name"},
            .about = {{"name", "the group's name, not blank; an edit writes it too, so an edit carries it as well"},
                      {"userIds", "ids of the group's members (a member listed twice is one); on an edit they replace the members"}}};
  }
};
// The conversion at the end of the namespace accepts only described structs, so a body type
// without this macro does not match it, and a member missing from the list is invisible to
// reflection.
BOOST_DESCRIBE_STRUCT(GroupReq, (), (name, userIds))

// A role on one drive; `role` is always given (the empty role of a group's grant on a
// drive removes it).
struct DriveRoleItem {
  std::string driveId;
  std::optional<std::string> role;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"driveId", "role"},
            .allowed = {{"role", {"admin", "owner", "editor", "viewer"}}},
            .about = {{"driveId", "the shared drive's id"}, {"role", "the group's role on it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveRoleItem, (), (driveId, role))

struct GroupRoleItem {
  std::string groupId;
  std::optional<std::string> role;
  static pellix::http::router::BodyRules Rules() {
    // The empty text is listed among the allowed roles because it is a real instruction here:
    // {"groupId": "g1", "role": ""} asks for the grant of g1 to be removed, while leaving out role
    // breaks the required rule.
    return {.required = {"groupId", "role"},
            .allowed = {{"role", {"", "admin", "owner", "editor", "viewer"}}},
            .about = {{"groupId", "the group's id"}, {"role", "the group's role on the drive; the empty role removes its grant"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GroupRoleItem, (), (groupId, role))

// One group's roles on drives.
struct GroupDrivePermissionsReq {
  std::vector<DriveRoleItem> drivePermissions;
  std::vector<std::string> revokeDriveIds;
  static pellix::http::router::BodyRules Rules() {
    // Neither list is required, so a body may give roles, revoke them, or do both at once.
    return {.about = {{"drivePermissions", "the roles to give, one a drive"},
                      {"revokeDriveIds", "ids of the drives whose role the group loses"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GroupDrivePermissionsReq, (), (drivePermissions, revokeDriveIds))

// One drive's groups and their roles.
struct DriveGroupPermissionsReq {
  std::vector<GroupRoleItem> groupPermissions;
  std::vector<std::string> revokeGroupIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"groupPermissions", "the roles to give, one a group"},
                      {"revokeGroupIds", "ids of the groups that lose their role on the drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveGroupPermissionsReq, (), (groupPermissions, revokeGroupIds))

template <typename T>
  requires boost::describe::has_describe_members<T>::value
T tag_invoke(const boost::json::value_to_tag<T>&, const boost::json::value& v) {
  // The record starts from its default members and is then filled in place, so a body type has to
  // be default constructible.
  T r;
  ReadMembers(brevane::jsonwire::Reader(v), r);
  return r;
}

}  // namespace tavix::api::groups
