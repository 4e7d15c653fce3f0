// The console's user and group changes as the message box delivers them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/error.h"

namespace brevane::event {

// A console user that was deleted. Every key may be missing.
struct EventUserDelete {
  std::string UniqueID;     // "unique_id"
  std::string Avatar;       // "avatar_rpath2"
  std::string Username;     // "username"
  std::string FirstName;    // "first_name"
  std::string LastName;     // "last_name"
  std::string UserEmail;    // "user_email"
  std::string Email;        // "email"
  std::string EmailStatus;  // "email_status"
  std::string Status;       // "status"
  std::int64_t CreatedAt = 0;  // "create_time"
  std::int64_t LastLogin = 0;  // "last_login"
  boost::json::object Extras;  // "extras"
  std::string SSOID;           // "sso_id"
  std::string SSOPicture;      // "sso_picture"
  std::string QVIDSSOID;       // "qvid_sso_id"
  boost::json::array Roles;    // "roles"
  std::int64_t UpdatedTime = 0;  // "update_time"
};

// A console user group; the three group events share it.
struct UserGroup {
  std::string UniqueID;             // "unique_id": the group's UUID as text
  std::string Name;                 // "name"
  std::string UpID;                 // "up_id"
  std::vector<std::string> UpIDs;   // "up_ids"
  std::string SystemName;           // "system_name"
  util::Time CreateTime{};          // "create_time", RFC 3339
  util::Time UpdatedTime{};         // "updated_time", RFC 3339
};
struct EventUserGroupAdd : UserGroup {};
struct EventUserGroupUpdate : UserGroup {};
struct EventUserGroupDelete : UserGroup {};

// Decoding from the event's data: unknown keys are ignored, null leaves a field empty,
// a value of the wrong kind fails.
[[nodiscard]] pellix::Status Decode(const boost::json::value& data, EventUserDelete& out);
[[nodiscard]] pellix::Status Decode(const boost::json::value& data, UserGroup& out);

}  // namespace brevane::event
