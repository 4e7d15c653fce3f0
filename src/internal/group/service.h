// The group service: the console's groups mirrored in the daemon (the cache of
// cache.h), their roles on drives, and the reads the rest of the daemon makes through
// the group lookup of the drive facade (Helper below).
//
// Every operation that may reach the identity service runs on a context that ends with
// the caller's context or with the service, whichever comes first: after Close such
// calls fail as cancelled, while reads that only touch the cache still answer.
//
// The service follows the console: the message box's group feeds (StartEventListening),
// every user change (OnUserChanged), a scheduled SyncGroups and PostRestore after a
// configuration restore keep the cache, the groups' Linux and NT identities
// (identity.h), the drives' SMB shares and the identity service's assignments in step.
// A change of grants publishes one change event per drive (OnDriveGroupRolesChanged)
// and reports a removed and an added system event per grant to the event center.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brevane/pkg/messagebox/messagebox.h"
#include "internal/drives/permission.h"
#include "internal/group/cache.h"
#include "internal/group/identity.h"
#include "internal/group/roles.h"
#include "internal/shareddrive/event/event.h"
#include "internal/userevent/userevent.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"

namespace tavix::userservice {
class EventCenter;
}

namespace tavix::group {

// Required: db, source, provisioner (Check, when the group service is made).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const GroupSource> source;  // the identity service's groups
  // Makes, maps and removes the groups' Linux groups and NT mappings; null: groups get
  // gids only.
  std::shared_ptr<Provisioner> provisioner;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("group::Deps", {PX_MEMBER(db), PX_MEMBER(source), PX_MEMBER(provisioner)});
  }
};

// What connected clients learn of a change of a drive's group grants: the drive and all
// its grants after the change, and the users told besides the drive's own.
struct DriveGroupRoleChangedEvent {
  std::string storage_pool_id;
  model::Uuid drive_id{};
  std::string drive_name;
  std::string drive_type;
  std::vector<GroupRoleItem> group_roles;
  std::vector<std::string> original_user_ids;
  bool operator==(const DriveGroupRoleChangedEvent&) const = default;
};

// What a change of grants brings along, set once the collaborators exist (before the
// service is used). Absent: nothing is rewritten or reported.
// Required: none (each follower left out leaves its step undone, as its comment says).
struct Followers {
  // Rewrites one shared drive's SMB share now.
  std::function<pellix::Status(const pellix::Context&, const model::Uuid& drive)> rewrite_share;
  // Queues a rewrite of one drive's SMB share (the debounced scheduler); absent: user
  // changes rewrite at once.
  std::function<void(const model::Uuid& drive)> schedule_share;
  // Reports the users' drive assignments to the identity service.
  std::function<pellix::Status(const std::vector<model::Uuid>& users)> report_assignments;
  // Where the system events of grant changes go; null: nowhere.
  std::shared_ptr<userservice::EventCenter> events;
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Stops listening, ends the service's context (identity calls under way or made later
  // fail as cancelled) and waits for the listeners and the event senders.
  void Close();

  // Subscribes to the message box's three group feeds (queues of 100) and handles their
  // events one at a time per feed until Close.
  void StartEventListening(brevane::messagebox::Manager& box);
  // The feed handlers; they log their failures and return nothing.
  void OnGroupAdded(const model::Uuid& id);
  void OnGroupUpdated(const model::Uuid& id);
  void OnGroupDeleted(const model::Uuid& id);
  // A console user changed: the user's memberships are set from the identity service
  // (none when deleted), the groups are provisioned again, the shares of the drives of
  // changed groups are queued for a rewrite and the user's assignments reported.
  void OnUserChanged(const userevent::UserChangedEventBody& event);
  // After a configuration restore: refresh, provision every group, reconcile mappings.
  void PostRestore();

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
  // Reloads every group from the identity service, removes the grants and identities of
  // groups with grants that it no longer lists, and provisions every group.
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> RefreshGroups(const pellix::Context& ctx);

  // ---- Identities (identity.h) ----
  // The group's gid (made when missing) and its members' logins; with a provisioner also
  // its Linux group and NT mapping, whether or not advanced ACLs are on. The group must
  // be cached.
  [[nodiscard]] pellix::Result<GroupIdentity> EnsureGroupGid(const pellix::Context& ctx, const model::Uuid& id);
  // The group's display name (fetched when not cached); none when it is unknown.
  [[nodiscard]] std::optional<std::string> GroupNameByID(const pellix::Context& ctx, const model::Uuid& id);
  // The group that holds a gid, a RID, or a name (its display name among the cached groups,
  // else its Linux name); none when no group does. For resolving identities to groups.
  [[nodiscard]] pellix::Result<std::optional<model::Uuid>> GroupIDByGid(const pellix::Context& ctx, std::uint32_t gid) const;
  [[nodiscard]] pellix::Result<std::optional<model::Uuid>> GroupIDByRID(const pellix::Context& ctx, std::uint32_t rid) const;
  [[nodiscard]] pellix::Result<std::optional<model::Uuid>> GroupIDByName(const pellix::Context& ctx,
                                                                         std::string_view name) const;
  // Provisions the group while advanced ACLs are on; otherwise does nothing.
  [[nodiscard]] pellix::Status ProvisionGroupGid(const pellix::Context& ctx, const model::Group& group);
  // Removes the groups' grants, then each one's gid, RID, NT mapping and Linux group.
  [[nodiscard]] pellix::Status CleanupOrphanedGroups(const std::vector<model::Uuid>& ids);
  // Has the configuration service drop NT mappings whose RID no group holds.
  [[nodiscard]] pellix::Status ReconcileGroupMaps(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<bool> AdvancedACLEnabled(const pellix::Context& ctx) const;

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
  [[nodiscard]] pellix::Status UpdateGroupDriveRoles(const pellix::Context& ctx, const model::TavosUser& actor,
                                                     const model::Uuid& group,
                                                     const std::vector<UpdateDriveRole>& updates,
                                                     const std::vector<model::Uuid>& removed);
  // Sets or removes groups' roles on one drive; the drive's share is rewritten once at
  // the end when some grant changed, then the members of the changed groups are reported.
  [[nodiscard]] pellix::Status UpdateDriveGroupRoles(const pellix::Context& ctx, const model::TavosUser& actor,
                                                     const model::Uuid& drive,
                                                     const std::vector<UpdateGroupRole>& updates,
                                                     const std::vector<model::Uuid>& removed);
  // Makes the drive's group grants equal to the map (group id → role name); groups the
  // cache lacks are skipped. Sends no event.
  [[nodiscard]] pellix::Status ReplaceDriveGroupMembers(const pellix::Context& ctx, const model::Uuid& drive,
                                                        const std::map<model::Uuid, std::string>& wanted);
  // Deleting a shared drive deletes its grants (subscribes for the life of the service).
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes);
  // The change events of drives' group grants.
  [[nodiscard]] pellix::observer::subject::Observable<DriveGroupRoleChangedEvent>& OnDriveGroupRolesChanged();
  // The acting user of a route as the identity service knows it; only the id when the
  // identity service cannot say.
  [[nodiscard]] model::TavosUser Actor(const pellix::Context& ctx, const model::Uuid& id) const;
  // Waits until the change events and system events started so far are sent.
  void WaitForSenders();

  // Reloads the groups, drops the grants of groups the identity service no longer lists,
  // rewrites the shares of the drives whose effective roles changed and reports the users
  // whose roles changed.
  [[nodiscard]] pellix::Status SyncGroups(const pellix::Context& ctx);

  Cache& cache() { return cache_; }
  const RoleStore& roles() const { return roles_; }
  [[nodiscard]] std::size_t LockEntries() const { return locks_.Entries(); }

 private:
  struct Deprovisioned {
    std::uint32_t gid = 0, rid = 0;
    std::string linux_name;
  };
  [[nodiscard]] pellix::Result<GroupIdentity> MaterializeGroupGid(const pellix::Context& ctx, const model::Group& group);
  [[nodiscard]] pellix::Result<std::uint32_t> AllocateNumber(const pellix::Context& ctx, const model::Uuid& id,
                                                             std::string_view table, std::string_view column,
                                                             std::string_view sequence) const;
  [[nodiscard]] pellix::Result<std::vector<std::string>> ResolveGroupUsernames(const pellix::Context& ctx,
                                                                               const std::vector<model::Uuid>& ids) const;
  [[nodiscard]] pellix::Result<std::string> ProvisionLinuxGroup(const pellix::Context& ctx, std::uint32_t gid,
                                                                const std::vector<std::string>& names);
  [[nodiscard]] pellix::Result<Deprovisioned> DeprovisionGroupIdentity(const pellix::Context& ctx,
                                                                       const model::Uuid& id) const;
  // Reloads the groups and provisions each (RefreshGroups on the given context).
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> Refresh(const pellix::Context& ctx);
  void Listen(std::string_view feed, std::function<pellix::Result<std::string>(const pellix::Context&)> next,
              void (Service::*handle)(const model::Uuid&));
  // Starts a sender on the service's task group.
  void Send(std::function<void()> fn);
  void SendChangeEvents(const std::vector<model::Uuid>& drives, const std::vector<std::string>& users);
  void SendGroupSideLogs(const model::Group& group, const ChangeRecord& record, const model::TavosUser& actor);
  void SendDriveSideLogs(const std::map<model::Uuid, model::Group>& groups, const ChangeRecord& record,
                         const model::TavosUser& actor, const model::Uuid& drive);
  void ReportPair(bool added, std::string_view role_label, const model::TavosUser& actor, const DriveInfo& drive,
                  const GroupInfo& group);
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
  GroupLocks locks_;    // provisioning and teardown of one group
  std::pair<pellix::Context, pellix::CancelFunc> life_;  // the service's own lifetime
  std::shared_ptr<pellix::observer::subject::Subject<DriveGroupRoleChangedEvent>> role_changes_;
  pellix::executor::TaskGroup senders_;
  struct Feeds {
    std::mutex mu;
    bool closed = false;
    std::vector<std::function<void()>> closers;  // close one subscription each
    std::vector<std::jthread> listeners;
  };
  std::shared_ptr<Feeds> feeds_;
  struct DriveChanges {
    std::shared_mutex mu;
    bool closed = false;
    pellix::observer::subject::Observable<shareddrive::event::Event>* source = nullptr;
    pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> subscriber;
  };
  std::shared_ptr<DriveChanges> drive_changes_;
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
