// Personal SMB shares of users on Btrfs consoles: every user with an active personal
// drive gets a share of their own, made and removed by the configuration service. Each
// sync recomputes the whole request from the database, so a failed request is repaired
// by the next change of the user or the next start. On ZFS consoles nothing is shared
// this way and the manager does nothing.
//
//   auto shares = usershare::New(storage_kind, log, db, tvdc);
//   service.hooks().post_user_status_update.push_back(
//       [shares](User u) { return shares->PostUserStatusUpdate(u); });
//   PX_TRY(shares->SyncAll(ctx));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/model/group.h"
#include "internal/model/user.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::drive_config::client {
class Client;
}  // namespace tavix::drive_config::client

namespace tavix::usershare {

class Manager {
 public:
  virtual ~Manager() = default;

  // Brings every user with a storage profile in line; a user's failure is logged and the
  // next one follows.
  [[nodiscard]] virtual pellix::Status SyncAll(const pellix::Context& ctx) = 0;
  // Gives the user a share when their personal drive is active, removes it otherwise. A
  // user that does not exist is no error.
  [[nodiscard]] virtual pellix::Status SyncForUser(const pellix::Context& ctx, const model::Uuid& user_id) = 0;

  // The user service's hooks: failures are logged, the hooks always succeed.
  [[nodiscard]] virtual pellix::Status PostUserStatusUpdate(const model::User& user) = 0;
  [[nodiscard]] virtual pellix::Status PostPersonalDriveUpdate(const std::string& username,
                                                               const std::string& storage_pool_id,
                                                               const model::Policy& profile) = 0;
  [[nodiscard]] virtual pellix::Status PostUsernameChange(const model::User& old_user, const std::string& new_username) = 0;
  [[nodiscard]] virtual pellix::Status PreUserDelete(const model::User& user) = 0;
  // After an encryption or decryption task ended well; personal drives only. Failures
  // are returned.
  [[nodiscard]] virtual pellix::Status AfterEncryption(const tvpath::DrivePath& path, const model::Uuid& drive_id) = 0;
};

// The Btrfs variant for "Btrfs" (with a client), the one that does nothing otherwise.
[[nodiscard]] std::shared_ptr<Manager> New(std::string_view storage_kind, pellix::logger::LoggerPtr log,
                                           std::shared_ptr<pellix::database::Service> db,
                                           std::shared_ptr<drive_config::client::Client> tvdc);

}  // namespace tavix::usershare
