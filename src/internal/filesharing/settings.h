// The console-wide switches of share links: whether the feature is on, and whether
// users who are neither the console owner nor administrators may let guests upload into
// links on their personal drives; and the guest-upload checks that follow from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/file_sharing.h"
#include "internal/model/user.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::filesharing {

inline constexpr std::string_view kManageDriveScope = "manage:controller:drive";

// The console owner, or a holder of the drive-management scope.
[[nodiscard]] bool IsOwnerOrAdmin(const model::User& user);

struct SharingSwitches {
  bool enabled = false;
  bool non_admin_personal_drive_guest_uploads = false;
};

// The ids of the console owner and administrators, from the identity service.
using OwnerAdminLister = std::function<pellix::Result<std::vector<model::Uuid>>()>;

class Switches {
 public:
  Switches(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, OwnerAdminLister owners_admins)
      : log_(std::move(log)), db_(std::move(db)), owners_admins_(std::move(owners_admins)) {}

  // Both switches; kErrInternalError when either cannot be read.
  [[nodiscard]] pellix::Result<SharingSwitches> Get(const pellix::Context& ctx) const;
  // Writes the given ones. Turning the non-admin switch off also stops guest uploads on
  // every personal-drive link whose creator is not the owner or an administrator.
  [[nodiscard]] pellix::Status Update(const pellix::Context& ctx, std::optional<bool> enabled,
                                      std::optional<bool> non_admin_uploads) const;

  // Whether the link's creator may have guest uploads on it by the non-admin switch.
  [[nodiscard]] pellix::Result<bool> PersonalDriveUploadAllowedByToggle(const pellix::Context& ctx,
                                                                        const model::FileSharing& link) const;
  // Whether a guest may upload through the link now.
  [[nodiscard]] pellix::Result<bool> IsGuestUploadAvailable(const pellix::Context& ctx, const model::FileSharing& link,
                                                            model::Time now) const;
  // Whether `user` may switch guest uploads on for a link on that drive (none: personal).
  [[nodiscard]] pellix::Status EnforceGuestUploadPermission(const pellix::Context& ctx,
                                                            const std::optional<model::Uuid>& shared_drive_id,
                                                            const model::User* user) const;

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  OwnerAdminLister owners_admins_;
};

}  // namespace tavix::filesharing
