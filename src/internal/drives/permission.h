// The one decision whether a user holds permissions on a drive (shared, USB or
// personal). Every caller that guards a drive asks CheckUserPermissions; nothing else
// reads roles to decide access.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"

namespace tavix::drives {

inline constexpr pellix::Sentinel kDriveNotFound{"drive not found"};
// Asking with no permission at all is a mistake of the caller, never a grant.
inline constexpr pellix::Sentinel kNoPermissionAsked{"no permission asked"};

// The groups a user belongs to. Until the group service exists the lookup gives none.
class GroupLookup {
 public:
  virtual ~GroupLookup() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<model::Uuid>> GetGroupIDsByUserID(const pellix::Context& ctx,
                                                                                      const model::Uuid& user) const = 0;
  // The user ids of a drive with the members of the groups that hold a role on it added.
  // Without a group service there are no such members: the list comes back as given.
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> ExpandDriveUserIDsWithGroup(
      const pellix::Context& ctx, std::string_view drive_id, std::vector<std::string> user_ids) const {
    (void)ctx;
    (void)drive_id;
    return user_ids;
  }
};
[[nodiscard]] std::shared_ptr<const GroupLookup> NoGroups();

struct PermissionQuery {
  std::string_view user_id;   // the caller's user id text
  std::string_view drive_id;  // the drive id text
  bool console_owner = false; // read by the caller from the console's user record
  // On a drive managed by the advanced ACL service the file permissions are asked as
  // view only (roles grant entry, the ACL service decides on files).
  bool fold_acl = true;
  std::span<const model::Permission> permissions;  // all of them are required
  // Where the drive, role and membership rows are read through; none: the database.
  pellix::database::ReadCache* reads = nullptr;
};

// True only when the user holds every asked permission. A failure always comes with
// "denied". The empty (nil) user and a user id that is not a UUID never pass; a
// personal drive passes its owner alone, and a personal drive without an owner no one.
[[nodiscard]] pellix::Result<bool> CheckUserPermissions(const pellix::Context& ctx, pellix::database::Service& db,
                                                        const GroupLookup& groups, const PermissionQuery& query);

// True when the shared drive of that name is managed by the advanced ACL service; a
// missing drive or a failed lookup counts as false.
[[nodiscard]] bool IsACLManagedDrive(const pellix::Context& ctx, pellix::database::Service& db, std::string_view name);

// The permissions to check with roles on the shared drive of that name: on an
// ACL-managed drive the first file permission becomes view and later ones are dropped;
// otherwise (or when no file permission is asked) the list is returned unchanged.
[[nodiscard]] std::vector<model::Permission> ACLManagedEffectivePerms(const pellix::Context& ctx,
                                                                      pellix::database::Service& db, std::string_view name,
                                                                      std::span<const model::Permission> perms);

}  // namespace tavix::drives
