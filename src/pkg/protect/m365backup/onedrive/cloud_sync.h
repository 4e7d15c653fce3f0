// The cloud copy of one user's drive backup: for each copied version, below a key prefix
// the caller chooses, the item documents (drive metadata, or a tombstone), the bytes of
// files and a tree document per folder whose children changed; an item's document is
// written last, so its presence means the item is complete and a second run skips it.
// Also the small writer with which the restore from the cloud records the item versions
// it put back into the local repository.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/xqs/xqs.h"

namespace tavix::protect::m365backup::onedrive {

// Follows the transfer of file content; every call may come from several tasks at once.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // n bytes of content were read for upload (negative after a seek back).
  virtual void AddStreamed(std::int64_t n) = 0;
  // An item starts; the function returned is called once it is done.
  virtual std::function<void()> BeginItem(std::string_view name) = 0;
  // An upload ended; n is what AddStreamed reported for it in total.
  virtual void ReleaseStreamed(std::int64_t n) = 0;
};

// Called once per handled row with (items, bytes of file content), never by two tasks at once.
using OnProgress = std::function<void(std::int64_t items, std::int64_t bytes)>;

inline constexpr std::size_t kSyncPageSize = 500;
inline constexpr std::size_t kSyncTasks = 4;
inline constexpr std::size_t kTreeTasks = 16;
// Largest item document read back from the cloud.
inline constexpr std::size_t kMaxCloudDocument = 16 << 20;

class CloudSyncManager {
 public:
  CloudSyncManager(std::unique_ptr<OneDriveDB> db, repository::v2::Bucket bucket, std::shared_ptr<xqs::CloudStorage> cloud,
                   pellix::logger::LoggerPtr logger);
  [[nodiscard]] pellix::Status Close();
  void ObserveStream(std::shared_ptr<StreamObserver> observer) { observer_ = std::move(observer); }

  // Rows and file bytes of the copy of (from, to].
  [[nodiscard]] pellix::Result<VersionRangeCount> SyncItemCount(const pellix::Context& ctx, std::uint64_t from,
                                                                std::uint64_t to);
  // Copies the versions after `from` up to `to` below the prefix; the bytes written.
  [[nodiscard]] pellix::Result<std::int64_t> Sync(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                                  std::string prefix, const OnProgress& on_progress = {});
  // Writes again the tree and item documents of every folder in the copy of (from, to].
  [[nodiscard]] pellix::Status RewriteTrees(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                            const std::string& prefix);
  // Writes again every tree document below the prefix from the item documents there.
  [[nodiscard]] pellix::Status RebuildTreesFromCloud(const pellix::Context& ctx, std::string prefix);
  // Folds the target version's objects into the base and deletes the target; the change
  // of the base's size in bytes.
  [[nodiscard]] pellix::Result<std::int64_t> MergeVersions(const pellix::Context& ctx, std::string base_prefix,
                                                           std::string target_prefix);

 private:
  struct Row;
  pellix::Status EachSyncPage(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                              const std::function<pellix::Status(std::vector<ItemVersion>&)>& handle);
  pellix::Result<std::int64_t> SyncRow(const pellix::Context& ctx, const ItemVersion& row, std::uint64_t from,
                                       std::uint64_t to, const std::string& prefix);
  pellix::Result<std::int64_t> UploadFileItem(const pellix::Context& ctx, const ItemVersion& row, std::uint64_t to,
                                              const std::string& prefix);
  pellix::Result<std::int64_t> UploadFolderItem(const pellix::Context& ctx, const ItemVersion& row, std::uint64_t to,
                                                const std::string& prefix);
  pellix::Result<std::int64_t> UploadDeletedItemMeta(const pellix::Context& ctx, const ItemVersion& row,
                                                     std::uint64_t to, const std::string& prefix);
  std::function<void()> BeginItem(const pellix::Context& ctx, const ItemVersion& row);

  std::unique_ptr<OneDriveDB> db_;
  repository::v2::Bucket bucket_;
  std::shared_ptr<xqs::CloudStorage> cloud_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<StreamObserver> observer_;
};

// "open cloud sync database: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<CloudSyncManager>> OpenCloudSyncManager(
    const std::filesystem::path& db_path, repository::v2::Bucket bucket, std::shared_ptr<xqs::CloudStorage> cloud,
    pellix::logger::LoggerPtr logger);

// Records, in the user's database, the item versions a restore from the cloud put back.
class CloudRestoreDB {
 public:
  CloudRestoreDB(std::unique_ptr<OneDriveDB> db, pellix::logger::LoggerPtr logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}
  [[nodiscard]] pellix::Status Close() { return db_->Close(); }
  // A row of change Unchanged; an existing row of that item and version stays as it is.
  [[nodiscard]] pellix::Status AddRestoredVersion(std::string_view item_id, std::uint64_t version,
                                                  std::string_view parent_id, std::int64_t size, ItemType type);
  // A deletion row (size 0, type unknown), in the same way.
  [[nodiscard]] pellix::Status AddDeletedTombstone(std::string_view item_id, std::uint64_t version,
                                                   std::string_view parent_id);

 private:
  std::unique_ptr<OneDriveDB> db_;
  pellix::logger::LoggerPtr logger_;
};

// "open database: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<CloudRestoreDB>> OpenCloudRestoreDB(const std::filesystem::path& db_path,
                                                                                 pellix::logger::LoggerPtr logger);

}  // namespace tavix::protect::m365backup::onedrive
