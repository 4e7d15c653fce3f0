/*
 * Keeps the remote backup accounts of users in the database and keeps their credentials and
 * statuses current. Sign-in upserts an account, reading can refresh its OAuth2 token, and a
 * periodic check sets statuses from the health of the tasks' remotes and then removes idle
 * accounts that no task uses. Paths that drop or replace a token collect the old credential first,
 * change the database, and call the provider last, because a token cannot be read once its row is
 * gone. Collaborators set after construction sit behind a mutex and are copied out before use.
 */
#include "internal/remotebackup/account/manager.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/remotebackup/errors.h"
#include "pellix/http/http.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::account {
namespace {

// Covers the provider call and the storing of the new token together, since doRefreshAccountToken
// uses one context for both.
constexpr auto kRefreshTimeout = std::chrono::seconds(60);

std::string Id(const Uuid& id) { return tvorm::ToString(id); }

// The IDs travel as a text array, so a statement using this parameter has to cast it, as in
// ANY($1::uuid[]).
db::Param IdArray(const std::vector<Uuid>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(Id(id));
  return db::Param(texts);
}

// Accounts of a statement whose parameters are given as they are bound.
pellix::Result<std::vector<RemoteBackupAccount>> QueryAccounts(db::Querier& q, const std::string& sql,
                                                               const std::vector<db::Param>& params) {
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  std::vector<RemoteBackupAccount> out;
  PX_TRY(tvorm::detail::ScanAll(q, model::RemoteBackupAccountTable(), rows, out));
  return out;
}

// The tail goes into the SQL as it is, so it may hold only fixed text and $n placeholders; values
// are bound separately. Callers that need the credential of a row fetch it with ReadCredential.
std::string SelectWithoutCredential(std::string_view tail) {
  return fmt::format("SELECT {} FROM remote_backup_accounts {}", kColumnsWithoutCredential, tail);
}

class remoteHealthChecker final : public RemoteHealthChecker {
 public:
  explicit remoteHealthChecker(std::shared_ptr<DirOperator> dirs) : dirs_(std::move(dirs)) {}
  pellix::Status CheckRemoteHealth(const pellix::Context& ctx, std::string_view remote_name, std::string_view dir) override {
    // Being able to list the directory is the whole test; the listing itself is dropped and only
    // an error is passed on.
    PX_TRY(dirs_->ListDir(ctx, remote_name, dir));
    return pellix::Ok();
  }

 private:
  std::shared_ptr<DirOperator> dirs_;
};

class defaultTokenRefresher final : public TokenRefresher {
 public:
  defaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg, oauth2::Endpoints endpoints, oauth2::ClientOptions http)
      : cfg_(std::move(cfg)), endpoints_(std::move(endpoints)), http_(std::move(http)) {}

  pellix::Result<oauth2::Token> RefreshToken(const pellix::Context& ctx, std::string_view remote_type,
                                             const oauth2::Token& token) override {
    // These names have to match the model names tested by IsOAuth2Type. A type known only there
    // would pass the check in GetAccount and then fail here on every refresh.
    if (remote_type != oauth2::kOneDrive && remote_type != oauth2::kGoogleDrive && remote_type != oauth2::kDropbox) {
      return pellix::Failf("unsupported remote type: {}", remote_type);
    }
    // A missing config manager does not prevent construction; it shows up as an error on the first
    // refresh that needs it.
    if (!cfg_) return pellix::Fail(pellix::Wrap(pellix::Error(oauth2::kErrSystemDependencyFailed), "get config"));
    auto cfg = oauth2::ProviderConfig(*cfg_, endpoints_, remote_type);
    if (!cfg) return pellix::Fail(pellix::Wrap(cfg.error(), "get config"));
    return http_.TokenFor(ctx, *cfg, token);
  }

 private:
  std::shared_ptr<oauth2::ConfigManager> cfg_;
  oauth2::Endpoints endpoints_;
  oauth2::Client http_;
};

}  // namespace

// Decides whether an account has a token that can be refreshed or revoked, and whether
// DeletedEntries decrypts the credential of a deleted row. A new OAuth2 provider has to be added
// here for all of these to take effect.
bool IsOAuth2Type(std::string_view t) {
  return t == model::kRemoteGoogleDrive || t == model::kRemoteOneDrive || t == model::kRemoteDropbox;
}
bool IsAccessKeyType(std::string_view t) { return t == model::kRemoteS3 || t == model::kRemoteWasabi || t == model::kRemoteB2; }

// Names the parameter that holds the secret for a remote type. The access key types differ: S3 and
// Wasabi use "secret_access_key" while B2 uses "key". A type outside both groups yields an empty
// name.
std::string_view SecretParameter(std::string_view t) {
  if (IsOAuth2Type(t)) return "token";
  if (t == model::kRemoteS3 || t == model::kRemoteWasabi) return "secret_access_key";
  if (t == model::kRemoteB2) return "key";
  return "";
}

std::shared_ptr<RemoteHealthChecker> NewRemoteHealthChecker(std::shared_ptr<DirOperator> dirs) {
  return std::make_shared<remoteHealthChecker>(std::move(dirs));
}

std::shared_ptr<TokenRefresher> NewDefaultTokenRefresher(std::shared_ptr<oauth2::ConfigManager> cfg, oauth2::Endpoints endpoints,
                                                         oauth2::ClientOptions http) {
  return std::make_shared<defaultTokenRefresher>(std::move(cfg), std::move(endpoints), std::move(http));
}

GetAccountOption WithRefreshToken() {
  return [](GetAccountOptions& o) { o.refresh_token = true; };
}
ListAccountsOption WithAccountUserID(const Uuid& id) {
  return [id](ListAccountsOptions& o) { o.user_id = id; };
}
// The list is copied, not moved, into the options on each application, so one option object can be
// used for several calls.
ListAccountsOption WithAccountRemoteTypes(std::vector<std::string> types) {
  return [types = std::move(types)](ListAccountsOptions& o) { o.remote_types = types; };
}

// The manager has to be owned by a shared_ptr: PostUserDelete relies on weak_from_this, and
// without such an owner its callback would find no manager and delete nothing.
std::shared_ptr<AccountManager> NewAccountManager(AccountManagerOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<accountManager>(std::move(options));
}

// Fills in defaults so that later code can use the logger and the idle time unchecked. A zero or
// negative idle time selects the default rather than switching the cleanup off.
accountManager::accountManager(AccountManagerOptions o) : o_(std::move(o)) {
  if (!o_.log) o_.log = pellix::logger::Discard();
  if (o_.idle_cleanup_after <= std::chrono::nanoseconds::zero()) o_.idle_cleanup_after = kDefaultIdleCleanupAfter;
  late_.refresher = o_.token_refresher ? o_.token_refresher : NewDefaultTokenRefresher(o_.cfg, o_.endpoints);
}

// Copies the whole set under the lock. The copied pointers keep the collaborators alive while they
// are used, and slow provider calls run without holding the mutex. A setter called meanwhile
// affects the next copy, not the one in use.
accountManager::Late accountManager::Collaborators() const {
  std::lock_guard lock(mu_);
  return late_;
}

// This and the setters below may run while other methods are working, which is why each takes the
// lock. Until one is set, its pointer is null, and the methods that use it have to handle that.
void accountManager::SetHealthChecker(std::shared_ptr<RemoteHealthChecker> c) {
  std::lock_guard lock(mu_);
  late_.health = std::move(c);
}
void accountManager::SetOAuth2Adapter(std::shared_ptr<RcloneClientAdapter> a) {
  std::lock_guard lock(mu_);
  late_.oauth2_adapter = std::move(a);
}
void accountManager::SetOAuth2ServerMgrProvider(std::shared_ptr<OAuth2ServerManagerProvider> p) {
  std::lock_guard lock(mu_);
  late_.providers = std::move(p);
}
void accountManager::SetS3Adapter(std::shared_ptr<RcloneClientAdapter> a) {
  std::lock_guard lock(mu_);
  late_.s3_adapter = std::move(a);
}
void accountManager::SetTaskManager(std::shared_ptr<TaskManager> m) {
  std::lock_guard lock(mu_);
  late_.tasks = std::move(m);
}

// Has three outcomes: an error when the read fails, nullopt when there is no such row, and
// otherwise the text, which may be empty.
pellix::Result<std::optional<std::string>> accountManager::ReadCredential(db::Querier& q, const Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto creds, tvorm::Pluck<model::AccountCredEncryptedStr>(
                                      q, "SELECT credential FROM remote_backup_accounts WHERE id = $1", id));
  if (creds.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(creds.front().text));
}

// Signing in to a known account updates its row instead of adding a second one. The ID is not
// among the updated columns, so tasks that refer to the account stay linked. The new time is also
// written into the caller's object.
pellix::Status accountManager::CreateAccount(const pellix::Context& ctx, RemoteBackupAccount& account) {
  if (account.user_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidUserID);
  std::optional<revokeEntry> old;
  {
    // The connection goes back before the provider is called to revoke a token.
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto existing =
        tvorm::Query(conn, model::RemoteBackupAccountTable(),
                     SelectWithoutCredential("WHERE user_id = $1 AND remote_type = $2 AND remote_account = $3 LIMIT 1"),
                     account.user_id, account.remote_type, account.remote_account);
    if (!existing) return pellix::Fail(pellix::Wrap(existing.error(), "query existing account"));
    // Only for Dropbox is the replaced token remembered for revocation. It has to be read before
    // the upsert overwrites it.
    if (!existing->empty() && existing->front().remote_type == model::kRemoteDropbox) {
      const auto& prev = existing->front();
      auto cred = ReadCredential(conn, prev.id);
      // An unreadable old credential must not block the new sign-in, so it costs only the
      // revocation.
      if (!cred) {
        o_.log->Warn("failed to load old credential for Dropbox account {} before token revocation, skipping: {}", Id(prev.id),
                     cred.error());
      } else if (*cred && !(*cred)->empty()) {
        // The account is copied because the query result ends with this block, while the
        // revocation happens after it.
        old = revokeEntry{prev, std::move(**cred)};
      }
    }
    account.updated_at = tvorm::Now();
    auto st = tvorm::Upsert(conn, model::RemoteBackupAccountTable(), account, {"user_id", "remote_type", "remote_account"},
                            {"account", "credential", "status", "updated_at", "metadata"});
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "create or update account"));
  }
  // The same token signed in again stays in use: only a replaced one is revoked.
  if (old && old->cred != account.credential.text) revokeAccountToken(ctx, old->acc, old->cred);
  return pellix::Ok();
}

// Returns the account with its credential, unlike the listing methods. With WithRefreshToken an
// expired OAuth2 token is renewed first; for access key types the option has no effect.
pellix::Result<RemoteBackupAccount> accountManager::GetAccount(const pellix::Context& ctx, const Uuid& account_id,
                                                               const std::vector<GetAccountOption>& options) {
  if (account_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidAccountID);
  GetAccountOptions opts;
  for (const auto& apply : options) apply(opts);
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  auto found = tvorm::Find(conn, model::RemoteBackupAccountTable(), "WHERE id = $1", account_id);
  if (!found) return pellix::Fail(pellix::Wrap(found.error(), "get account"));
  if (found->empty()) return pellix::Fail(kErrAccountNotFound);
  RemoteBackupAccount account = std::move(found->front());
  if (opts.refresh_token && IsOAuth2Type(account.remote_type)) {
    // A failed refresh does not fail the read: the caller gets the account with the credential as
    // it was stored.
    if (auto st = refreshAccountToken(account); !st) {
      o_.log->Warn("failed to refresh token for account {}: {}", Id(account.id), st.error());
    }
  }
  return account;
}

// Concurrent refreshes of one account are merged under a key made from its ID, so the provider is
// asked once and the callers share the result. A caller that joins a running refresh gets the
// token derived from the first caller's credential, not from its own.
pellix::Status accountManager::refreshAccountToken(RemoteBackupAccount& account) {
  const Uuid id = account.id;
  const std::string type = account.remote_type;
  const std::string cred = account.credential.text;
  auto got = sg_.Do("refresh-token-" + Id(id), [&]() -> pellix::Result<std::string> {
    // Its own deadline: a caller that gives up does not cancel what others wait for.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kRefreshTimeout);
    auto out = doRefreshAccountToken(ctx, type, cred, id);
    cancel();
    return out;
  });
  // The account is changed only after success, which GetAccount relies on when it returns the old
  // credential after a failure.
  if (!got) return pellix::Fail(got.error());
  account.credential.text = std::move(*got);
  return pellix::Ok();
}

// Returns the credential text to use from now on. A token that is still valid comes back
// unchanged, without a provider call or a database write.
pellix::Result<std::string> accountManager::doRefreshAccountToken(const pellix::Context& ctx, std::string_view remote_type,
                                                                  const std::string& credential, const Uuid& account_id) {
  auto token = oauth2::ParseToken(credential);
  if (!token) return pellix::Fail(pellix::Wrap(token.error(), "unmarshal"));
  if (oauth2::Valid(*token, std::chrono::system_clock::now())) return credential;
  auto refresher = Collaborators().refresher;
  auto fresh = refresher->RefreshToken(ctx, remote_type, *token);
  if (!fresh) return pellix::Fail(pellix::Wrap(fresh.error(), "refresh token"));
  std::string text = oauth2::FormatToken(*fresh);
  // The new token is usable even if it could not be stored, so the failure is only logged. This
  // also covers an account deleted during the refresh, for which the update reports
  // kErrAccountNotFound.
  if (auto st = UpdateAccountCred(ctx, account_id, text); !st) {
    o_.log->Warn("failed to persist refreshed token for account {}: {}", Id(account_id), st.error());
  }
  return text;
}

// Replaces the stored credential. Setting updated_at also restarts the idle period that
// deleteIdleAccounts measures, so a refreshed account counts as recently used.
pellix::Status accountManager::UpdateAccountCred(const pellix::Context& ctx, const Uuid& account_id,
                                                 std::string_view credential) {
  if (account_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidAccountID);
  // Encrypting before the statement is built lets an encryption failure come back as an error,
  // with the stored credential untouched.
  auto sealed = tvorm::Codec<model::AccountCredEncryptedStr>::TryEncode(model::AccountCredEncryptedStr{std::string(credential)});
  if (!sealed) return pellix::Fail(pellix::Wrap(sealed.error(), "update credential"));
  auto rows = o_.db->Query(ctx, "UPDATE remote_backup_accounts SET credential = $1, updated_at = $2 WHERE id = $3", *sealed,
                           tvorm::Bind(tvorm::Now()), tvorm::Bind(account_id));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "update credential"));
  if (rows->affected() == 0) return pellix::Fail(kErrAccountNotFound);
  return pellix::Ok();
}

// Reads columns by position, so the RETURNING list must stay id, remote_type, credential. Only the
// ID and type of the account are filled in, which is all that revokeAccountToken needs.
std::vector<revokeEntry> accountManager::DeletedEntries(const db::Rows& rows) {
  std::vector<revokeEntry> out;
  for (const auto& row : rows) {
    RemoteBackupAccount acc;
    if (!tvorm::Codec<Uuid>::Decode(row[0], acc.id)) continue;
    acc.remote_type = std::string(row[1].Text());
    model::AccountCredEncryptedStr cred;
    // The credential is decrypted only where there is a token to revoke. An access key account is
    // still returned, with empty text, and revokeAccountToken passes over it.
    if (!row[2].IsNull() && IsOAuth2Type(acc.remote_type)) {
      if (auto st = tvorm::Codec<model::AccountCredEncryptedStr>::Decode(row[2], cred); !st) {
        o_.log->Warn("failed to load credential for account {} ({}) before token revocation, skipping: {}", Id(acc.id),
                     acc.remote_type, st.error());
        continue;
      }
    }
    out.push_back(revokeEntry{std::move(acc), std::move(cred.text)});
  }
  return out;
}

// Refuses to delete an account that tasks still use. The DELETE itself returns the credential, so
// the token revoked afterwards is the one the row held at that moment.
pellix::Status accountManager::DeleteAccount(const pellix::Context& ctx, const Uuid& account_id) {
  if (account_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidAccountID);
  std::vector<revokeEntry> deleted;
  {
    // The connection goes back before the provider is called to revoke a token.
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto linked =
        tvorm::Pluck<std::int64_t>(conn, "SELECT count(*) FROM remote_backup_tasks WHERE remote_account_id = $1", account_id);
    if (!linked) return pellix::Fail(pellix::Wrap(linked.error(), "count linked tasks"));
    if (!linked->empty() && linked->front() > 0) return pellix::Fail(kErrAccountHasLinkedTasks);
    auto rows = conn.Query("DELETE FROM remote_backup_accounts WHERE id = $1 RETURNING id, remote_type, credential",
                           tvorm::Bind(account_id));
    if (!rows) {
      // A task may be linked between the count above and the DELETE. The foreign key catches that,
      // and the caller sees the same error as from the count.
      if (tvorm::IsForeignKeyViolation(rows.error())) return pellix::Fail(kErrAccountHasLinkedTasks);
      return pellix::Fail(pellix::Wrap(rows.error(), "delete account"));
    }
    if (rows->empty()) return pellix::Fail(kErrAccountNotFound);
    deleted = DeletedEntries(*rows);
  }
  for (const auto& e : deleted) revokeAccountToken(ctx, e.acc, e.cred);
  return pellix::Ok();
}

// Deletes in one statement, so an error leaves all of the user's accounts in place. A user without
// accounts is a success here, whereas DeleteAccount reports a missing row as an error.
pellix::Status accountManager::DeleteAccountsByUserID(const pellix::Context& ctx, const Uuid& user_id) {
  if (user_id == tvorm::kNilUuid) return pellix::Fail(kErrInvalidUserID);
  auto rows = o_.db->Query(ctx, "DELETE FROM remote_backup_accounts WHERE user_id = $1 RETURNING id, remote_type, credential",
                           tvorm::Bind(user_id));
  if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "failed to delete accounts for user {}", Id(user_id)));
  if (rows->empty()) return pellix::Ok();
  o_.log->Info("deleted {} accounts for user {}", rows->size(), Id(user_id));
  for (const auto& e : DeletedEntries(*rows)) revokeAccountToken(ctx, e.acc, e.cred);
  return pellix::Ok();
}

// Works on a best-effort basis: callers have already deleted or replaced the row, so nothing could
// be undone and each failure is only logged. Types without a token return at once, so callers need
// not filter them.
void accountManager::revokeAccountToken(const pellix::Context& ctx, const RemoteBackupAccount& account,
                                        std::string_view credential) {
  if (!IsOAuth2Type(account.remote_type)) return;
  const std::string id = Id(account.id);
  auto providers = Collaborators().providers;
  if (!providers) {
    o_.log->Warn("OAuth2 server manager provider not set, skipping token revocation for account {} ({})", id,
                 account.remote_type);
    return;
  }
  auto mgr = providers->Get(account.remote_type);
  if (!mgr) {
    o_.log->Warn("failed to get OAuth2 server manager for account {} ({}): {}, skipping token revocation", id,
                 account.remote_type, mgr.error());
    return;
  }
  if (auto st = (*mgr)->RevokeToken(ctx, credential); !st) {
    o_.log->Warn("failed to revoke token for account {} ({}): {}", id, account.remote_type, st.error());
    return;
  }
  o_.log->Info("successfully revoked token for account {} ({})", id, account.remote_type);
}

// Builds the WHERE clause from the options that are set. A nil user ID counts as not set, so the
// list then covers the accounts of all users.
pellix::Result<std::vector<RemoteBackupAccount>> accountManager::ListAccounts(const pellix::Context& ctx,
                                                                              const std::vector<ListAccountsOption>& options) {
  ListAccountsOptions opts;
  for (const auto& apply : options) apply(opts);
  std::string where;
  std::vector<db::Param> params;
  if (opts.user_id != tvorm::kNilUuid) {
    params.push_back(tvorm::Bind(opts.user_id));
    where = "WHERE user_id = $1";
  }
  if (!opts.remote_types.empty()) {
    // A type no row can hold (not UTF-8, or with a NUL) matches no account.
    std::vector<std::string> types = db::ValidTexts(opts.remote_types);
    if (types.empty()) return std::vector<RemoteBackupAccount>{};
    // The parameter is added before the text is formatted, so params.size() is its placeholder
    // number. With a user the clause reads "WHERE user_id = $1 AND remote_type = ANY($2::text[])";
    // without one it is "WHERE remote_type = ANY($1::text[])".
    params.push_back(db::Param(types));
    where += fmt::format("{} remote_type = ANY(${}::text[])", where.empty() ? "WHERE" : " AND", params.size());
  }
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  auto rows = conn.Exec(SelectWithoutCredential(where), params);
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "list accounts"));
  std::vector<RemoteBackupAccount> out;
  if (auto st = tvorm::detail::ScanAll(conn, model::RemoteBackupAccountTable(), *rows, out); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "list accounts"));
  }
  return out;
}

pellix::Result<std::vector<RemoteBackupAccount>> accountManager::AllAccounts(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  return tvorm::Query(conn, model::RemoteBackupAccountTable(), SelectWithoutCredential(""));
}

// Separates "could not ask" from "asked, and it is unusable". Only a failed connection or query
// gives kUnknown; a nil ID, a missing row, a failed decryption or an empty text gives
// kUndecryptable. CheckAccountsStatus turns the latter into expired, so a database outage must not
// end up there.
accountManager::CredentialState accountManager::ReadCredentialState(const pellix::Context& ctx, const Uuid& account_id) {
  if (account_id == tvorm::kNilUuid) return CredentialState::kUndecryptable;
  auto conn = o_.db->Acquire(ctx);
  if (!conn) {
    o_.log->Debug("account {} credential not read: {}", Id(account_id), conn.error());
    return CredentialState::kUnknown;
  }
  // The stored text first, then its decryption: only the latter tells about the credential.
  auto rows = conn->Query("SELECT credential FROM remote_backup_accounts WHERE id = $1", tvorm::Bind(account_id));
  if (!rows) {
    o_.log->Debug("account {} credential not read: {}", Id(account_id), rows.error());
    return CredentialState::kUnknown;
  }
  model::AccountCredEncryptedStr cred;
  // The first row is touched only when there is one; a missing row becomes an error status and
  // takes the same path as a failed decryption.
  auto opened = rows->empty() ? pellix::Status(pellix::Fail(kErrAccountNotFound))
                              : tvorm::Codec<model::AccountCredEncryptedStr>::Decode((*rows)[0][0], cred);
  if (!opened || cred.text.empty()) {
    o_.log->Debug("account {} credential not decryptable: {}", Id(account_id),
                  opened ? pellix::Error(kErrAccountNotFound) : opened.error());
    return CredentialState::kUndecryptable;
  }
  return CredentialState::kDecryptable;
}

// False also covers the case where the database could not be read, so it does not prove that the
// credential is bad.
bool accountManager::CredentialDecryptable(const pellix::Context& ctx, const Uuid& account_id) {
  return ReadCredentialState(ctx, account_id) == CredentialState::kDecryptable;
}

// Maps the result of a health check to one of three statuses. Without a checker nothing can be
// said and the status is unknown.
std::string accountManager::HealthStatus(const pellix::Context& ctx, const RemoteBackupTask& task, const Late& late,
                                         bool log_unknown) {
  if (!late.health) return std::string(kStatusUnknown);
  // A task without a remote ID is checked under a name made from its own ID.
  const std::string remote = task.remote.id.empty() ? "task-" + Id(task.id) : task.remote.id;
  auto st = late.health->CheckRemoteHealth(ctx, remote, task.RemoteDirForHealthCheck());
  // A missing directory counts as active, because the provider accepted the login in order to
  // answer.
  if (st || pellix::Is(st.error(), kErrDirNotFound)) return std::string(kStatusActive);
  // Only an authentication error means expired. Other failures, such as a network outage, end as
  // unknown, so they do not ask the user to sign in again.
  if (IsAuthenticationError(st.error())) return std::string(kStatusExpired);
  if (log_unknown && task.remote.account_id) {
    o_.log->Warn("failed check account {} status: {}", Id(*task.remote.account_id), st.error());
  }
  return std::string(kStatusUnknown);
}

// Accounts are loaded before tasks, so an account added later together with its task is not in the
// list and cannot look like one without a task.
pellix::Status accountManager::CheckAccountsStatus(const pellix::Context& ctx) {
  auto accounts = AllAccounts(ctx);
  if (!accounts) return pellix::Fail(pellix::Wrap(accounts.error(), "failed to get accounts"));
  const Late late = Collaborators();
  if (!late.tasks) return pellix::Fail(pellix::Error("failed to get tasks: task manager not set"));
  auto tasks = late.tasks->GetTasks(ctx);
  // The run has to stop here: continuing with no tasks would make every account a candidate for
  // the idle cleanup.
  if (!tasks) return pellix::Fail(pellix::Wrap(tasks.error(), "failed to get tasks"));

  // Holds the new status per account, and its keys also tell deleteIdleAccounts which accounts
  // have a task. An account whose check gave no answer therefore still needs an entry, or it could
  // be deleted.
  std::map<Uuid, std::string> statuses;
  for (const auto& task : *tasks) {
    if (!task.remote.account_id) continue;
    const Uuid id = *task.remote.account_id;
    if (statuses.contains(id)) continue;  // the first task that references an account decides
    const auto cred = ReadCredentialState(ctx, id);
    if (cred == CredentialState::kUnknown) {
      // The database could not be asked: nothing is known of the credential.
      statuses[id] = std::string(kStatusUnknown);
      continue;
    }
    if (cred == CredentialState::kUndecryptable) {
      o_.log->Debug("account {} credential not decryptable, marking expired", Id(id));
      statuses[id] = std::string(kStatusExpired);
      continue;
    }
    statuses[id] = HealthStatus(ctx, task, late, false);
  }

  // One UPDATE is sent per status. The three values are all that the loop above can store in the
  // map; a further status would have to be listed here to reach the database. Rows that already
  // have the status are left out, so their updated_at does not move.
  for (std::string_view status : {kStatusActive, kStatusExpired, kStatusUnknown}) {
    std::vector<Uuid> ids;
    for (const auto& [id, s] : statuses) {
      if (s == status) ids.push_back(id);
    }
    if (ids.empty()) continue;
    auto rows = o_.db->Query(ctx,
                             "UPDATE remote_backup_accounts SET status = $1, updated_at = $2 "
                             "WHERE id = ANY($3::uuid[]) AND status <> $1",
                             std::string(status), tvorm::Bind(tvorm::Now()), IdArray(ids));
    if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "failed to update {} accounts status", status));
    if (rows->affected() > 0) o_.log->Info("updated {} accounts to {} status", rows->affected(), status);
  }

  if (auto st = deleteIdleAccounts(ctx, *accounts, statuses); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "failed to delete idle accounts"));
  }
  o_.log->Info("check account statuses successfully");
  return pellix::Ok();
}

// Removes accounts that no task referred to in this run and that have not changed for the idle
// time. With 48 hours, a row updated 47 hours ago stays and one updated 49 hours ago goes. The age
// is tested in SQL against the current row, not against the list passed in.
pellix::Status accountManager::deleteIdleAccounts(const pellix::Context& ctx, const std::vector<RemoteBackupAccount>& accounts,
                                                  const std::map<Uuid, std::string>& statuses) {
  const auto cutoff = tvorm::Now() - std::chrono::duration_cast<tvorm::Time::duration>(o_.idle_cleanup_after);
  std::vector<Uuid> candidates;
  for (const auto& a : accounts) {
    if (!statuses.contains(a.id)) candidates.push_back(a.id);
  }
  if (candidates.empty()) return pellix::Ok();
  std::vector<revokeEntry> revoke;
  std::vector<Uuid> deleted_ids;
  {
    // The connection goes back before the providers are called to revoke tokens.
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto old = QueryAccounts(conn, SelectWithoutCredential("WHERE id = ANY($1::uuid[]) AND updated_at < $2"),
                             {IdArray(candidates), tvorm::Bind(cutoff)});
    if (!old) return pellix::Fail(pellix::Wrap(old.error(), "find old accounts without tasks"));
    if (old->empty()) return pellix::Ok();

    // The DELETE below returns only IDs, so the credentials have to be read before it. Without a
    // provider source no token could be revoked, and the reads are skipped.
    if (Collaborators().providers) {
      for (const auto& a : *old) {
        if (!IsOAuth2Type(a.remote_type)) continue;
        auto cred = ReadCredential(conn, a.id);
        if (!cred) {
          o_.log->Warn("failed to load credential for account {} ({}) before token revocation, skipping: {}", Id(a.id),
                       a.remote_type, cred.error());
          // Skips only the revocation; the account is still deleted with the others.
          continue;
        }
        if (*cred) revoke.push_back(revokeEntry{a, std::move(**cred)});
      }
    }
    std::vector<Uuid> ids;
    for (const auto& a : *old) ids.push_back(a.id);
    // A row changed meanwhile (signed in again) is no longer idle and stays.
    auto rows = conn.Query("DELETE FROM remote_backup_accounts WHERE id = ANY($1::uuid[]) AND updated_at < $2 RETURNING id",
                           IdArray(ids), tvorm::Bind(cutoff));
    // The DELETE is a single statement, so after an error all candidates are still there and no
    // token has been revoked.
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "delete old accounts without tasks"));
    for (const auto& row : *rows) {
      Uuid id{};
      if (tvorm::Codec<Uuid>::Decode(row[0], id)) deleted_ids.push_back(id);
    }
  }
  const auto* deleted = &deleted_ids;
  // Only tokens whose rows were really deleted are revoked. If A, B and C were old but B was
  // signed in again before the DELETE, only A and C come back, and B's token stays in use.
  const std::set<Uuid> gone(deleted->begin(), deleted->end());
  for (const auto& e : revoke) {
    if (!gone.contains(e.acc.id)) continue;
    // Each revocation has its own deadline: a slow provider does not leave later
    // tokens live after their rows are gone.
    auto [revoke_ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), o_.revoke_timeout);
    revokeAccountToken(revoke_ctx, e.acc, e.cred);
    cancel();
  }
  std::vector<std::string> texts;
  for (const auto& id : *deleted) texts.push_back(Id(id));
  o_.log->Info("deleted {} accounts without tasks older than {}: [{}]", deleted->size(),
               pellix::http::DurationText(o_.idle_cleanup_after), fmt::join(texts, " "));
  return pellix::Ok();
}

// Checks one account now and returns the updated row. The health check needs a remote and a
// directory, which come from a task, so an account without tasks gives an error and keeps its
// status. With several tasks, the one with the lowest ID is used.
pellix::Result<RemoteBackupAccount> accountManager::CheckAccountStatus(const pellix::Context& ctx, const Uuid& account_id) {
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
  auto account = tvorm::Query(conn, model::RemoteBackupAccountTable(), SelectWithoutCredential("WHERE id = $1"), account_id);
  if (!account) return pellix::Fail(pellix::Wrap(account.error(), "failed to get account"));
  if (account->empty()) return pellix::Fail(pellix::Wrap(pellix::Error(kErrAccountNotFound), "failed to get account"));
  auto task_ids =
      tvorm::Pluck<Uuid>(conn, "SELECT id FROM remote_backup_tasks WHERE remote_account_id = $1 ORDER BY id LIMIT 1", account_id);
  // A failed query and an empty result share one message; the wrapped cause tells them apart.
  if (!task_ids || task_ids->empty()) {
    pellix::Error cause = task_ids ? pellix::Error(tvorm::kRecordNotFound) : task_ids.error();
    return pellix::Fail(pellix::Wrapf(std::move(cause), "no task associated with account {}", Id(account_id)));
  }
  const Late late = Collaborators();
  if (!late.tasks) return pellix::Fail(pellix::Error("get task: task manager not set"));
  auto task = late.tasks->GetTask(ctx, task_ids->front());
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get task"));
  // Goes straight to the remote without calling ReadCredentialState, unlike the periodic check,
  // and logs the reason for an unknown status.
  const std::string status = HealthStatus(ctx, *task, late, true);
  // Writes even when the status is the same, so updated_at moves and the idle period starts again.
  auto updated =
      tvorm::Query(conn, model::RemoteBackupAccountTable(),
                   fmt::format("UPDATE remote_backup_accounts SET status = $1, updated_at = $2 WHERE id = $3 RETURNING {}",
                               kColumnsWithoutCredential),
                   status, tvorm::Now(), account_id);
  if (!updated) return pellix::Fail(pellix::Wrap(updated.error(), "failed to update account status"));
  // The account can be deleted while the remote is being checked; the UPDATE then matches no row.
  if (updated->empty()) return pellix::Fail(pellix::Wrap(pellix::Error(kErrAccountNotFound), "failed to update account status"));
  return std::move(updated->front());
}

// Returns a callback to run after a user is deleted. It holds only a weak pointer, so keeping the
// callback does not keep the manager alive; the pointer locked inside holds it for the length of
// one call.
PostUserDeleteFn accountManager::PostUserDelete() {
  return [weak = weak_from_this()](model::User user) -> pellix::Status {
    auto self = weak.lock();
    if (!self) return pellix::Ok();  // the manager is gone with the daemon
    // The callback receives no context, so it sets its own limit, which covers the DELETE and all
    // revocations together. A revoke_timeout of 10 seconds gives 50 seconds in total, however many
    // accounts the user had.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), self->o_.revoke_timeout * 5);
    auto st = self->DeleteAccountsByUserID(ctx, user.id);
    cancel();
    if (!st) {
      self->o_.log->Error("failed to delete remote backup accounts for user {}: {}", Id(user.id), st.error());
      return pellix::Fail(pellix::Wrapf(st.error(), "delete remote backup accounts for user {}", Id(user.id)));
    }
    return pellix::Ok();
  };
}

}  // namespace tavix::remotebackup::account
