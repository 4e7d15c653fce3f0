// The account manager's implementation, shared by its operations and the one-shot
// migration of task secrets; callers use account.h.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/account/account.h"
#include "pellix/thread/singleflight.h"

namespace tavix::remotebackup::account {

namespace db = pellix::database;

// The account columns without the credential: reads that need no secret still work
// when a credential cannot be decrypted.
inline constexpr std::string_view kColumnsWithoutCredential =
    "id, created_at, updated_at, account, user_id, remote_type, remote_account, status, metadata";

// An account about to be deleted, with its plain credential for the revocation after.
struct revokeEntry {
  RemoteBackupAccount acc;
  std::string cred;
};

class accountManager final : public AccountManager, public std::enable_shared_from_this<accountManager> {
 public:
  explicit accountManager(AccountManagerOptions o);

  pellix::Result<RemoteBackupAccount> CheckAccountStatus(const pellix::Context& ctx, const Uuid& account_id) override;
  pellix::Status CheckAccountsStatus(const pellix::Context& ctx) override;
  pellix::Status CreateAccount(const pellix::Context& ctx, RemoteBackupAccount& account) override;
  bool CredentialDecryptable(const pellix::Context& ctx, const Uuid& account_id) override;
  enum class CredentialState { kDecryptable, kUndecryptable, kUnknown };
  // kUnknown when the database could not be asked.
  CredentialState ReadCredentialState(const pellix::Context& ctx, const Uuid& account_id);
  pellix::Status DeleteAccount(const pellix::Context& ctx, const Uuid& account_id) override;
  pellix::Status DeleteAccountsByUserID(const pellix::Context& ctx, const Uuid& user_id) override;
  pellix::Result<RemoteBackupAccount> GetAccount(const pellix::Context& ctx, const Uuid& account_id,
                                                 const std::vector<GetAccountOption>& options) override;
  pellix::Result<std::vector<RemoteBackupAccount>> ListAccounts(const pellix::Context& ctx,
                                                                const std::vector<ListAccountsOption>& options) override;
  void Migrate() override;
  PostUserDeleteFn PostUserDelete() override;
  void SetHealthChecker(std::shared_ptr<RemoteHealthChecker> checker) override;
  void SetOAuth2Adapter(std::shared_ptr<RcloneClientAdapter> adapter) override;
  void SetOAuth2ServerMgrProvider(std::shared_ptr<OAuth2ServerManagerProvider> provider) override;
  void SetS3Adapter(std::shared_ptr<RcloneClientAdapter> adapter) override;
  void SetTaskManager(std::shared_ptr<TaskManager> manager) override;
  pellix::Status UpdateAccountCred(const pellix::Context& ctx, const Uuid& account_id, std::string_view credential) override;

 private:
  // The collaborators set after construction, read under one lock.
  struct Late {
    std::shared_ptr<RemoteHealthChecker> health;
    std::shared_ptr<TaskManager> tasks;
    std::shared_ptr<RcloneClientAdapter> oauth2_adapter;
    std::shared_ptr<RcloneClientAdapter> s3_adapter;
    std::shared_ptr<OAuth2ServerManagerProvider> providers;
    std::shared_ptr<TokenRefresher> refresher;
  };
  Late Collaborators() const;

  pellix::Status refreshAccountToken(RemoteBackupAccount& account);
  pellix::Result<std::string> doRefreshAccountToken(const pellix::Context& ctx, std::string_view remote_type,
                                                    const std::string& credential, const Uuid& account_id);
  void revokeAccountToken(const pellix::Context& ctx, const RemoteBackupAccount& account, std::string_view credential);
  // The status the health check of the task gives; `log_unknown` logs other failures.
  std::string HealthStatus(const pellix::Context& ctx, const RemoteBackupTask& task, const Late& late, bool log_unknown);
  pellix::Status deleteIdleAccounts(const pellix::Context& ctx, const std::vector<RemoteBackupAccount>& accounts,
                                    const std::map<Uuid, std::string>& statuses);
  // The credential column of one row, decrypted; nullopt when there is no row.
  pellix::Result<std::optional<std::string>> ReadCredential(db::Querier& q, const Uuid& id);
  // The deleted rows of a DELETE ... RETURNING id, remote_type, credential, with the
  // credentials that could be decrypted.
  std::vector<revokeEntry> DeletedEntries(const db::Rows& rows);
  pellix::Result<std::vector<RemoteBackupAccount>> AllAccounts(const pellix::Context& ctx);

  // The migration's steps.
  bool isInitialized(const pellix::Context& ctx);
  pellix::Status setInitialized(const pellix::Context& ctx);
  struct TaskSecret {
    std::string account, remote_account, credential, metadata;
  };
  pellix::Result<TaskSecret> getAccountAndCredential(const pellix::Context& ctx, const RemoteBackupTask& task, const Late& late);
  pellix::Result<std::vector<RemoteBackupAccount>> SaveAccounts(const pellix::Context& ctx,
                                                                std::vector<RemoteBackupAccount>& accounts);

  AccountManagerOptions o_;
  mutable std::mutex mu_;
  Late late_;
  pellix::thread::SingleFlight<std::string, pellix::Result<std::string>> sg_;
};

// The account name of a task before the migration; "missing oauth2account", "missing
// access key" or "task not supported".
[[nodiscard]] pellix::Result<std::string> getAccount(const RemoteBackupTask& task);
// The metadata of a new account from the task's remote configuration.
[[nodiscard]] std::string extractAccountMetadata(std::string_view remote_type, const rclone::RawConfig& raw);

}  // namespace tavix::remotebackup::account
