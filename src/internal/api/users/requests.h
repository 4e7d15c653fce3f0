// The bodies the user rows bind (internal/api/bodydecode.h). Texts never hold a NUL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::users {

// Nested in CreateUserReq as an optional object. BindCreate leaves the quota at 0 when the object
// is absent, so leaving it out and sending 0 both mean no personal drive.
struct UserStorageProfileReq {
  std::int64_t quota = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"quota", "the personal drive's limit in bytes; 0: no personal drive"}}};
  }
};
// Boost.Describe knows only the members listed here, so a new field has to be added both to the
// struct and to this list.
BOOST_DESCRIBE_STRUCT(UserStorageProfileReq, (), (quota))

struct UserSharedDriveReq {
  // Kept as text here; BindCreate parses it and refuses an empty text and the nil UUID with the
  // same message.
  std::string id;
  // BindCreate refuses an empty or blank role and one with a NUL, but holds it to no list of role
  // names.
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id", "role"},
            .about = {{"id", "the shared drive's id (a UUID)"}, {"role", "the user's role on it, such as \"editor\" or \"viewer\"; not blank"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserSharedDriveReq, (), (id, role))

struct CreateUserReq {
  std::string avatar;
  // An absent key leaves this empty, so BindCreate looks at the raw JSON object to learn whether a
  // name was sent.
  std::string username;
  std::string password;
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string employeeNumber;
  bool mustChangePassword = false;
  std::int64_t onboardTime = 0;
  // Optional, so that an absent list stays apart from an empty one: BindCreate passes on nullopt
  // for the first and an empty list for the second.
  std::optional<std::vector<std::string>> groupIds;
  std::optional<UserStorageProfileReq> storageProfile;
  // No optional here: an absent and an empty list look the same, and ToUser then leaves the user's
  // shared drives unset.
  std::vector<UserSharedDriveReq> sharedDrives;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"avatar", "the picture's address"},
                      {"username", "the sign-in name, not blank; missing: the user signs in by mail"},
                      {"password", "the password, not blank; a user name without one gets a generated password and an invitation"},
                      {"firstName", "not blank; firstName or lastName is required"},
                      {"lastName", "not blank; firstName or lastName is required"},
                      {"email", "the user's mail address"},
                      {"employeeNumber", "the user's employee number"},
                      {"mustChangePassword", "the user sets a new password at the first sign-in"},
                      {"onboardTime", "when the user joined, in seconds since 1970"},
                      {"groupIds", "the groups (UUIDs) the user joins"},
                      {"storageProfile", "the user's personal drive"},
                      {"sharedDrives", "shared drives the user becomes a member of"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreateUserReq, (),
                      (avatar, username, password, firstName, lastName, email, employeeNumber, mustChangePassword,
                       onboardTime, groupIds, storageProfile, sharedDrives))

// A manager's change of a user, and a user's change of the own profile.
struct ChangeUserReq {
  std::string username;
  std::string password;
  std::string firstName;
  std::string lastName;
  std::string email;
  // One description serves both routes. The rule that a new name needs a password is applied by
  // BindChange, and only when its flag asks for it.
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"username", "a new sign-in name, not blank (only a user whose name the system made may get one); "
                                   "on the own profile it needs the password too: 400 \"invalid request body: password is required\""},
                      {"password", "a new password, not blank"},
                      {"firstName", "not blank; absent: unchanged"},
                      {"lastName", "not blank; absent: unchanged"},
                      {"email", "not blank; absent: unchanged"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ChangeUserReq, (), (username, password, firstName, lastName, email))

struct QuickStartReq {
  // The default false is also what a missing key leaves, and UpdatePersonalQuickStart refuses
  // both: the flag can be switched on by this body, not off.
  bool quickStart = false;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"quickStart"},
            .about = {{"quickStart", "true: the user has been through the quick start; anything else: 400 (\"quickStart is required\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(QuickStartReq, (), (quickStart))

struct UserStatusReq {
  // UpdateUserStatus lowers the text before comparing, so "Active" is taken as "active". The
  // stored status may still become pending for a user who has to change the password.
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"status"},
            .allowed = {{"status", {"active", "deactivated"}}},
            .about = {{"status", "the user's new status, in any letter case; another: 400 (\"invalid string\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserStatusReq, (), (status))

struct ActivationReq {
  // The body holds just the password; which user it is for comes from the token in the
  // Authorization header.
  std::string password;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"password"},
            .about = {{"password", "the password the invited user chooses, not blank; one the password rules refuse: 400"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActivationReq, (), (password))

}  // namespace tavix::api::users
