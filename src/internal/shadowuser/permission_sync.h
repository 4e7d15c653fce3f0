// The SMB permission sync: one request that tells the configuration service, for every
// drive user and every shadow account, whether it may log in over SMB, whether it has a
// personal drive and whether it is an administrator. It keeps no state: each run reads
// everything afresh and sends the whole list.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/model/tavos_user.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::shadowuser {

// Required: db, send (Check, when a sync runs; the daemon checks them when it builds the
// entry).
struct PermissionSyncDeps {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();  // topic "sambaPermissionSync"
  std::shared_ptr<pellix::database::Service> db;
  // SambaUserPermissionSync of the configuration-service client.
  std::function<pellix::Status(const std::vector<drive_config::client::SambaUserPermission>&)> send;
  // The identity service's users, whose status replaces the stored one; absent: stored.
  std::function<pellix::Result<std::vector<model::TavosUser>>()> identity_users;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("shadowuser::PermissionSyncDeps", {PX_MEMBER(db), PX_MEMBER(send)});
  }
};

// The list as it would be sent: the drive users, then the shadow accounts.
[[nodiscard]] pellix::Result<std::vector<drive_config::client::SambaUserPermission>> BuildPermissions(const PermissionSyncDeps& d);
// Builds and sends the list; logs "finished syncing samba user groups" or the failure.
[[nodiscard]] pellix::Status SyncPermissions(const PermissionSyncDeps& d);

}  // namespace tavix::shadowuser
