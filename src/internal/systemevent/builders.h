// The builders of legacy events: every legacy event of the daemon is made here, so the
// alarm bridge and the older system log read one vocabulary. Each builder names its
// parameters, fills them from the daemon's records with fixed texts, and returns a new
// event with a zero time (scheduled snapshots carry the snapshot's time). A parameter a
// builder does not set is absent from the event's map. Builders are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/drivepath/drivepath.h"
#include "internal/model/file_sharing.h"
#include "internal/model/group.h"
#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/model/sys_event.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "pkg/storage/records.h"

namespace tavix::systemevent {

namespace storage = ::tavix::pkg::storage;
using Param = model::SysEventDataParam;

// Parameter types the builders write.
inline constexpr std::string_view kTextPersonalDrive = "personalDrive";
inline constexpr std::string_view kTextSystemTrash = "systemTrash";
inline constexpr std::string_view kTextSharedDrive = "sharedDrive";
inline constexpr std::string_view kTextM365Task = "m365Task";
inline constexpr std::string_view kTextNFSClient = "nfsClient";
inline constexpr std::string_view kTextPlain = "plain";

inline constexpr std::string_view kHostAdmin = "Host Admin";
// Where to act on a storage event.
inline constexpr std::string_view kControlPlaneStorage = "Control Plane / Storage";

// A named parameter; nullopt leaves the name out of the event.
using NamedParam = std::pair<std::string_view, std::optional<Param>>;

// The event of `type` with every present parameter under its name; the map is empty
// but present when none is.
[[nodiscard]] model::SysEvent NewSysEvent(std::string type, std::initializer_list<NamedParam> params);

// The event's parameters as the JSON object older handlers read.
[[nodiscard]] boost::json::object DataObject(const model::SysEvent& e);

// A console user as events name it: id and display name (first and last name).
struct ConsoleUser {
  model::Uuid id{};
  std::string name;
  ConsoleUser() = default;
  ConsoleUser(model::Uuid i, std::string n) : id(i), name(std::move(n)) {}
  ConsoleUser(const model::TavosUser& u) : id(u.id), name(u.Name()) {}  // NOLINT: implicit on purpose
  ConsoleUser(const model::User& u) : id(u.id), name(u.Name()) {}       // NOLINT: implicit on purpose
};

// Recurring parameter forms.
[[nodiscard]] Param TextParam(std::string text);
[[nodiscard]] Param IDTextParam(std::string id, std::string text, std::string type = {});
[[nodiscard]] Param UserParam(const ConsoleUser& u);
[[nodiscard]] Param LimitParam(std::int64_t limit_gb);
// "an" before a lower-case vowel, "a" before anything else, "" for "".
[[nodiscard]] std::string Article(std::string_view text);
// The first byte upper-cased.
[[nodiscard]] std::string CapitalisedRole(std::string_view role);
// Items joined by ", " and ", and " (", and " alone between two), with the separators
// as "plain" entries between the items.
[[nodiscard]] Param SeriesList(std::span<const model::SysEventDataTextID> items);
// Disks: "A", "A and B" (untyped separator), three or more as a series list.
[[nodiscard]] Param DiskList(std::span<const storage::DiskName> disks);
// "personalDrive", "systemTrash" or "sharedDrive" by where the path points, else "".
[[nodiscard]] std::string GetTextIDType(const drivepath::PathHelper& path);

// Users and personal drives.
[[nodiscard]] model::SysEvent GenAdminSysEvent(std::string type, std::optional<std::int64_t> limit_gb,
                                               const ConsoleUser& user);
[[nodiscard]] model::SysEvent GenUserSysEvent(std::string type, std::optional<std::int64_t> limit_gb,
                                              const ConsoleUser& actor, const ConsoleUser& subject);
[[nodiscard]] model::SysEvent GenMyDriveSysEvent(std::string type, std::int64_t limit_gb, const ConsoleUser& actor,
                                                 const ConsoleUser& owner);
[[nodiscard]] model::SysEvent GenMyDriveLimitChangedSysEvent(std::int64_t old_gb, std::int64_t new_gb,
                                                             const ConsoleUser& actor, const ConsoleUser& owner);
// `owner_id` is the drive owner's id, `profile_name` the name of the drive's profile.
[[nodiscard]] model::SysEvent GenPersonalDriveTransferredSysEvent(const ConsoleUser& actor, const model::Uuid& owner_id,
                                                                  std::string profile_name);

// Shared drives, retention drives and permissions.
[[nodiscard]] model::SysEvent GenSharedDriveSysEvent(std::string type, std::int64_t limit_gb, const ConsoleUser& actor,
                                                     const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedDriveRenamedSysEvent(std::string old_name, std::string new_name,
                                                            const ConsoleUser& actor, const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedDriveLimitChangedSysEvent(std::int64_t old_gb, std::int64_t new_gb,
                                                                 const ConsoleUser& actor,
                                                                 const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedWormDriveAddedSysEvent(std::string mode, std::int64_t limit_gb,
                                                              const ConsoleUser& actor, const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedWormDriveDeletedSysEvent(std::string mode, const ConsoleUser& actor,
                                                                const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedWormDriveDuplicatedSysEvent(std::string mode, std::int64_t limit_gb,
                                                                   std::string source_id, std::string source_name,
                                                                   const ConsoleUser& actor,
                                                                   const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenWormSettingsResetSysEvent(const model::SharedDrive& drive);
[[nodiscard]] model::SysEvent GenSharedDrivePermSysEvent(const model::UserSharedDrive& entry, std::string type,
                                                         const ConsoleUser& actor, const ConsoleUser& subject);
[[nodiscard]] model::SysEvent GenSharedDriveUserGroupPermissionSysEvent(std::string type, std::string role,
                                                                        const ConsoleUser& actor,
                                                                        const model::SharedDrive& drive,
                                                                        const model::Group& group);

// Snapshots: the first of `snapshots` is the one meant (none: zero time, no name).
// `file_system_type` is the pools' stack ("ZFS" or another).
[[nodiscard]] model::SysEvent GenPersonalDriveSnapshotSysEvent(std::string type,
                                                               std::span<const model::Snapshot> snapshots,
                                                               const ConsoleUser& actor, const ConsoleUser& owner);
[[nodiscard]] model::SysEvent GenSharedDriveSnapshotSysEvent(std::string type, std::span<const model::Snapshot> snapshots,
                                                             const ConsoleUser& actor, const model::SharedDrive& drive,
                                                             std::string_view file_system_type);

// Remote backup.
[[nodiscard]] model::SysEvent GenRemoteBackupTaskSysEvent(std::string type, const ConsoleUser& actor,
                                                          const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskRunSysEvent(std::string type, const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskRunDrivesLockedSysEvent(std::string type,
                                                                         const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(
    const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(
    const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskDstDirRenameFailedSysEvent(const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskDstDirConflictDetectedSysEvent(const model::RemoteBackupTask& task);
[[nodiscard]] model::SysEvent GenRemoteBackupTaskDstDirRenameSkippedSysEvent(const model::RemoteBackupTask& task);

// Encryption and Microsoft 365 tasks.
struct EncryptionDrive {
  std::string id;
  std::string name;
  std::string text_type;  // GetTextIDType of the drive's path
};
struct M365TaskInfo {
  std::string id;
  std::string name;
};
[[nodiscard]] model::SysEvent GenDriveEncryptionSysEvent(std::string type, std::span<const EncryptionDrive> drives,
                                                         const ConsoleUser& actor);
[[nodiscard]] model::SysEvent GenDriveEncryptionFileNameErrorSysEvent(std::string type, std::int64_t number,
                                                                      const ConsoleUser& actor,
                                                                      const EncryptionDrive& drive);
[[nodiscard]] model::SysEvent GenDriveEncryptionNotEnoughSpaceErrorSysEvent(std::string type, std::string size,
                                                                            const ConsoleUser& actor,
                                                                            const EncryptionDrive& drive);
[[nodiscard]] model::SysEvent GenEncryptionAdminSysEvent(std::string type, const ConsoleUser& actor,
                                                         const storage::Pool& pool);
[[nodiscard]] model::SysEvent GenEncryptionVerifyPermissionActionSysEvent(std::string type, const storage::Pool& pool);
[[nodiscard]] model::SysEvent GenM365TaskEncryptionSysEvent(std::string type, std::span<const M365TaskInfo> tasks,
                                                            const ConsoleUser& actor);
[[nodiscard]] model::SysEvent GenM365TaskEncryptionOtherErrorSysEvent(std::string type, std::string task_id,
                                                                      std::string task_name, const ConsoleUser& actor);

// NFS, storage and share links. Inputs that leave nothing to report give an empty
// event (empty type, no parameters).
[[nodiscard]] model::SysEvent GenNFSResolveHostnameFailedSysEvent(std::span<const std::string> hostnames);
[[nodiscard]] model::SysEvent GenPoolActionSysEvent(std::string type, std::string pool_id, std::int64_t pool_number,
                                                    std::span<const storage::DiskName> disks);
[[nodiscard]] model::SysEvent GenCacheActionSysEvent(std::string type, std::string pool_id, std::int64_t pool_number,
                                                     std::string_view mode, bool with_action);
[[nodiscard]] model::SysEvent GenCacheActionSysEventForZFS(std::string type, std::span<const std::string> pool_ids,
                                                           std::span<const std::int64_t> pool_numbers, bool with_action);
[[nodiscard]] model::SysEvent GenGlobalHotSpareSectorFormatNotSupportedSysEvent(const storage::DiskName& spare,
                                                                                std::string sector_format,
                                                                                std::span<const storage::DiskName> disks);
// `link` with its shared drive or creating user loaded; `limit` is the attempt limit
// of a link removed after too many failed attempts.
[[nodiscard]] model::SysEvent GenSharedLinkAuthAttemptSysEvent(const model::FileSharing* link, std::string address,
                                                               bool accessed, std::optional<std::int64_t> limit);

// A USB drive mounted, ejected, removed or not recognised; without a drive id the
// event has no parameters.
[[nodiscard]] model::SysEvent GenUSBDriveSysEvent(std::string type, std::string drive_id, std::string drive_name);
// Shared-link sharing switched on or off by `user`.
[[nodiscard]] model::SysEvent GenFileSharingSwitchSysEvent(bool enabled, const ConsoleUser& user);

}  // namespace tavix::systemevent
