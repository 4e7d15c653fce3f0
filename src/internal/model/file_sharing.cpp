#include "internal/model/file_sharing.h"

#include "pkg/tvorm/orm.h"

namespace tavix::model {

using tvorm::Col;
using tvorm::kDbDefault;
using tvorm::kNoUpdate;
using tvorm::kPrimaryKey;

pellix::Status FileSharing::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

void FileSharing::BeforeSave() { updated_at = tvorm::Now(); }

std::string FileSharing::DriveID() const {
  if (shared_drive_id) return tvorm::ToString(*shared_drive_id);
  if (storage_profile_id) return tvorm::ToString(*storage_profile_id);
  return {};
}

const tvorm::Table<FileSharing>& FileSharingTable() {
  using R = FileSharing;
  static const tvorm::Table<R> t(
      "file_sharings",
      {Col<R>("id", kPrimaryKey | kDbDefault, &R::id), Col<R>("token", &R::token), Col<R>("type", &R::type),
       Col<R>("expires_at", &R::expires_at), Col<R>("access_limit", &R::access_limit), Col<R>("password", &R::password),
       Col<R>("created_by", &R::created_by), Col<R>("shared_drive_id", &R::shared_drive_id),
       Col<R>("policy_id", &R::storage_profile_id), Col<R>("resource_path", &R::resource_path),
       Col<R>("accessed_times", &R::accessed_times), Col<R>("created_at", kNoUpdate, &R::created_at),
       Col<R>("updated_at", &R::updated_at), Col<R>("revoked_at", &R::revoked_at),
       Col<R>("upload_enabled", &R::upload_enabled), Col<R>("max_upload_file_size", &R::max_upload_file_size),
       Col<R>("size_limit_mode", &R::size_limit_mode)});
  return t;
}

const tvorm::Table<FileSharingUser>& FileSharingUserTable() {
  using R = FileSharingUser;
  static const tvorm::Table<R> t("file_sharings_users", {Col<R>("file_sharing_id", kPrimaryKey, &R::file_sharing_id),
                                                         Col<R>("user_id", kPrimaryKey, &R::user_id)});
  return t;
}

const tvorm::Table<FileSharingSettings>& FileSharingSettingsTable() {
  using R = FileSharingSettings;
  static const tvorm::Table<R> t(
      "file_sharing_settings",
      {Col<R>("singleton", kPrimaryKey, &R::singleton),
       Col<R>("non_admin_personal_drive_guest_uploads", &R::non_admin_personal_drive_guest_uploads)});
  return t;
}

}  // namespace tavix::model
