// Restoring chosen items of a user's drive backup, as they were at one version, into a
// OneDrive (the backed-up user's or another's), in place or below a folder the caller
// names. Pass 1 walks the chosen items on the caller's task and recreates the folders,
// remembering which target folder stands for each backed-up one; pass 2 walks them again
// and hands one task per file to the caller's worker pool, which uploads the content
// (simple upload, or an upload session above 4 MiB). Failed items go to the
// restoration's error list and its failed count; the restore goes on with the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/permission.h"
#include "pkg/protect/m365backup/onedrive/reader.h"
#include "pkg/protect/m365backup/restore/session.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::protect::m365backup::onedrive {

// Failures of the backup's own stores, told apart from failures of the target drive.
inline constexpr pellix::Sentinel kErrDatabaseReadFailed{"database read failed"};
inline constexpr pellix::Sentinel kErrRepositoryAccessFailed{"repository access failed"};

// Files above this size go up through an upload session.
inline constexpr std::int64_t kSimpleUploadLimit = 4194304;

// Required: none (the arguments of one call).
struct RestoreOptions {
  std::string target_user_id;
  std::uint64_t version = 0;
  std::vector<std::string> item_ids;    // "root" stands for the backed-up drive's root
  std::string conflict_resolution;      // "overwrite" or "skip"
  std::string restore_path;             // "" restores in place
  bool restore_permissions = false;
};

// What every file task of one restoration shares; written only by pass 1.
struct RestorationShared {
  std::uint64_t version = 0;
  std::shared_ptr<restore::RestoreSession> session;
  std::string target_user_id;
  std::string conflict_resolution;
  bool restore_permissions = false;
  std::shared_ptr<const BackupReader> reader;
  msgraph::Client graph;
  pellix::logger::LoggerPtr logger;
  std::shared_ptr<util::errorlog::Logger> error_log;
  std::shared_ptr<const PermissionRestorer> perm_restorer;
  std::map<std::string, std::string> folder_map;         // backed-up folder id -> target folder id
  std::map<std::string, std::size_t> folder_path_len;    // target folder id -> its path length in bytes
};

// One file to restore, run by a worker of the caller's pool.
class OneDriveRestoreTask final : public restore::RestoreTask {
 public:
  OneDriveRestoreTask(std::string item_id, std::shared_ptr<const RestorationShared> job)
      : item_id_(std::move(item_id)), job_(std::move(job)) {}
  // "onedrive-<target user>-<item>".
  std::string ID() const override;
  // Uploads the file; the outcome is counted and the task reported done either way.
  [[nodiscard]] pellix::Status Process() override;

 private:
  pellix::Status Restore(ItemDetail& item);
  std::string item_id_;
  std::shared_ptr<const RestorationShared> job_;
};

// Runs both passes and returns once every handed-out task is done. The reader and the
// error list are shared with the tasks, which may outlive a restoration stopped early.
[[nodiscard]] pellix::Status ExecuteRestoration(std::shared_ptr<restore::RestoreSession> session,
                                                const RestoreOptions& options,
                                                std::shared_ptr<util::errorlog::Logger> error_log,
                                                std::shared_ptr<const BackupReader> reader,
                                                const msgraph::Client& graph, const restore::SubmitFunc& submit,
                                                pellix::logger::LoggerPtr logger);

// Name shortening so an item's path below the drive root stays within 254 characters.
[[nodiscard]] std::size_t NameBudget(std::size_t parent_path_len);
[[nodiscard]] std::string TruncateUTF8String(std::size_t budget, std::string_view text);
// Length of the text escaped as a URL path segment (a blank counts 3).
[[nodiscard]] std::size_t URLEncodedLength(std::string_view text);
[[nodiscard]] std::string TruncateToURLEncodedLength(std::string_view text, std::size_t budget);
[[nodiscard]] std::string TruncateFolderNameWithPathBudget(std::string_view name, std::size_t parent_path_len);
[[nodiscard]] std::string TruncateFileNameWithPathBudget(std::string_view name, std::size_t parent_path_len);
// The non-empty parts of a "/"-separated path.
[[nodiscard]] std::vector<std::string> SplitPath(std::string_view path);
// The restore path with the "_MM-DD-YYYY_HH-MM-SS" stamp of the local time appended.
[[nodiscard]] std::string RenamedRestorePath(std::string_view path);

}  // namespace tavix::protect::m365backup::onedrive
