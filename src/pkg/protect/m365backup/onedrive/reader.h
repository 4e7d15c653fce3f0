// The read side of one user's drive backup: for a backup version chosen by the caller,
// which items existed, under which parent, with which name, size, times, tags and direct
// sharing grants, and the item's content as it was then. It joins the catalogue (which
// versions exist, how the tree looked) with the objects of the user's bucket (bytes and
// Graph metadata of each recorded version). The reader keeps no mutable state: one
// reader may serve several tasks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/onedrive/stored_item.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/reader.h"

namespace tavix::protect::m365backup::onedrive {

// Receives the running count of a subtree count after each level.
using CountProgress = std::function<void(std::int64_t)>;

inline constexpr std::size_t kCountBatch = 1000;

class BackupReader {
 public:
  BackupReader(std::unique_ptr<OneDriveDB> db, repository::v2::Bucket bucket)
      : db_(std::move(db)), bucket_(std::move(bucket)) {}
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  [[nodiscard]] pellix::Status Close();

  [[nodiscard]] pellix::Result<BackupState> GetBackupState() const { return db_->GetBackupState(); }
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListVersions(std::string_view item_id) const {
    return db_->ListVersions(item_id);
  }
  [[nodiscard]] pellix::Result<ItemState> GetItemState(std::string_view item_id) const {
    return db_->GetItemState(item_id);
  }
  [[nodiscard]] pellix::Result<ItemVersion> GetRootItemVersion(std::uint64_t version) const {
    return db_->GetRootItemVersion(version);
  }
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListChildrenByParentIDs(
      const pellix::Context& ctx, const std::vector<std::string>& parent_ids, std::uint64_t version) const {
    return db_->ListChildrenByParentIDs(ctx, parent_ids, version);
  }

  [[nodiscard]] pellix::Result<ItemDetail> GetItemByID(const pellix::Context& ctx, std::string_view item_id,
                                                       std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::uint64_t> GetItemStoredVersion(const pellix::Context& ctx,
                                                                   std::string_view item_id,
                                                                   std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::string> GetItemParentID(const pellix::Context& ctx, std::string_view item_id,
                                                            std::uint64_t version) const;
  // The content valid at the version; the caller closes the stream.
  [[nodiscard]] pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> GetItemContent(
      const pellix::Context& ctx, std::string_view item_id, std::uint64_t version) const;
  // Whether the object of exactly this version exists (no lookup through the catalogue).
  [[nodiscard]] pellix::Result<bool> ItemExists(const pellix::Context& ctx, std::string_view item_id,
                                                std::uint64_t version) const;

  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListChildrenBasic(const pellix::Context& ctx,
                                                                           std::string_view parent_id,
                                                                           std::uint64_t version) const;
  // The children's details in listing order; a child whose detail cannot be built is
  // left out with a warning on standard output.
  [[nodiscard]] pellix::Result<std::vector<ItemDetail>> ListItemsAtVersion(const pellix::Context& ctx,
                                                                           std::string_view parent_id,
                                                                           std::uint64_t version) const;

  // The same details handed to `visit` one at a time as the catalogue is read: the walk
  // holds one child, whatever the folder's size. A failure of `visit` ends it.
  using DetailVisitor = std::function<pellix::Status(ItemDetail&& item)>;
  [[nodiscard]] pellix::Status ForEachItemAtVersion(const pellix::Context& ctx, std::string_view parent_id,
                                                    std::uint64_t version, const DetailVisitor& visit) const;

  // The number of items below the folder (itself not counted), one level at a time.
  [[nodiscard]] pellix::Result<std::int64_t> CountItemsRecursive(const pellix::Context& ctx, std::string_view item_id,
                                                                 std::uint64_t version,
                                                                 const CountProgress& progress = {}) const;
  // The number of distinct items among the ids and everything below them.
  [[nodiscard]] pellix::Result<std::int64_t> CountTotalItems(const pellix::Context& ctx,
                                                             const std::vector<std::string>& item_ids,
                                                             std::uint64_t version) const;

  // The detail of one stored row; a deletion row gives only its four row fields.
  [[nodiscard]] pellix::Result<ItemDetail> BuildItemDetail(const pellix::Context& ctx, const ItemVersion& row) const;

  OneDriveDB& db() const { return *db_; }
  const repository::v2::Bucket& bucket() const { return bucket_; }

 private:
  std::unique_ptr<OneDriveDB> db_;
  repository::v2::Bucket bucket_;
};

// Opens the user's catalogue: "open database: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<BackupReader>> OpenBackupReader(const std::filesystem::path& db_path,
                                                                             repository::v2::Bucket bucket,
                                                                             const OpenOptions& options = {});

}  // namespace tavix::protect::m365backup::onedrive
