// Drive paths to the drive and snapshot ids the mode lists hold.
#include "internal/drivepath/drivepath.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {

pellix::Result<Entity> NewEntity(pellix::database::Service& db, const drivepath::PathHelper& helper) {
  const auto ctx = pellix::Context::Background();
  auto parsed = tvpath::ParseServicePath(helper.DriveFullPath());
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse service path"));
  Entity e;
  e.storage_pool_id = parsed->first.StoragePoolID();
  auto profile_of = [&](std::string_view username) -> pellix::Result<Uuid> {
    auto id = utils::GetStorageProfileIDByUsername(ctx, db, username);
    if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "get storage profile id"));
    return *id;
  };
  auto snapshot_of = [&]() -> pellix::Result<Uuid> { return tvorm::ParseUuid(helper.SnapshotID()); };
  if (helper.IsMyDrive()) {
    e.type = EntityType::kPersonalDrive;
    PX_ASSIGN_OR_RETURN(e.drive_id, profile_of(helper.Username()));
  } else if (helper.IsSharedDrive()) {
    e.type = EntityType::kSharedDrive;
    PX_ASSIGN_OR_RETURN(e.drive_id, utils::GetSharedDriveIDByName(ctx, db, helper.SharedDriveName()));
  } else if (helper.IsSystemTrash()) {
    e.type = EntityType::kPersonalDrive;
    PX_ASSIGN_OR_RETURN(e.drive_id,
                        utils::GetStorageProfileIDByProfileName(ctx, db, helper.SystemTrashName(), e.storage_pool_id));
  } else if (helper.IsMyDriveSnapshot()) {
    e.type = EntityType::kPersonalDriveSnapshot;
    PX_ASSIGN_OR_RETURN(e.drive_id, profile_of(helper.Username()));
    PX_ASSIGN_OR_RETURN(e.snapshot_id, snapshot_of());
  } else if (helper.IsSharedDriveSnapshot()) {
    e.type = EntityType::kSharedDriveSnapshot;
    PX_ASSIGN_OR_RETURN(e.drive_id, utils::GetSharedDriveIDByName(ctx, db, helper.SharedDriveName()));
    PX_ASSIGN_OR_RETURN(e.snapshot_id, snapshot_of());
  } else {
    return pellix::Fail(kErrInvalidDrive);
  }
  return e;
}

pellix::Result<Entity> GetEntityByPath(pellix::database::Service& db, const std::string& path) {
  std::string live = path;
  std::optional<Uuid> snapshot_id;
  if (drivepath::IsSnapshot(drivepath::FullPathToFilePath(path))) {
    auto split = snapshot::path::SnapshotDrivePathToDrivePathAndID(path);
    if (!split) return pellix::Fail(pellix::Wrap(std::move(split).error(), "to drive path and snp id"));
    live = split->drive_path;
    snapshot_id = split->snapshot_id;
  }
  auto helper = drivepath::NewPathHelperFromFullPath(live);
  if (!helper) return pellix::Fail(pellix::Wrap(std::move(helper).error(), "new path helper"));
  if (snapshot_id) {
    const std::string id = tvorm::ToString(*snapshot_id);
    if (helper->IsMyDrive()) {
      PX_ASSIGN_OR_RETURN(*helper, drivepath::NewPathHelperFromMyDriveSnapshot(helper->Username(), id, ""));
    } else if (helper->IsSharedDrive()) {
      PX_ASSIGN_OR_RETURN(*helper, drivepath::NewPathHelperFromSharedDriveSnapshot(helper->SharedDriveName(), id, ""));
    }
  }
  return NewEntity(db, *helper);
}

}  // namespace tavix::encryption::migration::mode
