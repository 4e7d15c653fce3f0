// Group roles on shared and USB drives: the grants of groups_drives_roles, the one parser
// of role names every caller uses before anything is written, the two ways of changing
// grants (one group's drives, one drive's groups: one transaction per item), the maps
// read from the grants, and the per-user effective roles a resynchronisation compares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/group/cache.h"
#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::group {

// Some items of an update failed; the others are committed.
inline constexpr pellix::Sentinel kPartiallySucceeded{"partially succeeded"};
inline constexpr pellix::Sentinel kUnknownRole{"unknown role", pellix::Kind::kInvalid};

// The role id of "admin", "owner", "editor" or "viewer" (exact case). The empty name
// means "remove the grant" and gives no id, but only where removal is allowed; any
// other name is kUnknownRole.
[[nodiscard]] pellix::Result<std::optional<model::Uuid>> ParseRole(std::string_view name, bool empty_removes);

struct DriveInfo {
  model::Uuid id{};
  std::string name;
  std::string type;  // "shared" or "usb"
  bool operator==(const DriveInfo&) const = default;
};
struct DriveRoleItem {
  DriveInfo drive;
  std::string role;
  bool operator==(const DriveRoleItem&) const = default;
};
struct GroupInfo {
  model::Uuid id{};
  std::string name;
  bool operator==(const GroupInfo&) const = default;
};
struct GroupRoleItem {
  GroupInfo group;
  std::string role;
  bool operator==(const GroupRoleItem&) const = default;
};
// One requested role; the empty role removes the grant.
struct UpdateDriveRole {
  model::Uuid drive_id{};
  std::string role;
};
struct UpdateGroupRole {
  model::Uuid group_id{};
  std::string role;
};

struct Grant {
  model::Uuid group_id{};
  model::Uuid drive_id{};
  std::string drive_type;
  model::Uuid role_id{};
  bool operator==(const Grant&) const = default;
};
// What one committed item changed: the rows deleted and inserted (at most one each).
struct ChangeRecord {
  std::vector<Grant> added, removed;
};

// group id → the group's grants on active drives, in the order read.
using RoleData = std::map<model::Uuid, std::vector<DriveRoleItem>>;

class RoleStore {
 public:
  explicit RoleStore(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  // Grants on active shared and USB drives whose role exists.
  [[nodiscard]] pellix::Result<RoleData> Load(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<model::Uuid>> AllGroupIDs(const pellix::Context& ctx) const;
  // One entry per grant: a drive granted to two of the groups is listed twice.
  [[nodiscard]] pellix::Result<std::vector<model::Uuid>> DriveIDsByGroupIDs(const pellix::Context& ctx,
                                                                           const std::vector<model::Uuid>& groups) const;
  [[nodiscard]] pellix::Status DeleteByGroups(const pellix::Context& ctx, const std::vector<model::Uuid>& groups) const;
  [[nodiscard]] pellix::Status DeleteByDrives(const pellix::Context& ctx, const std::vector<model::Uuid>& drives) const;

  // Called after each committed item; a failure ends the update at once.
  using Post = std::function<pellix::Status(const ChangeRecord&)>;
  // Sets one group's roles on drives: the updates, then one removal per removed drive.
  // Every role name is checked before anything is written. Each item is one transaction;
  // failed items are collected into kPartiallySucceeded, the others stay committed.
  [[nodiscard]] pellix::Status UpdateGroupDriveRoles(const pellix::Context& ctx, const model::Uuid& group,
                                                     const std::vector<UpdateDriveRole>& updates,
                                                     const std::vector<model::Uuid>& removed, const Post& post) const;
  // Sets groups' roles on one drive; an item naming a group not in `known` fails.
  [[nodiscard]] pellix::Status UpdateDriveGroupRoles(const pellix::Context& ctx, const model::Uuid& drive,
                                                     const std::vector<UpdateGroupRole>& updates,
                                                     const std::vector<model::Uuid>& removed,
                                                     const std::set<model::Uuid>& known, const Post& post) const;

 private:
  struct Item {
    model::Uuid group, drive;
    std::optional<model::Uuid> role;  // none: remove
  };
  [[nodiscard]] pellix::Status Apply(const pellix::Context& ctx, const std::vector<Item>& items,
                                     const std::set<model::Uuid>* known, std::string_view insert_error,
                                     const Post& post) const;

  std::shared_ptr<pellix::database::Service> db_;
};

// drive → user → role names, and user → drive → role names, from the groups' members.
struct EffectiveRoles {
  std::map<model::Uuid, std::map<model::Uuid, std::set<std::string>>> drive_user, user_drive;
};
[[nodiscard]] EffectiveRoles BuildEffectiveRoles(const GroupList& groups, const RoleData& roles);
// The drives and the users (as text) whose effective roles differ.
[[nodiscard]] std::pair<std::vector<model::Uuid>, std::vector<std::string>> DiffEffectiveRoles(
    const EffectiveRoles& before, const EffectiveRoles& after);

}  // namespace tavix::group
