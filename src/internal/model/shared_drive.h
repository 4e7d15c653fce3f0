// Shared drives (USB drives managed as drives are rows with type "usb"), the role
// grants on them, members and groups for answers, drive file-system properties, and
// the drive detail renderings of shared and personal drives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/group.h"
#include "internal/model/remote_backup.h"
#include "internal/model/snapshot.h"
#include "internal/model/user.h"
#include "internal/model/worm.h"

namespace tavix::model {

inline constexpr std::string_view kSharedDriveActive = "active";
inline constexpr std::string_view kSharedDriveDeactivated = "deactivated";

// Encryption states as the engine records them.
inline constexpr std::string_view kEncryptionUnknown = "unknown";
inline constexpr std::string_view kEncryptionEncrypting = "encrypting";
inline constexpr std::string_view kEncryptionEncrypted = "encrypted";
inline constexpr std::string_view kEncryptionDecrypting = "decrypting";
inline constexpr std::string_view kEncryptionUnencrypted = "unencrypted";

// The details of a USB drive (the usb column).
struct DriveUSBInfo {
  std::string serial;
  std::string volume_uuid;
  std::string fs_type;
  std::uint64_t size = 0;
  std::string rw_status;
  bool operator==(const DriveUSBInfo&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveUSBInfo& x);
DriveUSBInfo tag_invoke(const boost::json::value_to_tag<DriveUSBInfo>&, const boost::json::value& v);

// A user's role on a drive, as answers carry it.
struct Member {
  User user;
  std::string role;
  [[nodiscard]] boost::json::object Object() const;
};

struct SharedDriveGroup {
  Uuid id{};
  std::string role;
  bool operator==(const SharedDriveGroup&) const = default;
};

struct SharedDrive : Basic {
  std::int32_t quota = 0;  // gigabytes of 10^9 bytes; negative: no limit
  std::string storage_pool_id;
  std::string type = std::string(kDriveTypeShared);
  std::string name;
  std::string on_disk_name;
  std::string status = std::string(kSharedDriveActive);
  Time deactivated_at = kZeroTime;
  std::optional<DriveUSBInfo> usb;
  bool deduplication_ever_enabled = false;
  bool nfs_isolated = false;
  bool samba_recycle_enabled = false;
  std::optional<Time> rbac_projected_at;
  std::string acl_type = "rbac";
  std::optional<WormDriveConfig> worm;

  // Not stored: filled for answers.
  std::optional<std::int64_t> usage;
  std::optional<std::vector<Member>> members;
  std::optional<std::vector<SharedDriveGroup>> groups;
  std::string samba_recycle_status;
  SnapshotSummary snapshot_summary;
  RemoteBackupTasks remote_backup_tasks;
  std::string encryption_status;
  bool encryption_migrating = false;

  // The folder name on the pool.
  [[nodiscard]] const std::string& DirName() const { return on_disk_name.empty() ? name : on_disk_name; }
  [[nodiscard]] bool IsActive() const { return status == kSharedDriveActive; }
  [[nodiscard]] bool IsDeactivated() const { return status == kSharedDriveDeactivated; }
  [[nodiscard]] bool IsNFSIsolated() const { return nfs_isolated; }
  // Loads the users' and the groups' role grants.
  [[nodiscard]] pellix::Status FillMembers(db::Querier& q);
  [[nodiscard]] pellix::Status FillGroups(db::Querier& q);
  // "encryption" or "none"; "missing encryption info" while the status is not filled.
  [[nodiscard]] pellix::Result<std::string> GetSecurity() const;
  // The plain JSON form that records embedding a drive write (backup tasks in their full
  // object).
  [[nodiscard]] pellix::Result<boost::json::object> ToJson() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};
const tvorm::Table<SharedDrive>& SharedDriveTable();

struct SharedDrivesUsersRoles : Timestamps {
  Uuid shared_drive_id{};
  Uuid user_id{};
  Uuid role_id{};
  bool operator==(const SharedDrivesUsersRoles&) const = default;
};
const tvorm::Table<SharedDrivesUsersRoles>& SharedDrivesUsersRolesTable();

// A personal drive: a row of a join of policies and users.
struct PersonalDrive {
  Policy storage_profile;
  User user;
  std::int64_t usage = 0;
  SnapshotSummary snapshot_summary;
  RemoteBackupTasks remote_backup_tasks;
  std::string encryption_status;
  bool encryption_migrating = false;
  [[nodiscard]] pellix::Result<boost::json::object> ToDetailMap() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};
// Reads PersonalDrive rows from a query whose columns are storage_profile_<column>,
// user_<column> and usage.
[[nodiscard]] pellix::Result<std::vector<PersonalDrive>> ScanPersonalDrives(const db::Rows& rows);

// File-system properties of a drive; each text is empty when not given.
struct DriveProp {
  std::string data_sync;          // "standard", "disabled"
  std::string record_size;        // "512" ... "16M" ("612K" for 512-KiB records)
  std::string compression_level;  // "disabled", "default", "high"
  std::string deduplication;      // "off", "on"

  [[nodiscard]] bool IsZero() const;
  // One line per bad field, in field order.
  [[nodiscard]] pellix::Status Validate() const;
  bool operator==(const DriveProp&) const = default;
};
// The configuration service's property values (its sync, recordsize, compression and
// dedup enumerations); 0 is unspecified and not sent.
struct DrivePropValues {
  int sync = 0;
  int recordsize = 0;
  int compression = 0;
  int dedup = 0;
  bool operator==(const DrivePropValues&) const = default;
};
// Absent for a zero DriveProp, so no properties are sent.
[[nodiscard]] std::optional<DrivePropValues> DrivePropToPB(const DriveProp& p);
[[nodiscard]] DriveProp NewDrivePropFromPB(const DrivePropValues& v);
// The field-mask paths of the four properties.
[[nodiscard]] std::vector<std::string> DrivePropFields();
[[nodiscard]] DriveProp DefaultPersonalDriveProp();
[[nodiscard]] DriveProp DefaultSharedDriveProp();

}  // namespace tavix::model

namespace tavix::tvorm {
template <>
struct Codec<model::DriveUSBInfo> {
  static db::Param Encode(const model::DriveUSBInfo& v);
  static pellix::Status Decode(const db::Field& f, model::DriveUSBInfo& v);
};
}  // namespace tavix::tvorm
