// The share-link rows: links loaded with their creator, drive and shared-with users,
// row-locked reads for changes, the links of one item, and the insert that the unique
// indexes of an item make safe against concurrent creations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/file_sharing.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::filesharing {

// How long a locked read waits for another change of the same link.
inline constexpr std::chrono::seconds kLockTimeout{5};

// The item a link shares: a personal drive's item (by its creator) or a shared drive's.
struct ItemKey {
  std::optional<model::Uuid> shared_drive_id;  // none: the creator's personal drive
  model::Uuid creator{};
  std::string resource_path;
};

// A link read under its row lock; the caller commits or rolls the transaction back.
struct LockedLink {
  pellix::database::Tx tx;
  model::FileSharing link;
};

class Store {
 public:
  Store(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db)
      : log_(std::move(log)), db_(std::move(db)) {}

  // kErrFileSharingNotFound, or kErrFailedToGetFileSharing for another failure.
  [[nodiscard]] pellix::Result<model::FileSharing> GetByID(const pellix::Context& ctx, const model::Uuid& id) const;
  [[nodiscard]] pellix::Result<model::FileSharing> GetByToken(const pellix::Context& ctx,
                                                              const std::string& token) const;
  // The link row locked FOR UPDATE; a lock not granted within kLockTimeout, like any
  // failure other than a missing link, is kErrInternalError.
  [[nodiscard]] pellix::Result<LockedLink> LockByID(const pellix::Context& ctx, const model::Uuid& id) const;
  [[nodiscard]] pellix::Result<LockedLink> LockByToken(const pellix::Context& ctx, const std::string& token) const;
  // The links on one item, oldest first (relations other than the drive loaded).
  [[nodiscard]] pellix::Result<std::vector<model::FileSharing>> ByItem(const pellix::Context& ctx,
                                                                       const ItemKey& item) const;
  // The links `clause` selects ("WHERE ... ORDER BY ...", over file_sharings; its $1...
  // are `args`), with their relations; kErrFailedToGetFileSharing when the query fails.
  [[nodiscard]] pellix::Result<std::vector<model::FileSharing>> Find(const pellix::Context& ctx,
                                                                     const std::string& clause,
                                                                     std::vector<pellix::database::Param> args) const;
  // Stores a new link with its shared-with users in one transaction and gives its id;
  // kErrDuplicatedFileSharing when the item has a link already.
  [[nodiscard]] pellix::Result<model::Uuid> Insert(const pellix::Context& ctx, model::FileSharing link,
                                                   const std::vector<model::Uuid>& shared_with) const;

 private:
  [[nodiscard]] pellix::Status LoadRelations(pellix::database::Querier& q, model::FileSharing& link) const;
 public:
  // The creator (with its storage profile), the shared drive and the shared-with users
  // of a link read in a transaction of the caller's.
  [[nodiscard]] pellix::Status Reload(pellix::database::Querier& q, model::FileSharing& link) const {
    return LoadRelations(q, link);
  }

 private:
  [[nodiscard]] pellix::Result<model::FileSharing> Get(const pellix::Context& ctx, std::string_view column,
                                                       const std::string& value, const std::string& what) const;
  [[nodiscard]] pellix::Result<LockedLink> Lock(const pellix::Context& ctx, std::string_view column,
                                                const std::string& value, const std::string& what) const;

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace tavix::filesharing
