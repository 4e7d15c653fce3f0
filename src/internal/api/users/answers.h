// The answers of a user's detail (the caller's own and a manager's read of one user), as
// the user model renders them (model::User::ToDetail): the API document's schemas are made
// from these records, and a test holds the rendered detail to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::users {

// The storage profile a user's personal drive is made from (all zero where none applies).
struct StorageProfileBriefAnswer {
  std::string id;
  std::string name;
  std::int64_t quota = 0;
  std::string storagePoolId;
  bool enable = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the profile's id; the nil UUID where no profile applies"},
                      {"quota", "GB (10^9 bytes); negative: no limit; 0: no personal drive"},
                      {"enable", "whether the profile gives the user a personal drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageProfileBriefAnswer, (), (id, name, quota, storagePoolId, enable))

struct UserRoleAnswer {
  std::int64_t level = 0;
  std::string systemKey;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"level", "a smaller level is a higher role"}, {"systemKey", "\"owner\", \"admin\", \"user\" …"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserRoleAnswer, (), (level, systemKey))

struct UserSharedDriveAnswer {
  std::string id;
  std::string name;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(UserSharedDriveAnswer, (), (id, name, role))

// A user's detail.
struct UserDetailAnswer {
  std::string id;
  std::string avatar;
  std::string username;
  std::string firstName;
  std::string lastName;
  std::string fullName;
  std::string email;
  std::string employeeNumber;
  std::int64_t onboardTime = 0;
  bool quickStart = false;
  std::string emailStatus;
  std::string status;
  pellix::http::router::Nullable<std::vector<std::string>> groupIds;
  StorageProfileBriefAnswer appliedStorageProfile;
  std::int64_t usage = 0;
  bool isOwner = false;
  std::string lastLogin;
  std::string createdAt;
  bool hasTavixSsoId = false;
  std::string ssoId;
  std::string qvidSsoId;
  bool isInSyncWithSambaAccount = false;
  pellix::http::router::Nullable<std::vector<UserSharedDriveAnswer>> sharedDrives;
  bool mustChangePassword = false;
  std::vector<UserRoleAnswer> roles;
  bool linkedToAD = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"username", "the user's login name"},
                      {"onboardTime", "seconds since 1970"},
                      {"groupIds", "the groups the user is in; null where none was read"},
                      {"appliedStorageProfile", "the storage profile a personal drive is made from"},
                      {"usage", "bytes the user's personal drive holds"},
                      {"lastLogin", "RFC 3339 in the console's time zone"},
                      {"createdAt", "RFC 3339"},
                      {"isInSyncWithSambaAccount", "whether the user's SMB account has the login name"},
                      {"sharedDrives", "the shared drives the user is a member of; null where they were not read"},
                      {"linkedToAD", "whether the user comes from the directory service"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserDetailAnswer, (),
                      (id, avatar, username, firstName, lastName, fullName, email, employeeNumber, onboardTime, quickStart,
                       emailStatus, status, groupIds, appliedStorageProfile, usage, isOwner, lastLogin, createdAt,
                       hasTavixSsoId, ssoId, qvidSsoId, isInSyncWithSambaAccount, sharedDrives, mustChangePassword, roles,
                       linkedToAD))

// A manager's read of one user: the detail, and whether the user is in step with the
// identity service.
struct ManagedUserAnswer : UserDetailAnswer {
  bool isInSyncWithZULM = false;
  static pellix::http::router::BodyRules Rules() {
    auto r = UserDetailAnswer::Rules();
    r.about.emplace_back("isInSyncWithZULM",
                         "whether the user has a system account of the name, and is in the managers' group exactly when the "
                         "identity service lets the user manage drives");
    return r;
  }
};
BOOST_DESCRIBE_STRUCT(ManagedUserAnswer, (UserDetailAnswer), (isInSyncWithZULM))

// A console user as the brief form names one (model::User::BriefObject): on the list of
// users, as a share link's creator and the users it is shared with, as a task's creator.
struct UserBriefKeys {
  std::string id;
  std::string avatar;
  std::string firstName;
  std::string lastName;
  std::string fullName;
  std::string email;
  std::string username;
};
BOOST_DESCRIBE_STRUCT(UserBriefKeys, (), (id, avatar, firstName, lastName, fullName, email, username))

// A user as the list of users shows one; "username" and "email" are "" for a caller who is
// no manager.
struct UserBriefAnswer : UserBriefKeys {
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"email", "\"\" for a caller who is no manager"}, {"username", "the login name; \"\" for a caller who is no manager"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserBriefAnswer, (UserBriefKeys), ())

// A storage profile, as the handlers write it.
struct StorageProfileAnswer {
  std::string id;
  std::string name;
  std::int64_t quota = 0;
  std::string storagePoolId;
  bool enable = false;
  bool isDefault = false;
  pellix::http::router::Nullable<std::vector<std::string>> userIds;
  pellix::http::router::Nullable<std::vector<std::string>> groupIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"quota", "GB (10^9 bytes) of each personal drive made from it; negative: no limit; 0: no personal drive"},
                      {"enable", "whether the profile gives its users a personal drive"},
                      {"default", "whether it is the default profile"},
                      {"userIds", "the users it is assigned to; null where they could not be read"},
                      {"groupIds", "the groups it is assigned to; null where they could not be read"}},
            .names = {{"isDefault", "default"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageProfileAnswer, (), (id, name, quota, storagePoolId, enable, isDefault, userIds, groupIds))

// Where a user's new picture is.
struct AvatarAnswer {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(AvatarAnswer, (), (url))

}  // namespace tavix::api::users
