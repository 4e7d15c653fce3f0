#include "internal/drives/drives.h"

#include <utility>

#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

std::vector<Drive> ToDrives(const std::vector<DriveQueryResult>& rows) {
  std::vector<Drive> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToDrive(r));
  return out;
}

pellix::Error NotFound(std::string text) { return pellix::Error(pellix::kNotFound, std::move(text)); }

}  // namespace

Drive ToDrive(const DriveQueryResult& row) {
  Drive d{.id = row.id,
          .type = row.type,
          .name = row.name,
          .on_disk_name = row.on_disk_name,
          .owner_id = row.owner_id,
          .status = row.status,
          .nfs_isolated = row.nfs_isolated,
          .acl_type = row.acl_type,
          .samba_recycle_enabled = row.samba_recycle_enabled};
  if (row.type == kDriveTypeUSB) {
    d.volume_uuid = row.usb ? row.usb->volume_uuid : "";
    d.file_owner_not_supported = row.usb && (row.usb->fs_type == "exfat" || row.usb->fs_type == "vfat");
  } else {
    d.volume_uuid = row.storage_pool_id;
  }
  return d;
}

Drives::Drives(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const GroupLookup> groups)
    : db_(std::move(db)), groups_(groups ? std::move(groups) : NoGroups()) {}

pellix::Result<Drive> Drives::GetDrive(const pellix::Context& ctx, const std::string& id, GetDriveOptions options) const {
  DriveQuery q(*db_);
  q.SetDriveIDs({id});
  if (options.active_only) q.SetActiveOnly();
  PX_ASSIGN_OR_RETURN(auto row, q.Get(ctx));
  return ToDrive(row);
}

pellix::Result<std::vector<Drive>> Drives::ListDrives(const pellix::Context& ctx) const {
  DriveQuery q(*db_);
  PX_ASSIGN_OR_RETURN(auto rows, q.Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::vector<Drive>> Drives::ListDrivesByIDs(const pellix::Context& ctx,
                                                           const std::vector<std::string>& ids) const {
  DriveQuery q(*db_);
  PX_ASSIGN_OR_RETURN(auto rows, q.SetDriveIDs(ids).Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::vector<Drive>> Drives::ListUserDrives(const pellix::Context& ctx, const std::string& user_id) const {
  auto user = tvorm::ParseUuid(user_id);
  if (!user || *user == tvorm::kNilUuid) return std::vector<Drive>{};  // the empty user sees no drive
  auto groups = groups_->GetGroupIDsByUserID(ctx, *user);
  if (!groups) return pellix::Fail(pellix::Wrap(std::move(groups).error(), "get group ids by user id failed"));
  DriveQuery q(*db_);
  PX_ASSIGN_OR_RETURN(auto rows, q.SetUserAndGroups(user_id, *groups).Find(ctx));
  return ToDrives(rows);
}

pellix::Result<std::string> Drives::GetUserDriveID(const pellix::Context& ctx, const std::string& user_id) const {
  auto user = tvorm::ParseUuid(user_id);
  if (!user) return pellix::Fail(NotFound(fmt::format("user {:?} not found", user_id)));
  PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx, "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid",
                                              tvorm::ToString(*user)));
  if (!row || (*row)[0].IsNull()) return pellix::Fail(NotFound(fmt::format("drive of user {} not found", user_id)));
  return std::string((*row)[0].Text());
}

pellix::Result<std::string> Drives::GetSharedDriveIDByName(const pellix::Context& ctx, const std::string& name) const {
  PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx, "SELECT id::text FROM shared_drives WHERE name = $1 LIMIT 1", name));
  if (!row) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  return std::string((*row)[0].Text());
}

pellix::Result<bool> Drives::IsSharedDriveNFSIsolated(const pellix::Context& ctx, const std::string& name) const {
  PX_ASSIGN_OR_RETURN(auto row,
                      db_->QueryRow(ctx, "SELECT nfs_isolated FROM shared_drives WHERE name = $1 LIMIT 1", name));
  if (!row) return pellix::Fail(NotFound(fmt::format("shared drive {:?} not found", name)));
  return (*row)[0].Text() == "t";
}

pellix::Result<bool> Drives::CheckUserPermission(const pellix::Context& ctx, const std::string& user_id,
                                                 const std::string& drive_id, bool console_owner,
                                                 std::span<const model::Permission> permissions) const {
  return CheckUserPermissions(ctx, *db_, *groups_,
                              {.user_id = user_id, .drive_id = drive_id, .console_owner = console_owner,
                               .fold_acl = true, .permissions = permissions});
}

pellix::Result<bool> Drives::CheckUserRBACPermission(const pellix::Context& ctx, const std::string& user_id,
                                                     const std::string& drive_id, bool console_owner,
                                                     std::span<const model::Permission> permissions) const {
  return CheckUserPermissions(ctx, *db_, *groups_,
                              {.user_id = user_id, .drive_id = drive_id, .console_owner = console_owner,
                               .fold_acl = false, .permissions = permissions});
}

}  // namespace tavix::drives
