// The bodies the drive rows bind (internal/api/bodies.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::shareddrive {

// Both fields are optional, so a key that was not sent stays apart from one sent with a value, and
// neither is listed as required: a body with only a quota fits as well as one with only a name.
struct PatchDriveReq {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"name", "the drive's new name, not blank (a USB drive: its label); needs the drive permission to edit settings"},
                      {"quota", "the drive's new limit in bytes, above 0 (not for USB drives); needs the drive permission to edit the quota"}}};
  }
};
// Boost.Describe makes the fields visible by name to code that walks the struct. A field added to
// the struct but not to this list stays invisible to such code, so the two change together; the
// same holds for the other structs here.
BOOST_DESCRIBE_STRUCT(PatchDriveReq, (), (name, quota))

struct DriveMemberReq {
  std::string id;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    // The keys are plain strings that the compiler does not tie to the fields: a renamed field
    // needs the same change here and in the describe line.
    return {.required = {"id", "role"},
            .about = {{"id", "the member's user or group id"}, {"role", "the role's system key, such as \"owner\", \"editor\" or \"viewer\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveMemberReq, (), (id, role))

struct DriveMembersReq {
  // Plain vectors start empty, so after binding a list that was left out reads the same as one
  // sent empty.
  std::vector<DriveMemberReq> members;
  std::vector<std::string> revokeMemberIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"members", "members added or given another role; a blank id or role: 400 \"invalid request body\""},
                      {"revokeMemberIds", "ids of members removed from the drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveMembersReq, (), (members, revokeMemberIds))

struct FormatDriveReq {
  std::string fsType;
  static pellix::http::router::BodyRules Rules() {
    // The allowed values are exact lower-case names, and fsType is required as well, because an
    // empty string would otherwise stand for a missing choice.
    return {.required = {"fsType"},
            .allowed = {{"fsType", {"exfat", "ext4", "vfat"}}},
            .about = {{"fsType", "the file system the USB drive is formatted with; another: 400 \"invalid request body\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(FormatDriveReq, (), (fsType))

}  // namespace tavix::api::shareddrive

namespace tavix::api::shareddrive {

// The console owner's credentials, for drives under WORM retention.
struct OwnerAuthReq {
  std::string account;
  std::string password;
  static pellix::http::router::BodyRules Rules() {
    // Nothing is marked required here. BindBatch copies both strings into OwnerAuth, and
    // CheckConsoleOwner refuses an empty account or password with kOwnerAuthRequired.
    return {.about = {{"account", "the console owner's account name or mail address"}, {"password", "the owner's password"}}};
  }
};
BOOST_DESCRIBE_STRUCT(OwnerAuthReq, (), (account, password))

struct BatchSharedDrivesReq {
  std::string action;
  std::vector<std::string> names;
  std::optional<OwnerAuthReq> auth;
  static pellix::http::router::BodyRules Rules() {
    // BindBatch tests the action and the names itself and words the refusals quoted below. A new
    // action has to be added to this list, to the comparison in BindBatch and to the event wording
    // in OperateBatchSharedDrives.
    return {.required = {"action", "names"},
            .allowed = {{"action", {"activate", "deactivate", "delete"}}},
            .about = {{"action", "what happens to every drive named; missing: 400 \"invalid request body: action\", "
                                 "another value: 400 \"invalid drive operation: <action>\""},
                      {"names", "the shared drives' names, at least one; missing or empty: 400 \"invalid request body: names\""},
                      {"auth", "the owner's credentials; a deletion of drives under WORM retention needs them"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BatchSharedDrivesReq, (), (action, names, auth))

}  // namespace tavix::api::shareddrive

namespace tavix::api::shareddrive {

// Only the drive id is required. A role that was left out stays the empty string, the value
// described below as the removal of the role.
struct UserDrivePermissionReq {
  std::string driveId;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"driveId"},
            .about = {{"driveId", "the shared drive's id"}, {"role", "the user's role on it, such as \"editor\" or \"viewer\"; empty removes it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserDrivePermissionReq, (), (driveId, role))

struct UserDrivePermissionsReq {
  std::vector<UserDrivePermissionReq> drivePermissions;
  std::vector<std::string> revokeDriveIds;
  static pellix::http::router::BodyRules Rules() {
    // Both lists may be absent and are then empty, so a body can grant roles, revoke drives, or do
    // both.
    return {.about = {{"drivePermissions", "the user's roles on drives, in order; each drive is changed on its own"},
                      {"revokeDriveIds", "drives the user loses every role on"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserDrivePermissionsReq, (), (drivePermissions, revokeDriveIds))

// One element of the list a user's shared drives are set from.
struct UserSharedDriveRoleReq {
  std::string ID;
  std::string Role;
  static pellix::http::router::BodyRules Rules() {
    // The fields are spelled ID and Role while the rules name the keys id and role. In the other
    // structs here the two spellings agree, so do not derive one from the other.
    return {.required = {"id", "role"},
            .about = {{"id", "the shared drive's id (a UUID)"}, {"role", "the user's role on it, not blank"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserSharedDriveRoleReq, (), (ID, Role))

}  // namespace tavix::api::shareddrive

namespace tavix::api::shareddrive {

// The id is optional in type though the rules require it: a missing id can then be told from one
// sent as an empty string.
struct EditMemberReq {
  std::optional<std::string> id;
  std::optional<std::string> role;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id"},
            .about = {{"id", "the member's user or group id (a UUID)"},
                      {"role", "the role's system key, such as \"owner\", \"editor\" or \"viewer\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(EditMemberReq, (), (id, role))

struct EditWormReq {
  // Kept as raw JSON, so binding this struct checks nothing of the value's shape; whoever reads it
  // has to parse it and handle a value of the wrong kind.
  std::optional<boost::json::value> autoWriteLock;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"autoWriteLock", "the drive's automatic write lock, as the drive's creation takes it"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EditWormReq, (), (autoWriteLock))

struct EditSharedDriveReq {
  // Each field is optional so that an edit can tell "not sent" from a real value. A
  // sambaRecycleEnabled of false differs from an absent one, and an empty members list differs
  // from no list, which matters because a list that is sent replaces the members.
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
  std::optional<std::vector<EditMemberReq>> members;
  std::optional<std::string> security;
  std::optional<std::string> dataSync;
  std::optional<std::string> recordSize;
  std::optional<std::string> compressionLevel;
  std::optional<std::string> deduplication;
  std::optional<bool> sambaRecycleEnabled;
  std::optional<EditWormReq> worm;
  static pellix::http::router::BodyRules Rules() {
    // Only security has a closed set of values here; the other strings, such as recordSize, carry
    // no list of allowed values in these rules.
    return {.allowed = {{"security", {"encryption", "none"}}},
            .about = {{"name", "the drive's new name, not blank"},
                      {"quota", "the drive's limit in bytes, -1 for none"},
                      {"members", "the drive's members as they are to be (the list replaces the members)"},
                      {"security", "\"encryption\" or \"none\": the drive is encrypted or decrypted"},
                      {"dataSync", "ZFS consoles: the drive's sync property"},
                      {"recordSize", "ZFS consoles: the drive's record size"},
                      {"compressionLevel", "ZFS consoles: the drive's compression"},
                      {"deduplication", "ZFS consoles: the drive's deduplication"},
                      {"sambaRecycleEnabled", "whether files deleted over SMB go to the drive's recycle bin"},
                      {"worm", "a WORM drive's settings; only the console's owner may send it: 403 "
                               "\"no permission: operation is restricted to owner only\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(EditSharedDriveReq, (),
                      (name, quota, members, security, dataSync, recordSize, compressionLevel, deduplication,
                       sambaRecycleEnabled, worm))

}  // namespace tavix::api::shareddrive
