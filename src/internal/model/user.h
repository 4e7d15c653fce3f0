// The drive user: the application's own record of a console user, merged at run time
// with what the identity service reports.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/group.h"
#include "internal/model/tavos_user.h"
#include "pellix/logger/logger.h"

namespace tavix::model {

// User statuses and e-mail statuses.
inline constexpr std::string_view kUserStatusActive = "active";
inline constexpr std::string_view kUserStatusPending = "pending";
inline constexpr std::string_view kUserStatusDeactivated = "deactivated";
inline constexpr std::string_view kUserStatusUnknown = "unknown";
inline constexpr std::string_view kEmailStatusVerified = "verified";
inline constexpr std::string_view kEmailStatusUnverified = "unverified";

// Lower-cased known values; anything else is "unknown".
[[nodiscard]] std::string ParseUserStatus(std::string_view text);
[[nodiscard]] std::string ParseEmailStatus(std::string_view text);
// The status of an identity user where no drive user exists.
[[nodiscard]] std::string DisplayStatus(const TavosUser& u);

// What applying a storage profile changes outside the database: the personal drive's
// folder of a login (its pool as stored before the change), its quota ("none" or a
// count of bytes) and the login's SMB access, ending the sessions of the listed names.
struct PolicyTargets {
  std::function<pellix::Result<std::string>(const std::string& login)> personal_drive_path;
  std::function<pellix::Status(const std::string& path, const std::string& limit)> set_quota;
  std::function<pellix::Status(const std::string& login, bool on, const std::vector<std::string>& kill_sessions_of)> samba_drive;
};

// A shared drive as one user sees it.
struct UserSharedDrive {
  Uuid id{};
  std::string name;
  std::string role;
  std::string type;
  [[nodiscard]] boost::json::object ToObject() const;
  bool operator==(const UserSharedDrive&) const = default;
};

struct User : Basic {
  // Stored.
  std::string username;
  Uuid applied_policy_id{};
  bool must_change_password = false;
  bool quick_start = false;
  std::string status = std::string(kUserStatusUnknown);
  std::string ad_logon_name;

  // Filled by AfterFindAll, by the merge or by callers.
  std::string avatar;
  std::string password;
  std::string first_name, last_name, full_name;
  std::string email;
  std::string employee_number;
  std::int64_t onboard_time = 0;
  std::string email_status;
  Time last_login = kZeroTime;
  std::optional<std::vector<Uuid>> group_ids;
  std::optional<std::vector<Uuid>> policy_ids;
  std::optional<std::vector<Uuid>> group_policy_ids;
  std::int64_t usage = 0;
  bool is_owner = false;
  std::string sso_id;
  std::string qvid_sso_id;
  std::string tavos_username;
  UserExtras extras;
  std::vector<std::string> scopes;
  std::vector<TavosUserRole> roles;
  std::optional<Policy> applied_policy;
  std::optional<Policy> updated_policy;
  std::optional<std::vector<UserSharedDrive>> shared_drives;

  // Loads the applied profiles and the group, profile and group-profile ids of all the
  // users read at once, with one query per relation.
  [[nodiscard]] static pellix::Status AfterFindAll(db::Querier& q, std::span<User> users);

  // First and last name joined by a blank, trimmed.
  [[nodiscard]] std::string Name() const;
  void SetName(std::string first, std::string last);
  [[nodiscard]] bool IsManager() const;
  [[nodiscard]] bool HasSambaAccess() const;
  [[nodiscard]] bool HasSharedDrives() const { return shared_drives && !shared_drives->empty(); }
  // Errors with "no applied policy" when no applied profile is loaded.
  [[nodiscard]] pellix::Result<bool> HasPersonalDrive() const;
  [[nodiscard]] pellix::Result<bool> IsPersonalDriveActive() const;
  [[nodiscard]] bool RoleHigherThan(const User& other) const;
  [[nodiscard]] boost::json::array RolesDTO() const;

  // Copies the identity data into this user.
  void MergeTavosUser(const TavosUser& u);
  // The identity record used to create or update the person on the console.
  [[nodiscard]] TavosUser ToTavosUser() const;

  // Storage profiles: the best of the assigned ones.
  void AddPolicy(const Policy& candidate);
  void CalcBestPolicy(const pellix::logger::Logger& log, db::Querier& q);
  [[nodiscard]] bool PolicyChanged() const;
  // Applies the profile CalcBestPolicy chose: quota, stored profile id, SMB access.
  // Stops at the first failing step; earlier steps stay done.
  [[nodiscard]] pellix::Status ApplyNewPolicy(db::Querier& q, const PolicyTargets& targets) const;
  // The personal drive's folder: the service folder of the applied profile's pool
  // (given by `service_dir`), "homes" and the login; "" without an applied profile.
  [[nodiscard]] std::string PersonalDrivePath(
      const std::function<std::string(const std::string& storage_pool_id)>& service_dir) const;

  // id, avatar, names, e-mail and the drive login.
  [[nodiscard]] boost::json::object BriefObject() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return BriefObject(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
  bool operator==(const User&) const = default;
};
// The record's own JSON form, as events and embedding records carry it. It never carries
// the password.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const User& x);
const tvorm::Table<User>& UserTable();

}  // namespace tavix::model
