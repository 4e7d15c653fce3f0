// The credentials this console hands to peers that back up to it: the requesting user's
// own shadow SMB account, or the shared legacy backup account "tavix-drive-backup",
// whose password is kept sealed in drive_secrets and pushed to the system account once
// per start (a missing or damaged one is replaced then). An older release kept that
// password unsealed in a row of its own; it is moved into the sealed row on first use.
// The password never reaches a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/model/user.h"
#include "internal/shadowuser/shadowuser.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/secretpassword/secretpassword.h"

namespace tavix::remotebackup::knav {

class DriveMagicCredManager {
 public:
  virtual ~DriveMagicCredManager() = default;
  [[nodiscard]] virtual pellix::Result<std::string> GetLegacyPassword() = 0;
  [[nodiscard]] virtual pellix::Result<shadowuser::Credential> GetShadowUserCred(const model::User& user) = 0;
  // Failures are logged; the stored rows and the account stay as they were.
  virtual void InitLegacyAccount() = 0;
};

// Required: db, shadow, secret, user_passwd (Check, when the manager is made).
struct DriveMagicOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupKNAVCommManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<shadowuser::Manager> shadow;  // the users' shadow accounts
  std::shared_ptr<const secretpassword::SecretPassword> secret;
  // Sets a system account's password through the configuration service.
  std::function<pellix::Status(const pellix::Context& ctx, const std::string& user, const std::string& password)> user_passwd;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::knav::DriveMagicOptions",
                                  {PX_MEMBER(db), PX_MEMBER(shadow), PX_MEMBER(secret), PX_MEMBER(user_passwd)});
  }
};

[[nodiscard]] std::shared_ptr<DriveMagicCredManager> NewDriveMagicCredManager(DriveMagicOptions options);

// True for exactly 32 characters of standard Base64 (the older unsealed form).
[[nodiscard]] bool IsLegacyDriveMagicPassword(std::string_view value);

}  // namespace tavix::remotebackup::knav
