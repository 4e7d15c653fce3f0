// The daemon's one view of its drives: the drive record and the lookups over shared,
// USB and personal drives. Stateless apart from the database handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drives/drive_query.h"
#include "internal/drives/fileinfo.h"
#include "internal/drives/permission.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"
#include "pkg/osext/readdir.h"

namespace tavix::drives {

inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeUSB = "usb";

// Which root of a drive a path is in: the data root or the trash, optionally as it was
// in one snapshot.
// The drive a path on disk lies in.
struct DriveOfPath {
  std::string kind;  // "shared", "personal" or "usb"
  std::string id;
};

struct RootType {
  bool is_trash = false;
  std::string snapshot_id;  // empty: the live drive
};

// How folders that NFS clients left unreadable are repaired. Without a user name or a
// repair function nothing is repaired.
struct NFSPermissionRepair {
  std::string nfs_user;  // the user name NFS clients' files belong to
  // Widens the modes of the tree below the folder within the time limit. `dir` is an
  // O_PATH descriptor of the folder (reopen "." through it to list it); a repair walks
  // by descriptors and never follows a link. `folder` is its path, for messages.
  std::function<pellix::Status(int dir, const std::string& folder, std::chrono::nanoseconds limit)> chmod_all;
};
inline constexpr std::chrono::minutes kNFSRepairTimeLimit{30};

struct Drive {
  std::string id;
  std::string type;
  std::string name;
  std::string on_disk_name;
  std::string volume_uuid;  // shared and personal: the storage pool; USB: the file system's UUID
  std::string owner_id;
  std::string status;
  bool nfs_isolated = false;
  std::string acl_type;
  bool samba_recycle_enabled = false;
  bool file_owner_not_supported = false;  // USB drives on exfat or vfat
  std::string encryption_status;          // only when the lookup asked for it

  // The drive's storage pool ("" for a USB drive), as the drive holds it.
  const std::string& StoragePoolID() const {
    static const std::string kNone;
    return type == kDriveTypeUSB ? kNone : volume_uuid;
  }
  bool IsSharedDrive() const { return type == kDriveTypeShared; }
  bool IsPersonalDrive() const { return type == kDriveTypePersonal; }
  bool SupportTrash() const { return type != kDriveTypeUSB; }
  const std::string& DirName() const { return on_disk_name.empty() ? name : on_disk_name; }
  // Where the drive is on disk: a USB volume, or the personal or shared drive folder in
  // its pool's service directory. Built fresh on each call; the caller may change it.
  [[nodiscard]] tvpath::DrivePathPtr DrivePath() const;

  // Files of the drive. In-drive paths are cleaned as rooted paths; every file is
  // reached through the root's descriptor, following links only while they stay inside
  // the root, so a link planted in a drive folder never leads elsewhere.
  //
  // The absolute path on disk of an in-drive path (USB drives have no roots).
  [[nodiscard]] std::string OSPath(const RootType& root, std::string_view path) const;
  // The status of an item, with who deleted it (trash) and the guest upload name
  // (files). The drive's root has an empty name.
  [[nodiscard]] pellix::Result<FileInfo> StatFile(const RootType& root, std::string_view path) const;
  // Streams a folder's entries in batches; the visitor may stop at any entry. A folder
  // refused for lack of permission on a shared drive that NFS clients write is repaired
  // once (with `repair`) and read again, unless entries were already delivered.
  [[nodiscard]] pellix::Status ReadDir(const pellix::Context& ctx, const RootType& root, std::string_view path,
                                       const osext::DirVisitor& visit,
                                       const NFSPermissionRepair* repair = nullptr) const;
  // Whether `err` was a refusal that the repair fixed on the folder at the in-drive
  // `path`, so that a retry may succeed.
  [[nodiscard]] pellix::Result<bool> CheckAndHandleNFSPermissionError(const pellix::Error& err, const RootType& root,
                                                                      std::string_view path,
                                                                      const NFSPermissionRepair& repair) const;
  // Removes an item of the data root with everything below it; a missing one is no
  // failure. The root itself is never removed.
  [[nodiscard]] pellix::Status RemoveFile(std::string_view path) const;
};

struct Snapshot {
  std::string id;
  std::chrono::system_clock::time_point created_at;
  std::string name;
};

// A path on disk as a path inside its drive.
struct InDrivePath {
  std::string path;       // the in-drive path ("/a/b")
  bool in_data = false;   // in the data root (always for USB drives), not in the trash
  bool parsed = false;    // false when the path lies in no drive
};
[[nodiscard]] InDrivePath FullPathToDrivePath(std::string_view full_path);

[[nodiscard]] Drive ToDrive(const DriveQueryResult& row);

// Required: none (the arguments of one call).
struct GetDriveOptions {
  bool active_only = false;
  bool encryption_status = false;  // fill Drive::encryption_status
};

class Drives {
 public:
  // With `reads`, single drives (without their encryption status) and permission
  // decisions read their rows through it, and single drives and the drives of paths
  // on disk are kept as built while no change is heard; `reads` reads over `db`.
  Drives(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const GroupLookup> groups,
         std::shared_ptr<pellix::database::ReadCache> reads = nullptr);

  // A missing (or, with active_only, inactive) drive is kDriveNotFound.
  [[nodiscard]] pellix::Result<Drive> GetDrive(const pellix::Context& ctx, const std::string& id,
                                               GetDriveOptions options = {}) const;
  // GetDrive into `out`, whose texts' room is used again (a caller asking once per
  // request keeps one); `out` is left as it was on a failure.
  [[nodiscard]] pellix::Status GetDriveInto(const pellix::Context& ctx, const std::string& id, Drive& out,
                                            GetDriveOptions options = {}) const;
  // The drive of a USB volume by the file system's UUID.
  [[nodiscard]] pellix::Result<Drive> GetUSBDriveByVolumeUUID(const pellix::Context& ctx,
                                                              std::string_view volume_uuid) const;
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListDrives(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListDrivesByIDs(const pellix::Context& ctx,
                                                                   const std::vector<std::string>& ids) const;
  // Every drive the user can see, inactive ones included.
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListUserDrives(const pellix::Context& ctx,
                                                                  const std::string& user_id) const;
  // The id of the user's personal drive; pellix::kNotFound for an unknown user or one without.
  [[nodiscard]] pellix::Result<std::string> GetUserDriveID(const pellix::Context& ctx, const std::string& user_id) const;
  // A shared drive by name, whatever the letter case of the asked name (the spelling asked
  // first where two drives differ only in case); pellix::kNotFound when none has it. With
  // a read cache the answer is kept until the database reports a change.
  [[nodiscard]] pellix::Result<std::string> GetSharedDriveIDByName(const pellix::Context& ctx,
                                                                   const std::string& name) const;
  [[nodiscard]] pellix::Result<bool> IsSharedDriveNFSIsolated(const pellix::Context& ctx, const std::string& name) const;
  // A snapshot of a personal or shared drive; pellix::kNotFound when there is none.
  [[nodiscard]] pellix::Result<Snapshot> GetSnapshot(const pellix::Context& ctx, std::string_view id) const;
  // The users that can see the drive: a personal drive's owner; for shared and USB
  // drives the members, the managers and the members of groups with a role, each once.
  [[nodiscard]] pellix::Result<std::vector<std::string>> ListDriveUserIDs(const pellix::Context& ctx,
                                                                          std::string_view drive_id) const;
  // The kind and id of the drive an absolute path on disk lies in. With a read cache the
  // drive of a drive folder is kept (up to kKeptDrivesOfPaths folders) until the
  // database reports a change; a folder that no drive holds is never kept.
  [[nodiscard]] pellix::Result<DriveOfPath> GetDriveIDByFilePath(const pellix::Context& ctx, std::string_view path) const;
  // The absolute path of a file in the drive's data or trash root; the in-drive path is
  // cleaned as rooted, so it never leaves the root.
  [[nodiscard]] pellix::Result<std::string> GetDriveDataFileFullPath(const pellix::Context& ctx, std::string_view drive_id,
                                                                     std::string_view path) const;
  [[nodiscard]] pellix::Result<std::string> GetDriveTrashFileFullPath(const pellix::Context& ctx,
                                                                      std::string_view drive_id,
                                                                      std::string_view path) const;

  // The permission decision (CheckUserPermissions) with this facade's group lookup.
  [[nodiscard]] pellix::Result<bool> CheckUserPermission(const pellix::Context& ctx, const std::string& user_id,
                                                         const std::string& drive_id, bool console_owner,
                                                         std::span<const model::Permission> permissions) const;
  [[nodiscard]] pellix::Result<bool> CheckUserRBACPermission(const pellix::Context& ctx, const std::string& user_id,
                                                             const std::string& drive_id, bool console_owner,
                                                             std::span<const model::Permission> permissions) const;

 private:
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<const GroupLookup> groups_;
  std::shared_ptr<pellix::database::ReadCache> reads_;
  // Single drives read through `reads_`, kept while nothing changed in the database.
  struct Kept;
  std::shared_ptr<Kept> kept_;
  // The drives of drive folders, read over `db_` beside `reads_` (never "no drive"); with `reads_` only.
  std::shared_ptr<pellix::database::ReadCache> paths_;

 public:
  static constexpr std::size_t kKeptDrivesOfPaths = 1024;
};

}  // namespace tavix::drives
