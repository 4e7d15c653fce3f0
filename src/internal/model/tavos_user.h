// The identity service's user and group records, as the service exchanges them.
//
// JSON keys are the service's own. Every key but "unique_id" and "extras" is left out
// of the JSON when empty or zero; decoding ignores keys it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::model {

using Uuid = tvorm::Uuid;

// The scope of a drive application administrator, and of view access through the identity product.
inline constexpr std::string_view kScopeManageDrive = "manage:controller:drive";
inline constexpr std::string_view kScopeIdentityViewDrive = "identity:view:controller:drive";
// The role system key of the console owner and the member type of drive users.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kMemberTypeDrive = "tavix-drive";

struct TavosUserRole {
  std::string system_key;  // "system_key"
  std::int64_t level = 0;  // "level"; a smaller level is a higher role
  bool operator==(const TavosUserRole&) const = default;
};

struct UserExtras {
  std::string member_type;  // "member_type"
  bool operator==(const UserExtras&) const = default;
};

struct TavosGroup;

struct TavosUser {
  Uuid id{};                      // "unique_id"
  std::string username;           // "username"
  std::string password;           // "password"
  std::string first_name;         // "first_name"
  std::string full_name;          // "full_name"
  std::string last_name;          // "last_name"
  std::string user_email;         // "user_email"
  std::string email;              // "email"
  std::string employee_number;    // "employee_number"
  std::int64_t onboard_time = 0;  // "onboard_time"
  std::string email_status;       // "email_status"
  std::string user_status;        // "user_status"
  std::string status;             // "status"
  std::int64_t created_at = 0;    // "create_time", Unix seconds
  std::int64_t last_login = 0;    // "login_time", Unix seconds
  std::vector<TavosUserRole> roles;  // "roles"
  std::string avatar_zulm_path;   // "avatar_rpath2"
  std::string avatar_sso_path;    // "sso_picture"
  std::string sso_id;             // "sso_uuid"
  std::string qvid_sso_id;        // "qvid_sso_id"
  UserExtras extras;              // "extras"
  std::vector<std::string> scopes;  // "scopes"
  std::vector<TavosGroup> groups;   // "groups"

  // First and last name joined by a blank, trimmed.
  std::string Name() const;
  bool IsQVIDUser() const { return !qvid_sso_id.empty(); }
  bool IsAdmin() const;
  bool HasIdentityFileAccess() const;
  bool IsMemberTypeDrive() const { return extras.member_type == kMemberTypeDrive; }
  bool IsOwner() const;
  // The SSO picture, else the identity service's picture under "/proxy/users", else "".
  std::string GetAvatarPath() const;
  std::vector<std::string> GetGroupIDs() const;

  bool operator==(const TavosUser&) const;
};

struct TavosGroup {
  Uuid id{};                     // "unique_id"
  std::string name;              // "name"
  std::string system_name;       // "system_name"
  std::vector<TavosUser> users;  // "users"
  std::int64_t member_count = 0;  // "user_count"
  bool operator==(const TavosGroup&) const = default;
};

// What the identity service says about the console's enterprise adoption.
struct IdentityEnterpriseInfo {
  bool adopted = false;
  std::string admin_portal;
  bool xqs_adopted = false;
};

// A user's names by id ("id" always; "firstName", "lastName", "fullName" when set).
struct UserFullName {
  Uuid id{};
  std::string first_name;
  std::string last_name;
  std::string full_name;
  bool operator==(const UserFullName&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TavosUserRole& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TavosUser& u);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TavosGroup& g);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const UserFullName& n);

// Decoding; a present key of the wrong type is an error, unknown keys are ignored.
[[nodiscard]] pellix::Result<TavosUser> ParseTavosUser(const boost::json::value& v);
[[nodiscard]] pellix::Result<TavosGroup> ParseTavosGroup(const boost::json::value& v);

// The prefix and the first 26 characters of the Base32 encoding (alphabet 0-9a-v) of
// the id's 16 bytes: the system and shadow account names ("qxsys-", "qxshd-").
[[nodiscard]] std::string GenPrefixedUsername(std::string_view prefix, const Uuid& id);

}  // namespace tavix::model
