// The group service: the console's groups mirrored in the daemon (the cache of
// cache.h), their roles on drives, and the reads the rest of the daemon makes through
// the group lookup of the drive facade (Helper below).
//
// Every operation that may reach the identity service runs on a context that ends with
// the caller's context or with the service, whichever comes first: after Close such
// calls fail as cancelled, while reads that only touch the cache still answer.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drives/permission.h"
#include "internal/group/cache.h"
#include "internal/group/roles.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::group {

struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const GroupSource> source;  // the identity service's groups
};

// What a change of grants brings along, set once the collaborators exist (before the
// service is used). Absent: nothing is rewritten or reported.
struct Followers {
  // Rewrites one shared drive's SMB share now.
  std::function<pellix::Status(const pellix::Context&, const model::Uuid& drive)> rewrite_share;
  // Reports the users' drive assignments to the identity service.
  std::function<pellix::Status(const std::vector<model::Uuid>& users)> report_assignments;
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Ends the service's context: identity calls under way or made later fail as cancelled.
  void Close();

  // The cached groups (empty until the first refresh); the list is never changed.
  [[nodiscard]] std::shared_ptr<const GroupList> GetAllGroups() const;
  // A group, fetched from the identity service when the cache lacks it; kGroupNotFound
  // when neither knows it.
  [[nodiscard]] pellix::Result<model::Group> GetGroup(const pellix::Context& ctx, const model::Uuid& id);
  // The ids of the user's groups, sorted; the user id must be a UUID.
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetGroupIDsByUserID(const pellix::Context& ctx,
                                                                            std::string_view user_id) const;
  // The members of the named cached groups, each once, sorted.
  [[nodiscard]] std::vector<std::string> GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const;
  [[nodiscard]] UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids) const;
  // Re-reads one cached group's members from the identity service.
  [[nodiscard]] pellix::Status UpdateGroupUsers(const pellix::Context& ctx, const model::Uuid& id);
  // Reloads every group from the identity service.
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> RefreshGroups(const pellix::Context& ctx);

  void SetFollowers(Followers f);

  // group id → the group's roles on active drives; all groups when ids is empty.
  [[nodiscard]] pellix::Result<RoleData> GetGroupDriveRolesMap(const pellix::Context& ctx,
                                                               const std::vector<model::Uuid>& ids) const;
  // drive id → the roles of cached groups on it; all drives when ids is empty.
  [[nodiscard]] pellix::Result<std::map<model::Uuid, std::vector<GroupRoleItem>>> GetDriveGroupRolesMap(
      const pellix::Context& ctx, const std::vector<model::Uuid>& ids) const;

  // Sets or removes one group's roles on drives. Role names are checked before anything
  // is written; each item is one transaction; the shares of the shared drives an item
  // changed are rewritten after it, and a failed rewrite stops the remaining items. The
  // members' assignments are reported at the end, also after a partial success.
  [[nodiscard]] pellix::Status UpdateGroupDriveRoles(const pellix::Context& ctx, const model::Uuid& group,
                                                     const std::vector<UpdateDriveRole>& updates,
                                                     const std::vector<model::Uuid>& removed);
  // Sets or removes groups' roles on one drive; the drive's share is rewritten once at
  // the end when some grant changed, then the members of the changed groups are reported.
  [[nodiscard]] pellix::Status UpdateDriveGroupRoles(const pellix::Context& ctx, const model::Uuid& drive,
                                                     const std::vector<UpdateGroupRole>& updates,
                                                     const std::vector<model::Uuid>& removed);
  // Reloads the groups, drops the grants of groups the identity service no longer lists,
  // rewrites the shares of the drives whose effective roles changed and reports the users
  // whose roles changed.
  [[nodiscard]] pellix::Status SyncGroups(const pellix::Context& ctx);

  Cache& cache() { return cache_; }
  const RoleStore& roles() const { return roles_; }

 private:
  [[nodiscard]] Followers Follow() const;
  [[nodiscard]] pellix::Status Report(const std::vector<std::string>& users) const;
  [[nodiscard]] pellix::Status RewriteShare(const pellix::Context& ctx, const model::Uuid& drive) const;
  // Reloads the cache and drops the grants of groups missing from it.
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> RefreshAndClean(const pellix::Context& ctx);

  Deps deps_;
  Cache cache_;
  RoleStore roles_;
  mutable std::mutex followers_mu_;
  Followers followers_;
  std::mutex role_mu_;  // every change of grants holds it for its whole run
  std::pair<pellix::Context, pellix::CancelFunc> life_;  // the service's own lifetime
};

// The group facts the drive facade, the permission checks and the user service need.
// Failures become warnings and empty answers, so a group problem never stops a caller:
// an empty answer means "no group facts", never proof that a user is in no group, and
// for permissions it only ever denies.
class Helper final : public drives::GroupLookup {
 public:
  Helper(std::shared_ptr<Service> service, std::shared_ptr<pellix::database::Service> db,
         pellix::logger::LoggerPtr log);
  pellix::Result<std::vector<model::Uuid>> GetGroupIDsByUserID(const pellix::Context& ctx,
                                                               const model::Uuid& user) const override;
  // The given ids (non-empty ones) with the members of every group holding a role on the
  // drive, each once, sorted. When the drive's groups cannot be read the ids come back
  // as given.
  pellix::Result<std::vector<std::string>> ExpandDriveUserIDsWithGroup(const pellix::Context& ctx,
                                                                       std::string_view drive_id,
                                                                       std::vector<std::string> user_ids) const override;
  [[nodiscard]] std::vector<std::string> GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const;
  [[nodiscard]] UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids) const;
  [[nodiscard]] std::shared_ptr<const GroupList> GetAllGroups() const;

 private:
  std::shared_ptr<Service> service_;
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::group
