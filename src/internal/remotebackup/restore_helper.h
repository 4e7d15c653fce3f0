// What follows a restore of the console's configuration for remote backup: the tasks and
// accounts came back as rows, but the rclone remotes of the tasks and the secrets they
// hold did not. PostRestore, run once as a post-restore step:
//   1. makes the task manager ignore the next console-rename request (the restored
//      destination folders already carry the restored name);
//   2. recreates the tasks' remotes by type: account-based types ("s3", "wasabi", "b2";
//      "dropbox", "oneDrive", "googleDrive") as a secretless remote when the account's
//      credential cannot be decrypted here; "smb" as a password-less placeholder when the
//      remote holds no password; "knav" with the credential the peer console hands out
//      now, else as a placeholder; "local" anew for the task's owner; nothing for the
//      other types;
//   3. refreshes the accounts' status;
//   4. disables the schedule of every task with an enabled, recurring schedule that cannot
//      reach its destination until its owner signs in or enters a password again (an
//      expired or undecryptable account, an SMB remote without a password, an rsync task
//      whose stored secret is missing or cannot be decrypted), judged by the account
//      statuses as they were before step 3;
//   5. marks every cloud-storage task as waiting for its owner's inheritance decision
//      when this console's cloud space holds no backup data (also when asking fails for
//      another reason than missing cloud storage: a task that might overwrite data it
//      does not know of waits).
// Every step logs its failures and carries on; PostRestore never fails the restore.
//
//   auto helper = NewRestoreHelper({.log = log, .task_mgr = tasks, .account_mgr = AccountStatusReaderOf(accounts),
//                                   .smb_server = smb, .s3_server = s3, .oauth2_server = oauth2, .local_server = local,
//                                   .cred_cryptor = cryptor, .xqs_prober = cloud});
//   post_restore_steps.push_back([helper] { helper->PostRestore(); });
#pragma once

#include <memory>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::remotebackup {

// What the restore asks of the backup accounts.
class AccountStatusReader {
 public:
  virtual ~AccountStatusReader() = default;
  // Checks the status of every account a task uses and stores it.
  [[nodiscard]] virtual pellix::Status CheckAccountsStatus(const pellix::Context& ctx) = 0;
  // Whether the account's stored credential decrypts to a non-empty text.
  [[nodiscard]] virtual bool CredentialDecryptable(const pellix::Context& ctx, const Uuid& account_id) = 0;
  // Every account, without credentials.
  [[nodiscard]] virtual pellix::Result<std::vector<model::RemoteBackupAccount>> ListAccounts(const pellix::Context& ctx) = 0;
};

// The reader over an account manager that has these operations (ListAccounts with its
// default options).
template <typename Manager>
[[nodiscard]] std::shared_ptr<AccountStatusReader> AccountStatusReaderOf(std::shared_ptr<Manager> manager) {
  class Reader final : public AccountStatusReader {
   public:
    explicit Reader(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
    pellix::Status CheckAccountsStatus(const pellix::Context& ctx) override { return m_->CheckAccountsStatus(ctx); }
    bool CredentialDecryptable(const pellix::Context& ctx, const Uuid& id) override { return m_->CredentialDecryptable(ctx, id); }
    pellix::Result<std::vector<model::RemoteBackupAccount>> ListAccounts(const pellix::Context& ctx) override {
      return m_->ListAccounts(ctx);
    }

   private:
    std::shared_ptr<Manager> m_;
  };
  return std::make_shared<Reader>(std::move(manager));
}

// What the restore asks of the cloud backup service.
class XQSCloudProber {
 public:
  virtual ~XQSCloudProber() = default;
  // Whether this console's cloud space holds backup data of any task; fails with
  // xqsbackup::kErrCloudStorageNotConfigured when the console has no cloud storage.
  [[nodiscard]] virtual pellix::Result<bool> HasCloudSpaceData(const pellix::Context& ctx) = 0;
};

// Required: task_mgr (Check, when the helper is made); the others say what their absence
// means.
struct RestoreHelperOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupRestoreHelper"; null: discarded
  std::shared_ptr<TaskManager> task_mgr;
  // Null: as when the accounts cannot be listed (account-based remotes are not
  // recreated, account-based tasks stay enabled, no status refresh).
  std::shared_ptr<AccountStatusReader> account_mgr;
  // A null destination manager or registry: the remotes of its types are not recreated
  // (logged); without the SMB manager no SMB task counts as needing a password.
  std::shared_ptr<SMBServerManager> smb_server;                      // "smb", "knav"
  std::shared_ptr<const S3Provider> s3_server;                       // "s3", "wasabi", "b2"
  std::shared_ptr<const OAuth2ServerManagerProvider> oauth2_server;  // "dropbox", "oneDrive", "googleDrive"
  std::shared_ptr<LocalRemoteRecreator> local_server;                // "local"
  // Opens the stored secrets of rsync tasks; null: no secret can be opened.
  std::shared_ptr<model::AccountCredentialCryptor> cred_cryptor;
  std::shared_ptr<XQSCloudProber> xqs_prober;  // null: cloud-storage tasks are not flagged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::RestoreHelperOptions", {PX_MEMBER(task_mgr)});
  }
};

class RestoreHelper {
 public:
  virtual ~RestoreHelper() = default;
  // The whole procedure, with the background context; every failure is logged.
  virtual void PostRestore() = 0;
};

[[nodiscard]] std::shared_ptr<RestoreHelper> NewRestoreHelper(RestoreHelperOptions options);

}  // namespace tavix::remotebackup
