// Recreating the direct user and group grants of restored drive items: the restorer
// compares an item's current grants on the target drive with the backed-up ones, removes
// what the backup lacks (sharing links included) and invites the users and groups that
// are missing. Owner grants are never recreated: the drive gives them to its owner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/stored_item.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/models.h"

namespace tavix::protect::m365backup::onedrive {

// Holds no state between calls; one restorer serves every item of a restoration from
// several tasks at once.
class PermissionRestorer {
 public:
  PermissionRestorer(const msgraph::Client& graph, std::string target_user_id, pellix::logger::LoggerPtr logger);

  // Makes the direct grants of the target item match `permissions`; an empty list leaves
  // the item as it is. Every failed deletion and creation is tried and joined.
  [[nodiscard]] pellix::Status RestoreItemPermissions(const pellix::Context& ctx, std::string_view target_item_id,
                                                      const std::vector<Permission>& permissions) const;

  // Whether a current grant stands for a backed-up one.
  [[nodiscard]] static bool PermissionsMatch(const msgraph::Permission& current, const Permission& backed_up);

 private:
  pellix::Status CreatePermission(const pellix::Context& ctx, std::string_view target_item_id,
                                  const Permission& permission) const;

  msgraph::DriveClient drive_;
  std::string target_user_id_;
  pellix::logger::LoggerPtr logger_;
};

}  // namespace tavix::protect::m365backup::onedrive
