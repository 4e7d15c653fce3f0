// The backup run of one user's OneDrive: follows the Graph delta enumeration (the whole
// drive on the first run and after the delta link expired, the changes since the last
// run otherwise), stores every new or changed item as the object "/items/<id>:<version>"
// of the user's bucket (Graph JSON as metadata, file bytes as content; unchanged content
// shares the earlier object's chunks), records the change in the user's catalogue, and
// saves the delta link after every page so that an interrupted run resumes at the first
// unfinished page. Items that fail with "malwareDetected" are kept for up to three
// retries in later runs and listed in the user-readable error log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/backup/backup_context.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/onedrive/drive_source.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::protect::m365backup::onedrive {

inline constexpr pellix::Sentinel kErrDeltaLinkExpired{"delta link expired, full resync required"};
inline constexpr pellix::Sentinel kErrUnsupportedBackupItem{"unsupported backup item", pellix::Kind::kInvalid};

// The header every delta page is asked with.
inline constexpr std::string_view kDeltaPrefer = "hierarchicalsharing,deltaExcludeParent";
inline constexpr int kMaxRetryItemsPerRun = 100;
inline constexpr int kMaxItemRetries = 3;
inline constexpr int kMaxDownloadRetries = 5;

// Graph answers the run tells apart (status and code must both match).
[[nodiscard]] bool IsResyncRequiredError(const pellix::Error& err);
[[nodiscard]] bool IsItemNotFoundError(const pellix::Error& err);
[[nodiscard]] bool IsMalwareDetectedError(const pellix::Error& err);

// The path an error log line names: the item's parent path without "/drive/root:", "/"
// and the name.
[[nodiscard]] std::string ErrorLogItemPath(std::string_view parent_path, std::string_view name);

// Required: none (the arguments of one call).
struct BackupOptions {
  pellix::logger::LoggerPtr logger;
  OpenOptions db;
  // Waits before a download is tried again; false when the context ended meanwhile.
  // Sleeps on the context by default.
  std::function<bool(const pellix::Context&, std::chrono::nanoseconds)> sleep;
};

class BackupManager {
 public:
  BackupManager(std::unique_ptr<OneDriveDB> db, std::shared_ptr<DriveSource> graph, repository::v2::Bucket bucket,
                int item_worker_concurrency, std::shared_ptr<util::errorlog::Logger> error_logger,
                BackupOptions options);
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // One run at `version`. A version below the stored one does nothing. Succeeds when
  // every page was processed and the state saved; items kept for retry do not fail it.
  [[nodiscard]] pellix::Status Run(backup::BackupContext& ctx, std::uint64_t version);
  // The error log's path when this run wrote a line, else "".
  [[nodiscard]] std::string GetErrorLogPath() const;
  // Closes the error log and the catalogue; both failures joined.
  [[nodiscard]] pellix::Status Close();

  OneDriveDB& db() const { return *db_; }

 private:
  struct RunState;
  [[nodiscard]] pellix::Status Enumerate(backup::BackupContext& bctx, BackupState& state);
  [[nodiscard]] pellix::Status ProcessPage(backup::BackupContext& bctx, const DriveItemPage& page,
                                           std::uint64_t version);
  [[nodiscard]] pellix::Status ProcessPageItem(const pellix::Context& ctx, backup::BackupContext& bctx,
                                               const GraphDriveItem& item, std::uint64_t version);
  [[nodiscard]] pellix::Status ProcessItem(const pellix::Context& ctx, const GraphDriveItem& item,
                                           std::uint64_t version);
  [[nodiscard]] pellix::Status StoreFileItem(const pellix::Context& ctx, const GraphDriveItem& item,
                                             const std::string& object_id);
  [[nodiscard]] pellix::Status ProcessDeletedItem(const std::string& item_id, const std::string& parent_id,
                                                  std::uint64_t version);
  [[nodiscard]] pellix::Status DeleteItemsBeforeVersion(const pellix::Context& ctx, std::uint64_t before,
                                                        std::uint64_t version);
  [[nodiscard]] pellix::Status RetryFailedItems(backup::BackupContext& bctx, std::uint64_t version);
  [[nodiscard]] pellix::Status RetryFailedItem(const pellix::Context& ctx, const FailedRetryItem& item,
                                               std::uint64_t version);
  void LogItemError(std::string_view parent_path, std::string_view name, std::string_view item_id,
                    const pellix::Error& err);

  std::unique_ptr<OneDriveDB> db_;
  std::shared_ptr<DriveSource> graph_;
  repository::v2::Bucket bucket_;
  int item_worker_concurrency_;
  std::shared_ptr<util::errorlog::Logger> error_logger_;
  pellix::logger::LoggerPtr logger_;
  std::function<bool(const pellix::Context&, std::chrono::nanoseconds)> sleep_;
};

// Opens the catalogue ("open database: %w") and prepares the error log, which makes no
// file until its first line.
[[nodiscard]] pellix::Result<std::unique_ptr<BackupManager>> OpenBackupManager(
    const std::filesystem::path& db_path, const std::string& error_log_path, std::shared_ptr<DriveSource> graph,
    repository::v2::Bucket bucket, int item_worker_concurrency, BackupOptions options = {});

}  // namespace tavix::protect::m365backup::onedrive
