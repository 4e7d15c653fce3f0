// Shadow accounts: a second, hidden SMB identity per drive user ("qxshd-" and 26
// characters of the user's id), with a random password only the daemon knows (kept
// encrypted in drive_secrets / shadow_user_secrets), a share of its own onto the
// storage pool of the user's personal drive, and SMB administrator rights while the
// user is a manager. Accounts are made on their own only while advanced ACLs are on
// (the services row read at every use); the identity clients ask for credentials and
// rotate them, which makes an account at any time. Changes are published on a feed.
//
// The operating-system account, its password rows and its share are kept in step: a
// failed save of the rows removes the account again, a removal takes the rows first.
// No password or encrypted message reaches a log line or an event.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "internal/userservice/hooks.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"
#include "pkg/osext/accounts.h"
#include "pkg/secretpassword/secretpassword.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::shadowuser {

inline constexpr pellix::Sentinel kInvalidUser{"invalid user", pellix::Kind::kInvalid};

// What changed: "create", "update" or "delete", for exactly one user.
struct UpdateUserEvent {
  std::string type;
  std::vector<model::Uuid> user_ids;
  bool operator==(const UpdateUserEvent&) const = default;
};

struct Credential {
  std::string username;
  std::string password;
};

// The password codec: 32 Base64 characters, sealed with the shared secret-password
// scheme at the faster nonce time cost (1); messages of the slower one (5) were
// written before and are opened by DecryptSlowerHash.
class Codec {
 public:
  explicit Codec(std::shared_ptr<const secretpassword::SecretPassword> secret) : secret_(std::move(secret)) {}
  [[nodiscard]] pellix::Result<secretpassword::Generated> Generate() const;
  [[nodiscard]] pellix::Result<secretpassword::Bytes> Encrypt(const std::string& password) const;
  [[nodiscard]] pellix::Result<std::string> Decrypt(const secretpassword::Bytes& message) const;
  [[nodiscard]] pellix::Result<std::string> DecryptSlowerHash(const secretpassword::Bytes& message) const;

 private:
  std::shared_ptr<const secretpassword::SecretPassword> secret_;
};

// The drive user behind a shadow account, for whoever meets the account on disk or in
// an ACL (its name, or its numeric id in the system's files). nullopt for a name or uid
// that is no shadow account of a known user.
class Lookup {
 public:
  virtual ~Lookup() = default;
  [[nodiscard]] virtual pellix::Result<std::optional<model::Uuid>> DriveUserOfShadowName(std::string_view name) const = 0;
  [[nodiscard]] virtual pellix::Result<std::optional<model::Uuid>> DriveUserOfShadowUID(uid_t uid) const = 0;
};

// Required: db, tvdc, secret, pool_folder (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();  // by default nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<drive_config::client::Client> tvdc;
  std::shared_ptr<const secretpassword::SecretPassword> secret;  // seals the accounts' passwords
  // The system's accounts (the host's etc/passwd).
  osext::AccountFiles accounts;
  // "ZFS", "Btrfs" or another storage stack.
  std::string storage_kind;
  // The service folder of a storage pool (the share's root).
  std::function<std::string(const std::string& pool_id)> pool_folder;
  // The identity service's users, whose status replaces the stored one in the start-up
  // reconciliation; absent: the stored status counts.
  std::function<pellix::Result<std::vector<model::TavosUser>>()> identity_users;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("shadowuser::Options",
                                  {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(secret), PX_MEMBER(pool_folder)});
  }
};

class Manager : public Lookup {
 public:
  // The account's name and password; the account is made when the user has none, and a
  // password that no longer opens is replaced. kInvalidUser for a user without id,
  // login name or storage profile.
  [[nodiscard]] virtual pellix::Result<Credential> GetUserCred(const model::User& user) = 0;
  // A new password (the account is made when missing).
  [[nodiscard]] virtual pellix::Result<Credential> ResetUserCred(const model::User& user) = 0;
  // The share follows the personal drive: made or updated with one, removed without.
  [[nodiscard]] virtual pellix::Status UpdateUserShadowShare(const model::User& user) = 0;
  virtual pellix::observer::subject::Observable<UpdateUserEvent>& Observable() = 0;

  // Once after start-up: accounts of users that are gone, or no longer active while
  // advanced ACLs are off, are removed (disabled while they are on); passwords sealed
  // with the slower time cost are sealed again with the faster one (the password stays);
  // a password that opens with neither removes its account. Shares of the accounts kept
  // follow their personal drives, and while advanced ACLs are on missing accounts are made.
  virtual void Init() = 0;
  // After a legacy pool was migrated to `pool_id`: the share of every user with a
  // storage profile on it is made again (failures are logged; the others still go).
  virtual void OnLegacyPoolMigrated(const std::string& pool_id) = 0;
  // After a configuration restore: shadow shares and accounts of users that no longer
  // exist are removed (stored rows are left alone).
  virtual void CleanupOrphanedShadowUsers() = 0;

  // The user service's hooks.
  virtual userservice::PostUserCreateFn PostUserCreate() = 0;
  virtual userservice::PostUserUpdateFn PostUserUpdate() = 0;
  virtual userservice::PostUserStatusUpdateFn PostUserStatusUpdate() = 0;
  virtual userservice::PreUserDeleteFn PreUserDelete() = 0;
  virtual userservice::PostUserGroupsChangeFn PostUserGroupsChange() = 0;
  virtual userservice::PostUsernameChangeFn PostUsernameChange() = 0;
  virtual userservice::PostPersonalDriveUpdateFn PostPersonalDriveStatusUpdate() = 0;

  // After a personal drive was encrypted or decrypted well (the drive's id is its storage
  // profile's): the owner's share is brought in line as the personal-drive hook above does
  // it, so that it tells the drive's new form. Errors: "get user by policy <id>: ...",
  // "get user <id>: ...", "get policy <id>: ...".
  [[nodiscard]] virtual pellix::Status AfterEncryption(const model::Uuid& profile_id) = 0;
};

std::shared_ptr<Manager> New(Options options);

}  // namespace tavix::shadowuser
