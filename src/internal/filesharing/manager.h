// The share-link manager: the one owner of the link rows and of the tokens the console
// issues for them. A token that ends up on no link (the insert failed, another creation
// on the item won) goes to the revoker at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "internal/drivepath/drivepath.h"
#include "internal/filesharing/options.h"
#include "internal/filesharing/revoker.h"
#include "internal/filesharing/store.h"
#include "internal/model/file_sharing.h"
#include "internal/shareddrive/event/event.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/clock/clock.h"

namespace tavix::filesharing {

// How long a revoked link, or a link on a broken pool, is kept before it is removed.
inline constexpr std::chrono::seconds kDefaultPermanentDeleteTime = std::chrono::hours(24 * 7);

struct ManagerSettings {
  std::chrono::seconds permanent_delete_time = kDefaultPermanentDeleteTime;
};

// What the manager asks of the rest of the daemon to place, read and judge a link's
// item. Set once while the daemon starts; an absent one answers as its comment says.
// Required: none (each lookup left out answers as its comment says).
struct Lookups {
  // Whether the user holds every permission on the shared drive of that name, directly
  // or through the groups. Absent: nobody does.
  std::function<pellix::Result<bool>(const pellix::Context&, const model::Uuid& user,
                                     const std::vector<model::Uuid>& groups, std::string_view drive_name,
                                     std::span<const model::Permission> permissions)>
      shared_drive_permission;
  // Whether the user is in the managers group. Absent: nobody is.
  std::function<pellix::Result<bool>(const pellix::Context&, const model::Uuid& user)> is_manager;
  // The user's groups. Absent: none.
  std::function<pellix::Result<std::vector<model::Uuid>>(const pellix::Context&, const model::Uuid& user)> group_ids;
  // The shared drive's id by its name (pellix::kNotFound for none).
  std::function<pellix::Result<model::Uuid>(const pellix::Context&, std::string_view name)> shared_drive_id;
  // The item a helper addresses as the listings show it: pellix::kNotFound when it is
  // missing, a kPermission failure when it may not be read. Absent: every item is missing.
  std::function<pellix::Result<model::Resource>(const pellix::Context&, const drivepath::PathHelper&, bool detect_type)>
      read_resource;
  // Whether the item's drive is encrypted and locked. Absent: no drive is.
  std::function<pellix::Result<bool>(const pellix::Context&, const drivepath::PathHelper&)> drive_locked;
  // The console's record of a user, merged into the link's users. Absent: none merged.
  std::function<pellix::Result<model::TavosUser>(const pellix::Context&, const model::Uuid&)> console_user;
  // Whether the user may switch guest uploads on for a link on that drive (none:
  // personal). Absent: allowed.
  std::function<pellix::Status(const pellix::Context&, const std::optional<model::Uuid>& shared_drive,
                               const model::User& user)>
      guest_upload_permission;
  // Whether the pool with that id is provisioned and ready; the clean-up removes a link
  // whose item is missing only then. Absent: every pool is.
  std::function<bool(const std::string& pool_id)> pool_ready;
  // Checks a console user's name and password with the identity service: ok,
  // kErrChallengeFailed for a wrong name or password, kErrTooManyRequests while the
  // service holds sign-ins back, anything else for a failure. Absent: nobody signs in.
  std::function<pellix::Status(std::string_view username, std::string_view password)> verify_user_password;
};

// What a visitor gives to open a link: the link's password, or a listed console user's
// name and password.
struct Challenge {
  std::string username;
  std::string password;
};

// A further condition of the caller on the link being visited.
using AccessCheck = std::function<bool(const model::FileSharing&)>;

// A link with the helper of its shared item, the helper of the item addressed inside it,
// and that item's listing when it was read. `resource_status` holds why the listing is
// missing when reading it failed.
struct LinkWithPaths {
  model::FileSharing link;
  std::optional<drivepath::PathHelper> share_base;
  std::optional<drivepath::PathHelper> resource_path;
  std::optional<model::Resource> resource;
  pellix::Status resource_status;
};

// Whether a change of a shared drive takes its links: the drive was deleted, or its
// status changed and it is not active or is isolated from NFS.
[[nodiscard]] bool SharedDriveChangeRemovesLinks(const shareddrive::event::Event& e);

// Whether a changed personal drive takes its links: a drive switched off, or given a quota
// of 0, keeps none.
[[nodiscard]] inline bool PersonalDriveUpdateTakesLinks(bool enabled, std::int64_t quota) {
  return !enabled || quota == 0;
}

class Manager {
 public:
  Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
          brevane::sharedtoken::Manager& tokens, Revoker& revoker, ManagerSettings settings = {},
          std::function<model::Time()> now = [] { return tvorm::Now(); });

  void SetLookups(Lookups lookups) { lookups_ = std::move(lookups); }

  // Creates a link on the item `options.path` names for its creator: the options' rules,
  // the creator's view permission, no drive root, no locked drive, one link per item,
  // guest uploads only where the creator may allow them and only on folders.
  [[nodiscard]] pellix::Result<LinkWithPaths> CreateFileSharing(const pellix::Context& ctx, CreateOptions options);
  // A link for its owner side with the item `sub_path` addresses inside it ("" for the
  // shared item); the item's listing when `with_resource` and the drive is not locked.
  // A failed listing read leaves `resource_status` set and is no failure.
  [[nodiscard]] pellix::Result<LinkWithPaths> GetFileSharing(const pellix::Context& ctx, const model::Uuid& id,
                                                             const model::User& user,
                                                             const std::vector<model::Uuid>& groups,
                                                             std::string_view sub_path, bool with_resource);
  // A link for a guest by its token, with the item `sub_path` addresses inside it and that
  // item's listing when `with_resource` and the drive is not locked.
  [[nodiscard]] pellix::Result<LinkWithPaths> GetFileSharingPublic(const pellix::Context& ctx, const std::string& token,
                                                                   std::string_view sub_path, bool with_resource);
  // A visit of a link by someone signing in: the drive is not locked, the access limit is
  // not used up, a users-only link's visitor is listed and signs in, a password link's
  // visitor gives the password, and the checks hold. A limited link counts the visit
  // under its row lock (which also moves its update time); the password is checked before
  // that lock is taken, so visitors do not queue behind each other's key derivations.
  [[nodiscard]] pellix::Result<model::FileSharing> VerifyAndAccess(const pellix::Context& ctx,
                                                                   const std::string& token,
                                                                   const Challenge& challenge,
                                                                   const std::vector<AccessCheck>& checks);
  // The same for a visitor who already holds an access token: no challenge.
  [[nodiscard]] pellix::Result<model::FileSharing> Access(const pellix::Context& ctx, const std::string& token,
                                                          const std::vector<AccessCheck>& checks);

  // Changes a link under its row lock; the updater becomes its creator.
  [[nodiscard]] pellix::Result<LinkWithPaths> UpdateFileSharing(const pellix::Context& ctx, const model::Uuid& id,
                                                                const model::User& user,
                                                                const std::vector<model::Uuid>& groups,
                                                                const UpdateOptions& options);
  // The links the user may manage, oldest first: a manager's own and every shared-drive
  // link; another user's own personal-drive links and the links of the shared drives
  // the user may view.
  [[nodiscard]] pellix::Result<std::vector<LinkWithPaths>> GetAllFileSharings(const pellix::Context& ctx,
                                                                              const model::User& user,
                                                                              bool with_resources);
  // The users-only links that name the user, oldest first, with the item's path hidden
  // where the user may not see it.
  [[nodiscard]] pellix::Result<std::vector<LinkWithPaths>> GetFileSharingsSharedWithUser(
      const pellix::Context& ctx, const model::User& user, const std::vector<model::Uuid>& groups, bool with_resources);
  // The links on the item `url_path` names, when the user may view it.
  [[nodiscard]] pellix::Result<std::vector<LinkWithPaths>> GetFileSharingsByURLPath(
      const pellix::Context& ctx, const model::User& user, const std::vector<model::Uuid>& groups,
      std::string_view url_path);
  // Removes one link by a user allowed to delete it (not on a locked drive); the token
  // is revoked and the delete hooks run. The link loaded is given back also on failure.
  [[nodiscard]] std::pair<std::optional<model::FileSharing>, pellix::Status> DeleteFileSharing(
      const pellix::Context& ctx, const model::Uuid& id, const model::User& user,
      const std::vector<model::Uuid>& groups);
  // The same without a permission check, by the link's token.
  [[nodiscard]] pellix::Status DeleteFileSharingBySystem(const pellix::Context& ctx, const std::string& token);
  // The periodic clean-up: marks expired and used-up links revoked, and removes links
  // revoked longer than the permanent-delete time, links whose item is gone (on a ready
  // pool) and links on a pool broken longer than that time. Never fails as a whole.
  void RevokeInvalidFileSharings(const pellix::Context& ctx);
  // Follows the shared drives' changes: a deleted drive, and a drive set to a status
  // other than active or isolated from NFS, loses its links. `owner` keeps the source
  // alive until StopSharedDriveChanges.
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes,
                            std::shared_ptr<const void> owner);
  // Ends the following and waits for a change being handled.
  void StopSharedDriveChanges();
  // Every link, when remote access was switched off; false when they could not be removed.
  bool OnRemoteAccessDisabled(const pellix::Context& ctx);

  // A token for a link expiring at `expires_at` (zero: never): kErrInvalidExpireDate for
  // an expiry more than ten seconds past, kErrInternalError when the console refuses.
  [[nodiscard]] pellix::Result<std::string> CreateSharedToken(const pellix::Context& ctx, model::Time expires_at);

  // Stores a new link on its item under a fresh token and gives it back loaded:
  // kErrDuplicatedFileSharing when the item has a link already. The link carries its
  // type, expiry, limit, password hash, creator, drive or storage profile, path and
  // upload settings; a size of 0 is stored as the default and an empty mode as "preset".
  [[nodiscard]] pellix::Result<model::FileSharing> StoreNewLink(const pellix::Context& ctx, model::FileSharing link,
                                                                const std::vector<model::Uuid>& shared_with);

  // The creator of the link with that id (none for a link without one); "invalid link id"
  // for a text that is no id.
  [[nodiscard]] pellix::Result<std::optional<model::User>> GetLinkCreator(const pellix::Context& ctx,
                                                                          std::string_view link_id);
  // The creator's id text, or "" for a link without one.
  [[nodiscard]] pellix::Result<std::string> GetLinkCreatorID(const pellix::Context& ctx, std::string_view link_id);

  // Run after links are removed: a delete hook once per removed link, a delete-all hook
  // after every link went; in the order added. Added while the daemon starts only.
  using DeleteHook = std::function<void(const model::FileSharing&)>;
  void AddDeleteHook(DeleteHook hook) { del_hooks_.push_back(std::move(hook)); }
  void AddDeleteAllHook(std::function<void()> hook) { del_all_hooks_.push_back(std::move(hook)); }

  // Every link, for switching the feature off: the delete-all hooks run and every token
  // is revoked.
  [[nodiscard]] pellix::Status DeleteAllFileSharings(const pellix::Context& ctx);
  // The links on those drives (shared drive ids or personal storage profile ids), for a
  // removed pool.
  [[nodiscard]] pellix::Status DeleteFileSharingByDriveIDs(const pellix::Context& ctx,
                                                           const std::vector<std::string>& ids);
  // The links a user created, on any drive, for a deleted user.
  [[nodiscard]] pellix::Status DeleteFileSharingsByCreator(const pellix::Context& ctx, const model::Uuid& user);
  // The links on the user's personal drive.
  [[nodiscard]] pellix::Status DeletePDFileSharingsByUserID(const pellix::Context& ctx, const model::Uuid& user);
  // The links on the personal drive of the user of that name (the user's id looked up first).
  [[nodiscard]] pellix::Status DeletePDFileSharingsByUsername(const pellix::Context& ctx, std::string_view username);
  // The links on shared drives, for deleted, deactivated or isolated drives.
  [[nodiscard]] pellix::Status DeleteSDFileSharings(const pellix::Context& ctx, const std::vector<model::Uuid>& drives);
  // The links to a trashed item and everything below it (`path` in-drive, leading "/"
  // allowed) on a shared drive, or on the personal drive of `owner` when no drive is given.
  [[nodiscard]] pellix::Status DeleteFileSharingsByTrashedPath(const pellix::Context& ctx,
                                                               const std::optional<model::Uuid>& shared_drive,
                                                               const model::Uuid& owner, std::string_view path);

  // The share base of a stored link: its shared drive's item, or its creator's
  // (kErrCreatedByRemovedUser without one).
  [[nodiscard]] pellix::Result<drivepath::PathHelper> PathOfLink(const model::FileSharing& link) const;
  // The id of the shared drive of that name (pellix::kNotFound for none).
  [[nodiscard]] pellix::Result<model::Uuid> SharedDriveID(const pellix::Context& ctx, std::string_view name) const {
    if (!lookups_.shared_drive_id) return pellix::Fail(pellix::kNotFound);
    return lookups_.shared_drive_id(ctx, name);
  }
  // The effective expiry of links on broken pools, from the pools' records.
  [[nodiscard]] pellix::Result<std::map<std::string, model::Time>> BrokenStoragePoolTimes(
      const pellix::Context& ctx) const;

  const Store& store() const { return store_; }
  const ManagerSettings& settings() const { return settings_; }

 private:
  pellix::logger::LoggerPtr log_;
  Store store_;
  brevane::sharedtoken::Manager& tokens_;
  // Deletes the rows the condition selects ($1... are `args`), then revokes their tokens
  // and runs the delete hooks link by link.
  [[nodiscard]] pellix::Status RemoveWhere(const pellix::Context& ctx, const std::string& condition,
                                           std::vector<pellix::database::Param> args, const std::string& what);

  [[nodiscard]] pellix::Status CheckViewPermission(const pellix::Context& ctx, const std::optional<model::Uuid>& creator,
                                                  const model::User& accessor, const std::vector<model::Uuid>& groups,
                                                  const drivepath::PathHelper& base,
                                                  const std::vector<model::User>& shared_with) const;
  [[nodiscard]] pellix::Status CheckPermissionByType(const pellix::Context& ctx, std::string_view kind,
                                                     const std::optional<model::Uuid>& creator,
                                                     const model::User& accessor,
                                                     const std::vector<model::Uuid>& groups,
                                                     const drivepath::PathHelper& base) const;
  [[nodiscard]] pellix::Result<bool> HasSharedDrivePermission(const pellix::Context& ctx, const model::Uuid& user,
                                                              const std::vector<model::Uuid>& groups,
                                                              std::string_view drive,
                                                              std::span<const model::Permission> perms) const;
  [[nodiscard]] pellix::Result<drivepath::PathHelper> ParseURLPath(const model::User& user,
                                                                   std::string_view path) const;
  [[nodiscard]] pellix::Result<drivepath::PathHelper> ResourceSubPath(const model::User* accessor,
                                                                      const drivepath::PathHelper& base,
                                                                      std::string_view sub_path) const;
  [[nodiscard]] pellix::Result<model::Resource> GetResource(const pellix::Context& ctx,
                                                            const drivepath::PathHelper& at, bool detect) const;
  [[nodiscard]] pellix::Result<bool> DriveLocked(const pellix::Context& ctx, const drivepath::PathHelper& at) const;
  // The addressed item of a link read for the routes: its drive's lock, and its listing
  // when `with_resource` and the drive is not locked.
  [[nodiscard]] pellix::Status ReadAt(const pellix::Context& ctx, LinkWithPaths& out, drivepath::PathHelper at,
                                      bool with_resource) const;
  // The visit's checks on a link as read: drive, limit, audience, password, the caller's.
  [[nodiscard]] pellix::Status VerifyVisit(const pellix::Context& ctx, model::FileSharing& link,
                                           const Challenge* challenge, const std::vector<AccessCheck>& checks) const;
  [[nodiscard]] pellix::Status VerifyUser(const pellix::Context& ctx, const model::FileSharing& link,
                                          const Challenge& challenge) const;
  [[nodiscard]] pellix::Result<model::FileSharing> CheckAccess(const pellix::Context& ctx, const std::string& token,
                                                               const Challenge* challenge,
                                                               const std::vector<AccessCheck>& checks);
  // The lock state of the item's drive through a cache kept for one listing; a failed
  // check counts as not locked.
  [[nodiscard]] bool CachedLock(const pellix::Context& ctx, std::map<std::string, bool>& cache,
                                const drivepath::PathHelper& at, const model::Uuid& link) const;
  void EraseResourcePathIfNecessary(const pellix::Context& ctx, const model::User& viewer,
                                    const std::vector<model::Uuid>& groups, const drivepath::PathHelper& base,
                                    model::FileSharing& link) const;
  void ApplyBrokenPoolExpiry(model::FileSharing& link, const drivepath::PathHelper& base,
                             const std::map<std::string, model::Time>& broken) const;
  // Merges the console's records into the links' creators and shared-with users, asking
  // once per user; kErrFailedToGetUserData when any could not be fetched.
  [[nodiscard]] pellix::Status MergeConsoleUsers(const pellix::Context& ctx, std::vector<model::FileSharing*> links) const;
  // Loads every link matching the condition with its relations, oldest first.
  [[nodiscard]] pellix::Result<std::vector<model::FileSharing>> LoadWhere(const pellix::Context& ctx,
                                                                          const std::string& condition,
                                                                          std::vector<pellix::database::Param> args) const;
  // Removes one loaded link; `by` is the user's id text or "" for the system.
  [[nodiscard]] pellix::Status RemoveOne(const pellix::Context& ctx, model::FileSharing& link,
                                         const drivepath::PathHelper& base, const std::string& by);

  std::shared_ptr<pellix::database::Service> db_;
  Revoker& revoker_;
  Lookups lookups_;
  struct DriveChanges;
  std::mutex drive_changes_mu_;
  std::shared_ptr<DriveChanges> drive_changes_;
  std::vector<DeleteHook> del_hooks_;
  std::vector<std::function<void()>> del_all_hooks_;
  ManagerSettings settings_;
  std::function<model::Time()> now_;
};

}  // namespace tavix::filesharing
