// The destination manager of backups into drives of this console (tasks of type "local"):
// the task's rclone remote, which names only the user whose drives it reaches; the
// resolution of a destination ("<drive id>[/<path in the drive>]") to a folder on disk
// with the user's right to write there checked; the folder listings of the destination
// picker; folder moves; the refusal of a destination that is or lies inside a source
// folder; and the steps around each run (absolute destination, file ownership metadata,
// a one-time repair of folder groups, and the re-application of inherited ACLs after the
// copy).
//
// Every path is resolved inside its drive's data root: ".." stops at the root and a link
// planted in the drive that leads out of it is refused.
//
//   auto local = NewLocalServerManager({.log = log, .db = db, .rclone = rc, .drives = drives,
//                                       .users = identity, .settings = ReadLocalServerSettings(section)});
//   PX_TRY(local->CheckLocalSrcDstOverlap(ctx, user_id, task.source_dirs, task.destination_dir));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/validation.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::drives {
class Drives;
struct NFSPermissionRepair;
}  // namespace tavix::drives

namespace tavix::remotebackup {

// A destination path without a drive id.
inline constexpr pellix::Sentinel kErrInvalidLocalRemotePath{"invalid local remote path", pellix::Kind::kInvalid};
// A stored remote without a usable user.
inline constexpr pellix::Sentinel kErrInvalidLocalServerConfig{"invalid local server config", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidLocalServerUser{"invalid user in local server config", pellix::Kind::kInvalid};

// The sub-section "local" of the section "remoteBackup"; no value in the code.
struct LocalServerSettings {
  std::chrono::nanoseconds connection_timeout{};        // "connectionTimeout": deadline of a folder move
  std::chrono::nanoseconds rclone_operation_timeout{};  // "rcloneOperationTimeout": of each configuration call
  int transfers = 0;                                    // "transfers": handed to every run
  int multi_thread_streams = 0;                         // "multiThreadStreams": handed to every run
};
[[nodiscard]] LocalServerSettings ReadLocalServerSettings(const brevane::application::Config& section);

// One item whose inherited access-control entries are written again after a copy.
struct LocalRebaseTarget {
  std::string path;  // absolute
  bool is_dir = false;
  bool operator==(const LocalRebaseTarget&) const = default;
};

// Re-applies inherited access-control lists to items copied into a drive (the file
// browser's client does it).
class LocalACLRebaser {
 public:
  virtual ~LocalACLRebaser() = default;
  [[nodiscard]] virtual pellix::Status ApplyRebaseToPaths(const pellix::Context& ctx,
                                                          const std::vector<LocalRebaseTarget>& targets,
                                                          const std::optional<model::Uuid>& dst_drive_id) = 0;
};

// What the configuration restore asks of the local destination.
class LocalRemoteRecreator {
 public:
  virtual ~LocalRemoteRecreator() = default;
  // Makes the task's remote ("task-<id>") anew for the task's owner.
  [[nodiscard]] virtual pellix::Status RecreateConfig(const pellix::Context& ctx, const RemoteBackupTask& task) = 0;
};

// The whole local destination manager: the task manager's overlap check, the remote's
// configuration, listings and moves, and the run hooks.
class LocalDestinationManager : public LocalServerManager,
                                public LocalRemoteRecreator,
                                public ExecutePreSyncHook,
                                public ExecutePostSyncHook {
 public:
  [[nodiscard]] virtual pellix::Status CreateConfig(const pellix::Context& ctx, const model::LocalServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // A remote of another type fails with the rclone package's ErrNotLocalType; one
  // without a user with kErrInvalidLocalServerConfig, a user that is not a UUID with
  // "parse local server config user: ...".
  [[nodiscard]] virtual pellix::Result<model::LocalServerConfig> GetConfig(const pellix::Context& ctx,
                                                                           std::string_view name) = 0;

  // The folders below a destination path for the remote's user (the drives the user
  // reaches for the empty path, with their WORM modes). A missing folder is
  // kErrDirNotFound, a locked drive kErrDstDriveLocked.
  [[nodiscard]] virtual pellix::Result<std::vector<model::DirEntry>> ListDir(const pellix::Context& ctx,
                                                                             std::string_view name,
                                                                             std::string_view path) = 0;
  // The same for the user of a configuration that is not stored.
  [[nodiscard]] virtual pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(
      const pellix::Context& ctx, const model::LocalServerConfig& config, std::string_view path) = 0;
  // ListDir, refused with kErrInsufficientAccess unless the remote is the user's.
  [[nodiscard]] virtual pellix::Result<std::vector<model::DirEntry>> ListDirWithUser(const pellix::Context& ctx,
                                                                                     std::string_view name,
                                                                                     std::string_view path,
                                                                                     const model::Uuid& user_id) = 0;
  // Moves a folder within the remote user's drives (kErrSrcLocked, kErrDstDriveLocked).
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view source,
                                               std::string_view destination) = 0;
};

// Required: db, rclone, drives, users, worm (Check, when the manager is made); the others
// say what their absence means.
struct LocalServerManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupLocalServerManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<pkg::rclone::RcloneClient> rclone;
  std::shared_ptr<const drives::Drives> drives;
  std::shared_ptr<UserDirectory> users;  // the identity service: who owns the console
  LocalServerSettings settings;          // the section "local"; zero durations: no deadline
  // Null: no ACL re-application after a run (a console without the advanced ACL service).
  std::shared_ptr<LocalACLRebaser> acl;
  // Null: the encryption engine's lock check.
  std::shared_ptr<DriveLockCheck> locks;
  // The WORM modes attached to the drives of the top listing.
  std::shared_ptr<WormConfigLookup> worm;
  // Repairs folders NFS clients left unreadable while listing; null: none.
  std::shared_ptr<const drives::NFSPermissionRepair> nfs_repair;
  std::uint32_t drive_group_id = 0;  // the group drive folders belong to ("driveGroupId")
  // Where "etc/passwd" names the system accounts; empty: the host root.
  std::string accounts_root;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::LocalServerManagerOptions",
                                  {PX_MEMBER(db), PX_MEMBER(rclone), PX_MEMBER(drives), PX_MEMBER(users), PX_MEMBER(worm)});
  }
};

[[nodiscard]] std::shared_ptr<LocalDestinationManager> NewLocalServerManager(LocalServerManagerOptions options);

// Gives the folders below a local backup destination the drives' group `gid`, once per
// task: nothing for a task already marked or a USB drive; afterwards the task is marked
// (in the database and in `task`) unless the walk was interrupted by the context. Never
// fails: the outcome is logged.
void RepairGidOrphanIfNeeded(const pellix::Context& ctx, pellix::database::Service& db, const pellix::logger::LoggerPtr& log,
                             std::string_view drive_type, const std::string& destination, RemoteBackupTask& task,
                             std::uint32_t gid);

// Whether `destination` is `source` or lies inside it (both cleaned lexically first). A
// source inside the destination is no overlap.
[[nodiscard]] bool LocalPathsOverlap(std::string_view source, std::string_view destination);

}  // namespace tavix::remotebackup
