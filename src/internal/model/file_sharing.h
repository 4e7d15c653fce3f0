// Share links and the console-wide share-link settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/file_item.h"
#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"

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
  // Relations, loaded by the caller.
  std::optional<User> created_by_user;
  std::optional<model::SharedDrive> shared_drive;
  std::vector<User> shared_with_users;

  [[nodiscard]] pellix::Status BeforeCreate();
  void BeforeSave();
  // The shared drive's id, else the storage profile's, else "".
  [[nodiscard]] std::string DriveID() const;
  [[nodiscard]] bool HasPassword() const { return !password.empty(); }
  [[nodiscard]] bool HasAccessLimit() const { return access_limit > 0; }
  [[nodiscard]] bool Expired(Time now) const { return !tvorm::IsZero(expires_at) && expires_at < now; }
  [[nodiscard]] bool BeyondAccessLimit() const { return access_limit > 0 && accessed_times >= access_limit; }
  // The web path of the shared resource: "/mydrive/..." or "/shared/<drive folder>/...";
  // "" for an empty resource path; "invalid path" when the path climbs out of the drive.
  [[nodiscard]] pellix::Result<std::string> GetPath() const;
  // The owner's view.
  [[nodiscard]] pellix::Result<boost::json::object> OwnerView() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  // The visitor's view; "unknown auth type" for a type other than "public" and "users-only".
  [[nodiscard]] pellix::Result<boost::json::value> PublicView() const;
};
const tvorm::Table<FileSharing>& FileSharingTable();

// The owner's view with the listing of the shared resource (none for a locked drive).
struct FileSharingWithResource {
  FileSharing link;
  std::optional<Resource> resource;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct FileSharingArchiveProgress {
  std::optional<DurationSec> eta;
  double speed = 0;
  double progress = 0;
};
struct FileSharingArchiveStatus {
  bool ready = false;
  std::optional<FileSharingArchiveProgress> progress;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// Lexical cleaning of a slash path (".", ".." and repeated slashes resolved).
[[nodiscard]] std::string CleanPath(std::string_view path);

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
