// Whether a drive of this console (or of a peer console) can take part in a remote
// backup: the destination drive exists, is active, mounted, unlocked and owned by the
// right user; write-once (WORM) drives are not overwritten by mirroring backups; source
// and destination drives in NFS-isolated mode are recognised. Also the repair walk that
// gives the folders below a local backup destination their expected group.
//
// The drive lookup, the encryption lock check, the WORM settings of this console's
// drives and the peer-console drive-state request are the small interfaces below;
// NewDriveChecker puts them together as the task manager's DestinationDriveChecker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/drivestate.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::drives {
class Drives;
}
namespace tavix::worm {
class Store;
}

namespace tavix::remotebackup {

// A personal drive of another user.
inline constexpr pellix::Sentinel kErrAccessDenied{"access denied", pellix::Kind::kPermission};

// The fields of a drive record the checks read, and where its data lives.
struct BackupDrive {
  std::string id;
  std::string type;      // "usb", "personal" or "shared"
  std::string status;    // "active"; USB drives also "ejected" and "ejecting"
  std::string owner_id;  // personal drives: the owner's user id as text
  std::string data_dir;  // the absolute data directory of the drive on its pool
};

class BackupDriveLookup {
 public:
  virtual ~BackupDriveLookup() = default;
  // The drive with that id; an error that is pellix::kNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<BackupDrive> GetDrive(const pellix::Context& ctx, const std::string& id) = 0;
};

class DriveLockCheck {
 public:
  virtual ~DriveLockCheck() = default;
  // Whether the drive that holds the path is encrypted and locked.
  [[nodiscard]] virtual pellix::Result<bool> IsLocked(const std::string& path) = 0;
};

class WormConfigLookup {
 public:
  virtual ~WormConfigLookup() = default;
  // The WORM mode of each of the drives that has a WORM configuration.
  [[nodiscard]] virtual pellix::Result<std::map<std::string, std::string>> WormInfoByDriveID(
      const pellix::Context& ctx, const std::vector<std::string>& drive_ids) = 0;
};

// The drive and its data directory when a backup can write into it: kErrDstNotFound
// (missing drive or data directory), kErrDstDriveEjected, kErrDstDriveDeactivated or
// kErrDstDriveLocked; other failures as "failed to get drive: ...", "check drive path:
// ..." or "check drive encryption lock: ...".
[[nodiscard]] pellix::Result<std::pair<BackupDrive, std::string>> ValidateDriveForBackup(const pellix::Context& ctx,
                                                                                         BackupDriveLookup& drives,
                                                                                         DriveLockCheck& locks,
                                                                                         const std::string& drive_id);

// ValidateDriveForBackup for the drive of a destination folder (an empty drive id passes),
// and kErrAccessDenied for a personal drive of another user.
[[nodiscard]] pellix::Status ValidateDestinationDriveStatus(const pellix::Context& ctx, BackupDriveLookup& drives,
                                                            DriveLockCheck& locks, std::string_view destination_dir,
                                                            const model::Uuid& user_id);

// kErrWormOverwriteNotAllowed when a backup that does not keep the destination's data
// would write into a WORM drive of this console.
[[nodiscard]] pellix::Status ValidateLocalWormDestination(const pellix::Context& ctx, WormConfigLookup& worm,
                                                          std::string_view destination_dir, bool keep_destination_data);

// The same for a drive of a peer console; a peer that cannot be asked is logged and
// passes.
[[nodiscard]] pellix::Status ValidateRemoteWormDestination(const pellix::Context& ctx, DriveStateProber& prober,
                                                           std::string_view device_id, std::string_view sso_id,
                                                           std::string_view drive_name, bool keep_destination_data,
                                                           const pellix::logger::LoggerPtr& log);

// Whether a source folder lies in a shared drive ("shared/<name>/...") in NFS-isolated
// mode; the first such folder answers.
[[nodiscard]] pellix::Result<bool> IsSourceDirsNFSIsolated(const pellix::Context& ctx, pellix::database::Service& db,
                                                           const std::vector<std::string>& source_dirs);
// Whether the destination drive of a task of type "rsync" or "local" is a shared drive
// in NFS-isolated mode (false for every other type).
[[nodiscard]] pellix::Result<bool> IsDestinationDirNFSIsolated(const pellix::Context& ctx, pellix::database::Service& db,
                                                               std::string_view destination_dir, std::string_view remote_type);

// Gives every folder below root (root included) the group gid; files and links are left
// alone and links are not followed (the walk goes by descriptors and changes each folder by
// its name in its opened parent). Goes on past failed changes and returns the number of
// folders changed with all failures joined; cancellation, or a folder replaced while
// walking, stops the walk. A root that does not exist, or is a link, changes nothing and is
// no failure.
[[nodiscard]] std::pair<std::int64_t, std::optional<pellix::Error>> RepairGidOrphanedDirs(const pellix::Context& ctx,
                                                                                          const std::string& root,
                                                                                          std::uint32_t gid);

// The neighbours of this console as the checks' interfaces.
[[nodiscard]] std::shared_ptr<BackupDriveLookup> DrivesLookup(std::shared_ptr<const drives::Drives> drives);
[[nodiscard]] std::shared_ptr<DriveLockCheck> EncryptionLockCheck();
[[nodiscard]] std::shared_ptr<WormConfigLookup> WormStoreLookup(std::shared_ptr<worm::Store> store);

// Required: prober, lookup_sso_id (Check, when the prober is made).
struct PeerWormProberOptions {
  std::shared_ptr<DriveStateProber> prober;  // the peer-console drive-state request
  // The user's single-sign-on id from the identity service.
  std::function<pellix::Result<std::string>(const pellix::Context&, const model::Uuid&)> lookup_sso_id;
  pellix::logger::LoggerPtr log;  // null: discarded

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::PeerWormProberOptions", {PX_MEMBER(prober), PX_MEMBER(lookup_sso_id)});
  }
};
// The task manager's peer-console WORM check over the drive-state request.
[[nodiscard]] std::shared_ptr<PeerWormProber> NewPeerWormProber(PeerWormProberOptions options);

// Required: drives, locks, worm (Check, when the checker is made).
struct DriveCheckerOptions {
  std::shared_ptr<BackupDriveLookup> drives;
  std::shared_ptr<DriveLockCheck> locks;
  std::shared_ptr<WormConfigLookup> worm;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::DriveCheckerOptions", {PX_MEMBER(drives), PX_MEMBER(locks), PX_MEMBER(worm)});
  }
};
// The task manager's destination checks over these collaborators.
[[nodiscard]] std::shared_ptr<DestinationDriveChecker> NewDriveChecker(DriveCheckerOptions options);

}  // namespace tavix::remotebackup
