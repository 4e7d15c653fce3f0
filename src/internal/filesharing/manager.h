// The share-link manager: the one owner of the link rows and of the tokens the console
// issues for them. A token that ends up on no link (the insert failed, another creation
// on the item won) goes to the revoker at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "internal/filesharing/revoker.h"
#include "internal/filesharing/store.h"
#include "internal/model/file_sharing.h"
#include "pellix/clock/clock.h"

namespace tavix::filesharing {

// How long a revoked link, or a link on a broken pool, is kept before it is removed.
inline constexpr std::chrono::seconds kDefaultPermanentDeleteTime = std::chrono::hours(24 * 7);

struct ManagerSettings {
  std::chrono::seconds permanent_delete_time = kDefaultPermanentDeleteTime;
};

class Manager {
 public:
  Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
          brevane::sharedtoken::Manager& tokens, Revoker& revoker, ManagerSettings settings = {},
          std::function<model::Time()> now = [] { return tvorm::Now(); });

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
  // The links on shared drives, for deleted, deactivated or isolated drives.
  [[nodiscard]] pellix::Status DeleteSDFileSharings(const pellix::Context& ctx, const std::vector<model::Uuid>& drives);
  // The links to a trashed item and everything below it (`path` in-drive, leading "/"
  // allowed) on a shared drive, or on the personal drive of `owner` when no drive is given.
  [[nodiscard]] pellix::Status DeleteFileSharingsByTrashedPath(const pellix::Context& ctx,
                                                               const std::optional<model::Uuid>& shared_drive,
                                                               const model::Uuid& owner, std::string_view path);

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

  std::shared_ptr<pellix::database::Service> db_;
  Revoker& revoker_;
  std::vector<DeleteHook> del_hooks_;
  std::vector<std::function<void()>> del_all_hooks_;
  ManagerSettings settings_;
  std::function<model::Time()> now_;
};

}  // namespace tavix::filesharing
