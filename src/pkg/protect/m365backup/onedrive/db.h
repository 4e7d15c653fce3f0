// The catalogue of one user's drive backup: a SQLite file of its own that records, per
// drive item, one row for every version in which the item was added, changed, kept with
// unchanged content or deleted, the item's current state, the state of the backup run
// (delta link, latest version) and the items that failed. The item at version V is its
// row with the highest version not above V; a deletion row makes it absent.
//
// Every opener (backup run, reader, retention, restore, cloud sync) holds a handle of its
// own; several handles may be open on one file. One handle is safe for concurrent use:
// its operations take turns on the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::protect::m365backup::onedrive {

// What a lookup answers when no row matches; callers test for "missing" with it only.
inline constexpr pellix::Sentinel kErrRecordNotFound{"record not found", pellix::Kind::kNotFound};

using TimePoint = std::chrono::system_clock::time_point;

enum class ChangeType : std::int64_t { kUnknown = 0, kAdded = 1, kModified = 2, kUnchanged = 3, kDeleted = 4 };
// "Added", "Modified", "Unchanged", "Deleted"; "Unknown" for any other value.
[[nodiscard]] std::string_view ChangeTypeText(ChangeType t);

enum class ItemType : std::int64_t { kUnknown = 0, kFile = 1, kFolder = 2, kOneNote = 3 };
// "file", "folder", "onenote"; "unknown" for any other value.
[[nodiscard]] std::string_view ItemTypeText(ItemType t);

struct BackupState {
  std::int64_t id = 1;
  std::uint64_t version = 0;
  std::string delta_link;
  bool delta_drained = true;
  std::optional<std::uint64_t> cleanup_before_version;
  TimePoint updated_at{};
};

struct ItemState {
  std::string item_id;
  std::string etag;
  std::string ctag;
  std::uint64_t version = 0;
};

struct ItemVersion {
  std::string item_id;
  std::uint64_t version = 0;
  ChangeType change_type = ChangeType::kUnknown;
  std::string parent_id;
  std::optional<std::int64_t> size;     // absent on rows of files written before sizes were kept
  std::optional<ItemType> item_type;    // likewise
};

struct FailedRetryItem {
  std::string item_id;
  std::uint64_t version = 0;
  std::string error;
  std::int64_t retry_count = 0;
  TimePoint last_attempt{};
  TimePoint created_at{};
};

struct FailedPermanentItem {
  std::string item_id;
  std::uint64_t version = 0;
  std::string error;
  TimePoint created_at{};
};

// The number and file bytes of the rows to send for a range of versions.
struct VersionRangeCount {
  std::int64_t rows = 0;
  std::int64_t file_bytes = 0;
};

// Parent ids per children query of ListChildrenByParentIDs.
inline constexpr std::size_t kParentBatch = 500;

class OneDriveDB {
 public:
  explicit OneDriveDB(std::unique_ptr<safesqlite::DB> db) : db_(std::move(db)) {}
  OneDriveDB(const OneDriveDB&) = delete;
  OneDriveDB& operator=(const OneDriveDB&) = delete;

  // Closes the connection; a closed handle closes again with success.
  [[nodiscard]] pellix::Status Close();
  // The connection itself, for callers that build their own queries (not under the
  // handle's turn-taking: such callers keep to one thread).
  safesqlite::DB* RawDB() const { return db_.get(); }

  // kErrRecordNotFound before the first run saved its state.
  [[nodiscard]] pellix::Result<BackupState> GetBackupState();
  // Sets the id to 1 and the save time to now, then inserts or overwrites the row.
  [[nodiscard]] pellix::Status SaveBackupState(BackupState& state);
  // Sets the version (and, with mark_cleanup, the cleanup mark) and saves, in one transaction.
  [[nodiscard]] pellix::Status SaveBackupStateWithVersion(BackupState& state, std::uint64_t version, bool mark_cleanup);

  // The state row and the version row of one change, in one transaction.
  [[nodiscard]] pellix::Status SaveItem(const ItemState& state, const ItemVersion& version);
  // Removes the state row and saves the deletion row, in one transaction.
  [[nodiscard]] pellix::Status DeleteItem(std::string_view item_id, const ItemVersion& deletion);
  // Inserts the version row unless a row of that item and version exists (which stays
  // as it is); item_states is not touched.
  [[nodiscard]] pellix::Status InsertVersionIfAbsent(const ItemVersion& version);
  [[nodiscard]] pellix::Status UpdateItemStateVersion(std::string_view item_id, std::uint64_t version);

  [[nodiscard]] pellix::Result<ItemState> GetItemState(std::string_view item_id);
  // Every state row whose version is below the given one.
  [[nodiscard]] pellix::Result<std::vector<ItemState>> GetItemStateBeforeVersion(std::uint64_t version);
  // All rows of the item, newest first.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListVersions(std::string_view item_id);
  // The item's row with the highest version not above `version`; kErrRecordNotFound when
  // there is none or it is a deletion.
  [[nodiscard]] pellix::Result<ItemVersion> GetItemAtVersion(const pellix::Context& ctx, std::string_view item_id,
                                                             std::uint64_t version);
  // The drive root's row valid at the version (smallest id among rows of one version).
  [[nodiscard]] pellix::Result<ItemVersion> GetRootItemVersion(std::uint64_t version);
  // The sum of the sizes of every recorded file version.
  [[nodiscard]] pellix::Result<std::int64_t> GetTotalSize();
  // The children of a folder at a version: items whose row valid at the version names
  // the folder as parent and is not a deletion. No order.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListChildrenByVersion(const pellix::Context& ctx,
                                                                               std::string_view parent_id,
                                                                               std::uint64_t version);
  // The same rows handed to `visit` one at a time as the query steps, so a folder of any
  // size costs one row of memory. A failure of `visit` ends the walk and is returned.
  // `visit` runs under the handle's turn: it must not call this handle.
  using VersionVisitor = std::function<pellix::Status(ItemVersion&& row)>;
  [[nodiscard]] pellix::Status ForEachChildByVersion(const pellix::Context& ctx, std::string_view parent_id,
                                                     std::uint64_t version, const VersionVisitor& visit);
  // The same for many folders, kParentBatch ids per query, results in batch order.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListChildrenByParentIDs(
      const pellix::Context& ctx, const std::vector<std::string>& parent_ids, std::uint64_t version);

  // Records a failure for retry, starting its count again at 0.
  [[nodiscard]] pellix::Status CreateFailedRetryItem(std::string_view item_id, const pellix::Error& err,
                                                     std::uint64_t version);
  // At most limit rows, oldest first.
  [[nodiscard]] pellix::Result<std::vector<FailedRetryItem>> GetFailedRetryItems(int limit);
  [[nodiscard]] pellix::Status SaveFailedRetryItem(const FailedRetryItem& item);
  [[nodiscard]] pellix::Status RemoveFailedRetryItem(std::string_view item_id);
  [[nodiscard]] pellix::Result<std::vector<FailedPermanentItem>> GetFailedPermanentItems();
  // Moves the retry row to the permanent failures, in one transaction.
  [[nodiscard]] pellix::Status MoveToPermantentFailures(std::string_view item_id);

  // Rows with from < version < to that a newer row of their item not above to
  // supersedes (item id and version only); at most limit when limit > 0.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> GetDeletableItemsInVersionRange(std::uint64_t from,
                                                                                         std::uint64_t to, int limit);
  // Rows below the version that a later row of their item not above it supersedes.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> GetUnreferencedItemsBeforeVersion(std::uint64_t version,
                                                                                           int limit);
  // Deletes the rows with exactly these (item id, version) keys.
  [[nodiscard]] pellix::Status DeleteItems(const std::vector<ItemVersion>& rows);

  // One page, ordered by item id after `after`, of the rows that bring a copy from
  // version `from` to version `to`: each item's last change in the range and the folders
  // whose children changed.
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ListItemVersionsBetweenVersions(
      const pellix::Context& ctx, std::uint64_t from, std::uint64_t to, std::string_view after, int limit);
  [[nodiscard]] pellix::Result<VersionRangeCount> CountItemVersionsBetweenVersions(const pellix::Context& ctx,
                                                                                   std::uint64_t from,
                                                                                   std::uint64_t to);

 private:
  [[nodiscard]] pellix::Result<safesqlite::DB*> Conn();
  [[nodiscard]] pellix::Result<std::vector<ItemVersion>> ChildrenBatch(const std::string* ids, std::size_t n,
                                                                       std::uint64_t version);

  std::mutex mu_;
  std::unique_ptr<safesqlite::DB> db_;
};

// Required: none (the arguments of one call).
struct OpenOptions {
  pellix::logger::LoggerPtr logger;
  // Extra options of safesqlite::Open (tests lower the free-space need).
  std::vector<safesqlite::Option> open_options;
};

// Opens (creating) the file with write-ahead logging and a 60 s busy timeout and brings
// it to the newest schema step: "open database: %w", "migrate %s: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<OneDriveDB>> OpenDatabase(const std::filesystem::path& path,
                                                                       const OpenOptions& options = {});

// The object of an item version in the user's bucket: "/items/<id>:<version>".
[[nodiscard]] std::string ItemObjectID(std::string_view item_id, std::uint64_t version);

// Times as the catalogue stores them: UTC with nanoseconds, so text order is time order.
[[nodiscard]] std::string FormatDBTime(TimePoint t);
[[nodiscard]] TimePoint ParseDBTime(std::string_view text);

}  // namespace tavix::protect::m365backup::onedrive
