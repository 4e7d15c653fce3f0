// Groups, roles, permissions and storage profiles, with their join tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/tavos_user.h"
#include "pellix/logger/logger.h"

namespace tavix::model {

// Group types: copied from the identity service, or created in the drive application.
inline constexpr std::string_view kGroupTypeTavos = "tavos";
inline constexpr std::string_view kGroupTypeCustom = "custom";

struct Group : Basic {
  std::string name;
  std::string type;
  std::optional<std::vector<Uuid>> user_ids;  // not stored; loaded by AfterFindAll
  std::int64_t member_count = 0;              // not stored

  // Loads the ids of the groups' members, with one query for all of them.
  [[nodiscard]] static pellix::Status AfterFindAll(db::Querier& q, std::span<Group> groups);
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
  bool operator==(const Group&) const = default;
};
const tvorm::Table<Group>& GroupTable();

// A group copied from the identity service.
[[nodiscard]] Group ToGroup(const TavosGroup& g);

struct GroupsUsers : Timestamps {
  Uuid group_id{};
  Uuid user_id{};
  bool operator==(const GroupsUsers&) const = default;
};
const tvorm::Table<GroupsUsers>& GroupsUsersTable();

struct GroupsDrivesRoles : Timestamps {
  Uuid group_id{};
  Uuid drive_id{};
  std::string drive_type = std::string(kDriveTypeShared);
  Uuid role_id{};
  bool operator==(const GroupsDrivesRoles&) const = default;
};
const tvorm::Table<GroupsDrivesRoles>& GroupsDrivesRolesTable();

// The Linux group number and name given to a group, and its Windows relative id.
struct GroupGid {
  Uuid group_id{};
  std::int64_t gid = 0;
  std::optional<std::string> linux_name;
  bool operator==(const GroupGid&) const = default;
};
const tvorm::Table<GroupGid>& GroupGidTable();

struct GroupRid {
  Uuid group_id{};
  std::int64_t rid = 0;
  bool operator==(const GroupRid&) const = default;
};
const tvorm::Table<GroupRid>& GroupRidTable();

struct Role {
  Uuid id{};
  std::string name;
  bool operator==(const Role&) const = default;
};
const tvorm::Table<Role>& RoleTable();

// Role names and ids: "admin", "owner", "editor", "viewer" (exact); others give the nil
// id or the empty name.
[[nodiscard]] Uuid RoleID(std::string_view name);
[[nodiscard]] std::string RoleName(const Uuid& id);
// The file-level permissions (view, edit, delete, upload, download).
[[nodiscard]] bool IsFileOpPermission(const Permission& p);

// Storage profile types.
inline constexpr std::string_view kPolicyTypePersonal = "personal";
inline constexpr std::string_view kPolicyTypeDefault = "default";

// A storage profile: a personal drive on a pool with a quota in gigabytes (10^9 bytes);
// a negative quota is unlimited, 0 gives no personal drive.
struct Policy : Basic {
  std::string name;
  std::int64_t quota = 0;
  std::string storage_pool_id;
  bool enable = false;
  std::string type;
  Time disabled_at = kZeroTime;
  std::optional<std::vector<Uuid>> user_ids;   // not stored
  std::optional<std::vector<Uuid>> group_ids;  // not stored

  [[nodiscard]] boost::json::object BriefObject() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
  bool operator==(const Policy&) const = default;
};
// The record's own JSON form (the profile type is not part of it).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Policy& x);
const tvorm::Table<Policy>& PolicyTable();

// The most characters a profile's name holds.
inline constexpr std::size_t kPolicyNameMaxChars = 128;
// A personal profile is named after its user; a user's name can be longer than a
// profile's name holds, so the name is cut after kPolicyNameMaxChars characters (never
// inside one). The user's own name is kept whole where it is stored.
[[nodiscard]] std::string FitPolicyName(std::string name);
// A new personal profile with a random id, enabled unless the quota is 0, named after
// `name` as FitPolicyName fits it.
[[nodiscard]] Policy GenUserPolicy(std::string name, std::int64_t quota);

struct PoliciesUsers : Timestamps {
  Uuid policy_id{};
  Uuid user_id{};
  bool operator==(const PoliciesUsers&) const = default;
};
const tvorm::Table<PoliciesUsers>& PoliciesUsersTable();

struct PoliciesGroups : Timestamps {
  Uuid policy_id{};
  Uuid group_id{};
  bool operator==(const PoliciesGroups&) const = default;
};
const tvorm::Table<PoliciesGroups>& PoliciesGroupsTable();

}  // namespace tavix::model
