// The drive-files routes of batch operations: copying, moving and deleting lists of items
// across drives (inside the request, or in the background under the client's operation
// id, with completion notifications), listing and cancelling background operations and
// their tasks, and a folder's size (shared walks, waited for or reported as
// notifications). Every item is confined beneath its drive's root; the caller's drive
// permissions are checked once per pair of drives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/batchjobs/batchjobs.h"
#include "internal/drives/drives.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileops/fileops.h"
#include "internal/foldersize/foldersize.h"
#include "internal/model/trash_event.h"
#include "internal/observer/stream.h"
#include "internal/room/room.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::fileactivity {
class Client;
}
namespace tavix::worm {
class Sealer;
class Store;
struct ActionBody;
enum class ActionKind;
}  // namespace tavix::worm

namespace tavix::api::filebatch {

// Required: log, db, filters, drives, identity_owner, notify, trash_removed, resource_created,
// resource_updated, resource_deleted, storage_changed, content_copy_started, trashed,
// thumbnail_moved, thumbnail_removed, worm_store, worm_changed (Check, when the routes are built);
// the others say what their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const Filters> filters;  // drive of a route, found-pool checks
  std::shared_ptr<const drives::Drives> drives;
  // Whether the identity service names the user the console owner.
  std::function<pellix::Result<bool>(std::string_view user_id)> identity_owner;
  batchjobs::Notify notify;
  foldersize::Options folder_size;
  // A storage pool's status ("suspended", ...) for the drive-files wrapper of the
  // folder-size route; absent: not checked.
  std::function<pellix::Result<std::string>(const std::string& pool_id)> pool_status;
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // How long a drive content copy waits for its destination's encryption to finish.
  std::chrono::milliseconds dest_ready_limit{std::chrono::minutes(2)};
  // The drives' room (the room ledger): a copy (and a move between drives) holds the room
  // it brings in its destination from its check to its end; absent: not checked.
  std::shared_ptr<room::Ledger> room;
  // The uid new files of a user get, and the deleter a trashed item names; nullopt leaves
  // them to the daemon (and the deleter unnamed). Looks the name up in the host's user
  // database (etc/passwd under tvpath::HostRoot()) when empty.
  std::function<std::optional<uid_t>(const std::string& user_name)> uid_of;
  // Gives the entries a copy or move produced on the destination drive the access lists
  // their place requires; absent: they keep what they had.
  std::function<void(const pellix::Context&, const drives::Drive& to, const fileops::Outcome&)> acl_follow_up;
  // Where an entry deleted for good from a shared drive's trash is told.
  std::shared_ptr<observer::Stream<model::TrashRemovedEvent>> trash_removed;
  // Records moves and copies (by the user id given to Transfer) in the file-activity log;
  // absent: not recorded.
  std::shared_ptr<fileactivity::Client> activity;
  // Tells the drive's people that an entry appeared (its path on disk).
  std::function<void(const std::string& full_path)> resource_created;
  // Tells the drive's people that an entry moved (both paths on disk).
  std::function<void(const std::string& old_full_path, const std::string& new_full_path)> resource_updated;
  // Tells the drive's people that an entry went for good (its drive and in-drive path, the acting
  // user).
  std::function<void(const drives::Drive& drive, const std::string& path, const std::string& user_id)> resource_deleted;
  // Tells the people of the drive holding a path on disk that its space figures changed.
  std::function<void(const std::string& full_path)> storage_changed;
  // A whole drive's contents about to be copied into another for the user, once the request passed
  // its checks (a retention destination announces itself).
  std::function<void(const pellix::Context&, const std::string& user_id, const drives::Drive& from,
                     const drives::Drive& to)>
      content_copy_started;
  // What follows a move into the trash before the item's result is recorded.
  drivetrash::TrashedHook trashed;
  // Thumbnails follow their items: a move (into the trash included) and a removal for good.
  std::function<void(const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to)> thumbnail_moved;
  std::function<void(const tvpath::DriveFilePath& item, bool is_dir)> thumbnail_removed;
  // The wall clock that names snapshot-copy wrappers; absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;

  // The retention actions ("lock", "extend-retention", "convert-immutable"): the sealer,
  // the ledger, and what tells the drive's clients that a file changed (its path on
  // disk); without the first two the actions answer 503.
  std::shared_ptr<worm::Sealer> worm_sealer;
  std::shared_ptr<worm::Store> worm_store;
  std::function<void(const std::string& fs_path)> worm_changed;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::filebatch::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(filters), PX_MEMBER(drives), PX_MEMBER(identity_owner), PX_MEMBER(notify),
         PX_MEMBER(trash_removed), PX_MEMBER(resource_created), PX_MEMBER(resource_updated), PX_MEMBER(resource_deleted),
         PX_MEMBER(storage_changed), PX_MEMBER(content_copy_started), PX_MEMBER(trashed), PX_MEMBER(thumbnail_moved),
         PX_MEMBER(thumbnail_removed), PX_MEMBER(worm_store), PX_MEMBER(worm_changed)});
  }
};

// One transfer's outcome: the destination's web path, or the HTTP status and failure.
struct Transferred {
  std::string dst_url;
  int status = 200;
  std::optional<pellix::Error> err;
};

// A drive content copy's destination still being encrypted or decrypted, or whose
// encryption failed.
inline constexpr pellix::Sentinel kDestProvisioning{"destination drive is still provisioning (encryption in progress)"};
inline constexpr pellix::Sentinel kDestEncryptionFailed{"destination drive encryption failed"};

// The caller of a legacy route.
struct LegacyCaller {
  std::string user_id;
  bool is_owner = false;
  std::string username;
};
// A failed pair of a legacy route: its source web path, the failure and the status
// chosen for it (0: none chosen).
struct LegacyFailure {
  std::string url;
  pellix::Error err;
  int status = 0;
};

// The client code of an item's failure ("E_NOT_FOUND", "E_POOL_READ_ONLY", ...,
// "E_UNKNOWN").
[[nodiscard]] std::string ToErrCode(const pellix::Error& err);

// Made with std::make_shared: the route handlers hold it.
class FileBatch : public std::enable_shared_from_this<FileBatch> {
 public:
  explicit FileBatch(Deps deps);
  // Stop().
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // "FileBatchOperation", "ListFileBatchOperations", "CancelFileBatchOperations",
  // "CancelFileOperation", "GetFolderSize", "DriveContentCopy",
  // "ListDriveContentCopyOperations", "getDriveContentCopyErrorList" and
  // "CopySnapshotItems" of the family "files".
  [[nodiscard]] Handlers Routes();

  // PATCH "/v1/resources/{urlPath}", POST "/v1/resources/batch-operation" and DELETE
  // "/v1/resources/batch-operation/{asyncId}" of the legacy table.
  [[nodiscard]] std::vector<brevane::restful::API> LegacyRoutes();

  // Copies or moves one item between (or inside) drives for the user, new entries
  // belonging to the user's system account.
  [[nodiscard]] Transferred Transfer(const pellix::Context& ctx, fileops::Action action, const std::string& user_name,
                                     const drives::Drive& from, std::string_view from_path, const drives::Drive& to,
                                     std::string_view to_path, bool override, bool rename,
                                     const std::string& user_id = "") const;

  // Runs `step` as the asynchronous operation `async_id` of the user (one file task's
  // worth, not listed): batchjobs::kAlreadyExists for an id in use, kBusy past the
  // capacity. When the step ends the user is told the operation completed, with the
  // step's HTTP status as "errorStatusCode" unless it was 200.
  [[nodiscard]] pellix::Status StartAsync(const std::string& async_id, const std::string& user_id,
                                          std::function<int(const pellix::Context&)> step);

  // Whether a drive content copy reads or writes the drive with this id now.
  [[nodiscard]] bool ContentCopyRunning(const std::string& drive_id) const { return batches_.DriveBusy({drive_id}); }

  // Cancels the background operations and size walks and waits for them.
  void Stop();

 private:
  void FileBatchOperation(tree::Context& c);
  void HandleTransfer(tree::Context& c, bool override, bool rename, const std::string& async_id,
                      const std::string& action, const std::string& ui_action, fileops::Action op);
  void HandleDelete(tree::Context& c, const std::string& async_id, const std::string& action,
                    const std::string& ui_action, bool trash);
  void HandleBatchWorm(tree::Context& c, worm::ActionKind kind);
  [[nodiscard]] pellix::Status ApplyWormAction(const pellix::Context& ctx, const drives::Drive& d, const std::string& path,
                                               worm::ActionKind kind, const worm::ActionBody& body, const model::Uuid& drive,
                                               const model::Uuid& actor) const;
  void ListFileBatchOperations(tree::Context& c);
  void CancelFileBatchOperations(tree::Context& c);
  void CancelFileOperation(tree::Context& c);
  void GetFolderSize(tree::Context& c);
  void DriveContentCopy(tree::Context& c);
  void ListDriveContentCopyOperations(tree::Context& c);
  void GetDriveContentCopyErrorList(tree::Context& c);
  // Copies items of a WORM drive's snapshot into a new folder of a destination drive, as
  // a background operation with one file task per item (snapshotcopy.cpp).
  void CopySnapshotItems(tree::Context& c);
  // Waits while the destination's encryption runs (polled twice a second, up to the limit).
  [[nodiscard]] pellix::Status AwaitDestReady(const pellix::Context& ctx, const drives::Drive& dst) const;
  // The room the item takes in the destination drive, held until the hold ends (an empty
  // hold where nothing is checked); kInsufficientDiskQuota when it does not fit.
  [[nodiscard]] pellix::Result<room::Hold> HoldTransferRoom(const pellix::Context& ctx, fileops::Action action,
                                                            const drives::Drive& from, std::string_view from_path,
                                                            const drives::Drive& to) const;
  // Answers 423 "E_DRIVE_LOCKED" (false) when one of the drives reads locked.
  [[nodiscard]] bool RefuseLocked(tree::Context& c, const std::vector<std::string>& drive_ids) const;
  // The signed-in caller's id; answers 401 and gives nothing without one.
  std::optional<std::string> LoginUser(tree::Context& c) const;
  std::optional<LegacyCaller> LegacyCallerOf(pellix::http::router::Context& c) const;
  std::optional<LegacyFailure> LegacyPair(const pellix::Context& ctx, const LegacyCaller& caller, const std::string& src_url,
                                          const std::string& dst_url, bool move, bool override, bool rename) const;
  [[nodiscard]] pellix::Result<std::string> UserName(const pellix::Context& ctx, const std::string& user_id) const;

  Deps deps_;
  Aborter abort_;
  // Declared last: their background work uses what is above (the size jobs wait on the
  // sizer's walks, so they stop before it).
  foldersize::Sizer sizer_;
  batchjobs::Registry batches_;
  batchjobs::Registry size_jobs_;
  batchjobs::Registry legacy_;  // the legacy batches, a pool of their own
};

}  // namespace tavix::api::filebatch
