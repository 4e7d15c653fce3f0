// The shared-drive manager: creates, activates, deactivates and deletes shared drives in
// step across the database, the drive dataset made by the configuration service and the
// drive's SMB share, reads them back, and tells subscribers about every change.
//
// A multi-step change keeps its own list of undo steps; when a later step fails, the
// finished steps are undone newest first, so a failed creation leaves no row, dataset or
// share behind and publishes nothing.
//
//   auto mgr = shareddrive::NewManager(deps);
//   PX_ASSIGN_OR_RETURN(model::SharedDrive d, mgr->Create(ctx, {.name = "Team", .create_tvdc_drive = true,
//                                                               .storage_pool_id = "p1"}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/shareddrive/event/event.h"
#include "internal/shareddrive/samba.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"
#include "pellix/thread/key_locks.h"

namespace tavix::drive_config::client {
class Client;
struct Prop;
}  // namespace tavix::drive_config::client

namespace tavix::shareddrive {

inline constexpr pellix::Sentinel kErrNameConflict{"name conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDirectoryNameConflict{"directory name conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrStoragePoolNotFound{"storage pool not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrStoragePoolNotReady{"storage pool not ready", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrSharedDriveNotActive{"shared drive is not active", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrSharedDriveNotDeactivated{"shared drive is not deactivated", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidBatchOperation{"invalid batch operation", pellix::Kind::kInvalid};
// The pool holds storage found on the installed disks and is read-only.
inline constexpr pellix::Sentinel kErrPoolStorageFound{
    "pool holds Tavix storage found on the installed drives and is read-only", pellix::Kind::kPermission};

// What the manager needs to know of a storage pool.
class PoolReadiness {
 public:
  struct Pool {
    bool storage_found = false;  // foreign storage found on the installed disks: read-only
    bool provisioned = false;
  };
  virtual ~PoolReadiness() = default;
  // kErrStoragePoolNotFound for an unknown pool.
  [[nodiscard]] virtual pellix::Result<Pool> GetPool(const std::string& pool_id) const = 0;
};

// A member as creation takes it: a user and a role name ("admin", "owner", "editor",
// "viewer").
struct MemberRole {
  model::Uuid id{};
  std::string role;
};

// Required: none (the arguments of one call).
struct CreateOptions {
  std::string name;
  std::string on_disk_name;           // empty: the name
  std::optional<std::int64_t> quota;  // gigabytes; absent: the pool's capacity; negative: no limit
  std::vector<MemberRole> members;
  bool create_tvdc_drive = false;  // make the dataset (false when the folder already exists)
  std::string storage_pool_id;
  std::vector<model::SharedDriveGroup> groups;
  std::shared_ptr<const drive_config::client::Prop> prop;  // properties of the new dataset
  std::optional<model::WormDriveConfig> worm;
  bool samba_recycle_enabled = false;
  bool advanced_acl = false;
};

// Read options of GetSharedDrive and GetSharedDrives.
// Required: none (the arguments of one call).
struct GetOptions {
  std::optional<model::Uuid> user_id;  // lists: only drives the user reaches
  std::string status;                  // lists: only drives in this status
  bool with_usage = false;
  bool with_usage_flush = false;  // usage with the uncommitted writes flushed first
  bool with_members = false;
  bool with_encryption = false;
  bool with_groups = false;
  bool include_nfs_isolated = false;  // lists
  bool with_snapshot = false;         // lists: each drive's snapshot summary
  bool with_remote_backup = false;    // lists: the remote backup tasks that back each drive up
};

// Stops the retention sweep on a drive being torn down and lets it go on again.
class WormQuiescer {
 public:
  virtual ~WormQuiescer() = default;
  // Marks the drive as being torn down, resets its retention state at the data path and
  // waits (within ctx) for a running sweep of the drive to end.
  [[nodiscard]] virtual pellix::Status QuiesceAndReset(const pellix::Context& ctx, const std::string& drive_id,
                                                       const std::string& data_path) = 0;
  virtual void Resume(const std::string& drive_id) = 0;
};

// Called with the drive's path before its row goes (pre) and after (post).
using DeleteHook = std::function<void(const tvpath::DrivePathPtr&)>;

class Manager {
 public:
  virtual ~Manager() = default;

  // Creates the drive; returns it as stored, or the first error after undoing the finished
  // steps.
  [[nodiscard]] virtual pellix::Result<model::SharedDrive> Create(const pellix::Context& ctx,
                                                                  const CreateOptions& options) = 0;
  // Refuses pools that are unknown, hold found storage or are not provisioned; "" passes.
  [[nodiscard]] virtual pellix::Status CheckPoolReady(const std::string& pool_id) const = 0;
  // Undoes the creations that a crash cut short (all of them, or those on the named pool):
  // their SMB share, their rows and the dataset they made go, so their names are free
  // again. A creation whose undo fails stays recorded, holding its folder name, for the
  // next try; the failures come back joined.
  [[nodiscard]] virtual pellix::Status RollBackUnfinishedCreations(const pellix::Context& ctx,
                                                                   const std::string& pool_id = "") = 0;

  // "delete", "activate" or "deactivate" each named drive, in order: the drives done, the
  // names that failed and every failure joined.
  struct BatchResult {
    std::vector<model::SharedDrive> done;
    std::vector<std::string> failed;
    pellix::Status status;
  };
  [[nodiscard]] virtual BatchResult OperateSharedDrives(const pellix::Context& ctx, std::string_view op,
                                                        const std::vector<std::string>& names) = 0;
  // Deletion by a user: the drive must be deactivated. The record needs only its name and is
  // filled with the deleted row and its members.
  [[nodiscard]] virtual pellix::Status Delete(const pellix::Context& ctx, model::SharedDrive& drive) = 0;
  // Deletion because the drive's pool is gone: any status, nothing asked of the dataset.
  [[nodiscard]] virtual pellix::Status DeleteOnStorageRemoved(const pellix::Context& ctx,
                                                              model::SharedDrive& drive) = 0;
  virtual void AddPreDeleteFn(DeleteHook hook) = 0;
  // Drives with retention are quiesced before their dataset goes (none is set at first).
  virtual void SetWormQuiescer(std::shared_ptr<WormQuiescer> quiescer) = 0;
  virtual void AddPostDeleteFn(DeleteHook hook) = 0;

  // Replaces the drive's members (managers are left out: they reach every drive anyway),
  // rewrites its share in the same transaction and publishes an "update" event with the
  // members before. The record needs its id and is refilled with the new members.
  [[nodiscard]] virtual pellix::Status ReplaceMembers(const pellix::Context& ctx, model::SharedDrive& drive,
                                                      const std::vector<MemberRole>& members) = 0;

  // The drive of that name in any letter case (the spelling asked first, where two drives
  // of an older state differ only in case); kResourceNotFound of the database layer for
  // an unknown name.
  [[nodiscard]] virtual pellix::Result<model::SharedDrive> GetSharedDrive(const pellix::Context& ctx,
                                                                          const std::string& name,
                                                                          const GetOptions& options = {}) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<model::SharedDrive>> GetSharedDrives(
      const pellix::Context& ctx, const GetOptions& options = {}) = 0;

  // Brings one drive's SMB share in line with its record (tx may be null).
  [[nodiscard]] virtual pellix::Status UpdateSharedDriveSambaConfig(const pellix::Context& ctx,
                                                                    pellix::database::Querier* tx,
                                                                    const model::SharedDrive& drive) = 0;
  // Brings several drives' shares in line at once: the active ones in one request of the
  // configuration service, the others singly; each drive at most once. Every drive is
  // tried; the failures come back joined.
  [[nodiscard]] virtual pellix::Status UpdateSharedDrivesSambaConfig(const pellix::Context& ctx,
                                                                     const std::vector<model::SharedDrive>& drives) = 0;
  // Rewrites every drive's share and has the configuration service regenerate its
  // configuration; failures are only logged.
  virtual void RegenAllSharedDriveSambaConfig(const pellix::Context& ctx) = 0;
  // Records that the drive's dataset has had deduplication on.
  [[nodiscard]] virtual pellix::Status SetDeduplicationEverEnabled(const pellix::Context& ctx, const model::Uuid& id) = 0;
  // Deletes the installed descriptions whose drive no longer exists.
  [[nodiscard]] virtual pellix::Status RemoveInvalidSambaConfigs(const pellix::Context& ctx) = 0;

  // The change events, delivered on a background task of the manager one at a time, in
  // the order the changes were made (those of TriggerUpdateEvent among them).
  [[nodiscard]] virtual pellix::observer::subject::Observable<event::Event>& OnChanged() = 0;
  // Publishes an event after those published before it (the routes' "update" events).
  virtual void TriggerUpdateEvent(const event::Event& e) = 0;
};

// Required: db, tvdc, pools, shared_snapshot_overview, remote_backup_tasks,
// shared_drive_migrating (Check, when the manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // topic "sharedDriveManager"; optional: nothing logged
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<drive_config::client::Client> tvdc;
  std::shared_ptr<const PoolReadiness> pools;
  std::string drive_user;  // owner and group of drive folders (the drive account)
  std::string storage_kind = "ZFS";  // "ZFS" or "Btrfs", written into share descriptions
  // The folder where the configuration service keeps installed share descriptions.
  std::string installed_share_dir;
  // The members (user ids) of the given groups as the group service holds them; absent:
  // the stored memberships of groups_users.
  GroupUsers group_users;
  // One lock per drive id around the writing of its SMB share; an entry lives while the
  // drive's share is being written. Absent: the manager keeps its own.
  std::shared_ptr<pellix::thread::KeyLocks> samba_locks;
  // Called after each step of a creation that leaves something behind ("recorded",
  // "dataset", "rows", "quota", "share"); absent in the daemon. Fault drills throw from it
  // to stop a creation there as a crash would.
  std::function<void(std::string_view step)> after_creation_step;
  // The snapshot summary of every shared drive (the snapshot manager's overview).
  std::function<pellix::Result<std::vector<model::SharedDriveSnapshotSummary>>()> shared_snapshot_overview;
  // Every remote backup task, with its creator.
  std::function<pellix::Result<std::vector<model::RemoteBackupTask>>()> remote_backup_tasks;
  // Whether the encryption-mode migration works on an encrypted drive (by id).
  std::function<bool(const model::Uuid& drive_id)> shared_drive_migrating;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("shareddrive::Deps",
                                  {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(pools), PX_MEMBER(shared_snapshot_overview),
                                   PX_MEMBER(remote_backup_tasks), PX_MEMBER(shared_drive_migrating)});
  }
};

[[nodiscard]] std::unique_ptr<Manager> NewManager(Deps deps);

// The shared drives (by name) a remote backup task backs up whole, in folder order. A task
// that backs up into this console names none; personal drives are skipped; folders that
// cannot be read are skipped and their failures joined in `err`.
struct BackupTaskDriveNames {
  std::vector<std::string> names;
  std::optional<pellix::Error> err;
};
[[nodiscard]] BackupTaskDriveNames GetSharedDriveListFromRemoteBackupTask(const model::RemoteBackupTask& task);

// Quiesces a drive with retention for its teardown (a failure is logged and the teardown
// goes on), and resumes it after a teardown that failed. Nothing without a quiescer or
// for drives without retention.
void QuiesceAndResetWormDrive(const pellix::logger::Logger& log, const std::shared_ptr<WormQuiescer>& quiescer,
                              const model::SharedDrive& drive);
void ResumeWormDriveAfterFailedTeardown(const std::shared_ptr<WormQuiescer>& quiescer, const model::SharedDrive& drive);

// Deletes every shared drive of a removed pool, NFS-isolated ones included, quiescing
// drives with retention first; returns the ids of the drives it tried, deleted or not.
[[nodiscard]] std::vector<std::string> DeleteWormAwareDrivesForPool(const pellix::logger::Logger& log, Manager& mgr,
                                                                    const std::shared_ptr<WormQuiescer>& quiescer,
                                                                    const std::string& pool_id);

// The folder-name form of a display name: one safe path segment.
[[nodiscard]] std::string FolderName(std::string_view name);

}  // namespace tavix::shareddrive
