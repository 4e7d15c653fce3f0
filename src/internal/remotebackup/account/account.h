// Remote backup accounts: one sign-in at a cloud destination that one console user owns
// (an OAuth2 sign-in at Google Drive, OneDrive or Dropbox, or an access key at S3,
// Wasabi or B2). Backup tasks of those types reference their account instead of carrying
// a secret; the account keeps the credential encrypted at rest and a status that says
// whether the sign-in still works.
//
// The account manager creates and replaces accounts, reads them (optionally with the
// OAuth2 token refreshed, once per account however many callers ask at a time), deletes
// them with token revocation, lists them, checks their status, deletes accounts no task
// has used for `idle_cleanup_after`, removes a deleted user's accounts, and once per
// installation moves the secrets of older tasks out of their rclone remotes into
// accounts (Migrate).
//
// The health checker, task manager, rclone adapters and OAuth2 destination managers are
// set after construction (they are built later at start-up), before Migrate runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/model/user.h"
#include "internal/oauth2/oauth2.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup::account {

using model::RemoteBackupAccount;
namespace rclone = pkg::rclone;

inline constexpr pellix::Sentinel kErrInvalidUserID{"invalid user id", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidAccountID{"invalid account id", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrAccountNotFound{"account not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrAccountHasLinkedTasks{"account has linked tasks", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrCredentialAlreadyCleared{"credential already cleared by previous migration"};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusUnknown = "unknown";

// The idle limit when none is configured.
inline constexpr std::chrono::hours kDefaultIdleCleanupAfter{24 * 14};

[[nodiscard]] bool IsOAuth2Type(std::string_view remote_type);
[[nodiscard]] bool IsAccessKeyType(std::string_view remote_type);
// The rclone parameter that holds the type's secret ("token", "secret_access_key",
// "key"); empty for types without accounts.
[[nodiscard]] std::string_view SecretParameter(std::string_view remote_type);

// Lists a folder on a remote: a listing is a successful health check.
class RemoteHealthChecker {
 public:
  virtual ~RemoteHealthChecker() = default;
  [[nodiscard]] virtual pellix::Status CheckRemoteHealth(const pellix::Context& ctx, std::string_view remote_name,
                                                         std::string_view dir) = 0;
};
// The health checker over the directory operator.
[[nodiscard]] std::shared_ptr<RemoteHealthChecker> NewRemoteHealthChecker(std::shared_ptr<DirOperator> dirs);

// Exchanges an expired OAuth2 token for a new one.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  [[nodiscard]] virtual pellix::Result<oauth2::Token> RefreshToken(const pellix::Context& ctx, std::string_view remote_type,
                                                                   const oauth2::Token& token) = 0;
};
// The refresher over the providers' client configurations: "googleDrive" and "oneDrive"
// use the device-flow configuration, "dropbox" the code-flow one.
[[nodiscard]] std::shared_ptr<TokenRefresher> NewDefaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg,
                                                                       oauth2::Endpoints endpoints = {},
                                                                       oauth2::ClientOptions http = {});

// The rclone remote-control operations with the account's secret handled around them;
// the operations the accounts use.
class RcloneClientAdapter {
 public:
  virtual ~RcloneClientAdapter() = default;
  [[nodiscard]] virtual pellix::Result<rclone::RawConfig> GetConfig(const pellix::Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Status UpdateConfig(const pellix::Context& ctx, std::string_view name,
                                                    const std::vector<rclone::UpdateConfigOption>& opts) = 0;
};

// The destination manager of one OAuth2 remote type.
class OAuth2ServerManager {
 public:
  virtual ~OAuth2ServerManager() = default;
  // Revokes the token of an account's plain credential (the token JSON).
  [[nodiscard]] virtual pellix::Status RevokeToken(const pellix::Context& ctx, std::string_view credential) = 0;
};

// The OAuth2 destination managers by remote type.
class OAuth2ServerManagerProvider {
 public:
  virtual ~OAuth2ServerManagerProvider() = default;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<OAuth2ServerManager>> Get(std::string_view remote_type) = 0;
};

// Required: none (the arguments of one call).
struct GetAccountOptions {
  bool refresh_token = false;
};
using GetAccountOption = std::function<void(GetAccountOptions&)>;
[[nodiscard]] GetAccountOption WithRefreshToken();

// Required: none (the arguments of one call).
struct ListAccountsOptions {
  Uuid user_id{};
  std::vector<std::string> remote_types;
};
using ListAccountsOption = std::function<void(ListAccountsOptions&)>;
[[nodiscard]] ListAccountsOption WithAccountUserID(const Uuid& id);
// Replaces the list of remote types.
[[nodiscard]] ListAccountsOption WithAccountRemoteTypes(std::vector<std::string> types);

// The hook run after a user is deleted.
using PostUserDeleteFn = std::function<pellix::Status(model::User user)>;

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  // Checks the account through the first task that references it and stores the status;
  // gives the updated row.
  [[nodiscard]] virtual pellix::Result<RemoteBackupAccount> CheckAccountStatus(const pellix::Context& ctx,
                                                                               const Uuid& account_id) = 0;
  // Checks every account referenced by a task and deletes idle accounts.
  [[nodiscard]] virtual pellix::Status CheckAccountsStatus(const pellix::Context& ctx) = 0;
  // Creates the account, or replaces the credential, status and metadata of the one
  // with the same user, remote type and remote account (a replaced Dropbox token is
  // revoked). The record receives its id and times.
  [[nodiscard]] virtual pellix::Status CreateAccount(const pellix::Context& ctx, RemoteBackupAccount& account) = 0;
  // Whether the stored credential decrypts to a non-empty text.
  [[nodiscard]] virtual bool CredentialDecryptable(const pellix::Context& ctx, const Uuid& account_id) = 0;
  // Deletes an account no task references and revokes its token.
  [[nodiscard]] virtual pellix::Status DeleteAccount(const pellix::Context& ctx, const Uuid& account_id) = 0;
  [[nodiscard]] virtual pellix::Status DeleteAccountsByUserID(const pellix::Context& ctx, const Uuid& user_id) = 0;
  // The account with its plain credential.
  [[nodiscard]] virtual pellix::Result<RemoteBackupAccount> GetAccount(const pellix::Context& ctx, const Uuid& account_id,
                                                                       const std::vector<GetAccountOption>& options = {}) = 0;
  // Accounts without credentials, in no defined order.
  [[nodiscard]] virtual pellix::Result<std::vector<RemoteBackupAccount>> ListAccounts(
      const pellix::Context& ctx, const std::vector<ListAccountsOption>& options = {}) = 0;
  // Moves the secrets of older tasks into accounts, once per installation; logs its
  // failures.
  virtual void Migrate() = 0;
  [[nodiscard]] virtual PostUserDeleteFn PostUserDelete() = 0;
  virtual void SetHealthChecker(std::shared_ptr<RemoteHealthChecker> checker) = 0;
  virtual void SetOAuth2Adapter(std::shared_ptr<RcloneClientAdapter> adapter) = 0;
  virtual void SetOAuth2ServerMgrProvider(std::shared_ptr<OAuth2ServerManagerProvider> provider) = 0;
  virtual void SetS3Adapter(std::shared_ptr<RcloneClientAdapter> adapter) = 0;
  virtual void SetTaskManager(std::shared_ptr<TaskManager> manager) = 0;
  [[nodiscard]] virtual pellix::Status UpdateAccountCred(const pellix::Context& ctx, const Uuid& account_id,
                                                         std::string_view credential) = 0;
};

// Required: db, cfg (Check, when the manager is made).
struct AccountManagerOptions {
  std::shared_ptr<pellix::database::Service> db;
  // The apps' client credentials, for the default token refresher.
  std::shared_ptr<oauth2::ConfigManager> cfg;
  pellix::logger::LoggerPtr log;  // topic "remoteBackupAccountManager"; null: discarded
  // "remoteBackup" "account" idleCleanupAfter; zero or negative: 14 days.
  std::chrono::nanoseconds idle_cleanup_after{0};
  // Null: the default refresher over `cfg` with `endpoints` (a test seam).
  std::shared_ptr<TokenRefresher> token_refresher;
  oauth2::Endpoints endpoints;  // the providers' addresses; empty ones: the public ones
  // The time limit of a token revocation that no caller waits for.
  std::chrono::milliseconds revoke_timeout{std::chrono::minutes(1)};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::account::AccountManagerOptions", {PX_MEMBER(db), PX_MEMBER(cfg)});
  }
};

[[nodiscard]] std::shared_ptr<AccountManager> NewAccountManager(AccountManagerOptions options);

}  // namespace tavix::remotebackup::account
