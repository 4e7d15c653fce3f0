// The answers of a shared drive's detail (its creation, the list and one drive), as the
// shared-drive model renders them (model::SharedDrive::ToDetail with the drive's members):
// the API document's schemas are made from these records, and a test holds the rendered
// detail to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "internal/api/drivesapi/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::shareddrive {

struct SharedDriveMemberAnswer {
  std::string id;
  std::string role;
  std::string username;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"role", "\"owner\", \"editor\" or \"viewer\" …"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharedDriveMemberAnswer, (), (id, role, username))

// Whether the drive's permissions can be managed now, and why not.
struct DriveCapabilitiesAnswer {
  bool canManagePermissions = false;
  std::optional<std::string> canManagePermissionsBlockedReason;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"canManagePermissionsBlockedReason",
                       "why not: \"E_DRIVE_ACL_MIGRATING\", \"E_DRIVE_ACL_BUSY\", the pool's state …; left out when they can"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveCapabilitiesAnswer, (), (canManagePermissions, canManagePermissionsBlockedReason))

struct SharedDriveAnswer {
  boost::json::object snapshot;
  std::vector<boost::json::object> remoteBackupTasks;
  std::string security;
  std::string id;
  std::string name;
  std::string storagePoolId;
  std::string status;
  std::vector<SharedDriveMemberAnswer> members;
  std::string encryptionStatus;
  bool encryptionMigrating = false;
  bool nfsIsolated = false;
  bool sambaRecycleEnabled = false;
  std::string sambaRecycleStatus;
  std::optional<std::int64_t> quota;
  std::optional<std::int64_t> usage;
  std::optional<std::vector<drivesapi::RoleAnswer>> groups;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"security", {"none", "encryption"}}},
            .about = {{"snapshot", "the drive's snapshot summary: its setting's schedule, counts and the last snapshot's time"},
                      {"remoteBackupTasks", "the remote backup tasks of the drive, in brief (none for an NFS-isolated drive)"},
                      {"security", "\"encryption\" for an encrypted drive (or one being encrypted or decrypted)"},
                      {"status", "\"active\" or \"deactivated\""},
                      {"members", "the users given a role on the drive"},
                      {"encryptionStatus", "\"unencrypted\", \"encrypted\", \"encrypting\", \"decrypting\" …"},
                      {"quota", "GB (10^9 bytes); negative: no limit; there when the usage was read"},
                      {"usage", "bytes used; left out where it was not read"},
                      {"groups", "the groups given a role on the drive; left out where they were not read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharedDriveAnswer, (),
                      (snapshot, remoteBackupTasks, security, id, name, storagePoolId, status, members, encryptionStatus,
                       encryptionMigrating, nfsIsolated, sambaRecycleEnabled, sambaRecycleStatus, quota, usage, groups))

// The detail as the list and the read of one drive write it.
struct SharedDriveWithCapabilitiesAnswer : SharedDriveAnswer {
  DriveCapabilitiesAnswer capabilities;
};
BOOST_DESCRIBE_STRUCT(SharedDriveWithCapabilitiesAnswer, (SharedDriveAnswer), (capabilities))

// A shared drive a user holds a role on (the legacy list of a user's drives).
struct UserSharedDriveAnswer {
  std::string id;
  std::string name;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"role", "the user's own role on the drive: \"owner\", \"editor\" or \"viewer\" …"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserSharedDriveAnswer, (), (id, name, role))

// A drive of a user's drive permissions.
struct PermissionDriveAnswer {
  std::string id;
  std::string name;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(PermissionDriveAnswer, (), (id, name, type))

struct DrivePermissionAnswer {
  PermissionDriveAnswer drive;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"role", "the user's role on the drive; \"admin\" for a manager, who reaches every active drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DrivePermissionAnswer, (), (drive, role))

// The active shared drives a user reaches by a role of its own, by name.
struct DrivePermissionsAnswer {
  pellix::http::router::Nullable<std::vector<DrivePermissionAnswer>> data;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"data", "the drives and the user's role on each; null when there are none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DrivePermissionsAnswer, (), (data))

}  // namespace tavix::api::shareddrive
