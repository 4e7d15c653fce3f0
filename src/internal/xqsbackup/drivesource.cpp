/*
 * Adapts the daemon's drive facade to the DriveSource interface: a lookup copies the drive's
 * fields and data path into a DriveRecord, the lock test hands the drive's path to a callback, and
 * upload rights are asked of the facade. Lookups by id go through one private Read, which turns
 * the facade's not-found error into pellix::kNotFound and passes other errors on. The factory at
 * the end is the way in and yields null for a null facade.
 */
#include <utility>

#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/model/basic.h"
#include "internal/tvpath/drivepath.h"
#include "internal/xqsbackup/resolver.h"

namespace tavix::xqsbackup {

namespace {

class FacadeSource final : public DriveSource {
 public:
  FacadeSource(std::shared_ptr<const drives::Drives> drives, DriveLockCheck lock_check)
      : drives_(std::move(drives)), lock_check_(std::move(lock_check)) {}

  pellix::Result<DriveRecord> GetDrive(const pellix::Context& ctx, const std::string& id,
                                       bool with_encryption_status) override {
    auto drive = Read(ctx, id, with_encryption_status);
    if (!drive) return pellix::Fail(drive.error());
    DriveRecord r;
    r.id = drive->id;
    r.type = drive->type;
    r.name = drive->name;
    r.owner_id = drive->owner_id;
    r.nfs_isolated = drive->nfs_isolated;
    r.encryption_status = drive->encryption_status;
    // A drive without a path still comes back as a success, with data_root left at its initial
    // value.
    if (auto path = drive->DrivePath()) r.data_root = path->GetDataPath("/").String();
    return r;
  }

  pellix::Result<bool> IsDriveLocked(const pellix::Context& ctx, const DriveRecord& record) override {
    if (!lock_check_) return pellix::Failf("no drive lock check");
    // The callback takes a DrivePath, which GetDrive does not put in the record, so the drive is
    // read again by id; one deleted in between fails here as not found.
    auto drive = Read(ctx, record.id, false);
    if (!drive) return pellix::Fail(drive.error());
    auto path = drive->DrivePath();
    if (!path) return pellix::Failf("drive {} has no path", record.id);
    return lock_check_(*path);
  }

  pellix::Result<bool> CanUpload(const pellix::Context& ctx, const std::string& user_id, const std::string& drive_id,
                                 bool console_owner) override {
    const model::Permission upload[] = {model::kPermissionUploadFiles};
    return drives_->CheckUserPermission(ctx, user_id, drive_id, console_owner, upload);
  }

 private:
  pellix::Result<drives::Drive> Read(const pellix::Context& ctx, const std::string& id, bool with_encryption_status) {
    auto drive = drives_->GetDrive(ctx, id, {.encryption_status = with_encryption_status});
    if (!drive && pellix::Is(drive.error(), drives::kDriveNotFound)) {
      return pellix::Fail(pellix::Wrap(drive.error(), pellix::kNotFound, ""));
    }
    return drive;
  }

  std::shared_ptr<const drives::Drives> drives_;
  DriveLockCheck lock_check_;
};

}  // namespace

std::shared_ptr<DriveSource> NewDrivesFacadeSource(std::shared_ptr<const drives::Drives> drives,
                                                   DriveLockCheck lock_check) {
  // The methods use drives_ without a check, so no source may exist without it. An empty
  // lock_check is accepted and fails only in IsDriveLocked.
  if (!drives) return nullptr;
  return std::make_shared<FacadeSource>(std::move(drives), std::move(lock_check));
}

}  // namespace tavix::xqsbackup
