// The daemon's one view of its drives: the drive record and the lookups over shared,
// USB and personal drives. Stateless apart from the database handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/drives/drive_query.h"
#include "internal/drives/permission.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::drives {

inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeUSB = "usb";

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

  std::string StoragePoolID() const { return type == kDriveTypeUSB ? "" : volume_uuid; }
  bool IsSharedDrive() const { return type == kDriveTypeShared; }
  bool IsPersonalDrive() const { return type == kDriveTypePersonal; }
  bool SupportTrash() const { return type != kDriveTypeUSB; }
  const std::string& DirName() const { return on_disk_name.empty() ? name : on_disk_name; }
};

[[nodiscard]] Drive ToDrive(const DriveQueryResult& row);

struct GetDriveOptions {
  bool active_only = false;
};

class Drives {
 public:
  Drives(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const GroupLookup> groups);

  // A missing (or, with active_only, inactive) drive is kDriveNotFound.
  [[nodiscard]] pellix::Result<Drive> GetDrive(const pellix::Context& ctx, const std::string& id,
                                               GetDriveOptions options = {}) const;
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListDrives(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListDrivesByIDs(const pellix::Context& ctx,
                                                                   const std::vector<std::string>& ids) const;
  // Every drive the user can see, inactive ones included.
  [[nodiscard]] pellix::Result<std::vector<Drive>> ListUserDrives(const pellix::Context& ctx,
                                                                  const std::string& user_id) const;
  // The id of the user's personal drive; pellix::kNotFound for an unknown user or one without.
  [[nodiscard]] pellix::Result<std::string> GetUserDriveID(const pellix::Context& ctx, const std::string& user_id) const;
  [[nodiscard]] pellix::Result<std::string> GetSharedDriveIDByName(const pellix::Context& ctx,
                                                                   const std::string& name) const;
  [[nodiscard]] pellix::Result<bool> IsSharedDriveNFSIsolated(const pellix::Context& ctx, const std::string& name) const;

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
};

}  // namespace tavix::drives
