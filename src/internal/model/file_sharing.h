// Share links and the console-wide share-link settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/model/basic.h"

namespace tavix::model {

inline constexpr std::string_view kFileSharingPublic = "public";
inline constexpr std::string_view kFileSharingUsersOnly = "users-only";

struct FileSharing {
  Uuid id{};  // drawn by the database when nil
  std::string token;
  std::string type;
  Time expires_at = kZeroTime;  // zero: never expires
  std::int32_t access_limit = 0;  // 0 or less: no limit
  std::string password;           // the salted hash, never the clear password
  std::optional<Uuid> created_by;
  std::optional<Uuid> shared_drive_id;
  std::optional<Uuid> storage_profile_id;  // column policy_id
  std::string resource_path;
  std::int32_t accessed_times = 0;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
  bool drive_locked = false;  // not stored
  Time revoked_at = kZeroTime;
  bool upload_enabled = false;
  std::int64_t max_upload_file_size = 0;
  std::string size_limit_mode;  // "preset", "custom" or "unlimited"

  [[nodiscard]] pellix::Status BeforeCreate();
  void BeforeSave();
  // The shared drive's id, else the storage profile's, else "".
  [[nodiscard]] std::string DriveID() const;
  [[nodiscard]] bool HasPassword() const { return !password.empty(); }
  [[nodiscard]] bool HasAccessLimit() const { return access_limit > 0; }
  [[nodiscard]] bool Expired(Time now) const { return !tvorm::IsZero(expires_at) && expires_at < now; }
  [[nodiscard]] bool BeyondAccessLimit() const { return access_limit > 0 && accessed_times >= access_limit; }
  bool operator==(const FileSharing&) const = default;
};
const tvorm::Table<FileSharing>& FileSharingTable();

struct FileSharingUser {
  Uuid file_sharing_id{};
  Uuid user_id{};
  bool operator==(const FileSharingUser&) const = default;
};
const tvorm::Table<FileSharingUser>& FileSharingUserTable();

struct FileSharingSettings {
  bool singleton = true;
  bool non_admin_personal_drive_guest_uploads = false;
  bool operator==(const FileSharingSettings&) const = default;
};
const tvorm::Table<FileSharingSettings>& FileSharingSettingsTable();

}  // namespace tavix::model
