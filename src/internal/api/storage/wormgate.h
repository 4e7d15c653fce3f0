// The write-once gate of pool deletion: a pool holding a compliance-mode WORM drive with
// locked files or an unexpired immutable snapshot is never deleted; one holding an
// enterprise-mode WORM drive only with the console owner's account and password, checked
// again with the identity service. The password goes to the identity service only and is
// never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::api::storage {

inline constexpr pellix::Sentinel kOwnerAuthRequired{"owner authentication required"};
inline constexpr pellix::Sentinel kInvalidOwnerCredentials{"invalid owner credentials"};
inline constexpr pellix::Sentinel kTooManyAuthAttempts{"too many authentication attempts"};

struct WormDeleteAuth {
  std::string account;
  std::string password;
};

struct WormDriveState {
  std::string name;
  std::string mode;  // "compliance" or "enterprise"
  bool locked = false;
  bool has_unexpired_immutable_snapshot = false;
};

// The WORM drives of a pool as the database has them.
class WormStates {
 public:
  virtual ~WormStates() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<WormDriveState>> InPool(const pellix::Context& ctx,
                                                                            const std::string& pool_id) const = 0;
};
[[nodiscard]] std::shared_ptr<const WormStates> DatabaseWormStates(std::shared_ptr<pellix::database::Service> db);

// What re-authenticating the owner needs of the identity service.
class OwnerAuthenticator {
 public:
  virtual ~OwnerAuthenticator() = default;
  [[nodiscard]] virtual pellix::Result<zulmgo::helper::UserList> Users() const = 0;
  [[nodiscard]] virtual pellix::Status VerifyPassword(const std::string& account, const std::string& password) const = 0;
};
[[nodiscard]] std::shared_ptr<const OwnerAuthenticator> IdentityOwnerAuthenticator(std::shared_ptr<zulmgo::Client> c);

struct GateVerdict {
  bool proceed = false;
  int status = 0;
  std::string code;
  std::string message;
};

[[nodiscard]] pellix::Status CheckConsoleOwner(const OwnerAuthenticator& auth, const std::optional<WormDeleteAuth>& cred);
[[nodiscard]] GateVerdict WormAuthErrorResponse(const pellix::Error& err);
[[nodiscard]] GateVerdict WormPoolDeleteGate(const pellix::logger::Logger& log, const WormStates& states,
                                             const OwnerAuthenticator& auth, const std::string& pool_id,
                                             const std::optional<WormDeleteAuth>& cred);

}  // namespace tavix::api::storage
